#include "SurfaceModel.h"

#include "Document.h"
#include "LabelStore.h"
#include "SurfaceService.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr int kS = kSurfaceSamples;
constexpr int E = LabelStore::kEdge;
static_assert(E == kSurfaceBlock, "the surface's blocks are the store's blocks, shifted by a cell");

int FloorDiv(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// Four independent lanes, so that the multiplications overlap; the samples of a block are
// 6859 floats, and a changed one must change the result.
std::uint64_t Fingerprint(const std::vector<float>& values) {
    std::uint64_t lane[4] = {0x9e3779b97f4a7c15ull, 0xc2b2ae3d27d4eb4full, 0x165667b19e3779f9ull, 0x27d4eb2f165667c5ull};
    const size_t words = values.size();
    size_t i = 0;
    for (; i + 8 <= words; i += 8)
        for (int l = 0; l < 4; ++l) {
            std::uint64_t x;
            std::memcpy(&x, &values[i + 2 * size_t(l)], 8);
            lane[l] = (lane[l] ^ x) * 0xff51afd7ed558ccdull;
            lane[l] ^= lane[l] >> 29;
        }
    for (; i < words; ++i) {
        std::uint32_t x;
        std::memcpy(&x, &values[i], 4);
        lane[0] = (lane[0] ^ x) * 0xff51afd7ed558ccdull;
        lane[0] ^= lane[0] >> 29;
    }
    std::uint64_t h = words;
    for (std::uint64_t l : lane) {
        h = (h ^ l) * 0xc4ceb9fe1a85ec53ull;
        h ^= h >> 31;
    }
    return h;
}

}  // namespace

SurfaceSource SurfaceSourceOf(const Document& doc) {
    SurfaceSource s;
    s.dense = &doc.Segmentation();
    s.denseId = doc.DenseLabelId();
    s.store = &doc.OtherLabels();
    s.denseMayHold = [&doc](std::int64_t block) { return doc.DenseBlockMayHold(block); };
    return s;
}

void CopyStoredSurfaceBlock(const LabelStore& store, std::uint32_t id, const SurfaceBlockIndex& block, float level,
                            SurfaceBlockSamples& out) {
    out.block = block;
    out.crosses = false;
    out.values.clear();
    const LabelStore::Layer* layer = store.LayerOf(id);
    if (!layer || layer->empty()) return;
    const Point3i d = store.Dims(), g = store.Grid();
    // The first sample the block reads, as CopySurfaceBlock counts it.
    const int o[3] = {block.bx * kSurfaceBlock - 2, block.by * kSurfaceBlock - 2, block.bz * kSurfaceBlock - 2};
    const int n[3] = {d.x, d.y, d.z}, grid[3] = {g.x, g.y, g.z};
    int first[3], last[3];
    for (int a = 0; a < 3; ++a) {
        first[a] = std::max(FloorDiv(o[a], E), 0);
        last[a] = std::min(FloorDiv(o[a] + kS - 1, E), grid[a] - 1);
        if (first[a] > last[a]) return;
    }
    // Most labels of an atlas hold nothing near most blocks: one search of the span of block
    // numbers the 27 neighbours lie in tells, before 27 searches.
    const std::int64_t lowest = first[0] + std::int64_t(g.x) * (first[1] + std::int64_t(g.y) * first[2]);
    const std::int64_t highest = last[0] + std::int64_t(g.x) * (last[1] + std::int64_t(g.y) * last[2]);
    const auto near = layer->lower_bound(lowest);
    if (near == layer->end() || near->first > highest) return;
    struct Present {
        int at[3];
        const LabelStore::Block* values;
    };
    Present present[27];
    int count = 0;
    for (int bz = first[2]; bz <= last[2]; ++bz)
        for (int by = first[1]; by <= last[1]; ++by)
            for (int bx = first[0]; bx <= last[0]; ++bx) {
                const auto it = layer->find(bx + std::int64_t(g.x) * (by + std::int64_t(g.y) * bz));
                if (it != layer->end()) present[count++] = {{bx, by, bz}, &it->second};
            }
    if (count == 0) return;
    out.values.assign(size_t(kS) * kS * kS, 0.0f);
    for (int p = 0; p < count; ++p) {
        const Present& b = present[p];
        // The samples this stored block gives: inside it, inside the grid (a block at the grid's
        // end is cut there, and one kept as a single value holds it only there) and inside the
        // 19³ read.
        int lo[3], hi[3];
        bool any = true;
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::max(b.at[a] * E, o[a]);
            hi[a] = std::min({b.at[a] * E + E, n[a], o[a] + kS});
            any = any && lo[a] < hi[a];
        }
        if (!any) continue;
        const LabelStore::Block& v = *b.values;
        for (int z = lo[2]; z < hi[2]; ++z)
            for (int y = lo[1]; y < hi[1]; ++y) {
                float* dst = &out.values[(size_t(z - o[2]) * kS + size_t(y - o[1])) * kS + size_t(lo[0] - o[0])];
                if (v.size() == 1) {
                    std::fill_n(dst, hi[0] - lo[0], v[0]);
                } else {
                    const size_t src = size_t((lo[0] - b.at[0] * E) + E * ((y - b.at[1] * E) + E * (z - b.at[2] * E)));
                    std::copy_n(&v[src], hi[0] - lo[0], dst);
                }
            }
    }
    // The block's corners (local samples 1 to 17) on both sides of the level, as
    // SurfaceBlockCrosses asks of the field: the padding and absent blocks read 0 here too.
    bool above = false, below = false;
    for (int z = 1; z <= kSurfaceBlock + 1 && !(above && below); ++z)
        for (int y = 1; y <= kSurfaceBlock + 1; ++y) {
            const float* row = &out.values[(size_t(z) * kS + size_t(y)) * kS];
            for (int x = 1; x <= kSurfaceBlock + 1; ++x) {
                const bool in = row[x] > level;
                above |= in;
                below |= !in;
            }
        }
    out.crosses = above && below;
    if (!out.crosses) out.values.clear();
}

SurfaceModel::SurfaceModel(std::function<void()> done) : finished(std::move(done)) {
    worker = std::thread([this] { Work(); });
}

SurfaceModel::~SurfaceModel() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    worker.join();
}

void SurfaceModel::Reset(const Point3i& d) {
    // A batch still out belongs to the old grid: wait for it and drop it.
    WaitIdle();
    {
        std::lock_guard<std::mutex> lock(mutex);
        result.clear();
        resultReady = false;
    }
    batchOut = false;
    dims = d;
    counts = SurfaceBlockCounts(d);
    const size_t n = size_t(counts.x) * size_t(counts.y) * size_t(counts.z);
    surfaces.clear();
    labels.clear();
    marked.assign(n, 0);
    markedList.clear();
    // Versions go on rising across grids, so that no copy made for the old grid looks current.
    generation += 2;
    MarkAll();
}

void SurfaceModel::Mark(size_t i) {
    if (!marked[i]) {
        marked[i] = 1;
        markedList.push_back(i);
    }
}

void SurfaceModel::MarkAll() {
    for (size_t i = 0; i < marked.size(); ++i) Mark(i);
}

void SurfaceModel::MarkChanged(const VoxelBox& box) {
    if (box.empty() || marked.empty()) return;
    Point3i first, last;
    SurfaceBlocksTouching(dims, box, first, last);
    for (int bz = first.z; bz <= last.z; ++bz)
        for (int by = first.y; by <= last.y; ++by)
            for (int bx = first.x; bx <= last.x; ++bx) Mark(BlockNumber({bx, by, bz}));
}

void SurfaceModel::TakeLabels(const SurfaceSource& source) {
    std::vector<std::uint32_t> now;
    if (source.store) {
        for (const StoredLabel& l : source.store->table) now.push_back(l.id);
    } else {
        now.push_back(source.denseId);
    }
    if (now == labels) return;
    auto known = [](const std::vector<std::uint32_t>& ids, std::uint32_t id) {
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    };
    bool dropped = false;
    for (auto it = surfaces.begin(); it != surfaces.end();) {
        if (!known(now, LabelOf(it->first))) {
            it = surfaces.erase(it);
            dropped = true;
        } else {
            ++it;
        }
    }
    if (dropped) ++generation;
    for (std::uint32_t id : now) {
        if (known(labels, id)) continue;
        // A label come back (an undone deletion, an undone replacement) holds values in blocks
        // the document also tells of as the whole segmentation replaced; its stored blocks are
        // marked here all the same, which costs a search per block. A new dense label is empty
        // (New label) or came with that notice: marking every block for it would only make the
        // first stroke on a new label wait behind a scan of the whole grid.
        if (id == source.denseId || !source.store) continue;
        if (const LabelStore::Layer* layer = source.store->LayerOf(id))
            for (const auto& entry : *layer) MarkChanged(source.store->BlockBox(entry.first));
    }
    labels = std::move(now);
}

bool SurfaceModel::Dispatch(const VoxelVolume& field, size_t maxBlocks, double budgetSeconds) {
    SurfaceSource source;
    source.dense = &field;
    source.denseId = kFieldLabel;
    return Dispatch(source, maxBlocks, budgetSeconds);
}

bool SurfaceModel::Dispatch(const SurfaceSource& source, size_t maxBlocks, double budgetSeconds) {
    if (batchOut || !source.dense || source.dense->dims != dims || marked.empty()) return false;
    if (source.store && source.store->Dims() != dims) return false;
    TakeLabels(source);
    if (markedList.empty()) return false;
    // The label being painted first: its blocks show soonest.
    std::vector<std::uint32_t> order = labels;
    std::stable_partition(order.begin(), order.end(), [&](std::uint32_t id) { return id == source.denseId; });
    std::vector<Job> batch;
    SurfaceBlockSamples samples;
    size_t taken = 0;
    bool emptied = false;
    const auto start = std::chrono::steady_clock::now();
    while (taken < markedList.size() && batch.size() < maxBlocks) {
        // Before every block: a block costs a copy per label that holds values near it.
        if (taken > 0 && std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > budgetSeconds)
            break;
        const size_t i = markedList[taken++];
        marked[i] = 0;
        SurfaceBlockIndex b;
        b.bx = int(i % size_t(counts.x));
        b.by = int(i / size_t(counts.x) % size_t(counts.y));
        b.bz = int(i / (size_t(counts.x) * size_t(counts.y)));
        // A block's samples reach one voxel or two into its neighbours on every side.
        auto denseNearby = [&] {
            if (!source.denseMayHold) return true;
            for (int z = std::max(b.bz - 1, 0); z <= std::min(b.bz + 1, counts.z - 1); ++z)
                for (int y = std::max(b.by - 1, 0); y <= std::min(b.by + 1, counts.y - 1); ++y)
                    for (int x = std::max(b.bx - 1, 0); x <= std::min(b.bx + 1, counts.x - 1); ++x)
                        if (source.denseMayHold(x + std::int64_t(counts.x) * (y + std::int64_t(counts.y) * z)))
                            return true;
            return false;
        };
        for (std::uint32_t id : order) {
            if (id == source.denseId) {
                if (denseNearby()) {
                    CopySurfaceBlock(*source.dense, b, kSurfaceLevel, samples);
                } else {
                    samples.crosses = false;
                    samples.values.clear();
                }
            } else {
                CopyStoredSurfaceBlock(*source.store, id, b, kSurfaceLevel, samples);
            }
            const Key key = KeyOf(id, i);
            const auto it = surfaces.find(key);
            if (!samples.crosses) {
                if (it != surfaces.end()) {
                    surfaces.erase(it);
                    emptied = true;
                }
                continue;
            }
            const std::uint64_t fingerprint = Fingerprint(samples.values);
            // The same samples give the same meshes: a block another label's edit, a move
            // between dense and blocks or a replacement of everything left as it was.
            if (it != surfaces.end() && it->second.samples == fingerprint) continue;
            Job j;
            j.key = key;
            j.fingerprint = fingerprint;
            j.samples = std::move(samples);
            batch.push_back(std::move(j));
            samples = SurfaceBlockSamples();
        }
    }
    markedList.erase(markedList.begin(), markedList.begin() + std::ptrdiff_t(taken));
    if (emptied) ++generation;
    if (batch.empty()) return false;
    blocksBuilt += batch.size();
    {
        std::lock_guard<std::mutex> lock(mutex);
        job = std::move(batch);
        jobDims = dims;
        jobReady = true;
    }
    batchOut = true;
    batchStart = std::chrono::steady_clock::now();
    wake.notify_all();
    return true;
}

void SurfaceModel::Work() {
    for (;;) {
        std::vector<Job> jobs;
        Point3i d;
        {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, [this] { return stopping || jobReady; });
            if (stopping) return;
            jobs = std::move(job);
            job.clear();
            d = jobDims;
            jobReady = false;
        }
        std::vector<Built> built(jobs.size());
        for (size_t i = 0; i < jobs.size(); ++i) {
            built[i].key = jobs[i].key;
            built[i].fingerprint = jobs[i].fingerprint;
            BuildSurfaceBlock(jobs[i].samples, d, kSurfaceLevel, built[i].mesh);
            BuildSurfaceBlock(jobs[i].samples, d, kSurfaceLevel, built[i].coarse, 2);
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            result = std::move(built);
            resultReady = true;
        }
        wake.notify_all();
        if (finished) finished();
    }
}

bool SurfaceModel::Collect() {
    if (!batchOut) return false;
    std::vector<Built> done;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!resultReady) return false;
        done = std::move(result);
        result.clear();
        resultReady = false;
    }
    batchOut = false;
    lastBatchSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - batchStart).count();
    for (Built& b : done) {
        // A block marked again since it was copied is rebuilt by the next batch; its new mesh
        // is still closer to the truth than the one before.
        if (b.mesh.empty()) {
            surfaces.erase(b.key);
            continue;
        }
        BlockSurface& s = surfaces[b.key];
        s.mesh = std::move(b.mesh);
        s.coarse = std::move(b.coarse);
        s.samples = b.fingerprint;
        s.version = generation + 1;
    }
    ++generation;
    return true;
}

bool SurfaceModel::Pending() const { return batchOut || !markedList.empty(); }

void SurfaceModel::WaitIdle() {
    if (!batchOut) return;
    std::unique_lock<std::mutex> lock(mutex);
    wake.wait(lock, [this] { return resultReady; });
}

std::vector<SurfaceBlockMesh> SurfaceModel::LabelBlocks(std::uint32_t id) const {
    std::vector<Key> keys;
    for (const auto& entry : surfaces)
        if (LabelOf(entry.first) == id) keys.push_back(entry.first);
    std::sort(keys.begin(), keys.end());
    std::vector<SurfaceBlockMesh> out;
    out.reserve(keys.size());
    for (Key k : keys) out.push_back(surfaces.at(k).mesh);
    return out;
}

size_t SurfaceModel::TriangleCount() const {
    size_t n = 0;
    for (const auto& entry : surfaces) n += entry.second.mesh.triangles.size() / 3;
    return n;
}

size_t SurfaceModel::TriangleCount(std::uint32_t id) const {
    size_t n = 0;
    for (const auto& entry : surfaces)
        if (LabelOf(entry.first) == id) n += entry.second.mesh.triangles.size() / 3;
    return n;
}

bool SurfaceModel::FirstHit(const double from[3], const double direction[3],
                            const std::function<bool(std::uint32_t)>& shown, double hit[3], std::uint32_t* label) const {
    double best = 1e300;
    std::uint32_t bestLabel = 0;
    for (const auto& [key, block] : surfaces) {
        const std::uint32_t id = LabelOf(key);
        if (!shown(id)) continue;
        const SurfaceBlockMesh& m = block.mesh;
        // The block's cells, from its first cell (-1 of its first sample) to the last, as a box
        // the ray must cross first.
        const int at[3] = {m.block.bx, m.block.by, m.block.bz};
        double t0 = 0, t1 = best;
        for (int a = 0; a < 3 && t0 <= t1; ++a) {
            const double lo = at[a] * kSurfaceBlock - 1.01, hi = at[a] * kSurfaceBlock + kSurfaceBlock - 0.99;
            if (std::abs(direction[a]) < 1e-12) {
                if (from[a] < lo || from[a] > hi) t1 = -1;
                continue;
            }
            double ta = (lo - from[a]) / direction[a], tb = (hi - from[a]) / direction[a];
            if (ta > tb) std::swap(ta, tb);
            t0 = std::max(t0, ta);
            t1 = std::min(t1, tb);
        }
        if (t0 > t1) continue;
        const float* p = m.positions.data();
        for (size_t t = 0; t + 2 < m.triangles.size(); t += 3) {
            // Möller and Trumbore: the ray's parameter and the barycentric coordinates at once.
            const float* a = p + 3 * size_t(m.triangles[t]);
            const float* b = p + 3 * size_t(m.triangles[t + 1]);
            const float* c = p + 3 * size_t(m.triangles[t + 2]);
            double e1[3], e2[3], s[3];
            for (int k = 0; k < 3; ++k) e1[k] = double(b[k]) - a[k], e2[k] = double(c[k]) - a[k], s[k] = from[k] - a[k];
            const double q[3] = {direction[1] * e2[2] - direction[2] * e2[1], direction[2] * e2[0] - direction[0] * e2[2],
                                 direction[0] * e2[1] - direction[1] * e2[0]};
            const double det = e1[0] * q[0] + e1[1] * q[1] + e1[2] * q[2];
            if (std::abs(det) < 1e-18) continue;
            const double u = (s[0] * q[0] + s[1] * q[1] + s[2] * q[2]) / det;
            if (u < 0 || u > 1) continue;
            const double r[3] = {s[1] * e1[2] - s[2] * e1[1], s[2] * e1[0] - s[0] * e1[2], s[0] * e1[1] - s[1] * e1[0]};
            const double v = (direction[0] * r[0] + direction[1] * r[1] + direction[2] * r[2]) / det;
            if (v < 0 || u + v > 1) continue;
            const double tt = (e2[0] * r[0] + e2[1] * r[1] + e2[2] * r[2]) / det;
            if (tt >= 0 && tt < best) {
                best = tt;
                bestLabel = id;
            }
        }
    }
    if (best == 1e300) return false;
    for (int a = 0; a < 3; ++a) hit[a] = from[a] + best * direction[a];
    if (label) *label = bestLabel;
    return true;
}
