// The document without any window: loading, the slices, undo and clear, and what its observers
// hear of each.
#include "Document.h"
#include "LabelFiles.h"
#include "LabelTableFile.h"
#include "VolumeWriters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>
#include <unistd.h>

namespace {

// Observer that writes each notification down as text in arrival order, so a test can compare a
// whole sequence, missing and extra events included. A "voxels" event adds to both lists; clearing
// one leaves the other, so a test clears the list it is about to check.
struct Heard : DocumentObserver {
    std::vector<std::string> events;
    std::vector<VoxelBox> boxes;  // of the "voxels" events
    void VoxelsChanged(const VoxelBox& box) override {
        events.push_back("voxels");
        boxes.push_back(box);
    }
    void SegmentationReplaced() override { events.push_back("segmentation"); }
    void SliceChanged(int axis) override { events.push_back("slice " + std::to_string(axis)); }
    void DisplayChanged() override { events.push_back("display"); }
    void VolumeReplaced() override { events.push_back("volume"); }
    void ModifiedChanged() override { events.push_back("modified"); }
};

// Every voxel holds its own index, so no two are alike and the largest value is the voxel count
// minus one. The three spacings differ, which makes swapped axes show up in a comparison.
VoxelVolume Ramp(const Point3i& dims) {
    VoxelVolume v(dims, Point3d(0.5, 1, 2));
    for (size_t i = 0; i < v.voxels.size(); ++i) v.voxels[i] = float(i);
    return v;
}

class DocumentTest : public ::testing::Test {
protected:
    void SetUp() override { doc.AddObserver(&heard); }
    Document doc;
    Heard heard;
};

TEST_F(DocumentTest, AVolumeIsNamedWithoutItsWholeSuffix) {
    const auto dir = std::filesystem::temp_directory_path();
    const VoxelVolume ramp = Ramp({2, 2, 2});
    struct Row { const char* file; const char* name; };
    for (const Row& row : {Row{"brain.nii.gz", "brain"}, Row{"brain.nii", "brain"}, Row{"head.vtk", "head"},
                           Row{"t1.v2.nii.gz", "t1.v2"}}) {
        SCOPED_TRACE(row.file);
        const std::string path = (dir / row.file).string();
        std::string why;
        const bool written = std::string(row.file).find(".vtk") != std::string::npos
                                 ? ramp.saveVtk(path)
                                 : writeNifti(ramp, ramp, path, /*labelMap=*/false, &why);
        ASSERT_TRUE(written) << why;
        ASSERT_TRUE(doc.LoadVolume(path, &why)) << why;
        std::filesystem::remove(path);
        EXPECT_EQ(doc.VolumeName(), row.name);
    }
}

TEST_F(DocumentTest, ALoadedVolumeComesWithAnEmptySegmentationCentredSlicesAndNeutralDisplay) {
    // Values other than the neutral ones, so that the zeros checked at the end can only come from
    // the load resetting them.
    doc.SetBrightnessContrast(0.5, -0.25);
    const std::string path = (std::filesystem::temp_directory_path() / "carvell-document-test.vtk").string();
    ASSERT_TRUE(Ramp({6, 5, 4}).saveVtk(path));
    // Leaves out whatever was heard while the test was being set up; only the load's own events
    // count.
    heard.events.clear();
    ASSERT_TRUE(doc.LoadVolume(path));
    std::filesystem::remove(path);
    // One "volume" event stands for the new segmentation, slices and display as well; observers
    // get no separate events for those.
    EXPECT_EQ(heard.events, std::vector<std::string>{"volume"});
    EXPECT_FALSE(doc.Modified());
    EXPECT_TRUE(doc.VolumeLoaded());
    EXPECT_EQ(doc.VolumeName(), "carvell-document-test");
    EXPECT_EQ(doc.Segmentation().dims, Point3i(6, 5, 4));
    EXPECT_EQ(doc.Segmentation().spacing, Point3d(0.5, 1, 2));
    EXPECT_EQ(doc.Segmentation().voxels, std::vector<float>(120, 0.0f));
    EXPECT_FALSE(doc.CanUndo());
    // 6 x 5 x 4 is 120 voxels numbered from 0, so the brightest is 119.
    EXPECT_EQ(doc.IntensityMax(), 119);
    // The centre is the size halved and rounded down: 6, 5 and 4 give 3, 2 and 2.
    EXPECT_EQ(Point3i(doc.Slice(0), doc.Slice(1), doc.Slice(2)), Point3i(3, 2, 2));
    EXPECT_EQ(doc.Display().brightness, 0);
    EXPECT_EQ(doc.Display().contrast, 0);
}

TEST_F(DocumentTest, AFailedLoadChangesNothingAndSaysWhy) {
    ASSERT_TRUE(doc.AdoptVolume(Ramp({3, 3, 3}), "first"));
    // A marker written straight into the segmentation, outside any edit. A refused load that had
    // already put in a fresh, zeroed segmentation would lose it.
    doc.SegmentationForTest().voxels[4] = 0.5f;
    heard.events.clear();
    std::string why;
    EXPECT_FALSE(doc.LoadVolume("/nonexistent/folder/volume.vtk", &why));
    // The dims are fine here; the zero y spacing alone makes the volume unacceptable.
    VoxelVolume flat({2, 2, 2}, {1, 0, 1});
    EXPECT_FALSE(doc.AdoptVolume(flat, "flat", &why));
    EXPECT_EQ(why, "The volume describes no voxels, or a voxel size that is not positive.");
    // A history budget past any machine's memory stands for a volume too large to edit: the
    // check runs before the old volume or segmentation is let go.
    const size_t budget = doc.HistoryBudget();
    // 2^50 bytes is 1125899.9 GB, counting 10^9 bytes to the GB, which is the figure the message
    // must show. The few bytes of the 4 x 4 x 4 volume do not alter its one decimal.
    doc.SetHistoryBudget(size_t(1) << 50);
    EXPECT_FALSE(doc.AdoptVolume(Ramp({4, 4, 4}), "too large", &why));
    doc.SetHistoryBudget(budget);
    // rfind with position 0 tests only for a prefix: the text goes on with an amount of memory
    // that this test leaves open.
    EXPECT_EQ(why.rfind("Editing the volume needs 1125899.9 GB of memory, but only ", 0), 0u) << why;
    EXPECT_TRUE(heard.events.empty());
    EXPECT_EQ(doc.VolumeName(), "first");
    EXPECT_EQ(doc.Segmentation().voxels[4], 0.5f);
    EXPECT_EQ(doc.Volume().dims, Point3i(3, 3, 3));
}

TEST_F(DocumentTest, SlicesStayInsideTheGridAndOnlyMovedOnesAreReported) {
    ASSERT_TRUE(doc.AdoptVolume(Ramp({10, 8, 6}), "ramp"));
    heard.events.clear();
    // The slices start centred at 5, 4 and 3. The y request of 40 is held to 7, the last of 8
    // slices, and -3 becomes 0.
    doc.SetSlices(Point3i(5, 40, -3));  // x unchanged, y past the end, z before the start
    EXPECT_EQ(Point3i(doc.Slice(0), doc.Slice(1), doc.Slice(2)), Point3i(5, 7, 0));
    // The order is part of the check: axis 2 is reported before axis 1, and axis 0 stays silent
    // because it was at 5 already.
    EXPECT_EQ(heard.events, (std::vector<std::string>{"slice 2", "slice 1"}));
    struct Row { int plane, slice; };
    // Planes 1, 2 and 3 show the slices of axes 2, 1 and 0, the reverse of the axis numbers. Plane
    // numbers outside 1 to 3 answer 0.
    for (const Row& row : {Row{1, 0}, Row{2, 7}, Row{3, 5}, Row{0, 0}, Row{4, 0}}) {
        SCOPED_TRACE(row.plane);
        EXPECT_EQ(doc.PlaneSlice(row.plane), row.slice);
    }
}

// What a tool does: one named edit that reports its box before writing.
void Paint(Document& doc, const std::string& name, std::vector<float> values) {
    doc.BeginEdit(name);
    const Point3i d = doc.Segmentation().dims;
    // Upper bounds are exclusive, so this box covers the whole grid. The values must then number
    // d.x * d.y * d.z, because assign below gives the voxel array their length.
    doc.MarkChanged(VoxelBox{0, d.x, 0, d.y, 0, d.z});
    doc.EditableSegmentation().voxels.assign(values.begin(), values.end());
    doc.EndEdit();
}

TEST_F(DocumentTest, UndoAndRedoWalkTheNamedStepsAndANewEditDropsWhatWasUndone) {
    ASSERT_TRUE(doc.AdoptVolume(Ramp({2, 1, 1}), "pair"));
    EXPECT_FALSE(doc.CanUndo());
    Paint(doc, "paint stroke", {0.25f, 0.5f});
    Paint(doc, "fill", {1.0f, 0.0f});
    EXPECT_EQ(doc.UndoName(), "fill");
    heard.events.clear();
    doc.Undo();
    EXPECT_EQ(doc.Segmentation().voxels, (std::vector<float>{0.25f, 0.5f}));
    EXPECT_EQ(doc.UndoName(), "paint stroke");
    EXPECT_EQ(doc.RedoName(), "fill");
    doc.Undo();
    EXPECT_EQ(doc.Segmentation().voxels, (std::vector<float>{0.0f, 0.0f}));
    EXPECT_FALSE(doc.CanUndo());
    doc.Undo();  // nothing left: nothing happens
    doc.Redo();
    EXPECT_EQ(doc.Segmentation().voxels, (std::vector<float>{0.25f, 0.5f}));
    doc.ClearSegmentation();
    EXPECT_EQ(doc.Segmentation().voxels, (std::vector<float>{0.0f, 0.0f}));
    EXPECT_FALSE(doc.CanRedo()) << "a new edit drops the step that was undone";
    EXPECT_EQ(doc.UndoName(), "clear all");
    doc.Undo();
    EXPECT_EQ(doc.Segmentation().voxels, (std::vector<float>{0.25f, 0.5f}));
    // Two undos and a redo (told their boxes), the clear (told once, as a whole), the last undo;
    // the second undo comes back to the state as loaded, and the redo leaves it again.
    EXPECT_EQ(heard.events, (std::vector<std::string>{"voxels", "voxels", "modified", "voxels", "modified",
                                                      "segmentation", "voxels"}));
    // A new volume starts a new history.
    ASSERT_TRUE(doc.AdoptVolume(Ramp({2, 1, 1}), "again"));
    EXPECT_FALSE(doc.CanUndo());
    EXPECT_FALSE(doc.CanRedo());
}

}  // namespace

namespace {

// Every operation and whether the segmentation counts as unsaved after it.
TEST_F(DocumentTest, ModifiedFollowsEditsSavesAndLoads) {
    ASSERT_TRUE(doc.AdoptVolume(Ramp({3, 2, 1}), "small"));
    const std::string path = (std::filesystem::temp_directory_path() / "carvell-document-seg.vtk").string();
    // The rows run in order on the same document and each builds on the state before it. The undo
    // counts as modified because it moves the segmentation away from what was just saved.
    struct Row { const char* name; std::function<void()> act; bool modified; };
    const Row rows[] = {
        {"a fresh volume", [] {}, false},
        {"a stroke", [&] { Paint(doc, "paint stroke", std::vector<float>(6, 0.5f)); }, true},
        {"saved", [&] { ASSERT_TRUE(doc.SaveSegmentation(path)); }, false},
        {"an empty box changes nothing", [&] { doc.MarkChanged(VoxelBox{}); }, false},
        {"undo", [&] { doc.Undo(); }, true},
        {"loaded from the file", [&] { ASSERT_EQ(doc.LoadSegmentation(path), Document::SegmentationLoad::Loaded); }, false},
        {"clear", [&] { doc.ClearSegmentation(); }, true},
        {"a failed save keeps it", [&] { EXPECT_FALSE(doc.SaveSegmentation("/nonexistent/dir/seg.vtk")); }, true},
        {"a new volume", [&] { ASSERT_TRUE(doc.AdoptVolume(Ramp({2, 2, 2}), "other")); }, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A failed ASSERT inside a lambda leaves only that lambda, so the check below and the
        // later rows still run.
        row.act();
        EXPECT_EQ(doc.Modified(), row.modified);
    }
    // Removed only after the loop, since the row that loads reads the file an earlier row saved.
    std::filesystem::remove(path);
}

// The title's marker follows the history: back at the step that was saved (by undo or redo,
// across a save, or once the steps before it have gone for memory) the segmentation is the
// file again; a new edit after undoing past the save leaves no way back to it.
TEST_F(DocumentTest, UndoAndRedoBackToTheSavedStepMakeItUnmodifiedAgain) {
    ASSERT_TRUE(doc.AdoptVolume(Ramp({20, 18, 17}), "over one block"));
    const size_t n = doc.Segmentation().voxels.size();
    const std::string path = (std::filesystem::temp_directory_path() / "carvell-document-undo-saved.vtk").string();
    auto stroke = [&](float value) { return [&, value] { Paint(doc, "paint stroke", std::vector<float>(n, value)); }; };
    struct Row { const char* name; std::function<void()> act; bool modified; };
    const Row rows[] = {
        {"a stroke", stroke(0.25f), true},
        {"undone to the loaded state", [&] { doc.Undo(); }, false},
        {"redone", [&] { doc.Redo(); }, true},
        {"saved", [&] { ASSERT_TRUE(doc.SaveSegmentation(path)); }, false},
        {"another stroke", stroke(0.5f), true},
        {"undone to the saved step", [&] { doc.Undo(); }, false},
        {"undone past it", [&] { doc.Undo(); }, true},
        {"redone to it", [&] { doc.Redo(); }, false},
        {"redone past it", [&] { doc.Redo(); }, true},
        {"undone again", [&] { doc.Undo(); }, false},
        {"a stroke that changes nothing", stroke(0.25f), false},
        {"undone before the save", [&] { doc.Undo(); }, true},
        {"a new edit drops the saved step", stroke(0.75f), true},
        {"undone to the loaded state, not the file", [&] { doc.Undo(); }, true},
        {"saved again", [&] { ASSERT_TRUE(doc.SaveSegmentation(path)); }, false},
        {"two strokes", [&] { stroke(0.5f)(); stroke(0.125f)(); }, true},
        {"the oldest steps go for memory", [&] { doc.SetHistoryBudget(1); }, true},
        {"undone to the step before the save's", [&] { doc.Undo(); }, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.act();
        EXPECT_EQ(doc.Modified(), row.modified);
    }
    EXPECT_FALSE(doc.CanUndo());  // the budget left one step, now undone

    // The saved state as the oldest one left: undoing the only step kept comes back to it.
    ASSERT_TRUE(doc.AdoptVolume(Ramp({20, 18, 17}), "again"));
    doc.SetHistoryBudget(size_t(1) << 30);
    stroke(0.5f)();
    ASSERT_TRUE(doc.SaveSegmentation(path));
    stroke(0.25f)();
    doc.SetHistoryBudget(1);
    heard.events.clear();
    doc.Undo();
    EXPECT_FALSE(doc.Modified());
    EXPECT_FALSE(doc.CanUndo());
    EXPECT_EQ(std::count(heard.events.begin(), heard.events.end(), "modified"), 1);
    std::filesystem::remove(path);
}

}  // namespace

namespace {

// An exported probability map comes back bit for bit; a label map as 0 and 1; a file of other
// dims is refused with both sizes; an import is one undo step.
TEST_F(DocumentTest, ExportedMapsImportBackAndOtherSizesAreRefused) {
    ASSERT_TRUE(doc.AdoptVolume(Ramp({4, 3, 2}), "ramp"));
    std::vector<float> soft(24);
    for (size_t i = 0; i < soft.size(); ++i) soft[i] = float(i) / 23.0f;
    Paint(doc, "paint stroke", soft);
    const auto dir = std::filesystem::temp_directory_path();
    struct Row { const char* file; bool label; };
    for (const Row& row : {Row{"carvell-export.nii.gz", false}, Row{"carvell-export.nrrd", false},
                           Row{"carvell-export-label.nii", true}}) {
        SCOPED_TRACE(row.file);
        const std::string path = (dir / row.file).string();
        std::string why;
        ASSERT_TRUE(doc.ExportSegmentation(path, row.label, &why)) << why;
        // The label table goes beside the image, as ITK-SNAP's label description file.
        const std::string table = tableBesidePath(path);
        ASSERT_TRUE(std::filesystem::exists(table));
        LabelTable labels;
        ASSERT_TRUE(readLabelTable(table, labels, &why)) << why;
        ASSERT_EQ(labels.size(), 1u);
        EXPECT_EQ(labels[0].name, "Label 1");
        std::filesystem::remove(table);
        doc.ClearSegmentation();
        ASSERT_TRUE(doc.ImportSegmentation(path, &why)) << why;
        for (size_t i = 0; i < soft.size(); ++i) {
            const float expected = row.label ? (soft[i] > 0.5f ? 1.0f : 0.0f) : soft[i];
            ASSERT_EQ(doc.Segmentation().voxels[i], expected) << i;
        }
        EXPECT_EQ(doc.UndoName(), "import segmentation");
        doc.Undo();
        EXPECT_EQ(doc.Segmentation().voxels, std::vector<float>(24, 0.0f));
        doc.Redo();
        std::filesystem::remove(path);
        Paint(doc, "paint stroke", soft);
    }
    const std::string other = (dir / "carvell-other.vtk").string();
    VoxelVolume mask({4, 2, 3}, {1, 1, 1});
    mask.fill(255.0f);
    ASSERT_TRUE(mask.saveVtk(other));
    std::string why;
    EXPECT_FALSE(doc.ImportSegmentation(other, &why));
    EXPECT_EQ(why, "The file holds 4 x 2 x 3 voxels; the volume has 4 x 3 x 2.");
    EXPECT_EQ(doc.Segmentation().voxels, soft);
    std::filesystem::remove(other);
}

}  // namespace

namespace {

// A smaller budget set later drops the oldest steps at once and keeps the latest.
TEST_F(DocumentTest, ALowerHistoryBudgetDropsTheOldestStepsFirst) {
    ASSERT_TRUE(doc.AdoptVolume(Ramp({40, 40, 40}), "cube"));
    std::vector<std::vector<float>> states;
    for (int k = 1; k <= 4; ++k) {
        std::vector<float> values(64000);
        // The multiplier scatters the values over 0 to 0.999. Raising k by one moves each
        // remainder by one, modulo 1000, so every step changes all 64000 voxels.
        for (size_t i = 0; i < values.size(); ++i) values[i] = float((i * 2654435761u + k) % 1000) / 1000.0f;
        Paint(doc, "step " + std::to_string(k), values);
        states.push_back(values);
    }
    ASSERT_GT(doc.HistoryBytes(), 0u);
    doc.SetHistoryBudget(doc.HistoryBytes() / 3);
    EXPECT_EQ(doc.UndoName(), "step 4");
    doc.Undo();
    // states[0] is the result of step 1, so undoing step 4 must give states[2], the result of step
    // 3.
    EXPECT_EQ(doc.Segmentation().voxels, states[2]);
    EXPECT_FALSE(doc.CanUndo()) << "the older steps went to fit the budget";
    // The allowance over the budget is one uncompressed volume: 64000 floats of 4 bytes, 256000
    // bytes.
    EXPECT_LE(doc.HistoryBytes(), doc.HistoryBudget() + 64000 * 4);
}

// An undo or a redo tells the views the box it put back, not the whole volume: a stroke's undo
// redraws the stroke.
TEST_F(DocumentTest, UndoAndRedoReportTheBoxTheyPutBack) {
    ASSERT_TRUE(doc.AdoptVolume(Ramp({100, 90, 80}), "large"));
    // 4 x 2 x 1 voxels are marked but only one is written, far from the grid's origin, so a box
    // that wrongly began at 0 would stand out by its size.
    const VoxelBox painted{60, 64, 40, 42, 70, 71};
    doc.BeginEdit("paint stroke");
    doc.MarkChanged(painted);
    doc.EditableSegmentation().at(61, 41, 70) = 0.75f;
    doc.EndEdit();
    // The undo has to come first, as it supplies the step the redo puts back.
    for (const bool undo : {true, false}) {
        SCOPED_TRACE(undo ? "undo" : "redo");
        heard.boxes.clear();
        undo ? doc.Undo() : doc.Redo();
        ASSERT_EQ(heard.boxes.size(), 1u);
        const VoxelBox& b = heard.boxes[0];
        EXPECT_TRUE(b.x0 <= 61 && 61 < b.x1 && b.y0 <= 41 && 41 < b.y1 && b.z0 <= 70 && 70 < b.z1)
            << "the changed voxel lies in the box";
        // The reported box may be larger than the 8 marked voxels, since it is made of whole
        // blocks, but must stay under an eighth of the 720000 voxels, which is 90000.
        EXPECT_LT(b.voxelCount(), int64_t(100) * 90 * 80 / 8) << "a box of the stroke's blocks, not the volume";
        EXPECT_EQ(doc.Segmentation().at(61, 41, 70), undo ? 0.0f : 0.75f);
    }
}

}  // namespace

namespace {

// The menu's export and carvell-cli's (the service reading the saved segmentation) write the
// same bytes, image and table, on a grid of several blocks cut at its far edges.
TEST_F(DocumentTest, MenuExportAndCommandLineExportWriteTheSameBytes) {
    const Point3i dims(37, 20, 33);
    ASSERT_TRUE(doc.AdoptVolume(Ramp(dims), "ramp"));
    const auto dir = std::filesystem::temp_directory_path() / ("carvell-same-bytes-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    VoxelVolume soft(dims, Point3d(1, 1, 1));
    for (size_t i = 0; i < soft.voxels.size(); ++i) soft.voxels[i] = float((i * 7919) % 1000) / 999.0f;
    soft.voxels.back() = 1.0f;
    const std::string input = (dir / "soft.nii").string();
    std::string why;
    ASSERT_TRUE(writeNifti(soft, soft, input, false, &why)) << why;
    ASSERT_TRUE(doc.ImportSegmentation(input, &why)) << why;
    const std::string saved = (dir / "saved.vtk").string();
    ASSERT_TRUE(doc.SaveSegmentation(saved));

    auto bytes = [](const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    for (const char* name : {"map.nii.gz", "map.nrrd", "p.nii"}) {
        SCOPED_TRACE(name);
        const bool probability = name[0] == 'p';
        const std::string menu = (dir / (std::string("menu-") + name)).string();
        const std::string cli = (dir / (std::string("cli-") + name)).string();
        ASSERT_TRUE(doc.ExportSegmentation(menu, !probability, &why)) << why;
        LabelLoadOptions load;
        load.dims = dims;
        LabelLayers layers;
        ASSERT_TRUE(loadLabels(saved, load, layers, &why)) << why;
        LabelSaveOptions save;
        save.probability = probability;
        save.tablePath = tableBesidePath(cli);
        ASSERT_TRUE(saveLabels(layers, doc.Volume(), cli, save, &why)) << why;
        EXPECT_EQ(bytes(menu), bytes(cli));
        EXPECT_EQ(bytes(tableBesidePath(menu)), bytes(tableBesidePath(cli)));
        EXPECT_GT(bytes(menu).size(), 352u);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
