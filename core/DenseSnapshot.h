#pragma once
// The document's dense values (the active label's) as they were at one moment, at the cost of
// what has been written since: a block of 16³ voxels is copied only just before its first
// write after that moment (copy on write), and every other block is read from the document,
// where it is still as it was. The smoothing brush reads its neighbours from one; an autosave
// writes one out while the user goes on painting.
//
// One thread: the one that writes the document. The snapshot registers itself with the
// document for as long as it lives, so the document must outlive it.

#include "Document.h"

#include <cstddef>
#include <cstdint>
#include <vector>

class DenseSnapshot : public DenseWriteWatcher {
public:
    static constexpr int kEdge = UndoHistory::kBlockEdge;

    // Taken now.
    explicit DenseSnapshot(Document& document);
    ~DenseSnapshot();
    DenseSnapshot(const DenseSnapshot&) = delete;
    DenseSnapshot& operator=(const DenseSnapshot&) = delete;

    // Taken again now: every copy dropped.
    void Retake();
    const Point3i& Dims() const { return dims; }
    std::int64_t BlockCount() const { return std::int64_t(blocks.size()); }
    // The voxel box of block `block` (clipped to the grid).
    VoxelBox BlockBox(std::int64_t block) const;

    // The snapshot's values inside `box` (clipped to the grid) into `out`, x fastest over the
    // clipped box.
    void Read(const VoxelBox& box, float* out) const;
    float ValueAt(int x, int y, int z) const;
    // The snapshot's values inside `box` become the document's as they are now; blocks it covers
    // whole are read from the document again.
    void Refresh(const VoxelBox& box);

    // Whether block `block` has been copied (written since the snapshot was taken).
    bool Copied(std::int64_t block) const { return !blocks[size_t(block)].empty(); }
    std::size_t CopiedBlocks() const { return copied; }
    // Bytes held by the copies.
    std::size_t Bytes() const { return bytes; }

    void BeforeDenseWrite(const VoxelVolume& dense, const VoxelBox& box) override;
    void DenseReset(const VoxelVolume& dense) override;

private:
    std::int64_t BlockOf(int bx, int by, int bz) const {
        return bx + std::int64_t(grid.x) * (by + std::int64_t(grid.y) * bz);
    }

    Document* document;
    Point3i dims, grid;
    // Per block: empty while the document still holds the snapshot's values, one value for a
    // block that held only that, else kEdge³ values, x fastest (voxels beyond the grid 0).
    std::vector<std::vector<float>> blocks;
    std::size_t copied = 0, bytes = 0;
};
