// Saving, loading and autosaving a document of several labels: every label and soft value comes
// back bit for bit from a .cseg, a VTK file of one label is refused while others would be lost,
// label files replace the table as one undo step and change nothing when they fail, overlapping
// segments share their voxels, and an autosave of several labels recovers the whole table. On a
// volume of several 16³ history blocks.

#include "Autosave.h"
#include "Document.h"
#include "LabelFiles.h"
#include "ToolActions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const Point3i kDims(40, 36, 20);

void LoadVolume(Document& doc) {
    VoxelVolume volume(kDims, Point3d(1, 1, 1.5));
    for (int z = 0; z < kDims.z; ++z)
        for (int y = 0; y < kDims.y; ++y)
            for (int x = 0; x < kDims.x; ++x) volume.at(x, y, z) = float(100 + (x > 20 ? 60 : 0) + (x * 7 + y * 3 + z) % 23);
    ASSERT_TRUE(doc.AdoptVolume(std::move(volume), "labels"));
}

// Two labels and a third, empty one: label 1 a ball across several blocks, label 2 a soft
// stroke of the brush and a smaller ball that take from it where they cross, label 3 renamed
// and locked.
void PaintThreeLabels(Document& doc) {
    const std::uint32_t first = doc.ActiveLabelId();
    FillAction fill;
    fill.SetRadius(9);
    fill.sensitivity = 0;
    Buttons left;
    left.left = true;
    fill.Press(left);
    fill.Release(doc, Point3d(14, 14, 8));
    const std::uint32_t second = doc.NewLabel();
    doc.SetPaintOverMode(PaintOver::AllLabels);
    BrushStroke stroke(6, BrushStroke::Reference::UnderPointer);
    stroke.SetRadius(4);
    stroke.sensitivity = 0;
    stroke.Press(doc, Point3d(4, 20, 10), 1, left);
    for (int x = 5; x < 36; x += 2) stroke.Drag(doc, Point3d(x, 20 - x / 4.0, 10 + x / 8.0), 1);
    stroke.Release(doc, Point3d(37, 12, 12), 1);
    fill.SetRadius(6);
    fill.Press(left);
    fill.Release(doc, Point3d(24, 20, 10));
    const std::uint32_t third = doc.NewLabel();
    LabelInfo info = doc.LabelRows()[2].info;
    info.name = "Tumour, left";
    info.locked = true;
    ASSERT_TRUE(doc.SetLabelInfo(third, info));
    ASSERT_TRUE(doc.SetActiveLabel(second));
    ASSERT_GT(doc.LabelValueAt(first, 14, 14, 8), 0.5f);
    ASSERT_GT(doc.LabelValueAt(second, 24, 20, 10), 0.5f);
    ASSERT_GT(doc.LabelValueAt(second, 20, 15, 12), 0.0f);
    ASSERT_EQ(voxelsAbove(doc.Labels())[2], 0);
}

std::uint32_t Bits(float v) {
    std::uint32_t b;
    std::memcpy(&b, &v, 4);
    return b;
}

// The table and every label's values over the whole grid, compared bit for bit.
void ExpectSameLabels(const LabelLayers& a, const LabelLayers& b) {
    ASSERT_EQ(a.nx, b.nx);
    ASSERT_EQ(a.ny, b.ny);
    ASSERT_EQ(a.nz, b.nz);
    ASSERT_EQ(a.table.size(), b.table.size());
    for (size_t row = 0; row < a.table.size(); ++row) {
        SCOPED_TRACE("row " + std::to_string(row));
        EXPECT_EQ(a.table[row].value, b.table[row].value);
        EXPECT_EQ(a.table[row].name, b.table[row].name);
        EXPECT_EQ(a.table[row].colour, b.table[row].colour);
        EXPECT_EQ(a.table[row].visible, b.table[row].visible);
        EXPECT_EQ(a.table[row].locked, b.table[row].locked);
        const std::vector<float> x = denseLayer(a, row), y = denseLayer(b, row);
        ASSERT_EQ(x.size(), y.size());
        size_t differing = 0;
        for (size_t i = 0; i < x.size(); ++i) differing += Bits(x[i]) != Bits(y[i]);
        EXPECT_EQ(differing, 0u);
    }
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class LabelSaveTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("carvell-labelsave-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root);
    }
    void TearDown() override { fs::remove_all(root); }
    std::string path(const std::string& name) const { return (root / name).string(); }
    fs::path root;
};

TEST_F(LabelSaveTest, OwnFileSavesEveryLabelAndLoadsThemBackBitForBitAsSaved) {
    Document doc;
    LoadVolume(doc);
    PaintThreeLabels(doc);
    const LabelLayers painted = doc.Labels();
    ASSERT_TRUE(doc.Modified());
    std::string why;
    ASSERT_TRUE(doc.SaveSegmentation(path("work.CSEG"), &why)) << why;
    EXPECT_FALSE(doc.Modified());

    Document other;
    LoadVolume(other);
    ASSERT_EQ(other.LoadLabelFile(path("work.CSEG"), true, &why), Document::LabelFileLoad::Loaded) << why;
    ExpectSameLabels(other.Labels(), painted);
    EXPECT_FALSE(other.Modified()) << "a loaded .cseg counts as saved";
    // One undo step: back to the one empty label of a new document.
    other.Undo();
    EXPECT_EQ(other.LabelRows().size(), 1u);
    EXPECT_TRUE(other.Modified());
    other.Redo();
    ExpectSameLabels(other.Labels(), painted);
    EXPECT_FALSE(other.Modified());
}

TEST_F(LabelSaveTest, VtkFileIsRefusedWhileOtherLabelsWouldBeLost) {
    Document doc;
    LoadVolume(doc);
    PaintThreeLabels(doc);
    std::string why;
    EXPECT_FALSE(doc.SaveSegmentation(path("work.vtk"), &why));
    EXPECT_EQ(why, "A VTK file holds one label; save as .cseg to keep all 3 labels, or export the active label "
                   "with File > Export segmentation.");
    EXPECT_FALSE(fs::exists(path("work.vtk")));
    EXPECT_TRUE(doc.Modified());

    // With one label the VTK file is written as before and holds that label's values.
    Document one;
    LoadVolume(one);
    FillAction fill;
    fill.SetRadius(6);
    fill.sensitivity = 0;
    Buttons left;
    left.left = true;
    fill.Press(left);
    fill.Release(one, Point3d(30, 20, 10));
    EXPECT_EQ(one.SingleLabelFileRefusal(), "");
    ASSERT_TRUE(one.SaveSegmentation(path("one.vtk"), &why)) << why;
    EXPECT_FALSE(one.Modified());
    VoxelVolume saved;
    ASSERT_TRUE(saved.load(path("one.vtk")));
    EXPECT_EQ(saved.voxels, one.Segmentation().voxels);
}

TEST_F(LabelSaveTest, LabelFilesReplaceTheTableAndOtherFilesAreLeftToTheActiveLabel) {
    Document source;
    LoadVolume(source);
    PaintThreeLabels(source);
    const LabelLayers painted = source.Labels();
    std::string why;
    ASSERT_TRUE(saveLabels(painted, source.Volume(), path("own.cseg"), {}, &why)) << why;
    ASSERT_TRUE(saveLabels(painted, source.Volume(), path("slicer.seg.nrrd"), {}, &why)) << why;
    ASSERT_TRUE(saveLabels(painted, source.Volume(), path("map.nii.gz"), {}, &why)) << why;
    LabelSaveOptions withTable;
    withTable.tablePath = tableBesidePath(path("tabled.nii"));
    LabelLayers first = painted;
    first.table.resize(1);
    first.layers.resize(1);
    first.table[0].name = "Liver";
    ASSERT_TRUE(saveLabels(first, source.Volume(), path("tabled.nii"), withTable, &why)) << why;
    LabelLayers justOne = first;
    justOne.table[0].value = 200;
    ASSERT_TRUE(saveLabels(justOne, source.Volume(), path("mask.nii"), {}, &why)) << why;
    LabelSaveOptions probability;
    probability.probability = true;
    ASSERT_TRUE(saveLabels(first, source.Volume(), path("soft.nii"), probability, &why)) << why;
    ASSERT_TRUE(source.Segmentation().saveVtk(path("active.vtk")));
    // An HDF5 file named without a suffix is told by its content.
    fs::copy_file(path("own.cseg"), path("nosuffix"));
    // A .cseg cut short, and one of another grid.
    const std::string whole = Slurp(path("own.cseg"));
    std::ofstream(path("cut.cseg"), std::ios::binary) << whole.substr(0, whole.size() / 2);
    LabelLayers small;
    small.nx = 17;
    small.ny = 16;
    small.nz = 16;
    small.table.push_back(LabelInfo{});
    small.layers.resize(1);
    ASSERT_TRUE(saveLabels(small, VoxelVolume(Point3i(17, 16, 16), Point3d(1, 1, 1)), path("small.cseg"), {}, &why)) << why;

    using L = Document::LabelFileLoad;
    struct Row {
        const char* name;
        std::string file;
        L expected;
        size_t rows;  // of the table after a load
        const char* firstName;
    } rows[] = {
        {"own file", path("own.cseg"), L::Loaded, 3, "Label 1"},
        {"3D Slicer segmentation", path("slicer.seg.nrrd"), L::Loaded, 3, "Label 1"},
        // Without a table only the values present come back: the empty third label is not in the map.
        {"label map of several values", path("map.nii.gz"), L::Loaded, 2, "Label 1"},
        {"label map with its table beside", path("tabled.nii"), L::Loaded, 1, "Liver"},
        {"own file without a suffix", path("nosuffix"), L::Loaded, 3, "Label 1"},
        {"mask of one value, no table", path("mask.nii"), L::NotLabels, 0, ""},
        {"soft values of one label", path("soft.nii"), L::NotLabels, 0, ""},
        {"legacy VTK", path("active.vtk"), L::NotLabels, 0, ""},
        {"own file cut short", path("cut.cseg"), L::Failed, 0, ""},
        {"own file of another grid", path("small.cseg"), L::Failed, 0, ""},
        {"no such file", path("missing.cseg"), L::Failed, 0, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Document doc;
        LoadVolume(doc);
        ASSERT_TRUE(doc.SetLabelInfo(doc.ActiveLabelId(), LabelInfo{1, "Before", {1, 2, 3}, true, false}));
        const LabelLayers before = doc.Labels();
        const std::string undoBefore = doc.UndoName();
        std::string reason, note;
        EXPECT_EQ(doc.LoadLabelFile(row.file, false, &reason, &note), row.expected);
        if (row.expected == L::Loaded) {
            ASSERT_EQ(doc.LabelRows().size(), row.rows);
            EXPECT_EQ(doc.LabelRows()[0].info.name, row.firstName);
            EXPECT_EQ(doc.UndoName(), "replace labels");
            EXPECT_TRUE(doc.Modified()) << "an import is an unsaved change";
            EXPECT_TRUE(note.empty()) << note;
        } else {
            if (row.expected == L::Failed) {
                EXPECT_FALSE(reason.empty());
            }
            ExpectSameLabels(doc.Labels(), before);
            EXPECT_EQ(doc.UndoName(), undoBefore);
        }
    }
    // The own file and the label map agree on which label is above 0.5 where.
    Document own, map;
    LoadVolume(own);
    LoadVolume(map);
    ASSERT_EQ(own.LoadLabelFile(path("own.cseg"), false), L::Loaded);
    ASSERT_EQ(map.LoadLabelFile(path("map.nii.gz"), false), L::Loaded);
    std::vector<std::int64_t> above = voxelsAbove(own.Labels());
    ASSERT_EQ(above.size(), 3u);
    EXPECT_GT(above[1], 0);
    above.pop_back();
    EXPECT_EQ(above, voxelsAbove(map.Labels()));
}

TEST_F(LabelSaveTest, OverlappingSegmentsShareTheirVoxelsInProportion) {
    Document source;
    LoadVolume(source);
    LabelLayers l;
    l.nx = kDims.x;
    l.ny = kDims.y;
    l.nz = kDims.z;
    l.table = {LabelInfo{1, "Liver", {200, 0, 0}, true, false}, LabelInfo{2, "Tumour", {0, 200, 0}, true, false},
               LabelInfo{5, "Vessel", {0, 0, 200}, true, false}};
    std::vector<std::vector<float>> dense(3, std::vector<float>(size_t(kDims.x) * kDims.y * kDims.z, 0.0f));
    auto at = [&](int x, int y, int z) { return size_t(x) + size_t(kDims.x) * (size_t(y) + size_t(kDims.y) * z); };
    // Liver over x 0..29 of a row reaching into the second block, the tumour inside it from x 20,
    // the vessel alone in the last block.
    for (int x = 0; x < 30; ++x) dense[0][at(x, 18, 17)] = 1.0f;
    for (int x = 20; x < 34; ++x) dense[1][at(x, 18, 17)] = 1.0f;
    dense[2][at(39, 35, 19)] = 1.0f;
    for (int row = 0; row < 3; ++row) l.layers.push_back(sparseLayer(dense[size_t(row)].data(), kDims.x, kDims.y, kDims.z));
    std::string why;
    ASSERT_TRUE(saveLabels(l, source.Volume(), path("overlap.seg.nrrd"), {}, &why)) << why;

    Document doc;
    LoadVolume(doc);
    std::string note;
    ASSERT_EQ(doc.LoadLabelFile(path("overlap.seg.nrrd"), true, &why, &note), Document::LabelFileLoad::Loaded) << why;
    EXPECT_EQ(note.rfind("10 voxels where segments overlapped", 0), 0u) << note;
    // What was shared is not what the file holds: the document stays modified.
    EXPECT_TRUE(doc.Modified());
    const std::uint32_t liver = doc.LabelRows()[0].id, tumour = doc.LabelRows()[1].id, vessel = doc.LabelRows()[2].id;
    EXPECT_EQ(doc.LabelValueAt(liver, 19, 18, 17), 1.0f);
    EXPECT_EQ(doc.LabelValueAt(liver, 25, 18, 17), 0.5f);
    EXPECT_EQ(doc.LabelValueAt(tumour, 25, 18, 17), 0.5f);
    EXPECT_EQ(doc.LabelValueAt(tumour, 31, 18, 17), 1.0f);
    EXPECT_EQ(doc.LabelValueAt(vessel, 39, 35, 19), 1.0f);
}

TEST_F(LabelSaveTest, AutosaveOfSeveralLabelsRecoversTheWholeTable) {
    Document doc;
    LoadVolume(doc);
    PaintThreeLabels(doc);
    const LabelLayers painted = doc.Labels();
    std::ofstream(path("volume.nii")) << "the volume's bytes";
    VolumeIdentity id;
    ASSERT_TRUE(VolumeIdentity::Of(path("volume.nii"), kDims, id));
    AutosaveStore store(path("autosave"));
    {
        AutosaveWorker worker(store);
        worker.SubmitLabels(id, painted);
        worker.Wait();
        EXPECT_EQ(worker.LastError(), "");
    }
    const std::optional<AutosaveInfo> found = store.Find(id);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->labels);

    // As after a crash: a new document of the same volume takes the autosave in.
    Document recovered;
    LoadVolume(recovered);
    LabelLayers read;
    std::string why;
    ASSERT_TRUE(store.ReadLabels(*found, read, &why)) << why;
    ASSERT_TRUE(recovered.ReplaceLabels(std::move(read), &why)) << why;
    ExpectSameLabels(recovered.Labels(), painted);
    EXPECT_TRUE(recovered.Modified()) << "recovered work is not saved yet";
}

}  // namespace
