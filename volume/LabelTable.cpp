/*
 * Converts one label's soft values between a dense x-fastest grid and its sparse blocks. Both
 * directions share the block numbering and the clipping at the grid's far edges, so a change to
 * either must be made in both.
 */
#include "LabelTable.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int B = SparseLayer::kBlock;

// Rounds up, so a partly filled edge block counts: 17 voxels need 2 blocks.
int blocksAlong(int n) { return (n + B - 1) / B; }

}  // namespace

std::vector<float> denseLayer(const LabelLayers& layers, std::size_t row) {
    std::vector<float> out(size_t(layers.nx) * size_t(layers.ny) * size_t(layers.nz), 0.0f);
    const int nbx = blocksAlong(layers.nx), nby = blocksAlong(layers.ny);
    for (const auto& [b, voxels] : layers.layers[row].blocks) {
        // Undoes the block numbering: with nbx 3 and nby 2, block 10 is (1, 1, 1) and starts at
        // voxel (16, 16, 16).
        const int x0 = int(b % nbx) * B, y0 = int(b / nbx % nby) * B, z0 = int(b / (int64_t(nbx) * nby)) * B;
        for (int z = 0; z < B && z0 + z < layers.nz; ++z)
            for (int y = 0; y < B && y0 + y < layers.ny; ++y)
                for (int x = 0; x < B && x0 + x < layers.nx; ++x)
                    out[size_t(x0 + x) + size_t(layers.nx) * (size_t(y0 + y) + size_t(layers.ny) * size_t(z0 + z))] =
                        voxels[size_t(x + B * (y + B * z))];
    }
    return out;
}

SparseLayer sparseLayer(const float* values, int nx, int ny, int nz) {
    SparseLayer layer;
    const int nbx = blocksAlong(nx), nby = blocksAlong(ny), nbz = blocksAlong(nz);
    std::vector<float> block(SparseLayer::kBlockVoxels);
    for (int bz = 0; bz < nbz; ++bz)
        for (int by = 0; by < nby; ++by)
            for (int bx = 0; bx < nbx; ++bx) {
                // The buffer is reused, so without this an edge block would keep the previous
                // block's values beyond the grid.
                std::fill(block.begin(), block.end(), 0.0f);
                bool any = false;
                for (int z = 0; z < B && bz * B + z < nz; ++z)
                    for (int y = 0; y < B && by * B + y < ny; ++y)
                        for (int x = 0; x < B && bx * B + x < nx; ++x) {
                            const float v = values[size_t(bx * B + x) +
                                                   size_t(nx) * (size_t(by * B + y) + size_t(ny) * size_t(bz * B + z))];
                            // Testing bits rather than the value keeps a block holding only -0.
                            uint32_t bits;
                            std::memcpy(&bits, &v, 4);
                            any = any || bits != 0;
                            block[size_t(x + B * (y + B * z))] = v;
                        }
                // Visiting x fastest, then y, then z appends the blocks already sorted by number.
                if (any) layer.blocks.emplace_back(bx + int64_t(nbx) * (by + int64_t(nby) * bz), block);
            }
    return layer;
}
