#include "UndoHistory.h"

#include <lz4.h>

#include <emmintrin.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

constexpr size_t kBlockVoxels = size_t(UndoHistory::kBlockEdge) * UndoHistory::kBlockEdge * UndoHistory::kBlockEdge;
constexpr size_t kBlockBytesMax = kBlockVoxels * sizeof(float);
// Blocks handled per parallel pass: bounds the scratch a whole-volume step needs at once.
constexpr size_t kBatch = 512;
// Below this many blocks (8 MB) a pass takes a few milliseconds on one core, and a parallel
// region risks more than it saves: on a busy machine its threads wait for each other's time
// slices (a radius-20 stroke's undo measured 5 ms on one thread, 20 ms on two under load).
constexpr size_t kParallelFrom = 512;

// One thread's scratch, allocated outside any parallel region so that nothing inside one
// allocates. The LZ4 stream is reset cheaply before each block: a one-shot compression clears
// its 16 KB of state every call, as much as the block itself.
struct Codec {
    Codec() : raw(kBlockVoxels), other(kBlockVoxels), planes(kBlockBytesMax) { LZ4_initStream(&stream, sizeof stream); }
    Codec(const Codec&) = delete;
    Codec& operator=(const Codec&) = delete;
    std::vector<float> raw, other;
    std::vector<uint8_t> planes;
    LZ4_stream_t stream;
};

// The most a block can take once encoded: LZ4's bound, which is above the plain size.
const size_t kEncodedMax = size_t(LZ4_compressBound(int(kBlockBytesMax)));

uint32_t Bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// Whole chunks without an early exit, so that the compiler can vectorise the scan: a clear
// scans every block of the volume twice.
bool EqualsConstant(const float* v, size_t n, uint32_t bits) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(v);
    size_t i = 0;
    // 16: a block's row, which is what most calls get.
    for (; i + 16 <= n; i += 16) {
        uint32_t diff = 0;
        for (size_t j = 0; j < 16; ++j) {
            uint32_t u;
            std::memcpy(&u, p + 4 * (i + j), 4);
            diff |= u ^ bits;
        }
        if (diff) return false;
    }
    for (; i < n; ++i)
        if (Bits(v[i]) != bits) return false;
    return true;
}

bool Constant(const float* v, size_t n, uint32_t& bits) {
    bits = Bits(v[0]);
    return EqualsConstant(v, n, bits);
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

enum : uint8_t { kConstant, kRaw, kCompressed };  // the order of UndoHistory::Kind

// Sixteen voxels of four bytes, held in four registers, as one 64-byte array whose index has six
// bits: two for the register, four for the byte in it. One round of byte unpacks rotates that
// index left by one bit, so moving between voxel order (voxel, byte) and plane order (byte,
// voxel) is two rounds one way and four the other. SSE2 is part of every x86-64: no dispatch.
inline void UnpackRound(__m128i x[4]) {
    const __m128i y0 = _mm_unpacklo_epi8(x[0], x[2]), y1 = _mm_unpackhi_epi8(x[0], x[2]);
    const __m128i y2 = _mm_unpacklo_epi8(x[1], x[3]), y3 = _mm_unpackhi_epi8(x[1], x[3]);
    x[0] = y0;
    x[1] = y1;
    x[2] = y2;
    x[3] = y3;
}

// Byte b of voxel i goes to planes[b * n + i]. The byte-by-byte loop this replaces was half the
// time of undoing a Clear all of a soft segmentation.
void ToPlanes(const uint8_t* src, size_t n, uint8_t* planes) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m128i x[4];
        for (int r = 0; r < 4; ++r) x[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * i + 16 * r));
        for (int round = 0; round < 4; ++round) UnpackRound(x);
        for (int b = 0; b < 4; ++b) _mm_storeu_si128(reinterpret_cast<__m128i*>(planes + b * n + i), x[b]);
    }
    for (; i < n; ++i)
        for (size_t b = 0; b < 4; ++b) planes[b * n + i] = src[4 * i + b];
}

void FromPlanes(const uint8_t* planes, size_t n, uint8_t* dst) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m128i x[4];
        for (int b = 0; b < 4; ++b) x[b] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(planes + b * n + i));
        for (int round = 0; round < 2; ++round) UnpackRound(x);
        for (int r = 0; r < 4; ++r) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * i + 16 * r), x[r]);
    }
    for (; i < n; ++i)
        for (size_t b = 0; b < 4; ++b) dst[4 * i + b] = planes[b * n + i];
}

// Soft segmentation values share their sign and exponent bytes over long runs; laid out byte
// plane by byte plane they compress several times better than interleaved. `out` holds
// kEncodedMax bytes. Never fails: what does not compress is kept plain.
Encoded Encode(const float* v, size_t n, Codec& c, uint8_t* out) {
    Encoded e;
    if (Constant(v, n, e.constant)) {
        e.kind = kConstant;
        return e;
    }
    const size_t bytes = n * sizeof(float);
    const uint8_t* src = reinterpret_cast<const uint8_t*>(v);
    uint8_t* planes = c.planes.data();
    ToPlanes(src, n, planes);
    // Reset, the stream holds no earlier block, so each block decodes on its own.
    LZ4_resetStream_fast(&c.stream);
    const int size = LZ4_compress_fast_continue(&c.stream, reinterpret_cast<const char*>(planes),
                                                reinterpret_cast<char*>(out), int(bytes), int(kEncodedMax), 1);
    if (size > 0 && size_t(size) < bytes) {
        e.kind = kCompressed;
        e.size = size_t(size);
        return e;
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
    uint8_t* planes = c.planes.data();
    const int got = LZ4_decompress_safe(reinterpret_cast<const char*>(bytes.data()), reinterpret_cast<char*>(planes),
                                        int(bytes.size()), int(size));
    if (got != int(size)) return false;
    FromPlanes(planes, n, reinterpret_cast<uint8_t*>(out));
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

struct UndoHistory::Workspace {
    std::vector<std::unique_ptr<Codec>> codecs;  // one per thread
    std::vector<uint8_t> out;                    // kEncodedMax bytes per block of a pass
};

UndoHistory::UndoHistory(size_t budgetBytes, size_t plainLimitBytes)
    : budget(budgetBytes), plainLimit(plainLimitBytes), workspace(std::make_unique<Workspace>()) {}
UndoHistory::~UndoHistory() = default;
UndoHistory::UndoHistory(UndoHistory&&) noexcept = default;
UndoHistory& UndoHistory::operator=(UndoHistory&&) noexcept = default;

UndoHistory::Workspace& UndoHistory::Scratch(size_t blocks) {
    if (!workspace) workspace = std::make_unique<Workspace>();  // moved from
    Workspace& w = *workspace;
    const size_t threads = size_t(std::max(1, omp_get_max_threads()));
    while (w.codecs.size() < threads) w.codecs.push_back(std::make_unique<Codec>());
    const size_t bytes = std::min(blocks, kBatch) * kEncodedMax;
    if (w.out.size() < bytes) w.out.resize(bytes);
    return w;
}


void UndoHistory::Reset(const Point3i& d) {
    steps.clear();
    baseState = ++lastState;
    done = 0;
    totalBytes = 0;
    open = false;
    current = Step();
    openRawBytes = 0;
    dims = d;
    const bool valid = d.x > 0 && d.y > 0 && d.z > 0;
    auto count = [](int n) { return (n + kBlockEdge - 1) / kBlockEdge; };
    grid = valid ? Point3i(count(d.x), count(d.y), count(d.z)) : Point3i();
    slotOf.assign(size_t(grid.x) * size_t(grid.y) * size_t(grid.z), -1);
}

VoxelBox UndoHistory::BlockBox(BlockIndex index) const {
    const int bx = int(index % grid.x), by = int((index / grid.x) % grid.y), bz = int(index / (BlockIndex(grid.x) * grid.y));
    const int e = kBlockEdge;
    return {bx * e, std::min(bx * e + e, dims.x), by * e, std::min(by * e + e, dims.y),
            bz * e, std::min(bz * e + e, dims.z)};
}

size_t UndoHistory::BlockVoxels(BlockIndex index) const { return size_t(BlockBox(index).voxelCount()); }

void UndoHistory::ScanConstant(const VoxelVolume& v, const BlockIndex* blocks, size_t n, uint8_t* isConstant,
                               uint32_t* bits) const {
    std::vector<size_t> runs;  // where each run of blocks next to each other along x starts
    for (size_t k = 0; k < n; ++k)
        if (k == 0 || blocks[k] != blocks[k - 1] + 1 || blocks[k] % grid.x == 0) runs.push_back(k);
    runs.push_back(n);
    const long count = long(runs.size()) - 1;
#pragma omp parallel for schedule(dynamic) if (n >= kParallelFrom)
    for (long r = 0; r < count; ++r) {
        const size_t from = runs[size_t(r)], to = runs[size_t(r) + 1];
        const VoxelBox first = BlockBox(blocks[from]), last = BlockBox(blocks[to - 1]);
        for (size_t k = from; k < to; ++k) {
            isConstant[k] = 1;
            bits[k] = Bits(v.at(BlockBox(blocks[k]).x0, first.y0, first.z0));
        }
        for (int z = first.z0; z < first.z1; ++z)
            for (int y = first.y0; y < first.y1; ++y) {
                const float* row = &v.at(first.x0, y, z);
                for (size_t k = from; k < to; ++k) {
                    if (!isConstant[k]) continue;
                    const int x0 = kBlockEdge * int(k - from);
                    const int w = std::min(kBlockEdge, last.x1 - first.x0 - x0);
                    if (!EqualsConstant(row + x0, size_t(w), bits[k])) isConstant[k] = 0;
                }
            }
    }
}

size_t UndoHistory::BlockBytes(const Block& b) { return sizeof(Block) + b.bytes.capacity(); }

void UndoHistory::AttachPart(std::unique_ptr<StepPart> part) {
    if (open) current.part = std::move(part);
}

size_t UndoHistory::MemoryBytes() const {
    size_t openBytes = open ? PartBytes(current) : 0;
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
        if (current.part && current.part->Empty()) current.part.reset();
        if (!current.blocks.empty() || current.part) {
            while (steps.size() > done) {
                totalBytes -= steps.back().bytes;
                steps.pop_back();
            }
            current.bytes = PartBytes(current);
            for (const Block& b : current.blocks) current.bytes += BlockBytes(b);
            totalBytes += current.bytes;
            current.id = ++lastState;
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
    std::vector<BlockIndex> fresh;
    for (int bz = clipped.z0 / e; bz <= (clipped.z1 - 1) / e; ++bz)
        for (int by = clipped.y0 / e; by <= (clipped.y1 - 1) / e; ++by)
            for (int bx = clipped.x0 / e; bx <= (clipped.x1 - 1) / e; ++bx) {
                const BlockIndex i = bx + BlockIndex(grid.x) * (by + BlockIndex(grid.y) * bz);
                if (slotOf[size_t(i)] < 0) fresh.push_back(i);
            }
    if (fresh.empty()) return;

    std::vector<uint8_t> isConstant(fresh.size());
    std::vector<uint32_t> constants(fresh.size());
    ScanConstant(segmentation, fresh.data(), fresh.size(), isConstant.data(), constants.data());
    size_t rawBytes = 0;
    for (size_t k = 0; k < fresh.size(); ++k)
        if (!isConstant[k]) rawBytes += BlockVoxels(fresh[k]) * sizeof(float);
    if (openRawBytes + rawBytes > plainLimit) {
        // A clear or a load of a painted volume: plain copies would double the segmentation
        // for the length of the step, so these are compressed as they are taken.
        CaptureCompressed(segmentation, fresh, isConstant, constants);
        return;
    }
    // The copies are plain memcpy of rows, bound by memory rather than by a core.
    for (size_t k = 0; k < fresh.size(); ++k) {
        const BlockIndex index = fresh[k];
        Block b;
        b.index = index;
        if (isConstant[k]) {
            b.kind = Kind::Constant;
            b.constant = constants[k];
        } else {
            b.kind = Kind::Raw;
            b.bytes.resize(BlockVoxels(index) * sizeof(float));
            Gather(segmentation, BlockBox(index), reinterpret_cast<float*>(b.bytes.data()));
            openRawBytes += b.bytes.size();
        }
        slotOf[size_t(index)] = int64_t(current.blocks.size());
        current.blocks.push_back(std::move(b));
    }
}

void UndoHistory::CaptureCompressed(const VoxelVolume& segmentation, const std::vector<BlockIndex>& fresh,
                                    const std::vector<uint8_t>& isConstant, const std::vector<uint32_t>& constants) {
    std::vector<size_t> work;
    for (size_t k = 0; k < fresh.size(); ++k)
        if (!isConstant[k]) work.push_back(k);
    Workspace& w = Scratch(work.size());
    std::vector<Encoded> results(std::min(work.size(), kBatch));
    std::vector<Block> blocks(fresh.size());
    for (size_t first = 0; first < work.size(); first += kBatch) {
        const long n = long(std::min(kBatch, work.size() - first));
#pragma omp parallel for schedule(dynamic, 4) if (n >= long(kParallelFrom))
        for (long k = 0; k < n; ++k) {
            Codec& c = *w.codecs[size_t(omp_get_thread_num())];
            const BlockIndex index = fresh[work[first + size_t(k)]];
            Gather(segmentation, BlockBox(index), c.other.data());
            results[size_t(k)] = Encode(c.other.data(), BlockVoxels(index), c, w.out.data() + size_t(k) * kEncodedMax);
        }
        for (long k = 0; k < n; ++k) {
            Block& b = blocks[work[first + size_t(k)]];
            const Encoded& r = results[size_t(k)];
            b.kind = Kind(r.kind);
            b.constant = r.constant;
            const uint8_t* slot = w.out.data() + size_t(k) * kEncodedMax;
            b.bytes.assign(slot, slot + r.size);
        }
    }
    for (size_t k = 0; k < fresh.size(); ++k) {
        Block& b = blocks[k];
        b.index = fresh[k];
        if (isConstant[k]) {
            b.kind = Kind::Constant;
            b.constant = constants[k];
        } else if (b.kind == Kind::Raw) {
            openRawBytes += b.bytes.size();
        }
        slotOf[size_t(b.index)] = int64_t(current.blocks.size());
        current.blocks.push_back(std::move(b));
    }
}

void UndoHistory::CompressOpenRawBlocks() {
    std::vector<size_t> raw;
    for (size_t i = 0; i < current.blocks.size(); ++i)
        if (current.blocks[i].kind == Kind::Raw) raw.push_back(i);
    openRawBytes = 0;
    if (raw.empty()) return;
    Workspace& w = Scratch(raw.size());
    const auto& codecs = w.codecs;
    uint8_t* const out = w.out.data();
    std::vector<Encoded> results(std::min(raw.size(), kBatch));
    for (size_t first = 0; first < raw.size(); first += kBatch) {
        const long n = long(std::min(kBatch, raw.size() - first));
#pragma omp parallel for schedule(dynamic, 4) if (n >= long(kParallelFrom))
        for (long k = 0; k < n; ++k) {
            const Block& b = current.blocks[raw[first + size_t(k)]];
            results[size_t(k)] = Encode(reinterpret_cast<const float*>(b.bytes.data()), b.bytes.size() / sizeof(float),
                                        *codecs[size_t(omp_get_thread_num())], out + size_t(k) * kEncodedMax);
        }
        for (long k = 0; k < n; ++k) {
            Block& b = current.blocks[raw[first + size_t(k)]];
            const Encoded& r = results[size_t(k)];
            if (r.kind == kRaw) continue;  // stays as it is
            const uint8_t* slot = out + size_t(k) * kEncodedMax;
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
    if (step.part && step.part->Empty()) step.part.reset();
    // A segmentation of another grid than the copies came from: they can undo nothing.
    if (!GridMatches(segmentation, dims)) return;
    if (step.blocks.empty() && !step.part) return;

    const size_t count = step.blocks.size();
    std::vector<BlockIndex> indices(count);
    for (size_t i = 0; i < count; ++i) indices[i] = step.blocks[i].index;
    std::vector<uint8_t> nowConstant(count);
    std::vector<uint32_t> nowBits(count);
    ScanConstant(segmentation, indices.data(), count, nowConstant.data(), nowBits.data());
    // 0 unchanged (dropped), 1 kept as it is, 2 kept once encoded. Stored blocks other than
    // Constant ones are never constant, so a constant block on either side settles the question
    // without a copy or a decompression; only the rest is work for the threads.
    std::vector<uint8_t> fate(count);
    std::vector<size_t> work;
    for (size_t i = 0; i < count; ++i) {
        const Block& b = step.blocks[i];
        if (b.kind == Kind::Constant) {
            fate[i] = nowConstant[i] && nowBits[i] == b.constant ? 0 : 1;
        } else if (nowConstant[i]) {
            fate[i] = b.kind == Kind::Raw ? 2 : 1;
            if (b.kind == Kind::Raw) work.push_back(i);
        } else {
            work.push_back(i);
        }
    }
    if (!work.empty()) {
        Workspace& w = Scratch(work.size());
        const auto& codecs = w.codecs;
        uint8_t* const out = w.out.data();
        std::vector<Encoded> results(std::min(work.size(), kBatch));
        for (size_t first = 0; first < work.size(); first += kBatch) {
            const long n = long(std::min(kBatch, work.size() - first));
#pragma omp parallel for schedule(dynamic, 4) if (n >= long(kParallelFrom))
            for (long k = 0; k < n; ++k) {
                Codec& c = *codecs[size_t(omp_get_thread_num())];
                const size_t i = work[first + size_t(k)];
                const Block& b = step.blocks[i];
                const size_t nv = BlockVoxels(b.index);
                if (!nowConstant[i]) {
                    float* now = c.other.data();
                    Gather(segmentation, BlockBox(b.index), now);
                    const float* old = reinterpret_cast<const float*>(b.bytes.data());
                    // A block that does not decode is kept.
                    if (b.kind == Kind::Compressed)
                        old = Decode(uint8_t(b.kind), b.constant, b.bytes, nv, c, c.raw.data()) ? c.raw.data() : nullptr;
                    const bool same = old && std::memcmp(old, now, nv * sizeof(float)) == 0;
                    fate[i] = same ? 0 : (b.kind == Kind::Raw ? 2 : 1);
                }
                if (fate[i] == 2)
                    results[size_t(k)] = Encode(reinterpret_cast<const float*>(b.bytes.data()), nv, c,
                                                out + size_t(k) * kEncodedMax);
            }
            for (long k = 0; k < n; ++k) {
                const size_t i = work[first + size_t(k)];
                if (fate[i] != 2) continue;
                Block& b = step.blocks[i];
                const Encoded& r = results[size_t(k)];
                b.kind = Kind(r.kind);
                b.constant = r.constant;
                const uint8_t* slot = out + size_t(k) * kEncodedMax;
                std::vector<uint8_t>(slot, slot + r.size).swap(b.bytes);
            }
        }
        }

    std::vector<Block> kept;
    VoxelBox keptBox;
    for (size_t i = 0; i < count; ++i) {
        if (fate[i] == 0) continue;
        keptBox = Union(keptBox, BlockBox(step.blocks[i].index));
        kept.push_back(std::move(step.blocks[i]));
    }
    if (kept.empty() && !step.part) return;
    step.blocks = std::move(kept);
    step.box = Intersect(step.box, keptBox);
    step.bytes = PartBytes(step);
    for (const Block& b : step.blocks) step.bytes += BlockBytes(b);

    while (steps.size() > done) {
        totalBytes -= steps.back().bytes;
        steps.pop_back();
    }
    totalBytes += step.bytes;
    step.id = ++lastState;
    steps.push_back(std::move(step));
    done = steps.size();
    ApplyBudget(done - 1);
}

VoxelBox UndoHistory::Exchange(Step& step, VoxelVolume& segmentation) {
    const size_t count = step.blocks.size();
    std::vector<uint32_t> nowBits(count);
    std::vector<size_t> asConstant, asData;  // the step's blocks by how the step keeps them
    for (size_t i = 0; i < count; ++i) (step.blocks[i].kind == Kind::Constant ? asConstant : asData).push_back(i);
    std::vector<size_t> work;  // data on both sides: decode one, encode the other

    if (!asConstant.empty()) {
        const size_t n = asConstant.size();
        std::vector<BlockIndex> indices(n);
        for (size_t k = 0; k < n; ++k) indices[k] = step.blocks[asConstant[k]].index;
        std::vector<uint8_t> constant(n);
        std::vector<uint32_t> bits(n);
        ScanConstant(segmentation, indices.data(), n, constant.data(), bits.data());
        for (size_t k = 0; k < n; ++k) {
            const size_t i = asConstant[k];
            Block& b = step.blocks[i];
            if (!constant[k]) {
                work.push_back(i);
                continue;
            }
            // Constant on both sides: a fill and two numbers, no work for the threads.
            const VoxelBox bb = BlockBox(b.index);
            float f;
            std::memcpy(&f, &b.constant, 4);
            for (int z = bb.z0; z < bb.z1; ++z)
                for (int y = bb.y0; y < bb.y1; ++y) std::fill_n(&segmentation.at(bb.x0, y, z), bb.x1 - bb.x0, f);
            b.constant = bits[k];
        }
    }
    if (!asData.empty()) {
        // A block the volume holds as one value now (all of them, when a Clear all is undone)
        // is restored in the same pass that finds it constant, while its lines are still in
        // the cache, and needs nothing encoded; the others are left to the batched pass below.
        // One parallel pass and not batches: on a busy machine each batch's join waited for a
        // thread's next time slice, and a clear's undo took longer on two threads than on one.
        const auto& codecs = Scratch(0).codecs;
        enum : uint8_t { kHoldsData, kRestored, kUndecodable };
        std::vector<uint8_t> outcome(asData.size());
        const long n = long(asData.size());
#pragma omp parallel for schedule(dynamic, 16) if (n >= long(kParallelFrom))
        for (long k = 0; k < n; ++k) {
            const size_t i = asData[size_t(k)];
            const Block& b = step.blocks[i];
            const VoxelBox bb = BlockBox(b.index);
            const int w = bb.x1 - bb.x0;
            const uint32_t bits = Bits(segmentation.at(bb.x0, bb.y0, bb.z0));
            bool constant = true;
            for (int z = bb.z0; z < bb.z1 && constant; ++z)
                for (int y = bb.y0; y < bb.y1 && constant; ++y)
                    constant = EqualsConstant(&segmentation.at(bb.x0, y, z), size_t(w), bits);
            if (!constant) {
                outcome[size_t(k)] = kHoldsData;
                continue;
            }
            nowBits[i] = bits;
            Codec& c = *codecs[size_t(omp_get_thread_num())];
            // As below: a block that does not decode stays as it is on both sides.
            if (!Decode(uint8_t(b.kind), b.constant, b.bytes, size_t(bb.voxelCount()), c, c.raw.data())) {
                outcome[size_t(k)] = kUndecodable;
                continue;
            }
            Scatter(segmentation, bb, c.raw.data());
            outcome[size_t(k)] = kRestored;
        }
        for (size_t k = 0; k < asData.size(); ++k) {
            const size_t i = asData[k];
            if (outcome[k] == kHoldsData) work.push_back(i);
            if (outcome[k] != kRestored) continue;
            Block& b = step.blocks[i];
            b.kind = Kind::Constant;
            b.constant = nowBits[i];
            std::vector<uint8_t>().swap(b.bytes);
        }
    }
    if (!work.empty()) {
        Workspace& w = Scratch(work.size());
        const auto& codecs = w.codecs;
        uint8_t* const out = w.out.data();
        std::vector<Encoded> results(std::min(work.size(), kBatch));
        std::vector<uint8_t> exchanged(std::min(work.size(), kBatch));
        for (size_t first = 0; first < work.size(); first += kBatch) {
            const long n = long(std::min(kBatch, work.size() - first));
#pragma omp parallel for schedule(dynamic, 4) if (n >= long(kParallelFrom))
            for (long k = 0; k < n; ++k) {
                Codec& c = *codecs[size_t(omp_get_thread_num())];
                const size_t i = work[first + size_t(k)];
                const Block& b = step.blocks[i];
                const VoxelBox bb = BlockBox(b.index);
                const size_t nv = size_t(bb.voxelCount());
                // Our own encoding always decodes; should it not, the block is left as it is on
                // both sides, so that the volume and the step still hold one state each.
                exchanged[size_t(k)] = Decode(uint8_t(b.kind), b.constant, b.bytes, nv, c, c.raw.data());
                if (!exchanged[size_t(k)]) continue;
                Gather(segmentation, bb, c.other.data());
                results[size_t(k)] = Encode(c.other.data(), nv, c, out + size_t(k) * kEncodedMax);
                Scatter(segmentation, bb, c.raw.data());
            }
            for (long k = 0; k < n; ++k) {
                if (!exchanged[size_t(k)]) continue;
                Block& b = step.blocks[work[first + size_t(k)]];
                const Encoded& r = results[size_t(k)];
                b.kind = Kind(r.kind);
                b.constant = r.constant;
                const uint8_t* slot = out + size_t(k) * kEncodedMax;
                std::vector<uint8_t>(slot, slot + r.size).swap(b.bytes);
            }
        }
        }
    if (step.part) step.part->Exchange();
    totalBytes -= step.bytes;
    step.bytes = PartBytes(step);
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

void UndoHistory::SetBudget(size_t bytes) {
    budget = bytes;
    ApplyBudget(done > 0 ? done - 1 : 0);
}

void UndoHistory::ApplyBudget(size_t keep) {
    while (MemoryBytes() > budget && steps.size() > 1) {
        if (keep > 0) {
            // Index 0 lies before `keep`, which is at most `done`: a done step, the oldest.
            totalBytes -= steps.front().bytes;
            baseState = steps.front().id;
            steps.erase(steps.begin());
            --keep;
            --done;
        } else {
            totalBytes -= steps.back().bytes;
            steps.pop_back();
        }
    }
}
