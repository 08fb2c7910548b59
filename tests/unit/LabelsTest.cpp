// Many soft labels in one document: random sessions of strokes, erases, fills and smoothing
// over several labels, with locks and both paint-over modes, in 2-D and 3-D, at random points of
// the three views, on a volume of several history blocks. After every step no voxel's labels
// may add up to more than 1, a locked label may not have changed, and undo and redo must give
// back every earlier state bit for bit. Then the table edits, the exchange form and the
// paint-over rules one by one.

#include "Document.h"
#include "LabelFiles.h"
#include "SliceGeometry.h"
#include "SliceRenderKernel.h"
#include "Statistics.h"
#include "ToolActions.h"
#include "ViewAxes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Every label's values as the document holds them, voxel by voxel, with the table.
struct State {
    std::vector<LabelInfo> table;
    std::vector<std::vector<float>> values;  // per row, x fastest
};

State Snapshot(const Document& doc) {
    const LabelLayers layers = doc.Labels();
    State s;
    s.table = layers.table;
    const size_t n = size_t(layers.nx) * layers.ny * layers.nz;
    const int gx = (layers.nx + 15) / 16, gy = (layers.ny + 15) / 16;
    for (const SparseLayer& layer : layers.layers) {
        std::vector<float> v(n, 0.0f);
        for (const auto& [b, block] : layer.blocks) {
            const int bx = int(b % gx), by = int((b / gx) % gy), bz = int(b / (int64_t(gx) * gy));
            for (int k = 0; k < 4096; ++k) {
                const int x = bx * 16 + k % 16, y = by * 16 + (k / 16) % 16, z = bz * 16 + k / 256;
                if (x < layers.nx && y < layers.ny && z < layers.nz)
                    v[size_t(x) + size_t(layers.nx) * (size_t(y) + size_t(layers.ny) * z)] = block[size_t(k)];
            }
        }
        s.values.push_back(std::move(v));
    }
    return s;
}

bool SameTable(const std::vector<LabelInfo>& a, const std::vector<LabelInfo>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].value != b[i].value || a[i].name != b[i].name || a[i].colour != b[i].colour ||
            a[i].visible != b[i].visible || a[i].locked != b[i].locked)
            return false;
    return true;
}

bool SameBits(const State& a, const State& b) {
    if (!SameTable(a.table, b.table) || a.values.size() != b.values.size()) return false;
    for (size_t i = 0; i < a.values.size(); ++i)
        if (std::memcmp(a.values[i].data(), b.values[i].data(), a.values[i].size() * sizeof(float)) != 0) return false;
    return true;
}

// The largest sum of the labels of one voxel.
double LargestSum(const State& s) {
    double largest = 0;
    for (size_t i = 0; s.values.size() > 0 && i < s.values[0].size(); ++i) {
        double sum = 0;
        for (const auto& v : s.values) sum += v[i];
        largest = std::max(largest, sum);
    }
    return largest;
}

const std::vector<float>* ValuesOf(const State& s, int value) {
    for (size_t i = 0; i < s.table.size(); ++i)
        if (s.table[i].value == value) return &s.values[i];
    return nullptr;
}

// A volume of 3 x 3 x 2 history blocks and some, with grey values that vary, so that the tools'
// weights are soft.
void LoadVolume(Document& doc, int nx = 40, int ny = 36, int nz = 20) {
    VoxelVolume volume(Point3i(nx, ny, nz), Point3d(1, 1, 1.5));
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(0, 30);
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x) volume.at(x, y, z) = float(100 + (x > nx / 2 ? 60 : 0)) + noise(rng);
    ASSERT_TRUE(doc.AdoptVolume(std::move(volume), "labels"));
}

// Fills a ball of label `id` with the bucket (sensitivity 0 weighs every grey alike), to 1 at
// its centre, or erases it to 0 there.
void PaintBall(Document& doc, std::uint32_t id, const Point3d& at, int radius, bool erase = false) {
    doc.SetActiveLabel(id);
    FillAction fill;
    fill.SetRadius(radius);
    fill.sensitivity = 0;
    Buttons b;
    (erase ? b.right : b.left) = true;
    fill.Press(b);
    fill.Release(doc, at);
}

TEST(LabelsProperty, RandomSessionsKeepTheSumLocksAndUndoExact) {
    for (unsigned seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Document doc;
        LoadVolume(doc);
        std::mt19937 rng(seed);
        auto integer = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
        // Most positions near the middle, so that the labels meet; some at and past the edges.
        auto op4 = [](int n) { return n != 0; };
        std::vector<std::uint32_t> ids{doc.ActiveLabelId()};
        for (int i = 0; i < 3; ++i) ids.push_back(doc.NewLabel());
        BrushStroke paint(6, BrushStroke::Reference::UnderPointer);
        BrushStroke clone(5, BrushStroke::Reference::Picked);
        FillAction fill;
        SmoothAction smooth;
        smooth.Begin(doc);
        std::vector<State> history{Snapshot(doc)};
        int settledSteps = 0;
        for (int step = 0; step < 60; ++step) {
            const State before = Snapshot(doc);
            doc.SetPaintMode3D(integer(0, 1) == 1);
            doc.SetPaintOverMode(integer(0, 2) == 0 ? PaintOver::EmptyVoxelsOnly : PaintOver::AllLabels);
            const std::uint32_t id = ids[size_t(integer(0, int(ids.size()) - 1))];
            doc.SetActiveLabel(id);
            const int plane = integer(1, 3);
            const Point3d p = op4(integer(0, 3)) ? Point3d(uniform(12, 28), uniform(10, 26), uniform(6, 14))
                                                 : Point3d(uniform(-2, 42), uniform(-2, 38), uniform(-1, 21));
            const int op = integer(0, 9);
            if (op <= 3) {
                BrushStroke& brush = op == 3 ? clone : paint;
                brush.SetRadius(integer(2, 12));
                brush.sensitivity = uniform(0, 1);
                if (op == 3) brush.PickReference(doc, p);
                Buttons b;
                (op == 2 ? b.right : b.left) = true;
                brush.Press(doc, p, plane, b);
                for (int k = 0; k < 12; ++k)
                    brush.Drag(doc, Point3d(p.x + uniform(-6, 6), p.y + uniform(-6, 6), p.z + uniform(-3, 3)), plane);
                brush.Release(doc, Point3d(p.x + 2, p.y - 1, p.z), plane);
            } else if (op <= 6) {
                fill.SetRadius(integer(3, 15));
                fill.sensitivity = uniform(0, 0.6);
                Buttons b;
                (op == 6 ? b.right : b.left) = true;
                fill.Press(b);
                fill.Release(doc, p);
            } else if (op == 7) {
                smooth.SetRadius(integer(2, 10));
                smooth.sensitivity = uniform(0, 1);
                smooth.Release(doc, p, plane);
            } else {
                // A lock or an unlock of some label, itself an undo step.
                const std::uint32_t other = ids[size_t(integer(0, int(ids.size()) - 1))];
                LabelInfo info = doc.LabelRows()[size_t(doc.OtherLabels().RowOf(other))].info;
                info.locked = !info.locked;
                ASSERT_TRUE(doc.SetLabelInfo(other, info));
            }
            const State after = Snapshot(doc);
            ASSERT_LE(LargestSum(after), 1.0 + 1e-5) << "step " << step;
            for (size_t row = 0; row < before.table.size(); ++row) {
                if (!before.table[row].locked || !after.table[row].locked) continue;
                ASSERT_EQ(0, std::memcmp(before.values[row].data(), after.values[row].data(),
                                         before.values[row].size() * sizeof(float)))
                    << "locked label " << before.table[row].value << " changed at step " << step;
            }
            // Another label lost value while the active one gained: the settling ran.
            for (size_t row = 0; row < before.table.size(); ++row)
                if (doc.LabelRows()[row].id != id && after.values[row] != before.values[row]) ++settledSteps;
            if (!SameBits(before, after)) history.push_back(after);
        }
        EXPECT_GT(settledSteps, 0) << "no step took value from another label";
        // Undo every step, then redo every one, each landing on the state it recorded.
        for (size_t k = history.size() - 1; k > 0; --k) {
            ASSERT_TRUE(doc.CanUndo());
            doc.Undo();
            ASSERT_TRUE(SameBits(Snapshot(doc), history[k - 1])) << "undo to state " << k - 1;
        }
        // What is left are the three new labels, and then the state of the load.
        for (int k = 0; k < 3; ++k) doc.Undo();
        EXPECT_FALSE(doc.CanUndo());
        EXPECT_FALSE(doc.Modified());
        EXPECT_EQ(1u, doc.LabelRows().size());
        for (int k = 0; k < 3; ++k) doc.Redo();
        ASSERT_TRUE(SameBits(Snapshot(doc), history[0]));
        for (size_t k = 1; k < history.size(); ++k) {
            doc.Redo();
            ASSERT_TRUE(SameBits(Snapshot(doc), history[k])) << "redo to state " << k;
        }
    }
}

// The paint-over rules at one voxel, for a table of neighbours and locks: label 1 is painted
// fully over a voxel where labels 2 and 3 hold what the row says.
TEST(LabelsPaintOver, RulesAtAVoxel) {
    struct Row {
        const char* name;
        PaintOver mode;
        float two, three;
        bool twoLocked;
        float expectOne, expectTwo, expectThree;
    };
    const Row rows[] = {
        {"all labels: both give up in proportion", PaintOver::AllLabels, 0.6f, 0.2f, false, 1.0f, 0.0f, 0.0f},
        {"all labels: a locked label keeps its value, the other gives up the rest", PaintOver::AllLabels, 0.3f, 0.4f, true,
         0.7f, 0.3f, 0.0f},
        {"empty voxels only: no more than the room left", PaintOver::EmptyVoxelsOnly, 0.3f, 0.2f, false, 0.5f, 0.3f, 0.2f},
        {"empty voxels only with a lock", PaintOver::EmptyVoxelsOnly, 0.3f, 0.2f, true, 0.5f, 0.3f, 0.2f},
        {"nothing to take", PaintOver::AllLabels, 0.0f, 0.0f, false, 1.0f, 0.0f, 0.0f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Document doc;
        LoadVolume(doc);
        const std::uint32_t one = doc.ActiveLabelId(), two = doc.NewLabel(), three = doc.NewLabel();
        LabelLayers layers = doc.Labels();
        const int gx = 3, gy = 3;
        // The voxel (20, 20, 10) lies in block (1, 1, 0), index 1 + 3 * 1 = 4.
        const std::int64_t block = 1 + gx * (1 + gy * 0);
        const int k = (20 - 16) + 16 * ((20 - 16) + 16 * 10);
        for (int i : {1, 2}) {
            std::vector<float> values(4096, 0.0f);
            values[size_t(k)] = i == 1 ? row.two : row.three;
            if (values[size_t(k)] > 0) layers.layers[size_t(i)].blocks.push_back({block, values});
        }
        layers.table[1].locked = row.twoLocked;
        ASSERT_TRUE(doc.ReplaceLabels(layers));
        const std::uint32_t first = doc.LabelRows()[0].id, second = doc.LabelRows()[1].id, third = doc.LabelRows()[2].id;
        (void)one, (void)two, (void)three;
        doc.SetPaintOverMode(row.mode);
        PaintBall(doc, first, Point3d(20, 20, 10), 3);
        EXPECT_NEAR(row.expectOne, doc.LabelValueAt(first, 20, 20, 10), 1e-6);
        EXPECT_NEAR(row.expectTwo, doc.LabelValueAt(second, 20, 20, 10), 1e-6);
        EXPECT_NEAR(row.expectThree, doc.LabelValueAt(third, 20, 20, 10), 1e-6);
    }
}

TEST(LabelsPaintOver, ProportionalShareLeavesTheRatioOfTheOthers) {
    Document doc;
    LoadVolume(doc);
    const std::uint32_t a = doc.ActiveLabelId(), b = doc.NewLabel(), c = doc.NewLabel();
    doc.SetPaintOverMode(PaintOver::AllLabels);
    PaintBall(doc, b, Point3d(10, 10, 10), 5);
    // c over b with "empty voxels only" cannot rise where b is 1.
    doc.SetPaintOverMode(PaintOver::EmptyVoxelsOnly);
    PaintBall(doc, c, Point3d(10, 10, 10), 5);
    EXPECT_FLOAT_EQ(1.0f, doc.LabelValueAt(b, 10, 10, 10));
    EXPECT_FLOAT_EQ(0.0f, doc.LabelValueAt(c, 10, 10, 10));
    // Erasing b halfway then painting a takes from b alone, and erasing a gives nothing back.
    doc.SetPaintOverMode(PaintOver::AllLabels);
    PaintBall(doc, a, Point3d(10, 10, 10), 5);
    EXPECT_FLOAT_EQ(1.0f, doc.LabelValueAt(a, 10, 10, 10));
    EXPECT_FLOAT_EQ(0.0f, doc.LabelValueAt(b, 10, 10, 10));
    PaintBall(doc, a, Point3d(10, 10, 10), 5, true);
    EXPECT_FLOAT_EQ(0.0f, doc.LabelValueAt(a, 10, 10, 10));
    EXPECT_FLOAT_EQ(0.0f, doc.LabelValueAt(b, 10, 10, 10));
    // One stroke that took from b is one undo step, which gives b back.
    doc.Undo();
    doc.Undo();
    EXPECT_FLOAT_EQ(1.0f, doc.LabelValueAt(b, 10, 10, 10));
    EXPECT_FLOAT_EQ(0.0f, doc.LabelValueAt(a, 10, 10, 10));
}

TEST(LabelsPaintOver, LockedActiveLabelIsNotPainted) {
    Document doc;
    LoadVolume(doc);
    const std::uint32_t a = doc.ActiveLabelId();
    LabelInfo info = doc.LabelRows()[0].info;
    info.locked = true;
    ASSERT_TRUE(doc.SetLabelInfo(a, info));
    PaintBall(doc, a, Point3d(10, 10, 10), 5);
    EXPECT_EQ(0.0f, doc.LabelValueAt(a, 10, 10, 10));
    EXPECT_EQ("lock label", doc.UndoName());
}

TEST(LabelsTable, NewDeleteAndEditsAreUndoSteps) {
    Document doc;
    LoadVolume(doc);
    ASSERT_EQ(1u, doc.LabelRows().size());
    EXPECT_EQ("Label 1", doc.LabelRows()[0].info.name);
    std::string why;
    EXPECT_FALSE(doc.DeleteLabel(doc.ActiveLabelId(), &why));
    EXPECT_EQ("The last label cannot be deleted.", why);

    const std::uint32_t two = doc.NewLabel();
    EXPECT_EQ(two, doc.ActiveLabelId());
    EXPECT_EQ(2, doc.LabelRows()[1].info.value);
    EXPECT_EQ("Label 2", doc.LabelRows()[1].info.name);
    EXPECT_NE(doc.LabelRows()[0].info.colour, doc.LabelRows()[1].info.colour);
    EXPECT_EQ("new label", doc.UndoName());
    EXPECT_TRUE(doc.Modified());

    // Painted across two history blocks, then deleted and brought back.
    PaintBall(doc, two, Point3d(16, 16, 8), 6);
    const State painted = Snapshot(doc);
    ASSERT_GT(ValuesOf(painted, 2)->at(16 + 40 * (16 + 36 * 8)), 0.5f);
    doc.SetActiveLabel(doc.LabelRows()[0].id);
    ASSERT_TRUE(doc.DeleteLabel(two));
    EXPECT_EQ(1u, doc.LabelRows().size());
    EXPECT_EQ("delete label", doc.UndoName());
    doc.Undo();
    EXPECT_TRUE(SameBits(Snapshot(doc), painted));
    doc.Redo();
    EXPECT_EQ(1u, doc.LabelRows().size());
    doc.Undo();

    // Deleting the active label makes the next one active; undo brings it back active.
    doc.SetActiveLabel(two);
    ASSERT_TRUE(doc.DeleteLabel(two));
    EXPECT_EQ(doc.LabelRows()[0].id, doc.ActiveLabelId());
    EXPECT_EQ(0.0f, doc.LabelValueAt(doc.ActiveLabelId(), 16, 16, 8));
    doc.Undo();
    EXPECT_EQ(two, doc.ActiveLabelId());
    EXPECT_TRUE(SameBits(Snapshot(doc), painted));

    // Renames, recolours, values: each a step with a name, refused for a value in use.
    LabelInfo info = doc.LabelRows()[1].info;
    info.value = 1;
    EXPECT_FALSE(doc.SetLabelInfo(two, info, &why));
    EXPECT_EQ("Another label has the value 1.", why);
    info.value = 0;
    EXPECT_FALSE(doc.SetLabelInfo(two, info, &why));
    info.value = 700;
    ASSERT_TRUE(doc.SetLabelInfo(two, info));
    EXPECT_EQ("change label value", doc.UndoName());
    info.name = "Tumour";
    ASSERT_TRUE(doc.SetLabelInfo(two, info));
    EXPECT_EQ("rename label", doc.UndoName());
    EXPECT_EQ(701, doc.LabelRows()[doc.NewLabel() ? 2 : 0].info.value);
    doc.Undo();
    doc.Undo();
    EXPECT_EQ("Label 2", doc.LabelRows()[1].info.name);
    doc.Undo();
    EXPECT_EQ(2, doc.LabelRows()[1].info.value);
    EXPECT_TRUE(SameBits(Snapshot(doc), painted));
}

TEST(LabelsTable, UndoingBackToTheSaveShowsUnmodified) {
    Document doc;
    LoadVolume(doc);
    const std::uint32_t two = doc.NewLabel();
    PaintBall(doc, two, Point3d(20, 20, 10), 4);
    doc.MarkSaved();
    EXPECT_FALSE(doc.Modified());
    PaintBall(doc, doc.LabelRows()[0].id, Point3d(20, 20, 10), 4);
    EXPECT_TRUE(doc.Modified());
    doc.Undo();
    EXPECT_FALSE(doc.Modified());
    EXPECT_EQ(two, doc.LabelAt(20, 20, 10));
}

TEST(LabelsExchange, LabelsAndReplaceLabelsRoundTrip) {
    Document doc;
    LoadVolume(doc);
    const std::uint32_t two = doc.NewLabel();
    PaintBall(doc, two, Point3d(30, 30, 15), 7);
    PaintBall(doc, doc.LabelRows()[0].id, Point3d(8, 8, 4), 5);
    const LabelLayers out = doc.Labels();
    ASSERT_EQ(2u, out.layers.size());
    EXPECT_FALSE(out.layers[0].blocks.empty());
    const State before = Snapshot(doc);

    Document other;
    LoadVolume(other);
    ASSERT_TRUE(other.ReplaceLabels(out));
    EXPECT_TRUE(SameBits(Snapshot(other), before));
    EXPECT_EQ("replace labels", other.UndoName());
    other.Undo();
    EXPECT_EQ(1u, other.LabelRows().size());
    EXPECT_EQ(0.0f, other.LabelValueAt(other.ActiveLabelId(), 8, 8, 4));
    other.Redo();
    EXPECT_TRUE(SameBits(Snapshot(other), before));
}

// The menu's export carries every label, whichever is active: a label map with each label's
// value and table, a probability map with a volume per label, a Slicer file with a segment each.
TEST(LabelsExchange, ExportsCarryEveryLabel) {
    Document doc;
    LoadVolume(doc);
    const std::uint32_t two = doc.NewLabel();
    PaintBall(doc, two, Point3d(30, 30, 15), 7);
    PaintBall(doc, doc.LabelRows()[0].id, Point3d(8, 8, 4), 5);
    ASSERT_TRUE(doc.SetActiveLabel(two));
    const LabelLayers held = doc.Labels();
    const std::vector<std::int64_t> painted = voxelsAbove(held);
    ASSERT_EQ(2u, painted.size());
    ASSERT_GT(painted[0], 0);
    ASSERT_GT(painted[1], 0);
    const std::string dir = ::testing::TempDir() + "carvell-label-export-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    struct Case {
        const char* name;
        bool labelMap;
    } cases[] = {{"map.nii.gz", true}, {"map.nrrd", true}, {"probability.nii.gz", false}, {"slicer.seg.nrrd", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name;
        std::string why;
        ASSERT_TRUE(doc.ExportSegmentation(path, c.labelMap, &why)) << why;
        LabelLayers back;
        ASSERT_TRUE(loadLabels(path, {}, back, &why)) << why;
        ASSERT_EQ(2u, back.table.size());
        EXPECT_EQ(held.table[0].value, back.table[0].value);
        EXPECT_EQ(held.table[1].value, back.table[1].value);
        EXPECT_EQ(held.table[1].name, back.table[1].name);
        EXPECT_EQ(painted, voxelsAbove(back));
    }
    std::filesystem::remove_all(dir);
}

TEST(LabelsExchange, ReplaceLabelsRefusesAndChangesNothing) {
    struct Row {
        const char* name;
        void (*spoil)(LabelLayers&);
        const char* why;
    };
    const Row rows[] = {
        {"other dims", [](LabelLayers& l) { l.nz = 21; }, "The labels cover 40 x 36 x 21 voxels; the volume has 40 x 36 x 20."},
        {"empty table", [](LabelLayers& l) { l.table.clear(), l.layers.clear(); }, "The label table is empty."},
        {"value twice", [](LabelLayers& l) { l.table[1].value = l.table[0].value; }, "The value 1 is used twice."},
        {"value 0", [](LabelLayers& l) { l.table[1].value = 0; }, "A label's value lies between 1 and 65535."},
        {"block outside", [](LabelLayers& l) { l.layers[1].blocks.push_back({18, std::vector<float>(4096, 0.1f)}); },
         "A block of label values lies outside the volume."},
        {"short block", [](LabelLayers& l) { l.layers[1].blocks.push_back({3, std::vector<float>(10, 0.1f)}); },
         "A block of label values is not whole."},
        {"value above 1", [](LabelLayers& l) { l.layers[1].blocks.push_back({3, std::vector<float>(4096, 1.5f)}); },
         "A label's soft value lies outside 0 to 1."},
        {"NaN", [](LabelLayers& l) { l.layers[1].blocks.push_back({3, std::vector<float>(4096, NAN)}); },
         "A label's soft value lies outside 0 to 1."},
        {"sum above 1",
         [](LabelLayers& l) {
             l.layers[0].blocks.push_back({3, std::vector<float>(4096, 0.6f)});
             l.layers[1].blocks.push_back({3, std::vector<float>(4096, 0.6f)});
         },
         "The labels of a voxel add up to more than 1."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Document doc;
        LoadVolume(doc);
        doc.NewLabel();
        PaintBall(doc, doc.ActiveLabelId(), Point3d(20, 20, 10), 4);
        const State before = Snapshot(doc);
        const std::string undoName = doc.UndoName();
        LabelLayers layers = doc.Labels();
        layers.layers[1].blocks.clear();
        row.spoil(layers);
        std::string why;
        EXPECT_FALSE(doc.ReplaceLabels(layers, &why));
        EXPECT_EQ(row.why, why);
        EXPECT_TRUE(SameBits(Snapshot(doc), before));
        EXPECT_EQ(undoName, doc.UndoName());
    }
}

TEST(LabelsMemory, EmptyLabelsHoldNoBlocks) {
    Document doc;
    LoadVolume(doc);
    for (int i = 0; i < 700; ++i) doc.NewLabel();
    EXPECT_EQ(701u, doc.LabelRows().size());
    EXPECT_EQ(0u, doc.OtherLabels().Bytes());
    // A painted label switched away from is kept in its blocks only: a ball inside the volume
    // holds constant blocks as one value each.
    PaintBall(doc, doc.LabelRows()[5].id, Point3d(20, 18, 10), 9);
    doc.SetActiveLabel(doc.LabelRows()[0].id);
    const size_t bytes = doc.OtherLabels().Bytes();
    EXPECT_GT(bytes, 0u);
    EXPECT_LT(bytes, size_t(40 * 36 * 20) * sizeof(float));
}

}  // namespace

namespace {

// Each label's row from its blocks matches the single-label statistics of the same values laid
// out densely: the path the Details dialog has always taken is the oracle.
TEST(LabelsStatistics, RowPerLabelMatchesTheDenseFigures) {
    Document doc;
    LoadVolume(doc);
    doc.VolumeForTest().meta.setDouble(RESCALE_SLOPE, 2.0);
    doc.VolumeForTest().meta.setDouble(RESCALE_INTERCEPT, -5.0);
    const std::uint32_t two = doc.NewLabel(), three = doc.NewLabel();
    (void)three;
    PaintBall(doc, two, Point3d(30, 26, 12), 7);
    PaintBall(doc, doc.LabelRows()[0].id, Point3d(9, 9, 5), 5);
    LabelInfo renamed = doc.LabelRows()[1].info;
    renamed.name = "Left, \"hippocampus\"";
    ASSERT_TRUE(doc.SetLabelInfo(two, renamed));
    const LabelLayers layers = doc.Labels();
    const State dense = Snapshot(doc);
    const std::vector<LabelStatistics> rows = LabelStatistics::Compute(doc.Volume(), layers);
    ASSERT_EQ(3u, rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        VoxelVolume values(doc.Volume().getDims(), doc.Volume().getSpacing());
        std::copy(dense.values[i].begin(), dense.values[i].end(), values.voxels.begin());
        const SegmentationStatistics expected = SegmentationStatistics::Compute(doc.Volume(), values);
        const SegmentationStatistics& got = rows[i].figures;
        EXPECT_EQ(layers.table[i].value, rows[i].label.value);
        EXPECT_EQ(expected.voxels, got.voxels);
        EXPECT_DOUBLE_EQ(expected.volumeMm3, got.volumeMm3);
        EXPECT_NEAR(expected.weightedMm3, got.weightedMm3, 1e-9 * std::max(1.0, expected.weightedMm3));
        EXPECT_EQ(expected.greyCount, got.greyCount);
        EXPECT_NEAR(expected.mean, got.mean, 1e-9 * std::max(1.0, std::fabs(expected.mean)));
        EXPECT_NEAR(expected.standardDeviation, got.standardDeviation, 1e-9);
        EXPECT_EQ(expected.minimum, got.minimum);
        EXPECT_EQ(expected.maximum, got.maximum);
        EXPECT_EQ(expected.boxMin, got.boxMin);
        EXPECT_EQ(expected.boxMax, got.boxMax);
        EXPECT_NEAR(expected.centroidVoxel.x, got.centroidVoxel.x, 1e-9);
        EXPECT_NEAR(expected.centroidVoxel.z, got.centroidVoxel.z, 1e-9);
    }
    EXPECT_GT(rows[1].figures.voxels, 0);
    EXPECT_EQ(0, rows[2].figures.voxels);
    const std::string csv = LabelStatistics::TableCsv(rows);
    EXPECT_EQ(0u, csv.find("value,name,voxel_size_x,"));
    EXPECT_NE(std::string::npos, csv.find("\n2,\"Left, \"\"hippocampus\"\"\",1,1,1.5,"));
    const std::string text = LabelStatistics::TableText(rows);
    EXPECT_EQ(4, std::count(text.begin(), text.end(), '\n'));
    EXPECT_NE(std::string::npos, text.find("\n3\tLabel 3\t0\t0\t0\t0\t0\t\t\t\t\t\t\t\t\n"));
}

}  // namespace

namespace {

// Another label's voxels reach the mask of every orientation where that view shows them: a
// lopsided shape of label 2 in several blocks, checked pixel by pixel against the value the
// document gives for the voxel each pixel shows (nearest sampling, one pixel per voxel).
TEST(LabelsRender, OtherLabelsLandWhereEachViewShowsTheirVoxels) {
    Document doc;
    LoadVolume(doc);
    const std::uint32_t one = doc.ActiveLabelId();
    const std::uint32_t two = doc.NewLabel();
    LabelLayers layers = doc.Labels();
    // Label 2: an L of voxels along x, y and z from (3, 5, 2), crossing block edges.
    std::map<std::int64_t, std::vector<float>> blocks;
    auto put = [&](int x, int y, int z, float v) {
        const std::int64_t b = x / 16 + 3 * (y / 16 + 3 * (z / 16));
        auto& block = blocks[b];
        if (block.empty()) block.assign(4096, 0.0f);
        block[size_t(x % 16 + 16 * (y % 16 + 16 * (z % 16)))] = v;
    };
    for (int x = 3; x < 37; ++x) put(x, 5, 2, 0.8f);
    for (int y = 5; y < 33; ++y) put(3, y, 2, 0.6f);
    for (int z = 2; z < 19; ++z) put(3, 5, z, 0.9f);
    for (auto& [b, values] : blocks) layers.layers[1].blocks.emplace_back(b, values);
    ASSERT_TRUE(doc.ReplaceLabels(layers));
    ASSERT_TRUE(doc.SetActiveLabel(doc.LabelRows()[0].id));
    (void)one, (void)two;
    const Point3i d = doc.Volume().getDims();
    for (ViewKind kind : {ViewKind::Axial, ViewKind::Coronal, ViewKind::Sagittal}) {
        const ViewAxes o = IdentityViewAxes(kind);
        // Through the corner, and through the line that runs along the view's normal.
        const int corner = AxisOf(Point3i(3, 5, 2), o.normal);
        for (int slice : {corner, corner + 4}) {
            SCOPED_TRACE(ViewCaption(kind, 0) + " slice " + std::to_string(slice));
            const int w = AxisOf(d, o.across), h = AxisOf(d, o.down);
            const SliceGeometry g = MakeSliceGeometry(o, d, slice, w, h);
            std::vector<unsigned char> mask(size_t(w) * h * 3, 0);
            std::vector<std::vector<float>> scratch;
            const auto others = doc.SliceLabels(o, slice, scratch);
            RenderLabelsRegion(d, g, false, PixelRect{0, w, 0, h}, 0, true, others, mask.data());
            int lit = 0;
            for (int py = 0; py < h; ++py)
                for (int px = 0; px < w; ++px) {
                    // The voxel the nearest display shows: trunc(c + 0.5) of the pixel's corner.
                    const Point3d p = ViewPixelToVolume(g, px, py);
                    int at[3] = {int(p.x + 0.5), int(p.y + 0.5), int(p.z + 0.5)};
                    at[o.normal] = slice;
                    const float v = doc.LabelValueAt(doc.LabelRows()[1].id, at[0], at[1], at[2]);
                    const unsigned char* m = mask.data() + 3 * (size_t(w) * py + px);
                    ASSERT_EQ(int(v * 255.0f), int(m[0])) << "pixel " << px << ", " << py;
                    ASSERT_EQ(v > 0 ? 1 : 0, int(m[1])) << "pixel " << px << ", " << py;
                    lit += v > 0;
                }
            EXPECT_GT(lit, 0);
        }
    }
}

}  // namespace

namespace {

TEST(LabelsTable, NextFreeValueAndTheOneLabelFollowsTheOverlayColour) {
    Document doc;
    LoadVolume(doc);
    // One label takes the overlay colour the preferences give the display.
    DisplaySettings d = doc.Display();
    d.overlayR = 10, d.overlayG = 200, d.overlayB = 30;
    doc.SetDisplay(d);
    EXPECT_EQ((std::array<std::uint8_t, 3>{10, 200, 30}), doc.LabelRows()[0].info.colour);
    EXPECT_FALSE(doc.CanUndo());

    // The highest value taken: the smallest free one; the colour far from both in use.
    LabelLayers layers = doc.Labels();
    layers.table[0].value = 65535;
    layers.table.push_back(layers.table[0]);
    layers.table[1].value = 1;
    layers.table[1].colour = {255, 0, 0};
    layers.layers.emplace_back();
    ASSERT_TRUE(doc.ReplaceLabels(layers));
    const std::uint32_t made = doc.NewLabel();
    ASSERT_NE(0u, made);
    EXPECT_EQ(2, doc.LabelRows()[2].info.value);
    EXPECT_EQ("Label 2", doc.LabelRows()[2].info.name);
    for (int i = 0; i < 2; ++i) {
        int distance = 0;
        for (int k = 0; k < 3; ++k) distance += std::abs(int(doc.LabelRows()[2].info.colour[size_t(k)]) -
                                                         int(doc.LabelRows()[size_t(i)].info.colour[size_t(k)]));
        EXPECT_GT(distance, 200) << "row " << i;
    }
    // With several labels the overlay colour no longer recolours the first.
    d.overlayR = 1;
    doc.SetDisplay(d);
    EXPECT_EQ((std::array<std::uint8_t, 3>{10, 200, 30}), doc.LabelRows()[0].info.colour);
}

}  // namespace
