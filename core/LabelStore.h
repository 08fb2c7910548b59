#pragma once
// The labels of a document other than the one whose values the document keeps dense: the
// table, which label is active, and the soft values of every other label in 16³ blocks, a
// block absent when it holds zeros only and kept as one value when it holds one. Its memory
// follows what was painted, not the number of labels.
//
// The settling rule that keeps every voxel's labels summing to at most 1 lives here too, so
// that the document runs it after every write of the dense label.
//
// One thread at a time; nothing here throws except std::bad_alloc from the containers.

#include "LabelTable.h"
#include "UndoHistory.h"
#include "VoxelVolume.h"

#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// A table row with the id the document knows it by: values can change, ids never do.
struct StoredLabel {
    std::uint32_t id = 0;
    LabelInfo info;
};

// How a tool's rise of the active label is paid for at a voxel.
enum class PaintOver {
    AllLabels,        // the unlocked other labels give up what the sum needs, in proportion
    EmptyVoxelsOnly,  // the active label rises only to 1 minus the sum of the others
};

class LabelChange;

// Told before a block of a label kept in a LabelStore changes (an edit settling the others, a
// deletion, a replaced table, an undo or redo exchanging blocks), so that an autosave can list
// what changed since its last write. Moving values between the store and the document's dense
// field changes no label's values and is not told.
class StoreWriteWatcher {
public:
    virtual void BeforeStoreWrite(std::uint32_t id, std::int64_t block) = 0;

protected:
    ~StoreWriteWatcher() = default;
};

class LabelStore {
public:
    static constexpr int kEdge = SparseLayer::kBlock;
    static constexpr int kBlockVoxels = SparseLayer::kBlockVoxels;
    // A block: kBlockVoxels values, x fastest, or a single value for a block holding one.
    using Block = std::vector<float>;
    using Layer = std::map<std::int64_t, Block>;

    // A new grid: every layer is dropped (the table stays).
    void Reset(const Point3i& dims);
    const Point3i& Dims() const { return dims; }
    const Point3i& Grid() const { return grid; }
    std::int64_t BlockCount() const { return std::int64_t(grid.x) * grid.y * grid.z; }
    VoxelBox BlockBox(std::int64_t block) const;

    std::vector<StoredLabel> table;
    std::uint32_t activeId = 0;
    std::uint32_t nextId = 1;

    // Index of the row with this id, or -1.
    int RowOf(std::uint32_t id) const;
    const Layer* LayerOf(std::uint32_t id) const;
    Layer& EditLayer(std::uint32_t id) { return layers[id]; }
    void DropLayer(std::uint32_t id) { layers.erase(id); }
    // The value of one voxel of a label kept here (0 outside the grid or where absent).
    float ValueAt(std::uint32_t id, int x, int y, int z) const;
    // Bytes held by the layers' blocks.
    std::size_t Bytes() const;

    // Moves the dense values of label `id` into blocks (only the blocks listed as possibly
    // non-zero), leaving `dense` untouched; and the reverse, which writes the label's blocks into
    // a zero `dense` and forgets them here, listing the blocks it wrote.
    void TakeFromDense(std::uint32_t id, const VoxelVolume& dense, const std::vector<std::uint8_t>& mayHold);
    void GiveToDense(std::uint32_t id, VoxelVolume& dense, std::vector<std::uint8_t>& mayHold);

    // After the dense label `denseId` was written inside `box`: caps it where the locked labels
    // (and, for EmptyVoxelsOnly, all others) leave less room, and in AllLabels lowers the unlocked
    // others in proportion to their values until the voxel's sum is at most 1. Every block of
    // another label it changes is handed to `change` first, so that the edit can be undone.
    void Settle(VoxelVolume& dense, std::uint32_t denseId, const VoxelBox& box, PaintOver mode, LabelChange& change);

    void AddWriteWatcher(StoreWriteWatcher* watcher);
    void RemoveWriteWatcher(StoreWriteWatcher* watcher);
    void TellWatchers(std::uint32_t id, std::int64_t block) const {
        for (StoreWriteWatcher* w : watchers) w->BeforeStoreWrite(id, block);
    }

private:
    std::vector<StoreWriteWatcher*> watchers;
    Point3i dims;
    Point3i grid;
    std::unordered_map<std::uint32_t, Layer> layers;
};

// What one edit changed of the labels kept in a LabelStore: the table (with the active label)
// as it was, and the blocks of other labels as they were. Exchange swaps both with the store's,
// so that a second call undoes the first: undo and redo of the history's step.
class LabelChange : public UndoHistory::StepPart {
public:
    explicit LabelChange(LabelStore& store) : store(&store) {}
    // Keeps the table and the active label as they are now (or `activeBefore`, when not 0),
    // once per edit.
    void KeepTable(std::uint32_t activeBefore = 0);
    // Keeps the block of label `id` as it is now (absent included), once per edit.
    void KeepBlock(std::uint32_t id, std::int64_t block);
    bool Empty() const override { return !hasTable && blocks.empty(); }
    std::size_t Bytes() const override;
    void Exchange() override;

private:
    struct Kept {
        std::uint32_t id = 0;
        std::int64_t block = 0;
        bool present = false;
        LabelStore::Block values;
    };
    LabelStore* store;
    bool hasTable = false;
    std::vector<StoredLabel> table;
    std::uint32_t activeId = 0;
    std::vector<Kept> blocks;
    std::unordered_set<std::uint64_t> seen;
};
