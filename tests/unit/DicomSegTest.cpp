// DICOM SEG through the document: export then load gives the segmentation back, frames land by
// their plane positions whatever their order (a SEG reordered and thinned by pydicom), and a SEG
// of another series, or a volume that came from no series, changes nothing.
#include "DicomSeg.h"
#include "DicomSeries.h"
#include "Document.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

class DicomSeg : public ::testing::Test {
protected:
    static fs::path root;
    static bool available;

    static void SetUpTestSuite() {
        root = fs::temp_directory_path() / ("carvell-seg-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root);
        available = python("'" CARVELL_SOURCE_DIR "/tests/tools/make_dicom_series.py' '" + root.string() + "'");
    }
    static void TearDownTestSuite() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    void SetUp() override {
        if (!available) GTEST_SKIP() << "pydicom and numpy are not available to /usr/bin/python3";
    }
    static bool python(const std::string& arguments) {
        if (::access("/usr/bin/python3", X_OK) != 0) return false;
        const int status = std::system(("/usr/bin/python3 " + arguments + " 2>&1").c_str());
        return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    // The series of `folder` whose description is `description`.
    static DicomSeriesInfo series(const std::string& folder, const std::string& description) {
        std::string why;
        for (const DicomSeriesInfo& s : findDicomSeries((root / folder).string(), &why))
            if (s.description == description) return s;
        ADD_FAILURE() << "no series " << description << " in " << folder << ": " << why;
        return DicomSeriesInfo();
    }
    static std::string out(const std::string& name) { return (root / name).string(); }

    // Soft values, one slice left empty, so that the SEG has fewer frames than the series slices.
    static void paint(Document& doc, unsigned seed) {
        std::mt19937 random(seed);
        std::uniform_real_distribution<float> value(0.0f, 1.0f);
        VoxelVolume& seg = doc.EditableSegmentation();
        for (float& v : seg.voxels) v = value(random);
        const Point3i d = seg.getDims();
        for (int y = 0; y < d.y; ++y)
            for (int x = 0; x < d.x; ++x) seg.at(x, y, 1) = 0.0f;
    }
};

fs::path DicomSeg::root;
bool DicomSeg::available = false;

struct RoundTrip {
    const char* name;
    const char* folder;
    const char* description;
    bool fractional;
};

// "twelve" is 5 x 6 pixels a slice, 30 bits a frame: the frames of a BINARY SEG do not start on
// byte boundaries. The oblique series is tilted in the axial plane with columns running down.
TEST_F(DicomSeg, ExportThenLoadGivesTheSegmentationBack) {
    const RoundTrip cases[] = {
        {"binary, frames off byte boundaries", "twelve", "test series", false},
        {"fractional, frames off byte boundaries", "twelve", "test series", true},
        {"binary, tilted", "mixed", "oblique", false},
        {"fractional, tilted", "mixed", "oblique", true},
    };
    for (const RoundTrip& row : cases) {
        SCOPED_TRACE(row.name);
        Document doc;
        std::string why, note;
        ASSERT_TRUE(doc.LoadSeries(series(row.folder, row.description), &why)) << why;
        EXPECT_EQ(doc.DicomSegUnavailable(), "");
        paint(doc, 5);
        const VoxelBuffer painted = doc.Segmentation().voxels;
        const std::string path = out(std::string(row.folder) + (row.fractional ? "-f.dcm" : "-b.dcm"));
        ASSERT_TRUE(doc.ExportDicomSeg(path, row.fractional, &why)) << why;
        EXPECT_TRUE(isDicomSegFile(path));
        doc.ClearSegmentation();
        ASSERT_TRUE(doc.LoadDicomSeg(path, &why, &note)) << why;
        EXPECT_EQ(note, "");
        EXPECT_FALSE(doc.Modified());
        const VoxelBuffer& loaded = doc.Segmentation().voxels;
        ASSERT_EQ(loaded.size(), painted.size());
        size_t wrong = 0;
        for (size_t i = 0; i < painted.size(); ++i) {
            const float expected = row.fractional ? painted[i] : (painted[i] > 0.5f ? 1.0f : 0.0f);
            wrong += std::fabs(loaded[i] - expected) > (row.fractional ? 0.5f / 255.0f + 1e-6f : 0.0f);
        }
        EXPECT_EQ(wrong, 0u);
        // The load is one undo step back to the cleared segmentation.
        doc.Undo();
        EXPECT_EQ(doc.SegmentedVoxelCount(), 0);
    }
}

// Written by pydicom from the program's own SEG: the frames reversed and the last one (the first
// slice's) left out, the pixels repacked to match.
TEST_F(DicomSeg, FramesLandByTheirPositionsInAnyOrderAndNumber) {
    Document doc;
    std::string why;
    ASSERT_TRUE(doc.LoadSeries(series("twelve", "test series"), &why)) << why;
    paint(doc, 9);
    const VoxelBuffer painted = doc.Segmentation().voxels;
    const std::string written = out("twelve-order.dcm"), reordered = out("twelve-reordered.dcm");
    ASSERT_TRUE(doc.ExportDicomSeg(written, false, &why)) << why;
    const std::string script =
        "import sys, numpy as np, pydicom\n"
        "from pydicom.pixel_data_handlers.numpy_handler import pack_bits\n"
        "d = pydicom.dcmread(sys.argv[1])\n"
        "frames = d.pixel_array.reshape(int(d.NumberOfFrames), d.Rows, d.Columns)[::-1][:-1]\n"
        "items = list(d.PerFrameFunctionalGroupsSequence)[::-1][:-1]\n"
        "d.PerFrameFunctionalGroupsSequence = pydicom.Sequence(items)\n"
        "d.NumberOfFrames = len(items)\n"
        "d.PixelData = pack_bits(frames.ravel())\n"
        "d.save_as(sys.argv[2])\n";
    const std::string scriptPath = out("reorder.py");
    {
        std::FILE* f = std::fopen(scriptPath.c_str(), "w");
        ASSERT_TRUE(f);
        std::fputs(script.c_str(), f);
        std::fclose(f);
    }
    ASSERT_TRUE(python("'" + scriptPath + "' '" + written + "' '" + reordered + "'"));
    doc.ClearSegmentation();
    ASSERT_TRUE(doc.LoadDicomSeg(reordered, &why)) << why;
    const VoxelVolume& loaded = doc.Segmentation();
    const Point3i d = loaded.getDims();
    ASSERT_EQ(d.z, 3);
    size_t wrong = 0;
    for (int z = 0; z < d.z; ++z)
        for (int y = 0; y < d.y; ++y)
            for (int x = 0; x < d.x; ++x) {
                // The first slice's frame was dropped; the second slice was empty and had none.
                const float p = painted[loaded.index(x, y, z)];
                const float expected = z == 0 ? 0.0f : (p > 0.5f ? 1.0f : 0.0f);
                wrong += loaded.at(x, y, z) != expected;
            }
    EXPECT_EQ(wrong, 0u);
    EXPECT_GT(doc.SegmentedVoxelCount(), 0);
}

// Until the program has labels, a SEG of several segments loads its first and says so.
TEST_F(DicomSeg, SeveralSegmentsWriteEachAndLoadTheFirstWithANote) {
    const DicomSeriesInfo twelve = series("twelve", "test series");
    const Point3i d(twelve.columns, twelve.rows, int(twelve.files.size()));
    VoxelVolume first(d, Point3d(1, 1, 1)), second(d, Point3d(1, 1, 1));
    std::fill(first.voxels.begin(), first.voxels.end(), 0.0f);
    std::fill(second.voxels.begin(), second.voxels.end(), 0.0f);
    first.at(1, 2, 0) = 1.0f;
    second.at(3, 4, 2) = 0.6f;  // on a slice where the first segment has no frame
    const std::string path = out("two-segments.dcm");
    std::string why;
    ASSERT_TRUE(writeDicomSeg(twelve.files, {{"Liver", 200, 80, 40, &first}, {"Spleen", 40, 80, 200, &second}},
                              SegKind::Binary, path, &why))
        << why;
    SegRead read;
    ASSERT_TRUE(readDicomSeg(path, twelve.files, d, read, &why)) << why;
    EXPECT_EQ(read.segmentCount, 2);
    EXPECT_EQ(read.name, "Liver");
    EXPECT_EQ(read.note, "The file holds 2 segments; the first, \"Liver\", became the segmentation.");
    ASSERT_EQ(read.values.size(), first.voxels.size());
    EXPECT_TRUE(std::equal(read.values.begin(), read.values.end(), first.voxels.begin()));
}

TEST_F(DicomSeg, SegOfAnotherSeriesOrNoSeriesChangesNothing) {
    Document axial;
    std::string why;
    ASSERT_TRUE(axial.LoadSeries(series("mixed", "axial head"), &why)) << why;
    paint(axial, 3);
    const std::string path = out("axial.dcm");
    ASSERT_TRUE(axial.ExportDicomSeg(path, false, &why)) << why;

    // Another series of the same folder, with a segmentation of its own that must stay.
    Document oblique;
    ASSERT_TRUE(oblique.LoadSeries(series("mixed", "oblique"), &why)) << why;
    paint(oblique, 4);
    const VoxelBuffer before = oblique.Segmentation().voxels;
    why.clear();
    EXPECT_FALSE(oblique.LoadDicomSeg(path, &why));
    EXPECT_NE(why.find("another series"), std::string::npos) << why;
    EXPECT_TRUE(oblique.Segmentation().voxels == before);
    EXPECT_FALSE(oblique.CanUndo());

    // A volume of the same size from no series: nothing to export over, nothing to load onto.
    Document plain;
    VoxelVolume volume;
    volume.allocate(10, 12, 6, 0.5, 0.75, 2.5);
    ASSERT_TRUE(plain.AdoptVolume(std::move(volume), "plain", &why)) << why;
    EXPECT_NE(plain.DicomSegUnavailable().find("DICOM series"), std::string::npos);
    why.clear();
    EXPECT_FALSE(plain.ExportDicomSeg(out("plain.dcm"), false, &why));
    EXPECT_FALSE(why.empty());
    EXPECT_FALSE(fs::exists(out("plain.dcm")));
    EXPECT_FALSE(plain.LoadDicomSeg(path, &why));
    EXPECT_EQ(plain.SegmentedVoxelCount(), 0);

    // Loading a series and then a plain volume into one document forgets the series.
    ASSERT_TRUE(axial.AdoptVolume(VoxelVolume(Point3i(10, 12, 6), Point3d(1, 1, 1)), "plain", &why)) << why;
    EXPECT_FALSE(axial.DicomSegUnavailable().empty());
}

}  // namespace
