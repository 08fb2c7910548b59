/*
 * Tests a volume's VTK reading and writing through real files in a folder of each test's own. The
 * reading tests put a header and data bytes together, write them out and load them, then compare
 * size, spacing, voxels and recorded type, or the reason given for a refusal. The saving tests
 * compare the file with the expected bytes, read it back, and make saves fail to see that an
 * earlier file survives. One test has a Python script write sample files and compares the results
 * with a reference reading of them.
 */
#include "ReferenceVolume.h"
#include "VoxelVolume.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Gives each test an empty folder that is removed afterwards. Tests may therefore count the
// folder's entries to find files left behind, and may reuse file names freely.
class VtkFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name together keep test processes that run side by side
        // out of each other's folders.
        dir = fs::temp_directory_path() / ("carvell-vtk-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids come round again, so a run that was cut short may have left a folder of this
        // very name.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        // Removing the entries needs write permission on the folder, which the failed-save test
        // takes away for a while. Adding it back here lets the cleanup work even if that test ends
        // early.
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(dir);
    }
    // The unnamed stream is destroyed at the end of its statement, so the bytes are flushed and
    // the file closed before the path is returned. Binary mode keeps CR LF and zero bytes as
    // given. An existing file of that name is replaced, which the table tests use by writing each
    // row to the same name.
    std::string write(const std::string& name, const std::string& bytes) {
        const std::string path = (dir / name).string();
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // A file that cannot be opened gives an empty string, just as an empty file does.
    static std::string readAll(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::path dir;
};

// Writes the low 16 bits of each value, high byte first and negatives in two's complement: -2
// becomes FF FE and 300 becomes 01 2C. Higher bits are dropped.
std::string bigEndianShorts(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) {
        out.push_back(char((v >> 8) & 0xff));
        out.push_back(char(v & 0xff));
    }
    return out;
}

// Ends with the LOOKUP_TABLE line, so the data can be appended directly. Two voxels of type short
// need four bytes.
const std::string kHeader2x1x1Short =
    "# vtk DataFile Version 3.0\ntitle\nBINARY\nDATASET STRUCTURED_POINTS\nDIMENSIONS 2 1 1\n"
    "SPACING 0.5 2 3\nPOINT_DATA 2\nSCALARS image_data short\nLOOKUP_TABLE default\n";

}  // namespace

// The reader goes by the end of the name in any case, not by a format's name anywhere in it:
// ".nii" inside the name once sent this file to the NIfTI reader.
TEST_F(VtkFileTest, DispatchGoesByTheSuffixInAnyCase) {
    const std::string path = write("scan.nii.VTK", kHeader2x1x1Short + bigEndianShorts({-2, 300}));
    VoxelVolume v;
    ASSERT_TRUE(v.load(path));
    // These values also show the byte order: read low byte first, FF FE would be -257 and 01 2C
    // would be 11265.
    EXPECT_EQ(v.at(0, 0, 0), -2.0f);
    EXPECT_EQ(v.at(1, 0, 0), 300.0f);
    EXPECT_EQ(v.meta.getString(ORIGINAL_TYPE, ""), "INT16");
}

TEST_F(VtkFileTest, HeaderVariants) {
    // The members after ok have defaults because rows that must fail leave them out; the loop does
    // not look at them for such rows.
    struct Row {
        const char* name;
        std::string header;
        std::string data;
        bool ok;
        Point3i dims{};
        Point3d spacing{};
        std::vector<float> voxels{};
        std::string type{};
    };
    // The length is given because the text starts with a zero byte; without it the string would
    // end there and be empty.
    const std::string one = std::string("\x00\x00\x00\x01", 4);
    // The expected values follow from the big-endian bytes: 01 02 is 258, FE as a signed char is
    // -2, 40 40 00 00 is 3.0f and 3F F8 followed by zeros is 1.5. The largest unsigned int rounds
    // to 4294967296 as a float. The truncated row has three of the six bytes it needs. Of the two
    // huge volumes, 20000 cubed is 8e12, above 2^40 (about 1.1e12), while 10000 cubed is 1e12 and
    // just below it, so the second is not caught by the voxel limit.
    const Row rows[] = {
        {"keywords in any case with CR LF lines",
         "# vtk DataFile Version 3.0\r\ntitle\r\nBinary\r\nDataset Structured_Points\r\nDimensions 2 1 1\r\n"
         "Spacing 0.5 0.25 2\r\nSCALARS d unsigned_char\r\nLookup_Table default\r\n",
         std::string("\x07\xff", 2), true, {2, 1, 1}, {0.5, 0.25, 2}, {7, 255}, "UINT8"},
        {"aspect ratio sets the spacing",
         "# vtk x\nt\nBINARY\nDIMENSIONS 1 1 1\nASPECT_RATIO 2 2 3\nSCALARS d int\nLOOKUP_TABLE t\n", one, true,
         {1, 1, 1}, {2, 2, 3}, {1}, "INT32"},
        {"no spacing line gives unit spacing and no dataset line is accepted",
         "# vtk x\nBINARY\nDIMENSIONS 1 1 1\nSCALARS d char\nLOOKUP_TABLE t\n", std::string("\xfe", 1), true,
         {1, 1, 1}, {1, 1, 1}, {-2}, "INT8"},
        {"a title line starting with Spacing is read as spacing",
         "# vtk x\nSpacing 4 5 6\nBINARY\nDIMENSIONS 1 1 1\nSCALARS d unsigned_short\nLOOKUP_TABLE t\n",
         std::string("\x01\x02", 2), true, {1, 1, 1}, {4, 5, 6}, {258}, "UINT16"},
        {"a type in capitals is the same type, as VTK reads it",
         "# vtk x\nBINARY\nDIMENSIONS 2 1 1\nSCALARS d FLOAT\nLOOKUP_TABLE t\n", std::string("\x40\x40\0\0\xc0\0\0\0", 8), true,
         {2, 1, 1}, {1, 1, 1}, {3.0f, -2.0f}, "FLOAT"},
        {"an unknown type fails rather than showing zeros",
         "# vtk x\nBINARY\nDIMENSIONS 2 1 1\nSCALARS d vtkbit\nLOOKUP_TABLE t\n", std::string(8, '\x40'), false},
        {"unsigned int and double",
         "# vtk x\nBINARY\nDIMENSIONS 1 1 1\nSCALARS d unsigned_int\nLOOKUP_TABLE t\n",
         std::string("\xff\xff\xff\xff", 4), true, {1, 1, 1}, {1, 1, 1}, {4294967295.0f}, "UINT32"},
        {"double", "# vtk x\nBINARY\nDIMENSIONS 1 1 1\nSCALARS d double\nLOOKUP_TABLE t\n",
         std::string("\x3f\xf8\x00\x00\x00\x00\x00\x00", 8), true, {1, 1, 1}, {1, 1, 1}, {1.5f}, "DOUBLE"},
        {"truncated data fail rather than leave zeros",
         "# vtk x\nBINARY\nDIMENSIONS 3 1 1\nSCALARS d short\nLOOKUP_TABLE t\n", bigEndianShorts({5}) + "\x01",
         false},
        {"a type word in mixed case", "# vtk x\nBINARY\nDIMENSIONS 1 1 1\nSCALARS d Unsigned_Short\nLOOKUP_TABLE t\n",
         std::string("\x01\x02", 2), true, {1, 1, 1}, {1, 1, 1}, {258}, "UINT16"},
        {"one component given is one voxel each",
         "# vtk x\nBINARY\nDIMENSIONS 2 1 1\nSCALARS d UNSIGNED_CHAR 1\nLOOKUP_TABLE t\n", std::string("\x07\x08", 2),
         true, {2, 1, 1}, {1, 1, 1}, {7, 8}, "UINT8"},
        {"colour scalars of one component are bytes, as VTK writes unsigned char",
         "# vtk x\nBINARY\nDIMENSIONS 2 1 1\nCOLOR_SCALARS c 1\n", std::string("\x07\xff", 2), true, {2, 1, 1},
         {1, 1, 1}, {7, 255}, "UINT8"},
        {"colour scalars of three components fail", "# vtk x\nBINARY\nDIMENSIONS 2 1 1\nCOLOR_SCALARS c 3\n",
         std::string(6, '\x07'), false},
        {"three components fail rather than showing them as voxels",
         "# vtk x\nBINARY\nDIMENSIONS 2 1 1\nSCALARS d unsigned_char 3\nLOOKUP_TABLE t\n", std::string(6, '\x07'),
         false},
        {"structured grid fails", "# vtk x\nBINARY\nDATASET STRUCTURED_GRID\nDIMENSIONS 1 1 1\n"
         "SCALARS d short\nLOOKUP_TABLE t\n", "", false},
        {"first line not vtk fails", "# vtx DataFile\nBINARY\nDIMENSIONS 1 1 1\nSCALARS d short\nLOOKUP_TABLE t\n",
         "", false},
        {"zero dimension fails", "# vtk x\nBINARY\nDIMENSIONS 0 1 1\nSCALARS d short\nLOOKUP_TABLE t\n", "", false},
        {"negative dimension fails", "# vtk x\nBINARY\nDIMENSIONS 4 -1 1\nSCALARS d short\nLOOKUP_TABLE t\n", "",
         false},
        {"two integers on the dimensions line fail",
         "# vtk x\nBINARY\nDIMENSIONS 4 4\nSCALARS d short\nLOOKUP_TABLE t\n", "", false},
        {"voxel count beyond 2^40 fails",
         "# vtk x\nBINARY\nDIMENSIONS 20000 20000 20000\nSCALARS d char\nLOOKUP_TABLE t\n", "", false},
        {"a volume larger than the memory fails",
         "# vtk x\nBINARY\nDIMENSIONS 10000 10000 10000\nSCALARS d double\nLOOKUP_TABLE t\n", "", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string path = write("case.vtk", r.header + r.data);
        VoxelVolume v;
        // Starts from a size, spacing and value that can be told from a new volume's, so that a
        // success must replace them and a failure must leave them.
        v.allocate(1, 1, 1, 9, 9, 9);
        v.fill(42);
        // An assertion, because the checks below depend on the outcome; a mismatch ends the whole
        // test, not just this row.
        ASSERT_EQ(v.readVtk(path), r.ok);
        if (!r.ok) {
            // A failed read leaves the volume as it was.
            EXPECT_EQ(v.getDims(), Point3i(1, 1, 1));
            // The braces make a vector of one element, 42, not one of 42 elements.
            EXPECT_EQ(v.voxels, std::vector<float>{42});
            continue;
        }
        EXPECT_EQ(v.getDims(), r.dims);
        EXPECT_EQ(v.getSpacing(), r.spacing);
        EXPECT_EQ(v.voxels, r.voxels);
        EXPECT_EQ(v.meta.getString(ORIGINAL_TYPE, ""), r.type);
    }
}

TEST_F(VtkFileTest, FailuresSayWhyAndPrintNothing) {
    struct Row { const char* name; std::string header; std::string why; };
    // Several rows lack more than one thing, so they also fix which reason comes first. The
    // title-only file has no dimensions, no data form and no scalars, and the dimensions are
    // reported. The polygon file has no dimensions either, but the kind of dataset is reported. No
    // row has voxel data, so a bad size or type must be noticed before missing data are.
    const Row rows[] = {
        {"no lookup table", "# vtk x\nBINARY\nDIMENSIONS 2 2 2\nSCALARS d short\n", "The VTK header names no scalar data."},
        {"only a title", "# vtk x\ntitle\n", "The VTK header gives no dimensions."},
        {"no dimensions", "# vtk x\nASCII\nSCALARS d short\nLOOKUP_TABLE t\n", "The VTK header gives no dimensions."},
        {"no BINARY or ASCII line", "# vtk x\nDIMENSIONS 1 1 1\nSCALARS d short\nLOOKUP_TABLE t\n",
         "The VTK header does not say whether the data are binary."},
        {"not VTK", "# vtx x\n", "The file is not a VTK file."},
        {"empty", "", "The file is not a VTK file."},
        {"polygons", "# vtk x\nASCII\nDATASET POLYDATA\n", "The VTK file holds no structured points; only image volumes are read."},
        {"impossible dimensions", "# vtk x\nBINARY\nDIMENSIONS 0 1 1\nSCALARS d short\nLOOKUP_TABLE t\n",
         "The header gives impossible dimensions."},
        {"unknown type", "# vtk x\nBINARY\nDIMENSIONS 1 1 1\nSCALARS d bit\nLOOKUP_TABLE t\n", "The data type is not supported."},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string path = write("incomplete.vtk", r.header);
        VoxelVolume v;
        std::string why;
        ::testing::internal::CaptureStdout();
        // An expectation rather than an assertion: returning from here would leave the capture of
        // standard output running.
        EXPECT_FALSE(v.readVtk(path, &why));
        // This call also ends the capture, which must happen before the next row starts another.
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(why, r.why);
    }
}

TEST_F(VtkFileTest, OriginIsKeptWithIdentityAxes) {
    VoxelVolume v;
    ASSERT_TRUE(v.load(write("o.vtk", "# vtk DataFile Version 3.0\nt\nBINARY\nDATASET STRUCTURED_POINTS\n"
                                      "DIMENSIONS 1 1 1\nORIGIN -12.5 3 1e2\nSPACING 1 1 1\nPOINT_DATA 1\n"
                                      "SCALARS d unsigned_char\nLOOKUP_TABLE default\n\x07")));
    const VolumeGeometry g = VolumeGeometry::fromMetadata(v.meta);
    // The origin line mixes a negative fraction, a plain integer and an exponent, so 1e2 has to
    // arrive as 100.
    EXPECT_EQ(g.origin[0], -12.5);
    EXPECT_EQ(g.origin[1], 3);
    EXPECT_EQ(g.origin[2], 100);
    // The default is NAN, which equals nothing, so a missing key fails the comparison instead of
    // passing for a 0 or 1.
    for (int axis = 0; axis < 3; ++axis)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(v.meta.getDouble(DIRECTION_KEYS[axis][c], NAN), axis == c ? 1 : 0);
    // Without an ORIGIN line the volume lies at 0, and the keys are still all there.
    ASSERT_TRUE(v.load(write("n.vtk", kHeader2x1x1Short + bigEndianShorts({1, 2}))));
    EXPECT_EQ(v.meta.getDouble(ORIGIN_KEYS[0], NAN), 0);
    EXPECT_EQ(v.meta.getDouble(DIRECTION_KEYS[0][0], NAN), 1);
}

TEST_F(VtkFileTest, DataStartAfterTheLineThatCompletesTheHeader) {
    // POINT_DATA after LOOKUP_TABLE is data, not header.
    const std::string path = write("order.vtk", "# vtk x\nBINARY\nDIMENSIONS 2 1 1\nSCALARS d unsigned_char\n"
                                                "LOOKUP_TABLE t\nPO");
    VoxelVolume v;
    ASSERT_TRUE(v.readVtk(path));
    // The two data bytes are the letters that begin POINT_DATA, 80 and 79 as voxels. A reader
    // still looking for keywords after the LOOKUP_TABLE line would swallow them.
    EXPECT_EQ(v.voxels, (std::vector<float>{'P', 'O'}));
}

TEST_F(VtkFileTest, WriteIsByteExactAndReadsBack) {
    VoxelVolume v(Point3i(2, 3, 4), Point3d(0.5, 0.5, 2));
    // Steps of a quarter from -1 to 4.75 are exact in a float, so the values can be compared for
    // equality after the round trip.
    for (int i = 0; i < 24; ++i) v.voxels[i] = i * 0.25f - 1.0f;
    // A NaN has to survive the round trip too; it is checked apart below, since it does not equal
    // itself.
    v.voxels[5] = std::nanf("");
    const std::string path = (dir / "seg.vtk").string();
    ASSERT_TRUE(v.saveVtk(path));

    const std::string header =
        "# vtk DataFile Version 3.0\nCreated using the Morvel library\nBINARY\nDATASET STRUCTURED_POINTS\n"
        "DIMENSIONS 2 3 4\nORIGIN 0.0 0.0 0.0\nSPACING 0.5 0.5 2\nPOINT_DATA 24\nSCALARS image_data float\n"
        "LOOKUP_TABLE default\n";
    const std::string bytes = readAll(path);
    // 24 voxels of 4 bytes make 96. It is an assertion because the substr calls below need at
    // least the header's length.
    ASSERT_EQ(bytes.size(), header.size() + 96);
    EXPECT_EQ(bytes.substr(0, header.size()), header);
    // -1.0f is 0xBF800000, written most significant byte first.
    EXPECT_EQ(bytes.substr(header.size(), 4), std::string("\xbf\x80\x00\x00", 4));

    VoxelVolume back;
    ASSERT_TRUE(back.load(path));
    EXPECT_EQ(back.getDims(), v.getDims());
    EXPECT_EQ(back.getSpacing(), v.getSpacing());
    EXPECT_EQ(back.meta.getString(ORIGINAL_TYPE, ""), "FLOAT");
    for (int i = 0; i < 24; ++i) {
        if (i == 5) EXPECT_TRUE(std::isnan(back.voxels[i]));
        else EXPECT_EQ(back.voxels[i], v.voxels[i]) << i;
    }
    EXPECT_EQ(v.voxels[1], -0.75f);  // the writer leaves the volume's own values alone
    EXPECT_EQ(fs::directory_iterator(dir)->path().filename(), "seg.vtk");  // no temporary left behind
}

TEST_F(VtkFileTest, SpacingIsWrittenWithSixSignificantDigits) {
    VoxelVolume v(Point3i(1, 1, 1), Point3d(0.123456789, 1, 1e-7));
    const std::string path = (dir / "s.vtk").string();
    ASSERT_TRUE(v.saveVtk(path));
    // The line breaks on both sides pin the whole line, so extra digits or a fourth number would
    // not match.
    EXPECT_NE(readAll(path).find("\nSPACING 0.123457 1 1e-07\n"), std::string::npos);
    VoxelVolume back;
    ASSERT_TRUE(back.readVtk(path));
    // The file holds the rounded number, so reading back gives 0.123457 and not the 0.123456789
    // the volume had.
    EXPECT_DOUBLE_EQ(back.getSpacing().x, 0.123457);
}

TEST_F(VtkFileTest, FailedSaveReportsFalseAndKeepsTheEarlierFile) {
    VoxelVolume v(Point3i(2, 2, 2), Point3d(1, 1, 1));
    v.fill(1);
    const std::string path = (dir / "keep.vtk").string();
    ASSERT_TRUE(v.saveVtk(path));
    const std::string before = readAll(path);

    EXPECT_FALSE(v.saveVtk((dir / "missing-folder" / "x.vtk").string()));
    if (::geteuid() != 0) {  // root writes into read-only folders regardless
        // Without write permission on the folder no new file can be created in it, though keep.vtk
        // itself stays writable. The save must then fail and not fall back to overwriting the file
        // in place.
        fs::permissions(dir, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
        // Different voxels from those on disk, so that any byte written over the earlier file
        // shows in the final comparison.
        v.fill(0);
        EXPECT_FALSE(v.saveVtk(path));
        // Needed before the next step, so that its failure comes from the size limit and not from
        // the folder.
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add);
    }
    // The file system refuses part of the data: the write fails part way through.
    {
        // By default this signal ends the process when a write passes the size limit. Ignored, it
        // lets the write return an error that the save can report.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit old{};
        ::getrlimit(RLIMIT_FSIZE, &old);
        // Copying the old limits keeps the hard limit, and only the soft one is lowered. An
        // unprivileged process may raise the soft limit again up to the hard one, but could not
        // raise a lowered hard limit.
        rlimit small = old;
        // The header alone is longer than 100 bytes, so this save cannot complete.
        small.rlim_cur = 100;
        ::setrlimit(RLIMIT_FSIZE, &small);
        // The result is kept and checked only after the limit is restored, because a failure
        // message written to a log file would come under the limit as well.
        const bool saved = v.saveVtk(path);
        ::setrlimit(RLIMIT_FSIZE, &old);
        EXPECT_FALSE(saved);
    }
    EXPECT_EQ(readAll(path), before);
    // One entry means that none of the failed saves left a partial or temporary file beside
    // keep.vtk.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(VtkFileTest, SaveThroughALinkReplacesTheFileItNames) {
    VoxelVolume v(Point3i(1, 1, 1), Point3d(1, 1, 1));
    const std::string real = (dir / "real.vtk").string(), link = (dir / "link.vtk").string();
    ASSERT_TRUE(v.saveVtk(real));
    fs::create_symlink(real, link);
    v.fill(3);
    ASSERT_TRUE(v.saveVtk(link));
    // Renaming a finished file onto the link's own path would turn the link into a plain file and
    // leave real.vtk with its old voxel. The link must remain, and the new value must be found
    // under the real name.
    EXPECT_TRUE(fs::is_symlink(link));
    VoxelVolume back;
    ASSERT_TRUE(back.readVtk(real));
    EXPECT_EQ(back.voxels, std::vector<float>{3});
}

TEST_F(VtkFileTest, SaveToADeviceReportsAWriteError) {
    if (!fs::is_character_file("/dev/full")) GTEST_SKIP() << "no /dev/full";
    // 64 cubed floats are 1 MiB, far more than a stream usually buffers, so the device's refusal
    // is met while the data are being written.
    VoxelVolume v(Point3i(64, 64, 64), Point3d(1, 1, 1));
    EXPECT_FALSE(v.saveVtk("/dev/full"));
    // A save that renames over its target, or deletes it after an error, could remove the device
    // itself when run as root.
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
}

// Files in text form written by VTK's own writers, against what VTK's own reader makes of them.
TEST_F(VtkFileTest, AsciiFilesReadAsVtkReadsThem) {
    // The single quotes keep paths with spaces in one piece for the shell.
    const std::string command = "/usr/bin/python3 '" CARVELL_SOURCE_DIR "/tests/tools/vtk_reference.py' '" +
                                dir.string() + "'";
    // A missing interpreter is recorded as -1, which fails the test below; only the script's exit
    // code 2 skips it. The value from system is a wait status, so the exit code may be taken from
    // it only once WIFEXITED holds.
    const int status = ::access("/usr/bin/python3", X_OK) == 0 ? std::system(command.c_str()) : -1;
    if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 2) GTEST_SKIP() << "VTK's Python modules are missing";
    ASSERT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "vtk_reference.py failed";
    std::ifstream list(dir / "files.txt");
    std::string name;
    int compared = 0;
    while (std::getline(list, name)) {
        SCOPED_TRACE(name);
        const reference::Volume expected = reference::load(dir.string(), name);
        ASSERT_TRUE(expected.readable) << expected.reason;
        VoxelVolume v;
        std::string why;
        ASSERT_TRUE(v.load((dir / name).string(), &why)) << why;
        EXPECT_EQ(v.getDims(), expected.dims);
        EXPECT_EQ(v.getSpacing(), Point3d(expected.spacing[0], expected.spacing[1], expected.spacing[2]));
        EXPECT_TRUE(reference::sameVoxels(v.voxels, expected.voxels));
        EXPECT_NE(v.meta.getString(ORIGINAL_TYPE, ""), "");
        ++compared;
    }
    // Without this count, a missing or empty files.txt would let the test pass with nothing
    // compared.
    EXPECT_GE(compared, 11);  // eight types and three spellings
}

TEST_F(VtkFileTest, AsciiDataAreNumbersInTextOrARefusal) {
    // Stops before the type, which each row supplies, with a component count if it wants one. The
    // dimensions 2 2 1 call for four values.
    const std::string header = "# vtk DataFile Version 3.0\nt\nASCII\nDATASET STRUCTURED_POINTS\nDIMENSIONS 2 2 1\n"
                               "POINT_DATA 4\nSCALARS v ";
    struct Row { const char* name; std::string type; std::string data; std::vector<float> voxels; std::string why; };
    // Exactly four values are taken, so the METADATA line after the fourth is no error. In the row
    // of 49 to 52 the numbers themselves are the voxels; taken as raw bytes, the same text would
    // begin 52, 57, 32, 53. The refusals name the offending word whole and the type as the header
    // spells it, and 256 is just past what an unsigned char holds.
    const Row rows[] = {
        {"blanks, tabs and CR LF between the numbers", "short 1", "\r\n -3\t4\r\n\n5   +6 \r\n", {-3, 4, 5, 6}, ""},
        {"floats in exponent form, nan and more data after", "float", "1e-3 -2.5E2 nan 7\nMETADATA\n",
         {0.001f, -250, std::nanf(""), 7}, ""},
        {"text that could be binary bytes", "unsigned_char", "49 50 51 52", {49, 50, 51, 52}, ""},
        {"fewer numbers than voxels", "int", "1 2 3\n", {}, "The file ends after 3 of 4 values of voxel data."},
        {"no numbers at all", "int", "", {}, "The file ends after 0 of 4 values of voxel data."},
        {"a word among the numbers", "short", "1 2 x3 4", {},
         "The voxel data hold \"x3\", which is not a value of type short."},
        {"a value too large for its type", "unsigned_char", "1 2 256 4", {},
         "The voxel data hold \"256\", which is not a value of type unsigned_char."},
        {"a fraction for an integer type", "int", "1 2.5 3 4", {},
         "The voxel data hold \"2.5\", which is not a value of type int."},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        VoxelVolume v;
        std::string why;
        const bool ok = v.readVtk(write("text.vtk", header + r.type + "\nLOOKUP_TABLE default\n" + r.data), &why);
        // Checked for good rows too: a successful read must leave the reason empty.
        EXPECT_EQ(why, r.why);
        if (r.why.empty()) {
            ASSERT_TRUE(ok);
            // One row expects a NaN, which a plain comparison of the vectors would call different.
            EXPECT_TRUE(reference::sameVoxels(v.voxels, r.voxels));
        } else {
            EXPECT_FALSE(ok);
            // The volume was new and empty, so values read before the bad word must not be left in
            // it.
            EXPECT_EQ(v.voxelCount(), 0);
        }
    }
}
