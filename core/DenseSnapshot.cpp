/*
 * Keeps an earlier state of the dense field by saving blocks just before they are overwritten. The
 * document calls BeforeDenseWrite ahead of a write, which fills the empty entries of `blocks` that
 * the write touches; Read then takes saved blocks from there and the others from the live field.
 * This holds only if every write is announced before it happens. Refresh goes the other way and
 * brings part of the snapshot up to date, while DenseReset starts over on the current grid.
 */
#include "DenseSnapshot.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr int E = DenseSnapshot::kEdge;

// A box wholly outside the grid comes out with its ends reversed or equal, so callers check
// empty() before they divide into blocks.
VoxelBox Clip(const VoxelBox& b, const Point3i& d) {
    return {std::max(b.x0, 0), std::min(b.x1, d.x), std::max(b.y0, 0), std::min(b.y1, d.y),
            std::max(b.z0, 0), std::min(b.z1, d.z)};
}
}  // namespace

DenseSnapshot::DenseSnapshot(Document& document) : document(&document) {
    // The grid and block list must exist before the document can call in as to a watcher.
    Retake();
    document.AddWriteWatcher(this);
}

DenseSnapshot::~DenseSnapshot() { document->RemoveWriteWatcher(this); }

void DenseSnapshot::Retake() { DenseReset(document->Segmentation()); }

void DenseSnapshot::DenseReset(const VoxelVolume& dense) {
    dims = dense.dims;
    // Rounds up, so a partial block at the far edge counts: 40 voxels give (40 + 15) / 16 = 3
    // blocks.
    grid = Point3i((dims.x + E - 1) / E, (dims.y + E - 1) / E, (dims.z + E - 1) / E);
    // Clearing first matters: resize alone would keep old copies, and an empty entry is what marks
    // a block as still live.
    blocks.clear();
    blocks.resize(size_t(std::int64_t(grid.x) * grid.y * grid.z));
    copied = 0;
    bytes = 0;
}

VoxelBox DenseSnapshot::BlockBox(std::int64_t block) const {
    // Undoes BlockOf. On a 3 by 3 by 3 grid block 14 is x 2, y 1, z 1, and 2 + 3 * (1 + 3 * 1) is
    // 14 again.
    const int bx = int(block % grid.x), by = int((block / grid.x) % grid.y), bz = int(block / (std::int64_t(grid.x) * grid.y));
    return Clip({bx * E, bx * E + E, by * E, by * E + E, bz * E, bz * E + E}, dims);
}

void DenseSnapshot::BeforeDenseWrite(const VoxelVolume& dense, const VoxelBox& box) {
    if (dense.dims != dims) return;
    const VoxelBox c = Clip(box, dims);
    if (c.empty()) return;
    for (int bz = c.z0 / E; bz <= (c.z1 - 1) / E; ++bz)
        for (int by = c.y0 / E; by <= (c.y1 - 1) / E; ++by)
            for (int bx = c.x0 / E; bx <= (c.x1 - 1) / E; ++bx) {
                std::vector<float>& block = blocks[size_t(BlockOf(bx, by, bz))];
                // The first copy stands. By a second write the field already holds newer values
                // than the snapshot's.
                if (!block.empty()) continue;
                block.assign(size_t(E) * E * E, 0.0f);
                const VoxelBox bb = Clip({bx * E, bx * E + E, by * E, by * E + E, bz * E, bz * E + E}, dims);
                // Judged over the voxels inside the grid, bit for bit. An edge block can thus
                // shrink to one value although its padding is 0; Read clips to the grid and never
                // returns padding.
                bool uniform = true;
                const float first = dense.at(bb.x0, bb.y0, bb.z0);
                for (int z = bb.z0; z < bb.z1; ++z)
                    for (int y = bb.y0; y < bb.y1; ++y) {
                        float* row = &block[size_t((z - bz * E) * E + (y - by * E)) * E];
                        std::copy_n(&dense.at(bb.x0, y, z), bb.x1 - bb.x0, row);
                        uniform = uniform && std::all_of(row, row + (bb.x1 - bb.x0), [&](float v) {
                                      return std::memcmp(&v, &first, sizeof v) == 0;
                                  });
                    }
                // A block of one value (an unpainted one, say) is kept as that value: a write over
                // the whole volume then costs a float per block, not a copy of the volume.
                if (uniform) std::vector<float>(1, first).swap(block);
                ++copied;
                // Counted after the shrinking, so a uniform block adds 4 bytes and a full one
                // 16384.
                bytes += block.size() * sizeof(float);
            }
}

void DenseSnapshot::Read(const VoxelBox& box, float* out) const {
    const VoxelBox c = Clip(box, dims);
    // `out` is left untouched here; ValueAt relies on that to give 0 outside the grid.
    if (c.empty()) return;
    const VoxelVolume& live = document->Segmentation();
    // If the field has another size, its voxels no longer match these blocks, and uncopied ones
    // read as 0.
    const bool liveFits = live.dims == dims;
    const size_t width = size_t(c.x1 - c.x0), height = size_t(c.y1 - c.y0);
    for (int z = c.z0; z < c.z1; ++z)
        for (int y = c.y0; y < c.y1; ++y) {
            float* row = out + (size_t(z - c.z0) * height + size_t(y - c.y0)) * width;
            for (int x = c.x0; x < c.x1;) {
                // Cuts the row at block edges, as neighbouring blocks may be stored differently: x
                // from 10 to 40 is read as 10 to 16, 16 to 32 and 32 to 40.
                const int bx = x / E, end = std::min(c.x1, bx * E + E);
                const std::vector<float>& block = blocks[size_t(BlockOf(bx, y / E, z / E))];
                if (block.size() == 1)
                    std::fill_n(row + (x - c.x0), end - x, block[0]);
                else if (!block.empty())
                    std::copy(&block[size_t(((z % E) * E + (y % E)) * E + (x - bx * E))],
                              &block[size_t(((z % E) * E + (y % E)) * E + (end - bx * E))], row + (x - c.x0));
                else if (liveFits)
                    std::copy_n(&live.at(x, y, z), end - x, row + (x - c.x0));
                else
                    std::fill_n(row + (x - c.x0), end - x, 0.0f);
                x = end;
            }
        }
}

float DenseSnapshot::ValueAt(int x, int y, int z) const {
    float v = 0.0f;
    Read({x, x + 1, y, y + 1, z, z + 1}, &v);
    return v;
}

void DenseSnapshot::Refresh(const VoxelBox& box) {
    const VoxelBox c = Clip(box, dims);
    const VoxelVolume& live = document->Segmentation();
    if (c.empty() || live.dims != dims) return;
    for (int bz = c.z0 / E; bz <= (c.z1 - 1) / E; ++bz)
        for (int by = c.y0 / E; by <= (c.y1 - 1) / E; ++by)
            for (int bx = c.x0 / E; bx <= (c.x1 - 1) / E; ++bx) {
                std::vector<float>& block = blocks[size_t(BlockOf(bx, by, bz))];
                // An uncopied block is read from the document and so is already up to date.
                if (block.empty()) continue;
                const VoxelBox bb = Clip({bx * E, bx * E + E, by * E, by * E + E, bz * E, bz * E + E}, dims);
                const VoxelBox w{std::max(bb.x0, c.x0), std::min(bb.x1, c.x1), std::max(bb.y0, c.y0),
                                 std::min(bb.y1, c.y1), std::max(bb.z0, c.z0), std::min(bb.z1, c.z1)};
                // Covered whole, as far as the grid reaches: the copy is dropped, and the next
                // announced write saves the block anew.
                if (w.x0 == bb.x0 && w.x1 == bb.x1 && w.y0 == bb.y0 && w.y1 == bb.y1 && w.z0 == bb.z0 && w.z1 == bb.z1) {
                    bytes -= block.size() * sizeof(float);
                    std::vector<float>().swap(block);
                    --copied;
                    continue;
                }
                // One value can't hold a partial update, so the block is spread out to 4096 floats
                // first. `bytes` grows by 4095 floats, as one was already counted.
                if (block.size() == 1) {
                    std::vector<float>(size_t(E) * E * E, block[0]).swap(block);
                    bytes += (block.size() - 1) * sizeof(float);
                }
                // Voxels of the block outside `box` keep their snapshot values.
                for (int z = w.z0; z < w.z1; ++z)
                    for (int y = w.y0; y < w.y1; ++y)
                        std::copy_n(&live.at(w.x0, y, z), w.x1 - w.x0,
                                    &block[size_t(((z - bz * E) * E + (y - by * E)) * E + (w.x0 - bx * E))]);
            }
}
