/*
 * Turns the writes a document announces into batches of label blocks for the journal. A watcher
 * call does two jobs: it adds the block to `changed`, for the next autosave, and, if the running
 * one still waits for the block's old values, copies them into `ready`. Begin turns `changed` into
 * work lists and empties it, so later writes count for the following autosave. Step drains
 * `ready`, then the other labels' blocks, then the dense ones through the snapshot, and ends the
 * autosave with the last batch. A failed write must be reported through Abandon, since `changed`
 * no longer knows those blocks.
 */
#include "AutosaveTracker.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr int E = UndoHistory::kBlockEdge;
constexpr std::size_t kVoxels = std::size_t(E) * E * E;

// Compares bits, not values: -0 and +0 differ, and a NaN equals its own copy. Step reads
// `values[0]` afterwards, so it must not pass an empty vector.
bool SameBits(const std::vector<float>& v) {
    for (std::size_t i = 1; i < v.size(); ++i)
        if (std::memcmp(&v[i], &v[0], sizeof(float)) != 0) return false;
    return true;
}

// The id sits in the bits from 40 up and the block below them. Begin takes the key apart again,
// which needs ids under 2^24 and blocks under 2^40. Id 3 and block 5 give 3 * 2^40 + 5.
std::uint64_t PendingKey(std::uint32_t id, std::int64_t block) { return (std::uint64_t(id) << 40) ^ std::uint64_t(block); }

// Negative zero has its sign bit set, so it is written as a value rather than as an empty block.
bool ZeroBits(float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return bits == 0;
}
}  // namespace

AutosaveTracker::AutosaveTracker(Document& document) : document(&document) {
    document.AddWriteWatcher(this);
    document.AddStoreWatcher(this);
}

AutosaveTracker::~AutosaveTracker() {
    snapshot.reset();
    document->RemoveStoreWatcher(this);
    document->RemoveWriteWatcher(this);
}

void AutosaveTracker::Mark(std::uint32_t id, std::int64_t block) {
    // A negative block would spill into the id bits of the key.
    if (block >= 0 && block < document->OtherLabels().BlockCount()) changed.insert(PendingKey(id, block));
}

void AutosaveTracker::BeforeDenseWrite(const VoxelVolume&, const VoxelBox& box) {
    if (box.empty() || document->MovingDense()) return;
    const Point3i g = document->OtherLabels().Grid();
    const std::uint32_t id = document->DenseLabelId();
    // Box ends are exclusive, hence the -1: x from 10 to 33 touches blocks 0 to 2, while an end of
    // 32 stops at block 1.
    for (int bz = box.z0 / E; bz <= (box.z1 - 1) / E; ++bz)
        for (int by = box.y0 / E; by <= (box.y1 - 1) / E; ++by)
            for (int bx = box.x0 / E; bx <= (box.x1 - 1) / E; ++bx) {
                const std::int64_t b = bx + std::int64_t(g.x) * (by + std::int64_t(g.y) * bz);
                Mark(id, b);
                // Finds something only if this label was not the dense one at Begin and has become
                // it since. The label that was dense at Begin is covered by the snapshot.
                CopyPending(id, b);
            }
}

void AutosaveTracker::BeforeStoreWrite(std::uint32_t id, std::int64_t block) {
    Mark(id, block);
    CopyPending(id, block);
}

std::vector<float> AutosaveTracker::Current(std::uint32_t id, std::int64_t block) const {
    if (id == document->DenseLabelId()) {
        const VoxelVolume& dense = document->Segmentation();
        const VoxelBox box = document->OtherLabels().BlockBox(block);
        // An empty result stands for a block of zeros, here as at the end.
        if (dense.dims != document->OtherLabels().Dims() || box.empty()) return {};
        std::vector<float> values(kVoxels, 0.0f);
        for (int z = box.z0; z < box.z1; ++z)
            for (int y = box.y0; y < box.y1; ++y)
                std::copy_n(&dense.at(box.x0, y, z), box.x1 - box.x0,
                            &values[std::size_t(((z - box.z0) * E + (y - box.y0)) * E)]);
        return values;
    }
    if (const LabelStore::Layer* layer = document->OtherLabels().LayerOf(id)) {
        const auto it = layer->find(block);
        if (it != layer->end()) return it->second;
    }
    return {};
}

void AutosaveTracker::CopyPending(std::uint32_t id, std::int64_t block) {
    // The erase both tests and claims the block: a second write finds nothing to copy, and Step
    // passes over its entry in `otherBlocks`.
    if (!active || pending.empty() || pending.erase(PendingKey(id, block)) == 0) return;
    ready.push_back({id, block, Current(id, block)});
}

void AutosaveTracker::DenseReset(const VoxelVolume&) {
    // Nothing of the old grid matters any more. The snapshot is not destroyed here, inside the
    // document's round of its watchers; Step ends the autosave.
    changed.clear();
    pending.clear();  // blocks of the old grid: none is copied any more
    wholeNext = true;
    // `active` stays true, so Begin refuses until Step or Abandon has run End.
    if (active) cancelled = true;
}

std::size_t AutosaveTracker::ChangedBlocks() const {
    return changed.size();
}

std::size_t AutosaveTracker::HeldBytes() const {
    std::size_t bytes = snapshot ? snapshot->Bytes() : 0;
    for (const JournalBlock& b : ready) bytes += b.values.capacity() * sizeof(float);
    return bytes + denseBlocks.capacity() * sizeof(std::int64_t) + otherBlocks.capacity() * 16 + pending.size() * 32;
}

bool AutosaveTracker::Begin(bool wholeAsked) {
    if (active || document->EditOpen()) return false;
    whole = wholeAsked || wholeNext;
    // Used up here even if this autosave fails later; Abandon sets it again.
    wholeNext = false;
    table.clear();
    for (const StoredLabel& l : document->LabelRows()) table.push_back({l.id, l.info});
    denseId = document->DenseLabelId();
    const LabelStore& store = document->OtherLabels();
    const std::int64_t count = store.BlockCount();
    ready.clear();
    denseBlocks.clear();
    otherBlocks.clear();
    pending.clear();
    next = nextOther = 0;
    // The changed blocks, unsorted: after a Clear all of a gigavoxel grid they are every block,
    // and sorting them would take longer than a pause may; the reader orders blocks itself.
    std::vector<std::pair<std::uint32_t, std::int64_t>> listed;
    if (!whole) {
        listed.reserve(changed.size());
        for (std::uint64_t key : changed) listed.emplace_back(std::uint32_t(key >> 40), std::int64_t(key & ((std::uint64_t(1) << 40) - 1)));
    }
    std::unordered_set<std::uint32_t> ids;
    for (const JournalRow& row : table) ids.insert(row.id);
    // A whole journal builds on no earlier commit, so a block left out reads as zeros and needs no
    // record.
    if (whole) {
        for (std::int64_t b = 0; b < count; ++b)
            if (document->DenseBlockMayHold(b)) denseBlocks.push_back(b);
        // Listed only: Step copies them, or a write first.
        for (const JournalRow& row : table)
            if (const LabelStore::Layer* layer = row.id == denseId ? nullptr : store.LayerOf(row.id))
                for (const auto& entry : *layer) otherBlocks.emplace_back(row.id, entry.first);
    }
    for (const auto& [id, b] : listed) {
        if (!ids.count(id)) continue;  // a label deleted since: the table leaves it out
        // A dense block that holds nothing goes straight to `ready` with empty values. It can't
        // just be skipped: its record must replace the one an earlier commit may have.
        if (id != denseId) otherBlocks.emplace_back(id, b);
        else if (document->DenseBlockMayHold(b)) denseBlocks.push_back(b);
        else ready.push_back({id, b, {}});
    }
    for (const auto& [id, b] : otherBlocks) pending.insert(PendingKey(id, b));
    // From here on a write counts for the next autosave. Nothing can write between the lists above
    // and the snapshot below, as all of this runs on one thread.
    changed.clear();
    if (!denseBlocks.empty()) snapshot = std::make_unique<DenseSnapshot>(*document);
    active = first = true;
    cancelled = false;
    return true;
}

// Leaves `changed` and `wholeNext` alone, as they belong to the next autosave. Swapping with empty
// containers gives their memory back, which clear() need not do.
void AutosaveTracker::End() {
    active = first = cancelled = false;
    snapshot.reset();
    std::vector<std::int64_t>().swap(denseBlocks);
    std::vector<std::pair<std::uint32_t, std::int64_t>>().swap(otherBlocks);
    std::unordered_set<std::uint64_t>().swap(pending);
    std::vector<JournalBlock>().swap(ready);
    table.clear();
    next = nextOther = 0;
}

// Also works after the last batch was handed over, when `active` is already false and just the
// flag is left to set.
void AutosaveTracker::Abandon() {
    if (active) End();
    wholeNext = true;
}

JournalBatch AutosaveTracker::Step(std::chrono::microseconds budget, std::size_t maxBlocks, std::int64_t savedAt) {
    JournalBatch batch;
    if (!active) return batch;
    if (cancelled) {
        End();
        return batch;
    }
    if (first) {
        batch.first = true;
        batch.whole = whole;
        batch.table = table;
        first = false;
    }
    // What writes copied since the last step, then the other labels' blocks still listed.
    for (JournalBlock& b : ready) batch.blocks.push_back(std::move(b));
    ready.clear();
    const auto start = std::chrono::steady_clock::now();
    std::size_t taken = 0;
    // The clock is read every few blocks, and at least one block is taken per step.
    auto more = [&] {
        // With `maxBlocks` 20 the clock is read after 8 and 16 blocks, and the step ends at 20 at
        // the latest. Blocks taken from `ready` are not counted.
        return taken < maxBlocks && !(taken > 0 && taken % 8 == 0 && std::chrono::steady_clock::now() - start >= budget);
    };
    while (nextOther < otherBlocks.size() && more()) {
        const auto [id, b] = otherBlocks[nextOther++];
        // Gone from `pending` means a write already had the block copied into `ready`. If it is
        // still there, its values are those of Begin, so Current may read them now.
        if (pending.erase(PendingKey(id, b)) == 0) continue;
        ++taken;
        batch.blocks.push_back({id, b, Current(id, b)});
    }
    std::vector<float> values;
    while (nextOther >= otherBlocks.size() && next < denseBlocks.size() && more()) {
        const std::int64_t b = denseBlocks[next++];
        ++taken;
        // The buffer is reused, so the previous block's floats must go or they would show up
        // beyond the grid's edge.
        values.assign(kVoxels, 0.0f);
        const VoxelBox box = snapshot->BlockBox(b);
        // Read packs its output to the box's own width. On a grid 40 voxels wide the last block
        // spans 32 to 40, 8 floats a row, yet its rows must lie 16 apart.
        if (box.x1 - box.x0 == E && box.y1 - box.y0 == E && box.z1 - box.z0 == E) {
            snapshot->Read(box, values.data());
        } else {
            // A block at the grid's far edge: its rows into the block's layout, the rest 0.
            for (int z = box.z0; z < box.z1; ++z)
                for (int y = box.y0; y < box.y1; ++y)
                    snapshot->Read({box.x0, box.x1, y, y + 1, z, z + 1},
                                   &values[std::size_t(((z - box.z0) * E + (y - box.y0)) * E)]);
        }
        if (SameBits(values)) {
            if (ZeroBits(values[0])) {
                if (!whole) batch.blocks.push_back({denseId, b, {}});
            } else {
                batch.blocks.push_back({denseId, b, {values[0]}});
            }
        } else {
            batch.blocks.push_back({denseId, b, values});
        }
    }
    // If nothing changed, the first batch is also the last and carries just the table. The batch
    // owns its blocks, so End may free everything else.
    if (next >= denseBlocks.size() && nextOther >= otherBlocks.size()) {
        batch.last = true;
        batch.savedAt = savedAt;
        End();
    }
    return batch;
}
