// DICOM SEG through the document: export then load gives the segmentation back, frames land by
// their plane positions whatever their order (a SEG reordered and thinned by pydicom), and a SEG
// of another series, or a volume that came from no series, changes nothing.
#include "DicomSeg.h"
#include "DicomSeries.h"
#include "Document.h"
#include "LabelFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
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
        const Point3i d = seg.getDims();
        // Outside an edit: written as a tool writes, though nothing keeps the old values.
        doc.MarkChanged(VoxelBox{0, d.x, 0, d.y, 0, d.z});
        for (float& v : seg.voxels) v = value(random);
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

// Every segment becomes a label with its name, colour and property; where segments overlap the
// earlier keep their values and the later get what is left of 1, so no voxel sums above 1.
TEST_F(DicomSeg, EverySegmentLoadsAsALabelAndOverlapsNeverSumAboveOne) {
    const DicomSeriesInfo twelve = series("twelve", "test series");
    const Point3i d(twelve.columns, twelve.rows, int(twelve.files.size()));
    VoxelVolume first(d, Point3d(1, 1, 1)), second(d, Point3d(1, 1, 1)), third(d, Point3d(1, 1, 1));
    for (VoxelVolume* v : {&first, &second, &third}) std::fill(v->voxels.begin(), v->voxels.end(), 0.0f);
    first.at(1, 2, 0) = 1.0f;
    first.at(2, 2, 0) = 0.6f;
    second.at(3, 4, 2) = 0.8f;  // on a slice where the first segment has no frame
    second.at(2, 2, 0) = 0.8f;  // overlaps the first: 0.6 + 0.8
    third.at(2, 2, 0) = 1.0f;   // nothing left for it there
    third.at(0, 0, 1) = 1.0f;
    struct Case {
        const char* name;
        SegKind kind;
        float overlapFirst, overlapSecond;  // at (2, 2, 0)
        float lone;                         // the second segment at (3, 4, 2)
    };
    const Case cases[] = {
        {"binary", SegKind::Binary, 1.0f, 0.0f, 1.0f},
        {"fractional", SegKind::Fractional, 153.0f / 255.0f, 1.0f - 153.0f / 255.0f, 204.0f / 255.0f},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const std::string path = out(std::string("three-segments-") + row.name + ".dcm");
        std::string why;
        ASSERT_TRUE(writeDicomSeg(twelve.files,
                                  {{"Liver", 200, 80, 40, &first, "Liver"},
                                   {"Spleen", 40, 80, 200, &second, "Spleen"},
                                   {"Mass", 10, 240, 10, &third, "no such property"}},
                                  row.kind, path, &why))
            << why;
        SegRead read;
        ASSERT_TRUE(readDicomSeg(path, twelve.files, d, read, &why)) << why;
        EXPECT_EQ(read.fractional, row.kind == SegKind::Fractional);
        const LabelLayers& l = read.labels;
        ASSERT_EQ(l.table.size(), 3u);
        ASSERT_EQ(l.layers.size(), 3u);
        EXPECT_EQ(Point3i(l.nx, l.ny, l.nz), d);
        const char* names[] = {"Liver", "Spleen", "Mass"};
        const char* properties[] = {"Liver", "Spleen", "Tissue"};
        const std::array<std::uint8_t, 3> colours[] = {{200, 80, 40}, {40, 80, 200}, {10, 240, 10}};
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(l.table[i].value, i + 1);
            EXPECT_EQ(l.table[i].name, names[i]);
            EXPECT_EQ(l.table[i].property, properties[i]);
            for (size_t c = 0; c < 3; ++c) EXPECT_NEAR(l.table[i].colour[c], colours[i][c], 1) << names[i];
        }
        const std::vector<float> a = denseLayer(l, 0), b = denseLayer(l, 1), c = denseLayer(l, 2);
        const size_t overlap = first.index(2, 2, 0);
        EXPECT_NEAR(a[overlap], row.overlapFirst, 1e-6f);
        EXPECT_NEAR(b[overlap], row.overlapSecond, 1e-6f);
        EXPECT_EQ(c[overlap], 0.0f);
        EXPECT_NEAR(b[second.index(3, 4, 2)], row.lone, 1e-6f);
        EXPECT_EQ(c[third.index(0, 0, 1)], 1.0f);
        EXPECT_EQ(a[first.index(1, 2, 0)], 1.0f);
        double most = 0;
        size_t nonzero = 0;
        for (size_t i = 0; i < a.size(); ++i) {
            most = std::max(most, double(a[i]) + b[i] + c[i]);
            nonzero += (a[i] != 0) + (b[i] != 0) + (c[i] != 0);
        }
        EXPECT_LE(most, 1.0 + 1e-6);
        EXPECT_EQ(nonzero, row.kind == SegKind::Binary ? 4u : 5u);
        EXPECT_NE(read.note.find("overlap at"), std::string::npos) << read.note;
    }
}

// Three labels painted through the document on the tilted series come back from a SEG as they
// were: names, colours, properties, values (exactly for BINARY, within 1/255 FRACTIONAL).
TEST_F(DicomSeg, LabelsOfTheDocumentMakeTheRoundTrip) {
    for (const bool fractional : {false, true}) {
        SCOPED_TRACE(fractional ? "fractional" : "binary");
        Document doc;
        std::string why, note;
        ASSERT_TRUE(doc.LoadSeries(series("mixed", "oblique"), &why)) << why;
        const Point3i d = doc.Volume().getDims();
        LabelLayers layers;
        layers.nx = d.x;
        layers.ny = d.y;
        layers.nz = d.z;
        const char* names[] = {"Liver", "Kidney", "Tumour"};
        const char* properties[] = {"Liver", "Kidney", "Tissue"};
        std::mt19937 random(7);
        std::uniform_real_distribution<float> value(0.0f, 1.0f);
        std::vector<std::vector<float>> dense(3, std::vector<float>(size_t(d.x) * d.y * d.z, 0.0f));
        for (size_t i = 0; i < dense[0].size(); ++i) {
            // Each voxel in one label at most, with soft values, a third of them empty.
            const size_t row = i % 4;
            if (row < 3) dense[row][i] = value(random);
        }
        for (size_t r = 0; r < 3; ++r) {
            LabelInfo info;
            info.value = std::uint16_t(r + 1);
            info.name = names[r];
            info.colour = {std::uint8_t(50 + 60 * r), std::uint8_t(200 - 50 * r), std::uint8_t(30 * r)};
            info.property = properties[r];
            layers.table.push_back(info);
            layers.layers.push_back(sparseLayer(dense[r].data(), d.x, d.y, d.z));
        }
        ASSERT_TRUE(doc.ReplaceLabels(layers, &why)) << why;
        const std::string path = out(fractional ? "labels-f.dcm" : "labels-b.dcm");
        ASSERT_TRUE(doc.ExportDicomSeg(path, fractional, &why)) << why;
        doc.ClearSegmentation();
        ASSERT_TRUE(doc.LoadDicomSeg(path, &why, &note)) << why;
        EXPECT_EQ(note, "");
        EXPECT_FALSE(doc.Modified());
        const LabelLayers back = doc.Labels();
        ASSERT_EQ(back.table.size(), 3u);
        for (size_t r = 0; r < 3; ++r) {
            SCOPED_TRACE(names[r]);
            EXPECT_EQ(back.table[r].value, r + 1);
            EXPECT_EQ(back.table[r].name, names[r]);
            EXPECT_EQ(back.table[r].property, properties[r]);
            for (size_t c = 0; c < 3; ++c) EXPECT_NEAR(back.table[r].colour[c], layers.table[r].colour[c], 1);
            const std::vector<float> got = denseLayer(back, r);
            size_t wrong = 0;
            for (size_t i = 0; i < got.size(); ++i) {
                const float expected = fractional ? dense[r][i] : (dense[r][i] > 0.5f ? 1.0f : 0.0f);
                wrong += std::fabs(got[i] - expected) > (fractional ? 0.5f / 255.0f + 1e-6f : 0.0f);
            }
            EXPECT_EQ(wrong, 0u);
        }
    }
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
