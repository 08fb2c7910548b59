/*
 * Drives label layers through saving and loading in several formats: the program's own .cseg file,
 * whole-number label maps, probability maps, layered segmentation NRRD files and a legacy VTK
 * volume. Most tests build a sparse LabelLayers with grid, addLabel and setVoxel, save it into the
 * fixture's directory, load it back and compare. A row number ties a table entry to its layer, so
 * addLabel has to run before setVoxel touches that row. The .cseg and probability files must
 * return the same bits, while label maps and segmentation files keep just which voxels lie above
 * 0.5. Refusals are checked for their reason and for leaving earlier files or layers unchanged.
 */
#include "LabelFiles.h"
#include "LabelTableFile.h"
#include "SegmentationFile.h"
#include "VolumeWriters.h"
#include "VoxelVolume.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>
#include <sys/resource.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr int B = SparseLayer::kBlock;

// Gives each test an empty directory of its own. Some tests count the directory's entries to prove
// that a refused or failed save left nothing behind, so files from elsewhere must not get in.
class LabelFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process number and the test name keep test processes that run at the same time out
        // of each other's directories.
        dir = fs::temp_directory_path() / ("carvell-labels-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that crashed may have left a directory of the same name, and its files would upset
        // the tests that count entries.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string path(const std::string& name) const { return (dir / name).string(); }
    // Reads in binary so that bytes compare exactly. A file that can't be opened gives an empty
    // string, so two missing files would compare equal; callers assert that the save succeeded
    // first.
    static std::string readAll(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::path dir;
};

// Comparing bits tells apart what float comparison cannot: a NaN differs from itself under ==, and
// -0 equals 0. memcpy is the defined way to reinterpret the bytes.
uint32_t bitsOf(float v) {
    uint32_t b;
    std::memcpy(&b, &v, 4);
    return b;
}
float fromBits(uint32_t b) {
    float v;
    std::memcpy(&v, &b, 4);
    return v;
}

// 37 × 20 × 33: three blocks across, two down, three deep, each last one cut by the grid's edge.
LabelLayers grid(int nx = 37, int ny = 20, int nz = 33) {
    LabelLayers l;
    l.nx = nx;
    l.ny = ny;
    l.nz = nz;
    return l;
}

// Blocks are numbered with x fastest, then y, then z, and the counts round up so that a cut block
// at the edge has its own number. On the default grid of 3 by 2 by 3 blocks the last one is 2 + 3
// * (1 + 2 * 2) = 17.
int64_t blockNumber(const LabelLayers& l, int bx, int by, int bz) {
    const int nbx = (l.nx + B - 1) / B, nby = (l.ny + B - 1) / B;
    return bx + int64_t(nbx) * (by + int64_t(nby) * bz);
}

// Appends to the table and to the layers together, as the two must stay the same length. The
// colour is chosen from the row number, so the size is read before the push. Duplicate values are
// accepted here, which the test of a refused table relies on.
void addLabel(LabelLayers& l, std::uint16_t value, const std::string& name) {
    LabelInfo info;
    info.value = value;
    info.name = name;
    info.colour = defaultLabelColour(l.table.size());
    l.table.push_back(info);
    l.layers.emplace_back();
}

// Sets one voxel (inside the grid) of a row, creating its block in order.
void setVoxel(LabelLayers& l, size_t row, int x, int y, int z, float v) {
    // The integer divisions pick the block and the remainders further down pick the voxel inside
    // it. Coordinates outside the grid are not checked and would land in a wrong block.
    const int64_t b = blockNumber(l, x / B, y / B, z / B);
    auto& blocks = l.layers[row].blocks;
    // The binary search needs the blocks sorted by number, and inserting at the position it finds
    // keeps them so. expectSameBits compares blocks position by position, so the order in which a
    // test paints voxels must not show.
    auto it = std::lower_bound(blocks.begin(), blocks.end(), b, [](const auto& p, int64_t k) { return p.first < k; });
    if (it == blocks.end() || it->first != b) it = blocks.insert(it, {b, std::vector<float>(SparseLayer::kBlockVoxels, 0.0f)});
    // Inside a block x also runs fastest. Writing 0 still leaves a block in place, although it
    // then holds nothing but zeros.
    it->second[size_t(x % B + B * (y % B + B * (z % B)))] = v;
}

// Expands the whole row to a dense grid to read one voxel. That is fine for single checks; loops
// over the grid call denseLayer once per row instead.
float voxel(const LabelLayers& l, size_t row, int x, int y, int z) {
    return denseLayer(l, row)[size_t(x) + size_t(l.nx) * (size_t(y) + size_t(l.ny) * size_t(z))];
}

// Compares table and blocks exactly, including which blocks are present. The size assertions come
// before the loops that index by them. A failed assertion returns from this helper but not from
// the calling test, which carries on.
void expectSameBits(const LabelLayers& a, const LabelLayers& b) {
    ASSERT_EQ(a.nx, b.nx);
    ASSERT_EQ(a.ny, b.ny);
    ASSERT_EQ(a.nz, b.nz);
    ASSERT_EQ(a.table.size(), b.table.size());
    ASSERT_EQ(a.layers.size(), b.layers.size());
    for (size_t i = 0; i < a.table.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        EXPECT_EQ(a.table[i].value, b.table[i].value);
        EXPECT_EQ(a.table[i].name, b.table[i].name);
        EXPECT_EQ(a.table[i].colour, b.table[i].colour);
        EXPECT_EQ(a.table[i].visible, b.table[i].visible);
        EXPECT_EQ(a.table[i].locked, b.table[i].locked);
        EXPECT_EQ(a.table[i].property, b.table[i].property);
        ASSERT_EQ(a.layers[i].blocks.size(), b.layers[i].blocks.size());
        for (size_t k = 0; k < a.layers[i].blocks.size(); ++k) {
            EXPECT_EQ(a.layers[i].blocks[k].first, b.layers[i].blocks[k].first);
            const auto& x = a.layers[i].blocks[k].second;
            const auto& y = b.layers[i].blocks[k].second;
            ASSERT_EQ(x.size(), y.size());
            for (size_t v = 0; v < x.size(); ++v)
                if (bitsOf(x[v]) != bitsOf(y[v])) {
                    // One report per block is enough; without the break a damaged block would
                    // print a line for every differing voxel.
                    ADD_FAILURE() << "block " << a.layers[i].blocks[k].first << " voxel " << v;
                    break;
                }
        }
    }
}

// Makes the volume whose grid a save is checked against, so its size is taken from the labels. The
// spacing differs on each axis and the origin is not zero.
VoxelVolume likeOf(const LabelLayers& l) {
    VoxelVolume v(Point3i(l.nx, l.ny, l.nz), Point3d(0.5, 0.75, 2));
    VolumeGeometry g;
    g.origin[0] = -10;
    g.origin[1] = 20;
    g.origin[2] = 5.5;
    g.toMetadata(v.meta);
    return v;
}

// Saves odd values, cut blocks and every table field, then expects an exact copy. The comparison
// is against l rather than withZeros, as the block of zeros must not come back.
TEST_F(LabelFilesTest, OwnFileKeepsEveryBitOfEveryLabel) {
    LabelLayers l = grid();
    addLabel(l, 1, "Leber, rechter Lappen — ü");
    addLabel(l, 700, "Tumour");
    addLabel(l, 65535, "never painted");
    l.table[1].visible = false;
    l.table[1].locked = true;
    l.table[1].property = "Liver";
    // Values whose bits a careless conversion would change: a quiet NaN with a payload, -0,
    // a subnormal, the float just above 0.5, and 1.
    const float odd[] = {fromBits(0x7fc01234u), -0.0f, fromBits(0x00000001u),
                         std::nextafter(0.5f, 1.0f), 1.0f, 0.3f};
    for (int i = 0; i < 6; ++i) setVoxel(l, 0, i, 0, 0, odd[i]);
    setVoxel(l, 0, 36, 19, 32, 0.25f);  // the far corner: the last, cut block
    setVoxel(l, 1, 20, 3, 17, 0.75f);
    setVoxel(l, 1, 36, 0, 0, 1.0f);
    // A stored block of zeros only is left out of the file and reads back absent.
    LabelLayers withZeros = l;
    // Row 2 has no blocks yet, so pushing block 0 directly keeps the sorted order.
    withZeros.layers[2].blocks.push_back({0, std::vector<float>(SparseLayer::kBlockVoxels, 0.0f)});

    std::string why;
    const std::string file = path("brain.cseg");
    ASSERT_TRUE(saveLabels(withZeros, likeOf(l), file, {}, &why)) << why;
    LabelLayers back;
    ASSERT_TRUE(loadLabels(file, {}, back, &why)) << why;
    expectSameBits(l, back);
    EXPECT_EQ(bitsOf(voxel(back, 0, 0, 0, 0)), 0x7fc01234u);
    EXPECT_EQ(voxel(back, 0, 36, 19, 32), 0.25f);
    EXPECT_FALSE(back.table[1].visible);
    EXPECT_TRUE(back.table[1].locked);
    EXPECT_EQ(back.table[1].property, "Liver");
    // The test never set a property for this row, so this is the value a new LabelInfo carries,
    // and it must survive the file too.
    EXPECT_EQ(back.table[0].property, "Tissue");
    // The same request writes the same bytes: what the menus and the command line rely on.
    const std::string again = path("again.cseg");
    ASSERT_TRUE(saveLabels(withZeros, likeOf(l), again, {}, &why)) << why;
    EXPECT_EQ(readAll(file), readAll(again));
}

// HDF5 stamps objects with the second they were made unless told not to: two saves of the same
// labels a second apart must still give the same bytes.
TEST_F(LabelFilesTest, OwnFileSavedASecondLaterHasTheSameBytes) {
    LabelLayers l = grid();
    addLabel(l, 3, "Liver");
    l.table[0].property = "Liver";
    setVoxel(l, 0, 20, 3, 17, 0.75f);
    std::string why;
    const std::string first = path("first.cseg"), second = path("second.cseg");
    ASSERT_TRUE(saveLabels(l, likeOf(l), first, {}, &why)) << why;
    // Any wait longer than a second crosses into another second of the clock, so a time stamp in
    // whole seconds would differ between the two files.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_TRUE(saveLabels(l, likeOf(l), second, {}, &why)) << why;
    EXPECT_EQ(readAll(first), readAll(second));
}

// Stored densely as floats, one label on this grid would take 512 * 512 * 300 * 4 = 314,572,800
// bytes, and there are fifty. The limit of 1 MiB therefore holds only if empty labels cost little
// more than their table rows.
TEST_F(LabelFilesTest, OwnFileOfFiftyEmptyLabelsOnALargeGridIsSmall) {
    LabelLayers l = grid(512, 512, 300);
    for (int i = 1; i <= 50; ++i) addLabel(l, std::uint16_t(i), "Label " + std::to_string(i));
    const std::string file = path("empty.cseg");
    std::string why;
    ASSERT_TRUE(writeSegmentationFile(l, file, &why)) << why;
    EXPECT_LT(fs::file_size(file), 1u << 20);
    // Painting adds what was painted: one block more, not a grid.
    setVoxel(l, 49, 511, 511, 299, 1.0f);
    ASSERT_TRUE(writeSegmentationFile(l, file, &why)) << why;
    EXPECT_LT(fs::file_size(file), 1u << 20);
    LabelLayers back;
    ASSERT_TRUE(readSegmentationFile(file, back, &why)) << why;
    expectSameBits(l, back);
}

// Tries two ways for a save to fail, one during writing and one before it. Both times the earlier
// file must keep its bytes.
TEST_F(LabelFilesTest, FailedOwnFileSaveLeavesTheEarlierFile) {
    LabelLayers l = grid();
    addLabel(l, 1, "a");
    setVoxel(l, 0, 1, 1, 1, 0.5f);
    const std::string file = path("keep.cseg");
    std::string why;
    ASSERT_TRUE(writeSegmentationFile(l, file, &why)) << why;
    const std::string before = readAll(file);

    // A write cut short by the file size limit, mid-way through the blocks.
    LabelLayers big = grid(64, 64, 64);
    // The 64 * 64 * 64 floats come to 1 MiB before any encoding, and the values change from voxel
    // to voxel, so the file does not fit in the 20000 bytes allowed below.
    addLabel(big, 1, "a");
    for (int z = 0; z < 64; ++z)
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x) setVoxel(big, 0, x, y, z, float((x * 7 + y * 13 + z * 3) % 97) / 97.0f);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    // Going over the file size limit raises SIGXFSZ, which by default ends the process. With the
    // signal ignored, the write fails with an error that the save can report. It has to be ignored
    // before the limit is lowered.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    // Just the soft limit is lowered. The hard limit stays as it was, so the process may raise the
    // soft one again afterwards.
    small.rlim_cur = 20000;
    ::setrlimit(RLIMIT_FSIZE, &small);
    const bool written = writeSegmentationFile(big, file, &why);
    ::setrlimit(RLIMIT_FSIZE, &old);
    // The old handler returns after the old limit does, so no write happens under the small limit
    // with the default action in force.
    std::signal(SIGXFSZ, previous);
    EXPECT_FALSE(written);
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(readAll(file), before);
    // A table that breaks the rules is refused before anything is written.
    LabelLayers twice = l;
    addLabel(twice, 1, "again");
    EXPECT_FALSE(writeSegmentationFile(twice, file, &why));
    EXPECT_EQ(readAll(file), before);
    // The earlier file is the directory's one entry: neither failure may leave a partial or
    // temporary file beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(LabelFilesTest, DamagedOrForeignOwnFilesAreRefusedWithAReason) {
    LabelLayers l = grid();
    addLabel(l, 1, "a");
    for (int z = 0; z < 33; ++z) setVoxel(l, 0, 3, 4, z, 0.5f);
    const std::string file = path("good.cseg");
    std::string why;
    ASSERT_TRUE(writeSegmentationFile(l, file, &why)) << why;
    const std::string bytes = readAll(file);
    struct Case {
        const char* name;
        std::string content;
    };
    const Case cases[] = {
        {"cut in half", bytes.substr(0, bytes.size() / 2)},
        {"not HDF5", "NRRD0004\n"},
        {"empty", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bad = path(std::string(c.name) + ".cseg");
        // The stream is a temporary, destroyed at the end of the statement, so the content is
        // flushed and closed before loadLabels opens the file.
        std::ofstream(bad, std::ios::binary) << c.content;
        // A grid of one voxel serves as a marker: if a failed load had written into its target, nx
        // would no longer be 1.
        LabelLayers back = grid(1, 1, 1);
        EXPECT_FALSE(loadLabels(bad, {}, back, &why));
        EXPECT_FALSE(why.empty());
        EXPECT_EQ(back.nx, 1) << "a failed read changed the layers";
    }
    LabelLoadOptions other;
    // One slice more than the file's 33. The dimensions are compared when the caller gives them;
    // loads with default options elsewhere accept the file's own grid.
    other.dims = Point3i(37, 20, 34);
    LabelLayers back;
    EXPECT_FALSE(loadLabels(file, other, back, &why));
    EXPECT_NE(why.find("differ from the volume's"), std::string::npos) << why;
}

// The label map's rule: the value of the label above 0.5, not of the largest value nor of the
// highest label value present.
TEST_F(LabelFilesTest, LabelMapTakesTheLabelAboveOneHalf) {
    LabelLayers l = grid();
    addLabel(l, 3, "three");
    addLabel(l, 300, "three hundred");
    addLabel(l, 9, "nine");
    setVoxel(l, 0, 0, 0, 0, 0.45f);  // 0.45 + 0.3: neither above 0.5
    setVoxel(l, 1, 0, 0, 0, 0.3f);
    setVoxel(l, 0, 1, 0, 0, 0.51f);  // three above 0.5 beside a smaller higher value
    setVoxel(l, 1, 1, 0, 0, 0.2f);
    setVoxel(l, 0, 2, 0, 0, 0.5f);  // exactly 0.5 is not above
    setVoxel(l, 1, 36, 19, 32, 0.6f);
    setVoxel(l, 2, 20, 17, 16, 1.0f);
    setVoxel(l, 2, 2, 1, 0, 0.1f);
    for (const char* name : {"map.nii.gz", "map.nrrd"}) {
        SCOPED_TRACE(name);
        std::string why;
        const std::string file = path(name);
        LabelSaveOptions options;
        // The table goes to the name that a load with default options looks for, which is why the
        // load below finds the label names without being told a path.
        options.tablePath = tableBesidePath(file);
        std::vector<std::string> written;
        ASSERT_TRUE(saveLabels(l, likeOf(l), file, options, &why, &written)) << why;
        ASSERT_EQ(written.size(), 2u);
        VoxelVolume map;
        ASSERT_TRUE(map.load(file, &why)) << why;
        EXPECT_EQ(map.meta.getString(ORIGINAL_TYPE, ""), "UINT16");  // 300 does not fit 8 bits
        EXPECT_EQ(map.at(0, 0, 0), 0.0f);
        EXPECT_EQ(map.at(1, 0, 0), 3.0f);
        EXPECT_EQ(map.at(2, 0, 0), 0.0f);
        EXPECT_EQ(map.at(36, 19, 32), 300.0f);
        EXPECT_EQ(map.at(20, 17, 16), 9.0f);
        EXPECT_EQ(map.at(2, 1, 0), 0.0f);
        // Read back with the table beside it: every value a label at 1, named as before.
        LabelLayers back;
        ASSERT_TRUE(loadLabels(file, {}, back, &why)) << why;
        ASSERT_EQ(back.table.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(back.table[i].value, l.table[i].value);
            EXPECT_EQ(back.table[i].name, l.table[i].name);
            EXPECT_EQ(back.table[i].colour, l.table[i].colour);
        }
        // Each label has one voxel above 0.5. Label 3, for example, was painted 0.45, 0.51 and
        // 0.5, and just the 0.51 counts.
        EXPECT_EQ(voxelsAbove(back), (std::vector<int64_t>{1, 1, 1}));
        EXPECT_EQ(voxel(back, 1, 36, 19, 32), 1.0f);
        EXPECT_EQ(voxel(back, 0, 1, 0, 0), 1.0f);
    }
    // Small values give an 8-bit map.
    LabelLayers small = grid();
    // 255 is the largest value that fits 8 bits, so this tests the upper end of the smaller type.
    addLabel(small, 255, "x");
    setVoxel(small, 0, 5, 5, 5, 1.0f);
    std::string why;
    ASSERT_TRUE(saveLabels(small, likeOf(small), path("small.nii"), {}, &why)) << why;
    VoxelVolume map;
    ASSERT_TRUE(map.load(path("small.nii"), &why)) << why;
    EXPECT_EQ(map.meta.getString(ORIGINAL_TYPE, ""), "UINT8");
    EXPECT_EQ(map.at(5, 5, 5), 255.0f);
}

// Copies without a size check: values must hold no more than nx * ny * nz entries, or the copy
// would run past the end of the voxels. The first value is the voxel at the origin.
VoxelVolume imageOf(const std::vector<float>& values, int nx, int ny, int nz) {
    VoxelVolume v(Point3i(nx, ny, nz), Point3d(1, 1, 1));
    std::copy(values.begin(), values.end(), v.voxels.begin());
    return v;
}

// Each case writes an image and perhaps a table, then expects either a label of a given name or a
// refusal whose reason contains given words. A refusal must also leave the target layers alone.
TEST_F(LabelFilesTest, ImportedImagesBecomeLabelsOrAreRefused) {
    const int nx = 20, ny = 17, nz = 3;
    const size_t n = size_t(nx) * ny * nz;
    struct Case {
        const char* name;
        std::vector<std::pair<size_t, float>> voxels;  // the rest 0
        const char* table;                             // written beside as name.nii.txt, or none
        bool ok;
        const char* expect;  // a name in the result, or words of the reason
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {"map without table", {{0, 5}, {n - 1, 2}, {7, 5}}, nullptr, true, "Label 5"},
        {"map with table naming some", {{0, 5}, {n - 1, 2}}, "2 liver\n9 spleen\n", true, "liver"},
        {"soft values", {{0, 0.25f}, {n - 1, 1}}, nullptr, true, "Label 1"},
        {"non-integer above 1", {{0, 0.5f}, {3, 1.5f}}, nullptr, false, "neither whole numbers"},
        {"negative", {{0, -1}}, nullptr, false, "negative"},
        {"above 65535", {{0, 70000}}, nullptr, false, "65535"},
        {"not finite", {{0, nan}}, nullptr, false, "finite"},
        {"bad table line", {{0, 1}}, "1 a\n2\tb\nthree c\n", false, "Line 3 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> values(n, 0.0f);
        for (const auto& [i, v] : c.voxels) values[i] = v;
        const std::string file = path(std::string(c.name) + ".nii");
        std::string why;
        VoxelVolume v = imageOf(values, nx, ny, nz);
        ASSERT_TRUE(writeNifti(v, v, file, false, &why)) << why;
        // The options below name no table, so the load must find this one by its place beside the
        // image.
        if (c.table) std::ofstream(tableBesidePath(file)) << c.table;
        LabelLoadOptions options;
        options.dims = Point3i(nx, ny, nz);
        LabelLayers back = grid(1, 1, 1);
        const bool ok = loadLabels(file, options, back, &why);
        ASSERT_EQ(ok, c.ok) << why;
        if (!ok) {
            EXPECT_NE(why.find(c.expect), std::string::npos) << why;
            EXPECT_EQ(back.nx, 1);
            continue;
        }
        bool named = false;
        for (const LabelInfo& l : back.table) named = named || l.name == c.expect;
        EXPECT_TRUE(named) << c.expect;
        // Every voxel comes back: soft values as they were, label values at 1 in their label.
        std::vector<float> rebuilt(n, 0.0f);
        for (size_t row = 0; row < back.table.size(); ++row) {
            const std::vector<float> d = denseLayer(back, row);
            // The first listed voxel tells the two kinds of accepted image apart. In the soft case
            // it is 0.25 and the layer holds the image's values directly. In a label map it is 5,
            // stored as 1 in the row of value 5, so multiplying by the row's value gives 5 back.
            for (size_t i = 0; i < n; ++i)
                if (d[i] != 0) rebuilt[i] = c.voxels.front().second < 1 ? d[i] : float(back.table[row].value) * d[i];
        }
        EXPECT_EQ(rebuilt, values);
    }
    // The table's rows come first, in its order, then the values it does not name.
    std::vector<float> values(n, 0.0f);
    values[0] = 5;
    values[1] = 2;
    const std::string file = path("order.nii");
    VoxelVolume v = imageOf(values, nx, ny, nz);
    ASSERT_TRUE(writeNifti(v, v, file, false));
    std::ofstream(path("order.txt")) << "9 spleen\n2 liver\n";
    LabelLoadOptions options;
    // This table does not carry the image's own name, so it has to be given explicitly.
    options.tablePath = path("order.txt");
    LabelLayers back;
    std::string why;
    ASSERT_TRUE(loadLabels(file, options, back, &why)) << why;
    // Values 9 and 2 come from the table and 5 from the image. Spleen keeps its row although no
    // voxel has the value 9.
    ASSERT_EQ(back.table.size(), 3u);
    EXPECT_EQ(back.table[0].value, 9);
    EXPECT_EQ(back.table[1].value, 2);
    EXPECT_EQ(back.table[2].value, 5);
    EXPECT_EQ(back.table[2].name, "Label 5");
}

// Label values 12, 4 and 30 are out of numerical order on purpose: volumes and table rows are
// matched by position, so sorting on either side would swap the labels.
TEST_F(LabelFilesTest, ProbabilityMapKeepsEachLabelsSoftValuesInTableOrder) {
    LabelLayers l = grid();
    addLabel(l, 12, "first");
    addLabel(l, 4, "second");
    addLabel(l, 30, "third, empty");
    setVoxel(l, 0, 0, 0, 0, 0.125f);
    // The largest float below 0.5, which a label map would drop and a rounded value would change.
    setVoxel(l, 0, 36, 19, 32, std::nextafter(0.5f, 0.0f));
    setVoxel(l, 1, 17, 3, 20, 0.875f);
    for (const char* name : {"p.nii.gz", "p.nrrd"}) {
        SCOPED_TRACE(name);
        const std::string file = path(name);
        LabelSaveOptions options;
        options.probability = true;
        options.tablePath = tableBesidePath(file);
        std::string why;
        ASSERT_TRUE(saveLabels(l, likeOf(l), file, options, &why)) << why;
        int frames = 0;
        // Receives the volumes one at a time and notes the total. Returning true asks the reader
        // to go on to the next one.
        const NiftiFrameSink count = [&](int, int total, VoxelVolume& v) {
            frames = total;
            EXPECT_EQ(v.meta.getString(ORIGINAL_TYPE, ""), "FLOAT");
            return true;
        };
        ASSERT_TRUE(std::string(name).find(".nii") != std::string::npos ? readNiftiFrames(file, count, &why)
                                                                          : readNrrdFrames(file, count, nullptr, &why))
            << why;
        // The empty third label gets a volume as well; leaving it out would break the match
        // between volumes and table rows.
        EXPECT_EQ(frames, 3);
        LabelLayers back;
        ASSERT_TRUE(loadLabels(file, {}, back, &why)) << why;
        expectSameBits(l, back);
        // A table of another length does not fit the volumes.
        LabelLoadOptions wrong;
        // Two rows against three volumes: a load that guessed which label was missing could give
        // voxels to the wrong one, so it must refuse.
        wrong.tablePath = path("two.txt");
        std::ofstream(wrong.tablePath) << "1 a\n2 b\n";
        EXPECT_FALSE(loadLabels(file, wrong, back, &why));
        EXPECT_NE(why.find("3 volumes"), std::string::npos) << why;
    }
}

// One label makes a 3-D probability map; painted at full strength only, its voxels are 0 and 1,
// which alone would read as a label map of value 1.
TEST_F(LabelFilesTest, OneLabelProbabilityMapComesBackAsThatLabel) {
    // With 1.0 the map holds nothing but 0 and 1; with 0.75 it is plainly soft. Both must come
    // back as value 42 and the same name, which the voxels alone cannot tell.
    for (float top : {1.0f, 0.75f}) {
        SCOPED_TRACE(top);
        LabelLayers l = grid();
        addLabel(l, 42, "bladder");
        setVoxel(l, 0, 36, 19, 32, top);
        setVoxel(l, 0, 3, 2, 1, 1.0f);
        const std::string file = path("one.nii");
        LabelSaveOptions options;
        options.probability = true;
        options.tablePath = tableBesidePath(file);
        std::string why;
        ASSERT_TRUE(saveLabels(l, likeOf(l), file, options, &why)) << why;
        LabelLayers back;
        ASSERT_TRUE(loadLabels(file, {}, back, &why)) << why;
        expectSameBits(l, back);
    }
}

// Segments that overlap cannot share a layer, since a voxel there holds one value. The tumour
// crosses the liver's row and needs a second layer, while the vessel touches neither and goes into
// the first. Values are reduced to in or out at 0.5, so the soft 0.75 comes back as 1.
TEST_F(LabelFilesTest, SlicerSegmentationKeepsOverlapsInLayers) {
    LabelLayers l = grid();
    addLabel(l, 1, "liver");
    addLabel(l, 2, "tumour");
    addLabel(l, 7, "vessel");
    addLabel(l, 8, "empty");
    for (int x = 0; x < 37; ++x) setVoxel(l, 0, x, 10, 20, 1.0f);
    setVoxel(l, 1, 5, 10, 20, 0.75f);  // overlaps the liver: a second layer
    setVoxel(l, 2, 36, 19, 32, 0.9f);   // fits in the first layer
    setVoxel(l, 2, 6, 10, 21, 0.4f);    // not above 0.5: not in the segment
    l.table[1].colour = {0, 128, 255};
    const std::string file = path("seg.seg.nrrd");
    std::string why;
    ASSERT_TRUE(saveLabels(l, likeOf(l), file, {}, &why)) << why;
    std::vector<std::pair<std::string, std::string>> fields;
    int layers = 0;
    ASSERT_TRUE(readNrrdFrames(file, [&](int, int n, VoxelVolume&) { layers = n; return true; }, &fields, &why)) << why;
    EXPECT_EQ(layers, 2);
    // Segment fields are numbered by table row from 0. A missing key gives a text that no
    // expectation uses, so it fails the comparison visibly.
    auto field = [&](const std::string& key) {
        for (const auto& [k, v] : fields)
            if (k == key) return v;
        return std::string("(none)");
    };
    EXPECT_EQ(field("Segment1_Layer"), "1");
    EXPECT_EQ(field("Segment2_Layer"), "0");
    // Colours are written as fractions of 255: 0 gives 0, 128 / 255 gives 0.50196 and 255 gives 1.
    EXPECT_EQ(field("Segment1_Color"), "0 0.5019607843137255 1");
    // Extents are first and last voxel on each axis, both included: the liver fills x 0 to 36 at y
    // 10 and z 20.
    EXPECT_EQ(field("Segment0_Extent"), "0 36 10 10 20 20");
    // An empty segment has its last voxel before its first, since 0 to 0 would already mean one
    // voxel.
    EXPECT_EQ(field("Segment3_Extent"), "0 -1 0 -1 0 -1");
    EXPECT_EQ(field("Segment2_LabelValue"), "7");

    LabelLayers back;
    ASSERT_TRUE(loadLabels(file, {}, back, &why)) << why;
    ASSERT_EQ(back.table.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(back.table[i].value, l.table[i].value);
        EXPECT_EQ(back.table[i].name, l.table[i].name);
        EXPECT_EQ(back.table[i].colour, l.table[i].colour);
    }
    // The liver keeps all 37 voxels, including the one it shares with the tumour, and the vessel's
    // voxel of 0.4 is not counted.
    EXPECT_EQ(voxelsAbove(back), (std::vector<int64_t>{37, 1, 1, 0}));
    EXPECT_EQ(voxel(back, 1, 5, 10, 20), 1.0f);
    EXPECT_EQ(voxel(back, 0, 5, 10, 20), 1.0f);
    EXPECT_EQ(voxel(back, 2, 6, 10, 21), 0.0f);
}

TEST_F(LabelFilesTest, LegacyVtkSegmentationLoadsAsOneLabelAsBefore) {
    VoxelVolume seg(Point3i(18, 3, 2), Point3d(1, 1, 1));
    seg.voxels[0] = 0.25f;
    seg.voxels[1] = 1.5f;  // clamped, as the segmentation load always did
    seg.voxels[2] = std::numeric_limits<float>::quiet_NaN();
    // The grid has 18 * 3 * 2 = 108 voxels, so index 107 is the last one and shows that the load
    // reaches the end.
    seg.voxels[107] = 0.75f;
    const std::string file = path("old-seg.vtk");
    ASSERT_TRUE(seg.saveVtk(file));
    LabelLayers back;
    std::string why;
    ASSERT_TRUE(loadLabels(file, {}, back, &why)) << why;
    ASSERT_EQ(back.table.size(), 1u);
    EXPECT_EQ(back.table[0].value, 1);
    EXPECT_EQ(back.table[0].name, "Label 1");
    const std::vector<float> d = denseLayer(back, 0);
    EXPECT_EQ(d[0], 0.25f);
    EXPECT_EQ(d[1], 1.0f);
    EXPECT_EQ(d[2], 0.0f);
    EXPECT_EQ(d[107], 0.75f);
}

// Covers an unknown file ending, a volume one slice short of the labels' 33 and a file that is not
// there.
TEST_F(LabelFilesTest, WrongNamesAndGridsAreRefused) {
    LabelLayers l = grid();
    addLabel(l, 1, "a");
    std::string why;
    EXPECT_FALSE(saveLabels(l, likeOf(l), path("x.mha"), {}, &why));
    EXPECT_NE(why.find("must end in"), std::string::npos);
    VoxelVolume other(Point3i(37, 20, 32), Point3d(1, 1, 1));
    EXPECT_FALSE(saveLabels(l, other, path("x.nii"), {}, &why));
    EXPECT_NE(why.find("differ from the volume's"), std::string::npos);
    LabelLayers back;
    EXPECT_FALSE(loadLabels(path("missing.cseg"), {}, back, &why));
    EXPECT_NE(why.find("does not exist"), std::string::npos);
    // The refused saves must not have created anything, not even an empty file under the requested
    // name.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 0);
}

}  // namespace
