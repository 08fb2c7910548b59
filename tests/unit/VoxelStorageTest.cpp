// Where voxels live and how they get there: huge-page storage and its fallback, zeros without
// a clearing pass, and the parallel conversion straight from the file, chunk by chunk.
#include "Document.h"
#include "ElementData.h"
#include "HugePageAllocator.h"
#include "ReferenceVolume.h"
#include "VoxelVolume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace {

using reference::ScratchDir;

bool allZero(const float* v, size_t n) {
    return std::all_of(v, v + n, [](float f) { return f == 0.0f && !std::signbit(f); });
}

// The kilobytes of the mapping at `address` that lie in huge pages, from /proc/self/smaps.
long hugeKilobytesAt(const void* address) {
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    const uintptr_t at = reinterpret_cast<uintptr_t>(address);
    while (std::getline(smaps, line)) {
        unsigned long begin = 0, end = 0;
        char dash = 0;
        std::istringstream range(line);
        if (range >> std::hex >> begin >> dash >> end && dash == '-') {
            inside = begin <= at && at < end;
            continue;
        }
        long kb = 0;
        if (inside && std::sscanf(line.c_str(), "AnonHugePages: %ld kB", &kb) == 1) return kb;
    }
    return 0;
}

bool transparentHugePagesOff() {
    std::ifstream mode("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string text;
    std::getline(mode, text);
    return text.empty() || text.find("[never]") != std::string::npos;
}

int refuse(void*, size_t, int) {
    errno = EINVAL;
    return -1;
}

}  // namespace

TEST(HugePages, RefusedAdviceLeavesUsableZeroedMemory) {
    const size_t bytes = 3 * hugepages::kHugePage + 12;  // not a whole number of huge pages
    for (const bool refused : {true, false}) {
        SCOPED_TRACE(refused ? "advice refused" : "advice taken");
        const hugepages::MappedBlock block = hugepages::mapLarge(bytes, refused ? &refuse : nullptr);
        ASSERT_NE(block.data, nullptr);
        EXPECT_EQ(block.advised, !refused);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block.data) % hugepages::kHugePage, 0u);
        EXPECT_GE(block.length, bytes);
        // Readable as zeros before any write, then writable to its last byte.
        float* v = static_cast<float*>(block.data);
        const size_t n = bytes / sizeof(float);
        EXPECT_TRUE(allZero(v, n));
        for (size_t i = 0; i < n; ++i) v[i] = float(i % 251);
        EXPECT_EQ(v[n - 1], float((n - 1) % 251));
        if (!refused && !transparentHugePagesOff()) {
            EXPECT_GT(hugeKilobytesAt(block.data), 0);
        }
        hugepages::unmapLarge(block.data, bytes);
    }
}

TEST(HugePages, LargeVolumesLieInHugePages) {
    if (transparentHugePagesOff()) GTEST_SKIP() << "transparent huge pages are off on this machine";
    if (hugepages::kPlainHeap) GTEST_SKIP() << "volumes stay on the sanitizer's heap";
    VoxelVolume v;
    v.allocate(256, 256, 40, 1, 1, 1);  // 10 MB
    std::fill(v.voxels.begin(), v.voxels.end(), 1.0f);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(v.data()) % hugepages::kHugePage, 0u);
    EXPECT_GT(hugeKilobytesAt(v.data()), 0);
}

// A reallocation must never show the values of the buffer it replaces, large (fresh mapped
// pages, never cleared by the program) or small (cleared explicitly).
TEST(VoxelStorage, AllocateGivesZerosOverAnEarlierFilledVolume) {
    for (const Point3i d : {Point3i(7, 5, 3), Point3i(301, 257, 11)}) {
        SCOPED_TRACE(d.x);
        VoxelVolume v(d, Point3d(1, 1, 1));
        ASSERT_TRUE(allZero(v.data(), v.voxels.size()));
        std::fill(v.voxels.begin(), v.voxels.end(), -3.0f);
        v.allocate(d.x, d.y, d.z, 1, 1, 1);
        EXPECT_TRUE(allZero(v.data(), v.voxels.size()));
        EXPECT_EQ(zeroVoxels(size_t(d.x) * d.y * d.z), VoxelBuffer(size_t(d.x) * d.y * d.z, 0.0f));
    }
}

// The parallel copy: every part, the last short one included, lands where it came from, bit for
// bit (NaN and -0 too).
TEST(VoxelStorage, ParallelCopiesAreBitForBit) {
    const size_t part = hugepages::kHugePage / sizeof(float);
    for (const size_t n : {size_t(0), size_t(7), 2 * part, 2 * part + 123}) {
        SCOPED_TRACE(n);
        VoxelBuffer from(n);
        for (size_t i = 0; i < n; ++i) from[i] = float(i % 1000003) * 0.5f;
        if (n > 2) {
            from[1] = std::nanf("");
            from[n - 1] = -0.0f;
        }
        const VoxelBuffer to = copyVoxels(from);
        ASSERT_EQ(to.size(), n);
        // An empty buffer's data() may be null, which memcmp must not be given.
        if (n > 0) {
            EXPECT_EQ(std::memcmp(to.data(), from.data(), n * sizeof(float)), 0);
        }
    }
}

// The segmentation of a new volume is zero whether it comes from fresh memory or from the
// previous segmentation's buffer cleared in parallel.
TEST(VoxelStorage, TheSegmentationOfEachNewVolumeReadsAllZero) {
    Document doc;
    const Point3i sizes[] = {{160, 150, 70}, {160, 150, 70}, {161, 150, 70}, {9, 8, 7}, {9, 8, 7}};
    for (const Point3i& d : sizes) {
        SCOPED_TRACE(std::to_string(d.x) + " x " + std::to_string(d.z));
        VoxelVolume volume(d, Point3d(1, 1, 1));
        ASSERT_TRUE(doc.AdoptVolume(std::move(volume), "v"));
        const VoxelVolume& seg = doc.Segmentation();
        ASSERT_EQ(seg.voxels.size(), size_t(d.x) * d.y * d.z);
        EXPECT_TRUE(allZero(seg.data(), seg.voxels.size()));
        // Painted all over, so that a buffer reused without clearing would show it.
        VoxelVolume& editable = doc.EditableSegmentation();
        std::fill(editable.voxels.begin(), editable.voxels.end(), 1.0f);
    }
}

namespace {

// `values` stored as `type` in the given byte order, each element's bytes in order.
std::string stored(const std::vector<double>& values, ElementType type, bool bigEndian) {
    std::string out;
    for (double v : values) {
        unsigned char b[8];
        const int n = elementSize(type);
        switch (type) {
        case ElementType::UInt8: { const uint8_t x = uint8_t(v); std::memcpy(b, &x, 1); break; }
        case ElementType::Int8: { const int8_t x = int8_t(v); std::memcpy(b, &x, 1); break; }
        case ElementType::UInt16: { const uint16_t x = uint16_t(v); std::memcpy(b, &x, 2); break; }
        case ElementType::Int16: { const int16_t x = int16_t(v); std::memcpy(b, &x, 2); break; }
        case ElementType::UInt32: { const uint32_t x = uint32_t(v); std::memcpy(b, &x, 4); break; }
        case ElementType::Int32: { const int32_t x = int32_t(v); std::memcpy(b, &x, 4); break; }
        case ElementType::Float32: { const float x = float(v); std::memcpy(b, &x, 4); break; }
        case ElementType::Float64: std::memcpy(b, &v, 8); break;
        }
        if (bigEndian == hostIsLittleEndian()) std::reverse(b, b + n);
        out.append(reinterpret_cast<const char*>(b), size_t(n));
    }
    return out;
}

struct FileCloserForTest { void operator()(std::FILE* f) const { std::fclose(f); } };

}  // namespace

// Every element lands where it belongs whatever the chunks: chunks of one element, chunks that
// are no whole number of elements, counts that leave a short last chunk, more chunks than
// threads, data at an odd offset, either byte order.
TEST(ParallelConversion, ChunkBoundariesAndByteOrder) {
    ScratchDir dir("carvell-conversion");
    struct Row { const char* name; ElementType type; bool bigEndian; size_t count; size_t chunkBytes; };
    const Row rows[] = {
        {"int16 big-endian, 3 per chunk", ElementType::Int16, true, 1001, 6},
        {"uint16 little-endian, odd chunk bytes", ElementType::UInt16, false, 999, 7},
        {"int8, one chunk", ElementType::Int8, false, 37, 1 << 20},
        {"uint8, 64 per chunk", ElementType::UInt8, false, 4099, 64},
        {"int32 big-endian, chunk smaller than an element", ElementType::Int32, true, 513, 3},
        {"uint32 big-endian", ElementType::UInt32, true, 777, 40},
        {"float big-endian", ElementType::Float32, true, 1025, 4 * 17},
        {"double big-endian", ElementType::Float64, true, 333, 8 * 5},
        {"double little-endian", ElementType::Float64, false, 334, 8 * 5 + 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<double> values(r.count);
        const bool isSigned = r.type == ElementType::Int8 || r.type == ElementType::Int16 ||
                              r.type == ElementType::Int32 || r.type == ElementType::Float32 ||
                              r.type == ElementType::Float64;
        const long step = elementSize(r.type) == 1 ? 0 : 142;  // up to 29962: fits every type of 2 bytes or more
        for (size_t i = 0; i < r.count; ++i)
            values[i] = double(long(i % 211) * (step ? step : 1) % (step ? 30000 : 120)) * (isSigned && i % 2 ? -1 : 1);
        if (r.type == ElementType::Float32 || r.type == ElementType::Float64)
            for (size_t i = 0; i < r.count; i += 3) values[i] += 0.25;
        const std::string prefix = "hdr\n";  // the data start at an offset no element size divides
        const std::string path = dir.write("data.raw", prefix + stored(values, r.type, r.bigEndian));
        std::unique_ptr<std::FILE, FileCloserForTest> file(std::fopen(path.c_str(), "rb"));
        ASSERT_TRUE(file);
        const bool swap = r.bigEndian == hostIsLittleEndian();

        std::vector<float> out(r.count + 1, -7.0f);  // one past the end that must stay untouched
        EXPECT_EQ(readConvertedElements(file.get(), int64_t(prefix.size()), r.count, r.type, swap, out.data(),
                                        r.chunkBytes), r.count);
        for (size_t i = 0; i < r.count; ++i)
            if (out[i] != float(values[i])) {
                ADD_FAILURE() << "element " << i << ": " << out[i] << " instead of " << float(values[i]);
                break;
            }
        EXPECT_EQ(out[r.count], -7.0f);

        // A file that ends in the middle of an element: the elements before it, nothing after.
        const std::string cut = stored(values, r.type, r.bigEndian);
        const std::string shortPath =
            dir.write("short.raw", prefix + cut.substr(0, cut.size() - size_t(elementSize(r.type)) * 5 - 1 +
                                                               (elementSize(r.type) == 1 ? 1 : 0)));
        std::unique_ptr<std::FILE, FileCloserForTest> shortFile(std::fopen(shortPath.c_str(), "rb"));
        std::fill(out.begin(), out.end(), -7.0f);
        const size_t expected = r.count - 6 + (elementSize(r.type) == 1 ? 1 : 0);
        EXPECT_EQ(readConvertedElements(shortFile.get(), int64_t(prefix.size()), r.count, r.type, swap, out.data(),
                                        r.chunkBytes), expected);
        EXPECT_EQ(out[expected - 1], float(values[expected - 1]));
        EXPECT_EQ(out[expected], -7.0f);

        // Data said to start past the end: nothing read, nothing written.
        EXPECT_EQ(readConvertedElements(file.get(), int64_t(prefix.size() + cut.size() + 9), r.count, r.type, swap,
                                        out.data(), r.chunkBytes), 0u);
    }
}

// Full size through the reader, with the default chunks: a big-endian int16 NIfTI of odd
// dimensions, many chunks per thread, against the values written and against nibabel.
TEST(ParallelConversion, FullSizeBigEndianNiftiMatchesNibabel) {
    ScratchDir dir("carvell-fullsize");
    const int nx = 301, ny = 257, nz = 37;  // 2.9 million voxels: 11 default chunks
    const size_t n = size_t(nx) * ny * nz;
    std::string header(352, '\0');
    auto put = [&header](size_t at, auto value) {
        unsigned char b[sizeof value];
        std::memcpy(b, &value, sizeof value);
        if (hostIsLittleEndian()) std::reverse(b, b + sizeof value);
        std::memcpy(&header[at], b, sizeof value);
    };
    put(0, int32_t(348));
    const int16_t dim[8] = {3, int16_t(nx), int16_t(ny), int16_t(nz), 1, 1, 1, 1};
    for (int i = 0; i < 8; ++i) put(40 + 2 * size_t(i), dim[i]);
    put(70, int16_t(4));  // int16
    put(72, int16_t(16));
    for (int i = 0; i < 8; ++i) put(76 + 4 * size_t(i), 1.0f);
    put(108, 352.0f);
    std::memcpy(&header[344], "n+1", 4);
    std::vector<double> values(n);
    for (size_t i = 0; i < n; ++i) values[i] = double(int((i * 2654435761u) % 65536) - 32768);
    const std::string path = dir.write("big.nii", header + stored(values, ElementType::Int16, true));

    VoxelVolume v;
    std::string why;
    ASSERT_TRUE(v.load(path, &why)) << why;
    ASSERT_EQ(v.getDims(), Point3i(nx, ny, nz));
    std::vector<float> expected(values.begin(), values.end());
    EXPECT_TRUE(reference::sameVoxels(v.voxels, expected));
    EXPECT_EQ(v.meta.getString(ORIGINAL_TYPE, ""), "INT16");

    const std::string out = dir / "reference";
    const reference::ToolResult tool = reference::runTool("nifti", out, {path});
    if (tool == reference::ToolResult::Missing) GTEST_SKIP() << "nibabel is not installed";
    ASSERT_EQ(tool, reference::ToolResult::Ok);
    const reference::Volume nib = reference::load(out, "big.nii");
    ASSERT_TRUE(nib.readable) << nib.reason;
    EXPECT_TRUE(reference::sameVoxels(v.voxels, nib.voxels));
}
