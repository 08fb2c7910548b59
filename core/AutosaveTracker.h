#pragma once
// What an incremental autosave writes: which blocks of which label changed since the last
// autosave began, and their values as they were when this one began, handed to the autosave
// worker in batches small enough that the painting thread never waits long for them.
//
// Changes are heard, not searched for: the dense label's writes through DenseWriteWatcher
// (edits, undo and redo, another label made active), the other labels' blocks through
// StoreWriteWatcher (settling, deletions, replaced tables, undo and redo). An autosave takes the
// list at its start (Begin) and the next one starts anew. Step then copies the listed blocks a
// slice at a time while the user paints on, each as it was at Begin: the dense label's through a
// DenseSnapshot taken at Begin, which copies a block only before its first write after that
// moment; the other labels' from wherever their values are now (the store, or the dense field
// when the label has been made active since), a block copied at once, before it changes, when a
// write reaches it first (copy on write too).
//
// One thread: the document's. The tracker registers itself with the document for as long as it
// lives, so the document must outlive it.

#include "Autosave.h"
#include "DenseSnapshot.h"
#include "Document.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

class AutosaveTracker : public DenseWriteWatcher, public StoreWriteWatcher {
public:
    explicit AutosaveTracker(Document& document);
    ~AutosaveTracker();
    AutosaveTracker(const AutosaveTracker&) = delete;
    AutosaveTracker& operator=(const AutosaveTracker&) = delete;

    // Starts an autosave of the labels as they are now: the table and every block changed since
    // the last autosave began, or with `whole` (and always for the first after a new volume or
    // Abandon) every block that holds anything. False, starting nothing, while one is under way
    // or an edit is open.
    bool Begin(bool whole);
    // An autosave is under way: Step has more to give.
    bool Active() const { return active; }
    // The next batch of the autosave under way: the first carries the table and the other labels'
    // blocks, each then adds dense blocks copied for about `budget` (at most `maxBlocks`), and
    // the last says so (and ends the autosave, whose savedAt is `savedAt`). Nothing when none is
    // under way, or when a new volume ended it (the batch says neither first nor last then).
    JournalBatch Step(std::chrono::microseconds budget, std::size_t maxBlocks, std::int64_t savedAt);
    // The autosave under way, or the last one handed over, did not reach the file: the next
    // Begin is whole.
    void Abandon();
    // Blocks listed as changed since the last Begin, over all labels.
    std::size_t ChangedBlocks() const;
    // Bytes held for the autosave under way: the snapshot's copies and the blocks not yet handed over.
    std::size_t HeldBytes() const;

    void BeforeDenseWrite(const VoxelVolume& dense, const VoxelBox& box) override;
    void DenseReset(const VoxelVolume& dense) override;
    void BeforeStoreWrite(std::uint32_t id, std::int64_t block) override;

private:
    void Mark(std::uint32_t id, std::int64_t block);
    // Copies a pending block of another label as it is now into `ready`, if it is still pending.
    void CopyPending(std::uint32_t id, std::int64_t block);
    // The values of a label's block as they are now, wherever the label is kept.
    std::vector<float> Current(std::uint32_t id, std::int64_t block) const;
    void End();

    Document* document;
    // (label id, block) changed since the last Begin, as PendingKey makes them: as many as the
    // blocks written, whatever the number of labels or the grid.
    std::unordered_set<std::uint64_t> changed;
    bool wholeNext = true;

    // The autosave under way.
    bool active = false, first = false, whole = false, cancelled = false;
    std::vector<JournalRow> table;
    std::uint32_t denseId = 0;
    std::vector<std::int64_t> denseBlocks;  // still to copy through the snapshot
    std::size_t next = 0;
    // The other labels' blocks still to copy, in order, and which of them are still unwritten
    // since Begin (a write copies a block first and takes it off).
    std::vector<std::pair<std::uint32_t, std::int64_t>> otherBlocks;
    std::size_t nextOther = 0;
    std::unordered_set<std::uint64_t> pending;
    std::vector<JournalBlock> ready;  // copied already, for the next batch
    std::unique_ptr<DenseSnapshot> snapshot;
};
