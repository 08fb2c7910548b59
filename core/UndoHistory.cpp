#include "UndoHistory.h"

#include <zlib.h>

#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr size_t kBlockVoxels = size_t(UndoHistory::kBlockEdge) * UndoHistory::kBlockEdge * UndoHistory::kBlockEdge;
constexpr size_t kBlockBytesMax = kBlockVoxels * sizeof(float);
// Blocks handled per parallel pass: bounds the scratch a whole-volume step needs at once.
constexpr size_t kBatch = 512;
// Plain copies an open step may hold before they are compressed on the spot (a clear or a load
// copies every block before it writes).
constexpr size_t kRawLimit = size_t(64) << 20;
// Below this many blocks a parallel pass costs more than it saves.
constexpr size_t kParallelFrom = 4;

// One thread's zlib streams and scratch. Everything is allocated here, outside any parallel
// region, so that nothing inside one can fail to allocate: inflate with Z_FINISH into a buffer
// large enough for the whole block never allocates its window.
class Codec {
public:
    Codec() : raw(kBlockVoxels), other(kBlockVoxels), planes(kBlockBytesMax) {
        if (deflateInit2(&def, 1, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
        if (inflateInit(&inf) != Z_OK) {
            deflateEnd(&def);
            throw std::bad_alloc();
        }
    }
    ~Codec() {
        deflateEnd(&def);
        inflateEnd(&inf);
    }
    Codec(const Codec&) = delete;
    Codec& operator=(const Codec&) = delete;

    z_stream def{}, inf{};
    std::vector<float> raw, other;
    std::vector<uint8_t> planes;
};

std::vector<std::unique_ptr<Codec>> MakeCodecs() {
    std::vector<std::unique_ptr<Codec>> codecs;
    const int n = std::max(1, omp_get_max_threads());
    for (int i = 0; i < n; ++i) codecs.push_back(std::make_unique<Codec>());
    return codecs;
}

// The most a block can take once encoded: deflate's bound, which is above the plain size.
const size_t kEncodedMax = compressBound(uLong(kBlockBytesMax));

uint32_t Bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

bool Constant(const float* v, size_t n, uint32_t& bits) {
    bits = Bits(v[0]);
    for (size_t i = 1; i < n; ++i)
        if (Bits(v[i]) != bits) return false;
    return true;
}

bool EqualsConstant(const float* v, size_t n, uint32_t bits) {
    for (size_t i = 0; i < n; ++i)
        if (Bits(v[i]) != bits) return false;
    return true;
}

void Gather(const VoxelVolume& v, const VoxelBox& b, float* out) {
    const size_t w = size_t(b.x1 - b.x0);
    for (int z = b.z0; z < b.z1; ++z)
        for (int y = b.y0; y < b.y1; ++y, out += w) std::memcpy(out, &v.at(b.x0, y, z), w * sizeof(float));
}

void Scatter(VoxelVolume& v, const VoxelBox& b, const float* in) {
    const size_t w = size_t(b.x1 - b.x0);
    for (int z = b.z0; z < b.z1; ++z)
        for (int y = b.y0; y < b.y1; ++y, in += w) std::memcpy(&v.at(b.x0, y, z), in, w * sizeof(float));
}

// The result of encoding one block into its slot of a batch's output.
struct Encoded {
    uint8_t kind = 0;  // an UndoHistory::Kind
    uint32_t constant = 0;
    size_t size = 0;
};

enum : uint8_t { kConstant, kRaw, kDeflated };  // the order of UndoHistory::Kind

// Soft segmentation values share their sign and exponent bytes over long runs; laid out byte
// plane by byte plane they deflate several times better than interleaved. `out` holds
// kEncodedMax bytes. Never fails: what does not deflate is kept plain.
Encoded Encode(const float* v, size_t n, Codec& c, uint8_t* out) {
    Encoded e;
    if (Constant(v, n, e.constant)) {
        e.kind = kConstant;
        return e;
    }
    const size_t bytes = n * sizeof(float);
    const uint8_t* src = reinterpret_cast<const uint8_t*>(v);
    uint8_t* planes = c.planes.data();
    for (size_t i = 0; i < n; ++i)
        for (size_t p = 0; p < 4; ++p) planes[p * n + i] = src[4 * i + p];
    if (deflateReset(&c.def) == Z_OK) {
        c.def.next_in = planes;
        c.def.avail_in = uInt(bytes);
        c.def.next_out = out;
        c.def.avail_out = uInt(kEncodedMax);
        if (deflate(&c.def, Z_FINISH) == Z_STREAM_END && c.def.total_out < bytes) {
            e.kind = kDeflated;
            e.size = c.def.total_out;
            return e;
        }
    }
    std::memcpy(out, v, bytes);
    e.kind = kRaw;
    e.size = bytes;
    return e;
}

bool Decode(uint8_t kind, uint32_t constant, const std::vector<uint8_t>& bytes, size_t n, Codec& c, float* out) {
    const size_t size = n * sizeof(float);
    if (kind == kConstant) {
        float f;
        std::memcpy(&f, &constant, 4);
        std::fill(out, out + n, f);
        return true;
    }
    if (kind == kRaw) {
        if (bytes.size() != size) return false;
        std::memcpy(out, bytes.data(), size);
        return true;
    }
    if (inflateReset(&c.inf) != Z_OK) return false;
    uint8_t* planes = c.planes.data();
    c.inf.next_in = const_cast<Bytef*>(bytes.data());
    c.inf.avail_in = uInt(bytes.size());
    c.inf.next_out = planes;
    c.inf.avail_out = uInt(size);
    if (inflate(&c.inf, Z_FINISH) != Z_STREAM_END || c.inf.total_out != size) return false;
    uint8_t* dst = reinterpret_cast<uint8_t*>(out);
    for (size_t i = 0; i < n; ++i)
        for (size_t p = 0; p < 4; ++p) dst[4 * i + p] = planes[p * n + i];
    return true;
}

VoxelBox Clip(const VoxelBox& b, const Point3i& d) {
    VoxelBox c{std::max(b.x0, 0), std::min(b.x1, d.x), std::max(b.y0, 0), std::min(b.y1, d.y),
               std::max(b.z0, 0), std::min(b.z1, d.z)};
    return c;
}

VoxelBox Union(const VoxelBox& a, const VoxelBox& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return {std::min(a.x0, b.x0), std::max(a.x1, b.x1), std::min(a.y0, b.y0),
            std::max(a.y1, b.y1), std::min(a.z0, b.z0), std::max(a.z1, b.z1)};
}

VoxelBox Intersect(const VoxelBox& a, const VoxelBox& b) {
    VoxelBox c{std::max(a.x0, b.x0), std::min(a.x1, b.x1), std::max(a.y0, b.y0),
               std::min(a.y1, b.y1), std::max(a.z0, b.z0), std::min(a.z1, b.z1)};
    return c.empty() ? VoxelBox{} : c;
}

bool GridMatches(const VoxelVolume& v, const Point3i& dims) {
    return v.dims == dims && v.voxels.size() == size_t(dims.x) * size_t(dims.y) * size_t(dims.z);
}

}  // namespace

size_t UndoHistory::DefaultBudget() {
    const size_t gib = size_t(1) << 30;
    const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0) return gib;
    return std::min(gib, size_t(pages) / 4 * size_t(pageSize));
}

UndoHistory::UndoHistory(size_t budgetBytes) : budget(budgetBytes) {}

void UndoHistory::Reset(const Point3i& d) {
    steps.clear();
    done = 0;
    totalBytes = 0;
    open = false;
    current = Step();
    openRawBytes = 0;
    dims = d;
    const bool valid = d.x > 0 && d.y > 0 && d.z > 0;
    auto count = [](int n) { return (n + kBlockEdge - 1) / kBlockEdge; };
    grid = valid ? Point3i(count(d.x), count(d.y), count(d.z)) : Point3i();
    slotOf.assign(size_t(grid.x) * grid.y * grid.z, -1);
}

VoxelBox UndoHistory::BlockBox(int32_t index) const {
    const int bx = index % grid.x, by = (index / grid.x) % grid.y, bz = index / (grid.x * grid.y);
    const int e = kBlockEdge;
    return {bx * e, std::min(bx * e + e, dims.x), by * e, std::min(by * e + e, dims.y),
            bz * e, std::min(bz * e + e, dims.z)};
}

size_t UndoHistory::BlockVoxels(int32_t index) const { return size_t(BlockBox(index).voxelCount()); }

size_t UndoHistory::BlockBytes(const Block& b) { return sizeof(Block) + b.bytes.capacity(); }

size_t UndoHistory::MemoryBytes() const {
    size_t openBytes = 0;
    for (const Block& b : current.blocks) openBytes += BlockBytes(b);
    return totalBytes + openBytes;
}

std::string UndoHistory::UndoName() const { return CanUndo() ? steps[done - 1].name : std::string(); }
std::string UndoHistory::RedoName() const { return CanRedo() ? steps[done].name : std::string(); }

void UndoHistory::BeginStep(const std::string& name) {
    if (open) {
        // No segmentation to compare with: keep every block, which undoes exactly all the same.
        CompressOpenRawBlocks();
        open = false;
        for (const Block& b : current.blocks) slotOf[size_t(b.index)] = -1;
        if (!current.blocks.empty()) {
            while (steps.size() > done) {
                totalBytes -= steps.back().bytes;
                steps.pop_back();
            }
            current.bytes = 0;
            for (const Block& b : current.blocks) current.bytes += BlockBytes(b);
            totalBytes += current.bytes;
            steps.push_back(std::move(current));
            done = steps.size();
            ApplyBudget(done - 1);
        }
    }
    current = Step();
    current.name = name;
    openRawBytes = 0;
    open = true;
}

void UndoHistory::BeforeWrite(const VoxelVolume& segmentation, const VoxelBox& box) {
    if (!open || box.empty()) return;
    const Point3i& d = segmentation.dims;
    if (!GridMatches(segmentation, dims)) {
        if (d.x <= 0 || d.y <= 0 || d.z <= 0 ||
            segmentation.voxels.size() != size_t(d.x) * size_t(d.y) * size_t(d.z))
            return;
        // The steps and the open step's copies describe another grid: start over on this one.
        const std::string name = current.name;
        Reset(d);
        current.name = name;
        open = true;
    }
    const VoxelBox clipped = Clip(box, dims);
    if (clipped.empty()) return;
    current.box = Union(current.box, clipped);

    const int e = kBlockEdge;
    std::vector<int32_t> fresh;
    for (int bz = clipped.z0 / e; bz <= (clipped.z1 - 1) / e; ++bz)
        for (int by = clipped.y0 / e; by <= (clipped.y1 - 1) / e; ++by)
            for (int bx = clipped.x0 / e; bx <= (clipped.x1 - 1) / e; ++bx) {
                const int32_t i = bx + grid.x * (by + grid.y * bz);
                if (slotOf[size_t(i)] < 0) fresh.push_back(i);
            }
    if (fresh.empty()) return;

    std::vector<float> copies(std::min(fresh.size(), kBatch) * kBlockVoxels);
    std::vector<uint8_t> isConstant(std::min(fresh.size(), kBatch));
    std::vector<uint32_t> constants(isConstant.size());
    for (size_t first = 0; first < fresh.size(); first += kBatch) {
        const long n = long(std::min(kBatch, fresh.size() - first));
#pragma omp parallel for schedule(static) if (n >= long(kParallelFrom))
        for (long k = 0; k < n; ++k) {
            const VoxelBox bb = BlockBox(fresh[first + size_t(k)]);
            float* copy = copies.data() + size_t(k) * kBlockVoxels;
            Gather(segmentation, bb, copy);
            isConstant[size_t(k)] = Constant(copy, size_t(bb.voxelCount()), constants[size_t(k)]);
        }
        for (long k = 0; k < n; ++k) {
            const int32_t index = fresh[first + size_t(k)];
            Block b;
            b.index = index;
            if (isConstant[size_t(k)]) {
                b.kind = Kind::Constant;
                b.constant = constants[size_t(k)];
            } else {
                const uint8_t* copy = reinterpret_cast<const uint8_t*>(copies.data() + size_t(k) * kBlockVoxels);
                b.kind = Kind::Raw;
                b.bytes.assign(copy, copy + BlockVoxels(index) * sizeof(float));
                openRawBytes += b.bytes.size();
            }
            slotOf[size_t(index)] = int32_t(current.blocks.size());
            current.blocks.push_back(std::move(b));
        }
        if (openRawBytes > kRawLimit) CompressOpenRawBlocks();
    }
}

void UndoHistory::CompressOpenRawBlocks() {
    std::vector<size_t> raw;
    for (size_t i = 0; i < current.blocks.size(); ++i)
        if (current.blocks[i].kind == Kind::Raw) raw.push_back(i);
    openRawBytes = 0;
    if (raw.empty()) return;
    const auto codecs = MakeCodecs();
    std::vector<uint8_t> out(std::min(raw.size(), kBatch) * kEncodedMax);
    std::vector<Encoded> results(std::min(raw.size(), kBatch));
    for (size_t first = 0; first < raw.size(); first += kBatch) {
        const long n = long(std::min(kBatch, raw.size() - first));
#pragma omp parallel for schedule(dynamic, 4) if (n >= long(kParallelFrom))
        for (long k = 0; k < n; ++k) {
            const Block& b = current.blocks[raw[first + size_t(k)]];
            results[size_t(k)] = Encode(reinterpret_cast<const float*>(b.bytes.data()), b.bytes.size() / sizeof(float),
                                        *codecs[size_t(omp_get_thread_num())], out.data() + size_t(k) * kEncodedMax);
        }
        for (long k = 0; k < n; ++k) {
            Block& b = current.blocks[raw[first + size_t(k)]];
            const Encoded& r = results[size_t(k)];
            if (r.kind == kRaw) continue;  // stays as it is
            const uint8_t* slot = out.data() + size_t(k) * kEncodedMax;
            b.kind = Kind(r.kind);
            b.constant = r.constant;
            std::vector<uint8_t>(slot, slot + r.size).swap(b.bytes);
        }
    }
}

void UndoHistory::EndStep(const VoxelVolume& segmentation) {
    if (!open) return;
    open = false;
    Step step = std::move(current);
    current = Step();
    openRawBytes = 0;
    for (const Block& b : step.blocks) slotOf[size_t(b.index)] = -1;
    // A segmentation of another grid than the copies came from: they can undo nothing.
    if (step.blocks.empty() || !GridMatches(segmentation, dims)) return;

    const auto codecs = MakeCodecs();
    const size_t count = step.blocks.size();
    std::vector<uint8_t> out(std::min(count, kBatch) * kEncodedMax);
    std::vector<Encoded> results(std::min(count, kBatch));
    // 0 unchanged (dropped), 1 kept as it is, 2 kept as encoded into `out`.
    std::vector<uint8_t> fate(count);
    for (size_t first = 0; first < count; first += kBatch) {
        const long n = long(std::min(kBatch, count - first));
#pragma omp parallel for schedule(dynamic, 4) if (n >= long(kParallelFrom))
        for (long k = 0; k < n; ++k) {
            Codec& c = *codecs[size_t(omp_get_thread_num())];
            const Block& b = step.blocks[first + size_t(k)];
            const VoxelBox bb = BlockBox(b.index);
            const size_t nv = size_t(bb.voxelCount());
            float* now = c.other.data();
            Gather(segmentation, bb, now);
            uint8_t& f = fate[first + size_t(k)];
            if (b.kind == Kind::Constant) {
                f = EqualsConstant(now, nv, b.constant) ? 0 : 1;
            } else if (b.kind == Kind::Raw) {
                if (std::memcmp(b.bytes.data(), now, nv * sizeof(float)) == 0) {
                    f = 0;
                } else {
                    f = 2;
                    results[size_t(k)] = Encode(reinterpret_cast<const float*>(b.bytes.data()), nv, c,
                                                out.data() + size_t(k) * kEncodedMax);
                }
            } else {
                // Compressed while the step was open; a block that does not decode is kept.
                const bool same = Decode(uint8_t(b.kind), b.constant, b.bytes, nv, c, c.raw.data()) &&
                                  std::memcmp(c.raw.data(), now, nv * sizeof(float)) == 0;
                f = same ? 0 : 1;
            }
        }
        for (long k = 0; k < n; ++k) {
            if (fate[first + size_t(k)] != 2) continue;
            Block& b = step.blocks[first + size_t(k)];
            const Encoded& r = results[size_t(k)];
            b.kind = Kind(r.kind);
            b.constant = r.constant;
            const uint8_t* slot = out.data() + size_t(k) * kEncodedMax;
            std::vector<uint8_t>(slot, slot + r.size).swap(b.bytes);
        }
    }

    std::vector<Block> kept;
    VoxelBox keptBox;
    for (size_t i = 0; i < count; ++i) {
        if (fate[i] == 0) continue;
        keptBox = Union(keptBox, BlockBox(step.blocks[i].index));
        kept.push_back(std::move(step.blocks[i]));
    }
    if (kept.empty()) return;
    step.blocks = std::move(kept);
    step.box = Intersect(step.box, keptBox);
    step.bytes = 0;
    for (const Block& b : step.blocks) step.bytes += BlockBytes(b);

    while (steps.size() > done) {
        totalBytes -= steps.back().bytes;
        steps.pop_back();
    }
    totalBytes += step.bytes;
    steps.push_back(std::move(step));
    done = steps.size();
    ApplyBudget(done - 1);
}

VoxelBox UndoHistory::Exchange(Step& step, VoxelVolume& segmentation) {
    const auto codecs = MakeCodecs();
    const size_t count = step.blocks.size();
    std::vector<uint8_t> out(std::min(count, kBatch) * kEncodedMax);
    std::vector<Encoded> results(std::min(count, kBatch));
    std::vector<uint8_t> exchanged(std::min(count, kBatch));
    for (size_t first = 0; first < count; first += kBatch) {
        const long n = long(std::min(kBatch, count - first));
#pragma omp parallel for schedule(dynamic, 4) if (n >= long(kParallelFrom))
        for (long k = 0; k < n; ++k) {
            Codec& c = *codecs[size_t(omp_get_thread_num())];
            const Block& b = step.blocks[first + size_t(k)];
            const VoxelBox bb = BlockBox(b.index);
            const size_t nv = size_t(bb.voxelCount());
            // Our own encoding always decodes; should it not, the block is left as it is on both
            // sides, so that the volume and the step still hold one state each.
            exchanged[size_t(k)] = Decode(uint8_t(b.kind), b.constant, b.bytes, nv, c, c.raw.data());
            if (!exchanged[size_t(k)]) continue;
            Gather(segmentation, bb, c.other.data());
            results[size_t(k)] = Encode(c.other.data(), nv, c, out.data() + size_t(k) * kEncodedMax);
            Scatter(segmentation, bb, c.raw.data());
        }
        for (long k = 0; k < n; ++k) {
            if (!exchanged[size_t(k)]) continue;
            Block& b = step.blocks[first + size_t(k)];
            const Encoded& r = results[size_t(k)];
            b.kind = Kind(r.kind);
            b.constant = r.constant;
            const uint8_t* slot = out.data() + size_t(k) * kEncodedMax;
            std::vector<uint8_t>(slot, slot + r.size).swap(b.bytes);
        }
    }
    totalBytes -= step.bytes;
    step.bytes = 0;
    for (const Block& b : step.blocks) step.bytes += BlockBytes(b);
    totalBytes += step.bytes;
    return step.box;
}

VoxelBox UndoHistory::Undo(VoxelVolume& segmentation) {
    if (open) EndStep(segmentation);
    if (!CanUndo() || !GridMatches(segmentation, dims)) return {};
    const VoxelBox box = Exchange(steps[done - 1], segmentation);
    --done;
    ApplyBudget(done);
    return box;
}

VoxelBox UndoHistory::Redo(VoxelVolume& segmentation) {
    if (open) EndStep(segmentation);
    if (!CanRedo() || !GridMatches(segmentation, dims)) return {};
    const VoxelBox box = Exchange(steps[done], segmentation);
    ++done;
    ApplyBudget(done - 1);
    return box;
}

void UndoHistory::ApplyBudget(size_t keep) {
    while (MemoryBytes() > budget && steps.size() > 1) {
        if (keep > 0) {
            // Index 0 lies before `keep`, which is at most `done`: a done step, the oldest.
            totalBytes -= steps.front().bytes;
            steps.erase(steps.begin());
            --keep;
            --done;
        } else {
            totalBytes -= steps.back().bytes;
            steps.pop_back();
        }
    }
}
