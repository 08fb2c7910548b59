/*
 * Holds the soft values of the labels that are not dense as blocks in one sparse layer per label
 * id, and settles them against the dense volume after it is painted. TakeFromDense and GiveToDense
 * move a whole label between the two forms. Settle caps the painted label, then lowers the
 * unlocked others, passing each block to LabelChange::KeepBlock before altering it.
 * LabelChange::Exchange later swaps the kept blocks and table with the store's, so one record
 * serves both undo and redo. Blocks stay in compact form between calls: a uniform block is a
 * single value, and a block of plain zeros is absent.
 */
#include "LabelStore.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int E = LabelStore::kEdge;

// Compares bits rather than values, so 0.0 and -0.0 count as different and a block of identical
// NaNs counts as uniform; collapsing a block therefore loses nothing.
bool AllEqual(const float* v, size_t n, float first) {
    for (size_t i = 0; i < n; ++i)
        if (std::memcmp(&v[i], &first, sizeof(float)) != 0) return false;
    return true;
}

// A block kept as one value grows to its voxels before one of them changes.
void Expand(LabelStore::Block& b) {
    if (b.size() == 1) b.assign(LabelStore::kBlockVoxels, b[0]);
}

// A block holding one value is kept as that value; zeros are not kept at all.
bool Compact(LabelStore::Block& b) {
    if (b.size() > 1 && AllEqual(b.data(), b.size(), b[0])) b.assign(1, b[0]);
    // False tells the caller to leave the block out or erase it. A block of -0.0 is kept, because
    // an absent block reads back as +0.0 and the sign bit would be lost.
    return !(b.size() == 1 && b[0] == 0.0f && !std::signbit(b[0]));
}

// Distinct pairs give distinct keys while the id is below 2^28 and the block index below 2^36,
// since the two parts then occupy separate bits.
std::uint64_t Key(std::uint32_t id, std::int64_t block) { return (std::uint64_t(id) << 36) ^ std::uint64_t(block); }

}  // namespace

void LabelStore::Reset(const Point3i& d) {
    dims = d;
    // Rounds up, so a partly filled block at the far edge still counts: 17 voxels need 2 blocks,
    // and 0 voxels need none.
    auto count = [](int n) { return n > 0 ? (n + E - 1) / E : 0; };
    grid = Point3i(count(d.x), count(d.y), count(d.z));
    layers.clear();
}

VoxelBox LabelStore::BlockBox(std::int64_t block) const {
    // Undoes index = bx + grid.x * (by + grid.y * bz). In a 3 × 2 × 2 grid, block 7 gives bx 1, by
    // 0, bz 1. Needs a grid that is not empty, as it divides by its sides; the box is then clipped
    // to dims at the far edge.
    const int bx = int(block % grid.x), by = int((block / grid.x) % grid.y), bz = int(block / (std::int64_t(grid.x) * grid.y));
    return {bx * E, std::min(bx * E + E, dims.x), by * E, std::min(by * E + E, dims.y), bz * E, std::min(bz * E + E, dims.z)};
}

int LabelStore::RowOf(std::uint32_t id) const {
    for (size_t i = 0; i < table.size(); ++i)
        if (table[i].id == id) return int(i);
    return -1;
}

const LabelStore::Layer* LabelStore::LayerOf(std::uint32_t id) const {
    const auto it = layers.find(id);
    return it == layers.end() ? nullptr : &it->second;
}

float LabelStore::ValueAt(std::uint32_t id, int x, int y, int z) const {
    if (x < 0 || y < 0 || z < 0 || x >= dims.x || y >= dims.y || z >= dims.z) return 0.0f;
    const Layer* layer = LayerOf(id);
    if (!layer) return 0.0f;
    // The block index and the offset inside the block both run x fastest. Voxel (18, 3, 0) lies in
    // block 1 at offset 2 + 16 * 3 = 50.
    const std::int64_t b = x / E + std::int64_t(grid.x) * (y / E + std::int64_t(grid.y) * (z / E));
    const auto it = layer->find(b);
    if (it == layer->end()) return 0.0f;
    if (it->second.size() == 1) return it->second[0];
    return it->second[size_t(x % E + E * (y % E + E * (z % E)))];
}

std::size_t LabelStore::Bytes() const {
    size_t bytes = 0;
    for (const auto& [id, layer] : layers) {
        bytes += sizeof(Layer) + 64;
        // Counts capacity rather than size, as that is what the vector holds allocated; the fixed
        // 64 bytes make the total an estimate.
        for (const auto& [b, block] : layer) bytes += 64 + block.capacity() * sizeof(float);
    }
    return bytes;
}

void LabelStore::TakeFromDense(std::uint32_t id, const VoxelVolume& dense, const std::vector<std::uint8_t>& mayHold) {
    Layer& layer = layers[id];
    // Whatever was stored under this id is replaced, not merged.
    layer.clear();
    Block block(kBlockVoxels);
    for (std::int64_t b = 0; b < std::int64_t(mayHold.size()); ++b) {
        // An unmarked block is skipped without a look at its values, so a non-zero block missing
        // from mayHold would be lost from the stored label.
        if (!mayHold[size_t(b)]) continue;
        const VoxelBox bb = BlockBox(b);
        // Clears what the previous block left. Cells beyond the volume's edge are not copied below
        // and must be zero; as a result, an edge block full of ones does not collapse to a single
        // value.
        std::fill(block.begin(), block.end(), 0.0f);
        for (int z = bb.z0; z < bb.z1; ++z)
            for (int y = bb.y0; y < bb.y1; ++y)
                std::memcpy(&block[size_t(E * ((y - bb.y0) + E * (z - bb.z0)))], &dense.at(bb.x0, y, z),
                            size_t(bb.x1 - bb.x0) * sizeof(float));
        Block kept = block;
        if (Compact(kept)) layer.emplace(b, std::move(kept));
    }
    // A label without blocks has no layer, so LayerOf returns null for it.
    if (layer.empty()) layers.erase(id);
}

void LabelStore::GiveToDense(std::uint32_t id, VoxelVolume& dense, std::vector<std::uint8_t>& mayHold) {
    const auto it = layers.find(id);
    if (it == layers.end()) return;
    for (const auto& [b, block] : it->second) {
        const VoxelBox bb = BlockBox(b);
        for (int z = bb.z0; z < bb.z1; ++z)
            for (int y = bb.y0; y < bb.y1; ++y) {
                // Absent blocks are not written, which is why dense must be zero beforehand: old
                // values there would become part of this label.
                float* row = &dense.at(bb.x0, y, z);
                if (block.size() == 1) {
                    std::fill_n(row, bb.x1 - bb.x0, block[0]);
                } else {
                    std::memcpy(row, &block[size_t(E * ((y - bb.y0) + E * (z - bb.z0)))], size_t(bb.x1 - bb.x0) * sizeof(float));
                }
            }
        // Marks are added and none cleared, so mayHold must already have an entry for each block
        // of the grid.
        mayHold[size_t(b)] = 1;
    }
    layers.erase(it);
}

void LabelStore::Settle(VoxelVolume& dense, std::uint32_t denseId, const VoxelBox& box, PaintOver mode, LabelChange& change) {
    const VoxelBox c{std::max(box.x0, 0), std::min(box.x1, dims.x), std::max(box.y0, 0), std::min(box.y1, dims.y),
                     std::max(box.z0, 0), std::min(box.z1, dims.z)};
    if (c.empty() || layers.empty()) return;
    struct Other {
        std::uint32_t id;
        bool locked;
        Layer* layer;
    };
    // The layer pointers stay valid throughout, because Settle neither adds nor removes entries of
    // `layers`; it erases blocks inside them.
    std::vector<Other> others;
    for (const StoredLabel& l : table) {
        if (l.id == denseId) continue;
        const auto it = layers.find(l.id);
        if (it != layers.end()) others.push_back({l.id, l.info.locked, &it->second});
    }
    if (others.empty()) return;

    struct Present {
        std::uint32_t id;
        bool locked;
        Layer* layer;
        Layer::iterator block;
    };
    std::vector<Present> here;
    std::vector<double> lockedSum(kBlockVoxels), unlockedSum(kBlockVoxels), keep(kBlockVoxels);
    for (int bz = c.z0 / E; bz <= (c.z1 - 1) / E; ++bz)
        for (int by = c.y0 / E; by <= (c.y1 - 1) / E; ++by)
            for (int bx = c.x0 / E; bx <= (c.x1 - 1) / E; ++bx) {
                const std::int64_t b = bx + std::int64_t(grid.x) * (by + std::int64_t(grid.y) * bz);
                here.clear();
                for (const Other& o : others) {
                    const auto it = o.layer->find(b);
                    if (it != o.layer->end()) here.push_back({o.id, o.locked, o.layer, it});
                }
                // With no other label stored in this block, nothing is checked, not even whether
                // the dense value itself exceeds 1.
                if (here.empty()) continue;
                const VoxelBox bb = BlockBox(b);
                const int x0 = std::max(c.x0, bb.x0), x1 = std::min(c.x1, bb.x1);
                const int y0 = std::max(c.y0, bb.y0), y1 = std::min(c.y1, bb.y1);
                const int z0 = std::max(c.z0, bb.z0), z1 = std::min(c.z1, bb.z1);
                // The others' sums for the whole block, label by label: a loop the compiler
                // vectorises, where a loop over the labels inside each voxel did not.
                std::fill(lockedSum.begin(), lockedSum.end(), 0.0);
                std::fill(unlockedSum.begin(), unlockedSum.end(), 0.0);
                for (const Present& p : here) {
                    const Block& v = p.block->second;
                    double* sum = p.locked ? lockedSum.data() : unlockedSum.data();
                    if (v.size() == 1) {
                        const double value = v[0];
                        for (size_t k = 0; k < size_t(kBlockVoxels); ++k) sum[k] += value;
                    } else {
                        for (size_t k = 0; k < size_t(kBlockVoxels); ++k) sum[k] += v[k];
                    }
                }
                std::fill(keep.begin(), keep.end(), 1.0);
                bool lowers = false;
                for (int z = z0; z < z1; ++z)
                    for (int y = y0; y < y1; ++y) {
                        float* row = &dense.at(0, y, z);
                        // Subtracting bb.x0 lets the volume's x be added directly. For the first
                        // row of a block starting at x = 16 the base wraps below zero, and adding
                        // x = 18 wraps it back to 2, as unsigned arithmetic is modular.
                        const size_t base = size_t(E * ((y - bb.y0) + E * (z - bb.z0))) - size_t(bb.x0);
                        for (int x = x0; x < x1; ++x) {
                            float& a = row[x];
                            // A voxel where the dense label is zero, negative or NaN takes no
                            // room, so the others keep their values there.
                            if (!(a > 0.0f)) continue;
                            const size_t k = base + size_t(x);
                            const double locked = lockedSum[k], unlocked = unlockedSum[k];
                            // Locked labels are never lowered, so the painted value must yield to
                            // them: with 0.7 locked, a stroke of 1 is capped at about 0.3.
                            double room = 1.0 - locked;
                            if (mode == PaintOver::EmptyVoxelsOnly) room -= unlocked;
                            if (a > room) a = float(std::max(room, 0.0));
                            const double excess = double(a) + locked + unlocked - 1.0;
                            if (!(excess > 0.0) || !(unlocked > 0.0)) continue;
                            // One factor for all unlocked labels keeps their proportions. With the
                            // dense label at 0.8, 0.1 locked and 0.3 + 0.1 unlocked, the excess is
                            // 0.3 and the factor 1 - 0.3 / 0.4 = 0.25; the two become 0.075 and
                            // 0.025, and the sum is 1.
                            keep[k] = std::max(0.0, 1.0 - excess / unlocked);
                            lowers = true;
                        }
                    }
                if (!lowers) continue;
                for (Present& p : here) {
                    if (p.locked) continue;
                    // Must come before Expand and the scaling, since it copies the block as it
                    // stands at this moment.
                    change.KeepBlock(p.id, b);
                    Block& v = p.block->second;
                    Expand(v);
                    // Voxels outside the box keep a factor of 1, which leaves every bit as it is.
                    for (size_t k = 0; k < size_t(kBlockVoxels); ++k) v[k] = float(double(v[k]) * keep[k]);
                    // Erasing ends the use of this iterator; `here` is refilled for the next
                    // block, so it is not touched again.
                    if (!Compact(v)) p.layer->erase(p.block);
                }
            }
}

void LabelChange::KeepTable(std::uint32_t activeBefore) {
    if (hasTable) return;
    hasTable = true;
    table = store->table;
    // A caller that has already switched the active label passes the earlier id. Zero means "take
    // the current one" and so cannot stand for an id.
    activeId = activeBefore ? activeBefore : store->activeId;
}

void LabelStore::AddWriteWatcher(StoreWriteWatcher* watcher) {
    if (watcher && std::find(watchers.begin(), watchers.end(), watcher) == watchers.end()) watchers.push_back(watcher);
}

void LabelStore::RemoveWriteWatcher(StoreWriteWatcher* watcher) {
    watchers.erase(std::remove(watchers.begin(), watchers.end(), watcher), watchers.end());
}

void LabelChange::KeepBlock(std::uint32_t id, std::int64_t block) {
    // Every change of a stored block is kept here first, so the watchers hear of it here.
    store->TellWatchers(id, block);
    // The first copy wins: if several strokes of one edit change a block, undo must return to the
    // state before the first. Watchers have been told by then, so they hear of repeats too.
    if (!seen.insert(Key(id, block)).second) return;
    Kept k;
    k.id = id;
    k.block = block;
    // When the label or block is absent, `present` stays false, and undo will remove the block
    // instead of restoring values.
    if (const LabelStore::Layer* layer = store->LayerOf(id)) {
        const auto it = layer->find(block);
        if (it != layer->end()) {
            k.present = true;
            k.values = it->second;
        }
    }
    blocks.push_back(std::move(k));
}

std::size_t LabelChange::Bytes() const {
    size_t bytes = sizeof(*this) + seen.size() * 16;
    for (const StoredLabel& l : table) bytes += sizeof(l) + l.info.name.capacity();
    for (const Kept& k : blocks) bytes += sizeof(k) + k.values.capacity() * sizeof(float);
    return bytes;
}

void LabelChange::Exchange() {
    // nextId is not part of the swap, so undoing does not lower it.
    if (hasTable) {
        std::swap(table, store->table);
        std::swap(activeId, store->activeId);
    }
    for (Kept& k : blocks) {
        store->TellWatchers(k.id, k.block);
        // Creates the layer if the label has none, for example when undo brings back a deleted
        // label; the check at the end of the loop drops it again if it stays empty.
        LabelStore::Layer& layer = store->EditLayer(k.id);
        const auto it = layer.find(k.block);
        const bool nowPresent = it != layer.end();
        LabelStore::Block now;
        if (nowPresent) {
            now = std::move(it->second);
            layer.erase(it);
        }
        if (k.present) layer.emplace(k.block, std::move(k.values));
        k.values = std::move(now);
        // The record now describes the state just replaced, which the next call puts back. Since
        // `seen` admits each block once, the order of the records does not matter.
        k.present = nowPresent;
        if (layer.empty()) store->DropLayer(k.id);
    }
}
