// DICOM series made by pydicom from known arrays (tests/tools/make_dicom_series.py): files under
// random names without an extension, written in random order, checked voxel for voxel and
// against the positions and orientations written into them.
#include "DicomSeries.h"
#include "ReferenceVolume.h"
#include "VoxelVolume.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <sys/wait.h>

namespace {

namespace fs = std::filesystem;

const std::string kDicomDirTests = "/usr/lib/python3/dist-packages/pydicom/data/test_files/dicomdirtests";

// The cases are made once for the whole suite.
class DicomSeries : public ::testing::Test {
protected:
    static fs::path root;
    static bool available;

    static void SetUpTestSuite() {
        root = fs::temp_directory_path() / ("carvell-series-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root);
        const std::string command = "/usr/bin/python3 '" CARVELL_SOURCE_DIR "/tests/tools/make_dicom_series.py' '" +
                                    root.string() + "' 2>/dev/null";
        const int status = ::access("/usr/bin/python3", X_OK) == 0 ? std::system(command.c_str()) : -1;
        available = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    static void TearDownTestSuite() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    void SetUp() override {
        if (!available) GTEST_SKIP() << "pydicom and numpy are not available to /usr/bin/python3";
    }
    static std::string folder(const std::string& name) { return (root / name).string(); }

    // The one series a case folder holds.
    static DicomSeriesInfo only(const std::string& name) {
        std::string why;
        auto series = findDicomSeries(folder(name), &why);
        EXPECT_EQ(series.size(), 1u) << why;
        return series.empty() ? DicomSeriesInfo() : series.front();
    }
};
fs::path DicomSeries::root;
bool DicomSeries::available = false;

bool noChildLeft() {
    errno = 0;
    return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// The expected geometry lines the maker writes beside the arrays.
struct Geometry {
    double origin[3] = {0, 0, 0};
    double direction[9] = {0};
};
Geometry readGeometry(const std::string& path) {
    Geometry g;
    std::ifstream in(path);
    in.imbue(std::locale::classic());
    std::string word;
    while (in >> word) {
        if (word == "origin") for (double& v : g.origin) in >> v;
        if (word == "direction") for (double& v : g.direction) in >> v;
    }
    return g;
}

}  // namespace

TEST_F(DicomSeries, FolderListsEverySeriesLargestFirstAndSkipsOtherFiles) {
    std::string why;
    const auto series = findDicomSeries(folder("mixed"), &why);
    ASSERT_EQ(series.size(), 3u) << why;  // README is no DICOM; the subfolder's series counts
    EXPECT_EQ(series[0].description, "axial head");
    EXPECT_EQ(series[0].modality, "CT");
    EXPECT_EQ(series[0].columns, 10);
    EXPECT_EQ(series[0].rows, 12);
    EXPECT_EQ(series[0].slices, 6);
    EXPECT_EQ(series[0].fileCount, 6);
    EXPECT_EQ(series[0].files.size(), 6u);
    EXPECT_EQ(series[1].description, "oblique");
    EXPECT_EQ(series[1].slices, 4);
    EXPECT_EQ(series[2].description, "scout");
    EXPECT_EQ(series[2].slices, 2);
    for (const auto& f : series[2].files) EXPECT_EQ(fs::path(f).parent_path().filename(), "sub");
    EXPECT_NE(series[0].uid, series[1].uid);

    EXPECT_TRUE(findDicomSeries(folder("nowhere"), &why).empty());
    EXPECT_EQ(why, "The folder cannot be read.");
    fs::create_directories(root / "empty");
    EXPECT_TRUE(findDicomSeries(folder("empty"), &why).empty());
    EXPECT_EQ(why, "The folder holds no DICOM images.");
    EXPECT_TRUE(noChildLeft());
}

TEST_F(DicomSeries, SeriesLoadVoxelForVoxelWithTheirGeometry) {
    struct Row {
        const char* folder;
        size_t index;
        const char* expected;
        const char* type;
        const char* note;  // a part of the note, or "" for none
        double slope = 1, intercept = 0;
    };
    const Row rows[] = {
        {"mixed", 0, "mixed", "INT16", ""},  // stored top to bottom: reversed along the normal
        {"mixed", 1, "oblique", "UINT16", ""},
        {"jitter", 0, "jitter", "INT16", "varies by up to 5 %"},
        {"duplicate", 0, "duplicate", "INT16", "1 duplicated slice was left out."},
        {"twelve", 0, "twelve", "UINT16", "", 2, -1024},
        {"rescaled", 0, "rescaled", "FLOAT", "different rescale values", 1, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.expected);
        std::string why;
        const auto series = findDicomSeries(folder(r.folder), &why);
        ASSERT_GT(series.size(), r.index) << why;
        VoxelVolume v;
        std::string note = "stale";
        double lastFraction = 0;
        int calls = 0;
        ASSERT_TRUE(v.readDicomSeries(series[r.index], &why, &note, [&](double f) {
            EXPECT_GT(f, lastFraction);
            lastFraction = f;
            ++calls;
            return true;
        })) << why;
        EXPECT_EQ(calls, v.getDims().z);
        EXPECT_DOUBLE_EQ(lastFraction, 1.0);
        if (*r.note) EXPECT_NE(note.find(r.note), std::string::npos) << note;
        else EXPECT_EQ(note, "");

        const auto expected = reference::load(root.string(), r.expected);
        ASSERT_TRUE(expected.readable) << expected.reason;
        EXPECT_EQ(v.getDims(), expected.dims);
        EXPECT_DOUBLE_EQ(v.getSpacing().x, expected.spacing[0]);
        EXPECT_DOUBLE_EQ(v.getSpacing().y, expected.spacing[1]);
        EXPECT_NEAR(v.getSpacing().z, expected.spacing[2], 1e-9);
        EXPECT_TRUE(reference::sameVoxels(v.voxels, expected.voxels));
        // Read as a document's image: 16-bit slices of one rescale kept in their width, slices
        // of their own rescales made floats; the same values either way.
        VoxelVolume kept;
        kept.keepFileWidth = true;
        ASSERT_TRUE(kept.readDicomSeries(series[r.index], &why)) << why;
        EXPECT_EQ(kept.compact(), std::string(r.type) != "FLOAT");
        EXPECT_TRUE(reference::sameVoxels(kept.asFloat().voxels, expected.voxels));
        EXPECT_EQ(kept.meta.getDouble(RESCALE_SLOPE, 0), v.meta.getDouble(RESCALE_SLOPE, 1));
        EXPECT_EQ(v.meta.getString(ORIGINAL_TYPE, ""), r.type);
        EXPECT_DOUBLE_EQ(v.meta.getDouble(RESCALE_SLOPE, 0), r.slope);
        EXPECT_DOUBLE_EQ(v.meta.getDouble(RESCALE_INTERCEPT, 1), r.intercept);
        const Geometry g = readGeometry(root.string() + "/" + r.expected + ".txt");
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(v.meta.getDouble(ORIGIN_KEYS[i], 1e9), g.origin[i], 1e-9);
            for (int j = 0; j < 3; ++j) EXPECT_NEAR(v.meta.getDouble(DIRECTION_KEYS[i][j], 9), g.direction[3 * i + j], 1e-9);
        }
    }
    EXPECT_TRUE(noChildLeft());
}

TEST_F(DicomSeries, BrokenStacksFailWithTheReason) {
    struct Row {
        const char* folder;
        const char* why;
    };
    const Row rows[] = {
        {"gap", "The series has a gap: slice 3 is missing."},
        {"uneven", "The series has unequal slice spacing: 2 to 3 mm between slices."},
        {"sizes", "The series has slices of different sizes."},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.folder);
        const DicomSeriesInfo series = only(r.folder);
        EXPECT_EQ(series.problem, r.why);
        VoxelVolume v;
        std::string why;
        EXPECT_FALSE(v.readDicomSeries(series, &why));
        EXPECT_EQ(why, r.why);
    }
}

TEST_F(DicomSeries, OneFileFindsItsSeriesInItsOwnFolder) {
    const DicomSeriesInfo axial = findDicomSeries(folder("mixed")).front();
    DicomSeriesInfo found;
    std::string why;
    ASSERT_TRUE(findSeriesOfFile(axial.files[3], found, &why)) << why;
    EXPECT_EQ(found.uid, axial.uid);
    EXPECT_EQ(found.files, axial.files);

    // The other series of the same folder, and the one of the subfolder, stay apart.
    const DicomSeriesInfo oblique = findDicomSeries(folder("mixed"))[1];
    ASSERT_TRUE(findSeriesOfFile(oblique.files[0], found, &why)) << why;
    EXPECT_EQ(found.uid, oblique.uid);
    EXPECT_EQ(found.files, oblique.files);
    const DicomSeriesInfo scout = findDicomSeries(folder("mixed/sub")).front();
    ASSERT_TRUE(findSeriesOfFile(scout.files[1], found, &why)) << why;
    EXPECT_EQ(found.slices, 2);
    EXPECT_EQ(found.uid, scout.uid);

    EXPECT_FALSE(findSeriesOfFile(folder("mixed/README"), found, &why));
    EXPECT_EQ(why, "The file is not a DICOM image.");
}

TEST_F(DicomSeries, CancelledOrVanishedSlicesFailAndLeaveNoChild) {
    const DicomSeriesInfo series = findDicomSeries(folder("mixed")).front();
    VoxelVolume v;
    std::string why;
    int calls = 0;
    EXPECT_FALSE(v.readDicomSeries(series, &why, nullptr, [&](double) { return ++calls < 2; }));
    EXPECT_EQ(why, "The load was cancelled.");
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(v.voxels.empty());  // the volume is not touched by a failed read
    EXPECT_TRUE(noChildLeft());

    // A file removed between the scan and the read.
    DicomSeriesInfo gone = series;
    const fs::path moved = root / "moved-away";
    fs::rename(gone.files[2], moved);
    EXPECT_FALSE(v.readDicomSeries(gone, &why));
    fs::rename(moved, gone.files[2]);
    EXPECT_EQ(why, "The file is not a DICOM file (" + fs::path(gone.files[2]).filename().string() + ").");
    EXPECT_TRUE(noChildLeft());
}

// pydicom's dicomdirtests: real series side by side, files without extensions.
TEST_F(DicomSeries, RealSeriesFromPydicomAreListedAndJudged) {
    if (!fs::exists(kDicomDirTests)) GTEST_SKIP() << "python3-pydicom is not installed";
    std::string why;
    const auto series = findDicomSeries(kDicomDirTests, &why);
    // 31 image files in 13 series; DICOMDIR and README are not images.
    ASSERT_EQ(series.size(), 13u) << why;
    int files = 0;
    for (const auto& s : series) files += s.fileCount;
    EXPECT_EQ(files, 31);
    auto byFolder = [&](const std::string& part) -> const DicomSeriesInfo& {
        for (const auto& s : series)
            if (s.files.front().find(part) != std::string::npos) return s;
        ADD_FAILURE() << "no series in " << part;
        return series.front();
    };
    // Five axial CT slices 2.5 mm apart, stored from the top down.
    const DicomSeriesInfo& ct = byFolder("/CT5N/");
    EXPECT_EQ(ct.problem, "");
    VoxelVolume v;
    ASSERT_TRUE(v.readDicomSeries(ct, &why)) << why;
    EXPECT_EQ(v.getDims(), Point3i(16, 16, 5));
    EXPECT_DOUBLE_EQ(v.getSpacing().z, 2.5);
    EXPECT_DOUBLE_EQ(v.meta.getDouble(ORIGIN_KEYS[2], 0), -1.2375);  // the lowest slice
    EXPECT_EQ(fs::path(ct.files.front()).filename(), "3353");
    // A radial MR series: every slice turned about the same axis.
    EXPECT_EQ(byFolder("/MR700/").problem, "The series has slices of different orientations.");
    // Four CT slices, one of them 200 mm from the others.
    EXPECT_EQ(byFolder("/CT2/").problem, "The series has a gap: slices 2 to 162 are missing.");
    EXPECT_TRUE(noChildLeft());
}

// Twelve bits packed in three bytes per two pixels: GDCM unpacks them to 16 bits but leaves
// the sign of INT12 pixels in bit 11.
TEST_F(DicomSeries, PackedTwelveBitPixelsKeepTheirValuesAndSign) {
    struct Row {
        const char* name;
        const char* type;
    };
    for (const Row& r : {Row{"packed12u", "UINT16"}, Row{"packed12s", "INT16"}}) {
        SCOPED_TRACE(r.name);
        VoxelVolume v;
        std::string why;
        ASSERT_TRUE(v.readDicom(folder(std::string(r.name) + ".dcm"), &why)) << why;
        const auto expected = reference::load(root.string(), r.name);
        ASSERT_TRUE(expected.readable) << expected.reason;
        EXPECT_EQ(v.getDims(), expected.dims);
        EXPECT_TRUE(reference::sameVoxels(v.voxels, expected.voxels));
        EXPECT_EQ(v.meta.getString(ORIGINAL_TYPE, ""), r.type);
        VoxelVolume kept;
        kept.keepFileWidth = true;
        ASSERT_TRUE(kept.readDicom(folder(std::string(r.name) + ".dcm"), &why)) << why;
        EXPECT_TRUE(kept.compact());
        EXPECT_TRUE(reference::sameVoxels(kept.asFloat().voxels, expected.voxels));
    }
    // Fifteen pixels: GDCM's unpacker asserts on the odd length and aborts the decoding child.
    VoxelVolume v;
    std::string why;
    EXPECT_FALSE(v.readDicom(folder("packed12odd.dcm"), &why));
    EXPECT_EQ(why, "The DICOM decoder could not read the file: it may be damaged.");
    EXPECT_TRUE(noChildLeft());
}
