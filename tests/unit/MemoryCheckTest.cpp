// Counts and sizes of volumes past 2^31 voxels, checked without allocating them, and the memory
// check that refuses a volume the machine cannot hold.
#include "ElementData.h"
#include "MemoryCheck.h"
#include "VoxelVolume.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <locale>
#include <string>

namespace {
// Changes the decimal point alone. With this facet in the global locale, a stream created
// afterwards writes 5.4 as 5,4 unless it is given another locale.
struct CommaDecimal : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
};
}  // namespace

TEST(LargeVolumes, CountAndIndexPassTwoToTheThirtyOneWithoutWrapping) {
    VoxelVolume v;  // dims only: nothing is allocated
    v.dims = Point3i(2048, 2048, 1024);
    // 2^11 * 2^11 * 2^10 = 2^32, which would come out as 0 in 32 bits.
    EXPECT_EQ(v.voxelCount(), int64_t(1) << 32);
    EXPECT_EQ(v.index(2047, 2047, 1023), (size_t(1) << 32) - 1);
    // x runs fastest, then y, then z. The sum is 2516588549, already past 2^31, so a product
    // formed in int would overflow.
    EXPECT_EQ(v.index(5, 3, 600), size_t(600) * 2048 * 2048 + 3 * 2048 + 5);
    v.dims = Point3i(1024, 1024, 1024);
    EXPECT_EQ(v.voxelCount(), int64_t(1) << 30);
    v.dims = Point3i(46341, 46341, 1);  // the first square plane past 2^31
    EXPECT_EQ(v.voxelCount(), int64_t(46341) * 46341);
}

TEST(LargeVolumes, DimensionsAreAcceptedUpToTheCountLimit) {
    // Held in 64 bits so that axis + 1 below is 2^31 and does not overflow.
    const int64_t axis = INT32_MAX;
    struct Row { const char* name; int64_t nx, ny, nz; int bytes; bool ok; };
    // The limit is on voxels, 2^40 included, whatever the element size. For planes of 2^40 the
    // full product is 2^71 - 2^40, of which 64 bits keep -2^40; a plain "not more than 2^40" test
    // on that product would accept it.
    const Row rows[] = {
        {"a gigavoxel of bytes", 1024, 1024, 1024, 1, true},
        {"a gigavoxel of doubles (8 GB of file data)", 1024, 1024, 1024, 8, true},
        {"2^33 voxels", 2048, 2048, 2048, 4, true},
        {"exactly 2^40 voxels", 1 << 20, 1 << 20, 1, 2, true},
        {"one plane more than 2^40", 1 << 20, 1 << 20, 2, 1, false},
        {"an axis of 2^31 - 1", axis, 1, 1, 1, true},
        {"an axis of 2^31", axis + 1, 1, 1, 1, false},
        {"three axes of 2^31 - 1", axis, axis, axis, 1, false},
        {"planes of 2^40 voxels, 2^31 - 1 of them (the product wraps 64 bits to a negative)", 1 << 20, 1 << 20,
         axis, 1, false},
        {"a zero axis", 1024, 0, 1024, 1, false},
        {"a negative axis", -1, 1, 1, 1, false},
        {"no element size", 2, 2, 2, 0, false},
        {"an element of 16 bytes", 2, 2, 2, 16, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(dimensionsAcceptable(r.nx, r.ny, r.nz, r.bytes), r.ok);
    }
}

TEST(MemoryCheck, MemAvailableIsReadFromMeminfoText) {
    struct Row { const char* name; const char* text; int64_t bytes; };
    // -1 stands for an unknown figure, which memoryFits below accepts without refusing. In the
    // overflow row the number itself fits 64 bits, but times 1024 it is about 1.02e20, beyond the
    // limit of about 9.2e18.
    const Row rows[] = {
        {"the usual layout",
         "MemTotal:       24608888 kB\nMemFree:        21914344 kB\nMemAvailable:   23012300 kB\nBuffers: 1 kB\n",
         int64_t(23012300) * 1024},
        {"the first line", "MemAvailable: 4 kB\n", 4096},
        {"a kernel without the line (before 3.14)", "MemTotal: 100 kB\nMemFree: 50 kB\n", -1},
        {"another unit", "MemAvailable: 100 MB\n", -1},
        {"no number", "MemAvailable: kB\n", -1},
        {"a negative figure", "MemAvailable: -5 kB\n", -1},
        {"a figure whose bytes pass 64 bits", "MemAvailable: 99999999999999999 kB\n", -1},
        {"empty", "", -1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(parseMemAvailable(r.text), r.bytes);
    }
    // This machine's own figure: Linux has given it since 3.14.
    EXPECT_GT(availableMemoryBytes(), 0);
}

TEST(MemoryCheck, RefusalNamesBothFiguresAndKeepsTheReserve) {
    const int64_t gb = 1000000000;
    struct Row { const char* name; int64_t need, available; bool ok; };
    // The reserve has to remain free after the volume is taken: need plus kMemoryReserve may equal
    // what is available, and one byte more is refused.
    const Row rows[] = {
        {"plenty", 5 * gb, 20 * gb, true},
        {"exactly the reserve left", 5 * gb, 5 * gb + kMemoryReserve, true},
        {"a byte into the reserve", 5 * gb + 1, 5 * gb + kMemoryReserve, false},
        {"more than there is", 12 * gb, 8 * gb, false},
        {"unknown memory never refuses", 1000 * gb, -1, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Filled beforehand so that a check that succeeds but still writes a reason is noticed.
        std::string why = "unchanged";
        EXPECT_EQ(memoryFits(r.need, r.available, &why), r.ok);
        if (r.ok) {
            EXPECT_EQ(why, "unchanged");
        }
    }
    // A decimal comma, as the toolkit may install for a German user, must not reach the figures.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
    std::string why;
    EXPECT_FALSE(memoryFits(int64_t(5400) * 1000000, int64_t(3210) * 1000000, &why, "Editing the volume"));
    // Put back before the text is compared, so the comma does not reach later tests.
    std::locale::global(previous);
    EXPECT_EQ(why, "Editing the volume needs 5.4 GB of memory, but only 3.2 GB are available.");
}
