#pragma once
// One row of a segmentation's label table, as the document keeps it and as label files carry
// it. Values are unique within a table; 0 is never a label (it is the background of a label map).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct LabelInfo {
    std::uint16_t value = 1;                    // 1..65535
    std::string name = "Label 1";
    std::array<std::uint8_t, 3> colour{255, 255, 0};   // sRGB, 0..255
    bool visible = true;
    bool locked = false;
    // What the label is, as a DICOM SEG names it: one of the names of segProperties (DicomSeg.h).
    std::string property = "Tissue";
};

using LabelTable = std::vector<LabelInfo>;

// The soft values of one label over a grid, in 16 × 16 × 16 blocks (the blocks of the undo
// history); a block that is absent holds zeros only. Blocks at the grid's far edges are
// stored whole, their voxels beyond the grid 0. The exchange form between the document and the
// label files: its size follows what was painted, not the grid.
struct SparseLayer {
    static constexpr int kBlock = 16;
    static constexpr int kBlockVoxels = kBlock * kBlock * kBlock;
    // Block number b = bx + nbx * (by + nby * bz) → its voxels, x fastest.
    std::vector<std::pair<std::int64_t, std::vector<float>>> blocks;   // sorted by block number
};

// A whole segmentation as a file carries it: the table and one layer per row, in table order.
struct LabelLayers {
    int nx = 0, ny = 0, nz = 0;
    LabelTable table;
    std::vector<SparseLayer> layers;
};

// The layers' soft values at every voxel of the grid, x fastest (blocks absent read 0).
std::vector<float> denseLayer(const LabelLayers& layers, std::size_t row);
// The blocks of a grid of nx × ny × nz values that hold anything but +0.
SparseLayer sparseLayer(const float* values, int nx, int ny, int nz);
