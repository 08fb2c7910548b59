// Edit > Fill between slices below the window: the axis taken from the active plane, the
// preview that writes nothing, Apply as one undo step, Cancel, and a preview dropped by edits.
#include "FillBetween.h"

#include "Document.h"
#include "LabelFiles.h"
#include "ViewAxes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// Larger than one 16^3 block of the undo history on every axis, and unequal sides, so that a
// swapped axis shows.
const Point3i kDims(40, 36, 34);

VoxelVolume Ramp() {
    VoxelVolume v(kDims, Point3d(1, 1, 1));
    for (size_t i = 0; i < v.voxels.size(); ++i) v.voxels[i] = float(i % 97);
    return v;
}

// A disc of radius `radius` across `axis` at slice `s`, centred in the other two axes, its
// centre moving with the slice so that the fill is not the same disc again.
void PaintDisc(VoxelVolume& seg, int axis, int s, double radius) {
    const Point3i d = seg.getDims();
    for (int z = 0; z < d.z; ++z)
        for (int y = 0; y < d.y; ++y)
            for (int x = 0; x < d.x; ++x) {
                const Point3i p(x, y, z);
                if (AxisOf(p, axis) != s) continue;
                double r2 = 0;
                for (int a = 0; a < 3; ++a) {
                    if (a == axis) continue;
                    const double c = AxisOf(d, a) / 2.0 + 0.2 * s;
                    r2 += (AxisOf(p, a) - c) * (AxisOf(p, a) - c);
                }
                if (r2 <= radius * radius) seg.at(x, y, z) = 1.0f;
            }
}

class FillBetweenTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(doc.AdoptVolume(Ramp(), "ramp")); }

    // Keys every 5th slice from 4 along `axis`, written as one edit, as painting would.
    std::vector<int> PaintKeys(int axis) {
        std::vector<int> keys;
        doc.BeginEdit("paint stroke");
        doc.MarkChanged(VoxelBox{0, kDims.x, 0, kDims.y, 0, kDims.z});
        for (int s = 4; s < AxisOf(kDims, axis) - 4; s += 5) {
            PaintDisc(doc.EditableSegmentation(), axis, s, 6 + (s % 3));
            keys.push_back(s);
        }
        doc.EndEdit();
        return keys;
    }

    Document doc;
    FillBetweenPreview preview{doc};
};

TEST_F(FillBetweenTest, KeysAlongTheActiveViewsAxisFillAsOneUndoStep) {
    for (const ViewKind kind : kViewKinds) {
        const ViewAxes view = IdentityViewAxes(kind);
        const int axis = view.normal;
        SCOPED_TRACE(ViewCaption(kind, 0) + " view, axis " + FillBetweenPreview::AxisLetter(axis));
        ASSERT_TRUE(doc.AdoptVolume(Ramp(), "ramp"));
        const std::vector<int> keys = PaintKeys(axis);
        const VoxelBuffer painted = doc.Segmentation().voxels;
        const std::string undoBefore = doc.UndoName();
        doc.SetActivePlane(view.plane());

        int ended = 0;
        preview.OnEnded([&] { ++ended; });
        std::string message;
        ASSERT_TRUE(preview.Start(message)) << message;
        EXPECT_EQ(preview.Axis(), axis);
        EXPECT_EQ(preview.Fill().keys, keys);
        // Every slice strictly between the first and the last key, and none outside them.
        const SliceFill& fill = preview.Fill();
        ASSERT_EQ(fill.slices.size(), size_t(keys.back() - keys.front() + 1 - int(keys.size())));
        EXPECT_EQ(fill.slices.front().index, keys.front() + 1);
        EXPECT_EQ(fill.slices.back().index, keys.back() - 1);
        EXPECT_EQ(message, "Filled " + std::to_string(fill.slices.size()) + " slices between " +
                               std::to_string(keys.size()) + " key slices along " +
                               FillBetweenPreview::AxisLetter(axis) + ".");

        // The preview holds the fill without writing it: the middle of a gap slice is inside.
        Point3i middle(kDims.x / 2, kDims.y / 2, kDims.z / 2);
        (axis == 0 ? middle.x : axis == 1 ? middle.y : middle.z) = keys[1] + 2;
        const int shift = int(std::lround(0.2 * (keys[1] + 2)));
        for (int a = 0; a < 3; ++a)
            if (a != axis) (a == 0 ? middle.x : a == 1 ? middle.y : middle.z) += shift;
        EXPECT_GT(preview.ValueAt(middle.x, middle.y, middle.z), 0.5f);
        EXPECT_EQ(doc.Segmentation().at(middle.x, middle.y, middle.z), 0.0f);
        EXPECT_EQ(doc.Segmentation().voxels, painted);
        EXPECT_EQ(doc.UndoName(), undoBefore);

        // Applied: exactly the kernel's fill along that axis, one step named for the command.
        SliceFillParams params;
        params.axis = axis;
        VoxelVolume expected = doc.Segmentation();
        ApplySliceFill(FillBetweenSlices(expected, params), expected);
        const VoxelBox box = preview.Apply();
        EXPECT_FALSE(preview.Active());
        EXPECT_EQ(ended, 1);
        EXPECT_EQ(AxisOf(Point3i(box.x0, box.y0, box.z0), axis), keys.front() + 1);
        EXPECT_EQ(AxisOf(Point3i(box.x1, box.y1, box.z1), axis), keys.back());
        EXPECT_EQ(doc.Segmentation().voxels, expected.voxels);
        EXPECT_EQ(doc.UndoName(), "fill between slices");
        EXPECT_EQ(doc.Segmentation().at(middle.x, middle.y, middle.z) > 0.5f, true);

        // One undo puts back every voxel bit for bit; the redo writes the fill again.
        doc.Undo();
        EXPECT_EQ(doc.Segmentation().voxels, painted);
        EXPECT_EQ(doc.UndoName(), undoBefore);
        doc.Redo();
        EXPECT_EQ(doc.Segmentation().voxels, expected.voxels);
        preview.OnEnded({});
    }
}

TEST_F(FillBetweenTest, FewerThanTwoKeysOrNoGapChangeNothing) {
    struct Case {
        const char* name;
        std::vector<int> slices;  // painted along z
        const char* message;
    };
    const Case cases[] = {
        {"none", {}, "Fill between slices needs at least two slices with painted voxels along z; found 0."},
        {"one", {12}, "Fill between slices needs at least two slices with painted voxels along z; found 1."},
        {"neighbours", {12, 13, 14},
         "The 3 slices with painted voxels along z have no empty slice between them to fill."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(doc.AdoptVolume(Ramp(), "ramp"));
        for (int s : c.slices) PaintDisc(doc.SegmentationForTest(), 2, s, 5);
        const VoxelBuffer before = doc.Segmentation().voxels;
        doc.SetActivePlane(1);
        std::string message;
        EXPECT_FALSE(preview.Start(message));
        EXPECT_EQ(message, c.message);
        EXPECT_FALSE(preview.Active());
        EXPECT_TRUE(preview.Apply().empty());
        EXPECT_EQ(doc.Segmentation().voxels, before);
        EXPECT_FALSE(doc.CanUndo());
        EXPECT_FALSE(doc.Modified());
    }
    // Before the pointer has been in any view, the XY view's axis.
    EXPECT_EQ(FillBetweenPreview::AxisForPlane(0), 2);
}

TEST_F(FillBetweenTest, CancelAndAnyEditOfTheSegmentationEndThePreviewUnapplied) {
    PaintKeys(2);
    doc.MarkSaved();
    const VoxelBuffer painted = doc.Segmentation().voxels;
    doc.SetActivePlane(1);
    int ended = 0;
    preview.OnEnded([&] { ++ended; });
    std::string message;

    ASSERT_TRUE(preview.Start(message)) << message;
    preview.Cancel();
    EXPECT_FALSE(preview.Active());
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(doc.Segmentation().voxels, painted);
    EXPECT_EQ(doc.UndoName(), "paint stroke");
    EXPECT_FALSE(doc.Modified());
    EXPECT_EQ(preview.ValueAt(kDims.x / 2, kDims.y / 2, 6), 0.0f);

    // A stroke while the preview is shown drops it; the Apply that follows writes nothing.
    ASSERT_TRUE(preview.Start(message));
    doc.BeginEdit("paint stroke");
    doc.MarkChanged(VoxelBox{0, 1, 0, 1, 0, 1});
    doc.EditableSegmentation().at(0, 0, 0) = 1.0f;
    doc.EndEdit();
    EXPECT_FALSE(preview.Active());
    EXPECT_EQ(ended, 2);
    const VoxelBuffer stroked = doc.Segmentation().voxels;
    EXPECT_TRUE(preview.Apply().empty());
    EXPECT_EQ(doc.Segmentation().voxels, stroked);

    // So do an undo and a clear.
    ASSERT_TRUE(preview.Start(message));
    doc.Undo();
    EXPECT_FALSE(preview.Active());
    ASSERT_TRUE(preview.Start(message));
    doc.ClearSegmentation();
    EXPECT_FALSE(preview.Active());
    EXPECT_EQ(ended, 4);
}

// The fill is written as a tool writes (Document::WriteActive): a locked label keeps its values
// and the fill rises only into what it leaves; "Paint over" decides whether an unlocked label
// gives way or keeps its values.
TEST_F(FillBetweenTest, ApplyFollowsLocksAndPaintOver) {
    struct Case {
        const char* name;
        bool locked;
        PaintOver mode;
        bool otherGivesWay;
    };
    const Case cases[] = {
        {"locked, paint over all labels", true, PaintOver::AllLabels, false},
        {"unlocked, paint over all labels", false, PaintOver::AllLabels, true},
        {"unlocked, empty voxels only", false, PaintOver::EmptyVoxelsOnly, false},
    };
    const int z0 = 5, z1 = 9;  // the gap between the keys at 4 and 9
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(doc.AdoptVolume(Ramp(), "ramp"));
        const std::uint32_t organ = doc.ActiveLabelId();
        PaintKeys(2);
        const std::uint32_t other = doc.NewLabel();
        ASSERT_NE(other, 0u);
        ASSERT_TRUE(doc.SetActiveLabel(other));
        doc.BeginEdit("paint stroke");
        doc.MarkChanged(VoxelBox{0, kDims.x, 0, kDims.y, z0, z1});
        for (int z = z0; z < z1; ++z)
            for (int y = 0; y < kDims.y; ++y)
                for (int x = 0; x < kDims.x; ++x) doc.EditableSegmentation().at(x, y, z) = 0.7f;
        doc.EndEdit();
        LabelInfo info = doc.LabelRows()[size_t(doc.ActiveRow())].info;
        info.locked = row.locked;
        ASSERT_TRUE(doc.SetLabelInfo(other, info));
        doc.SetPaintOverMode(row.mode);
        ASSERT_TRUE(doc.SetActiveLabel(organ));
        const LabelLayers before = doc.Labels();

        doc.SetActivePlane(1);
        std::string message;
        ASSERT_TRUE(preview.Start(message)) << message;
        // The middle of the disc on slice 7, which the fill covers.
        const int cx = int(kDims.x / 2 + std::lround(0.2 * 7)), cy = int(kDims.y / 2 + std::lround(0.2 * 7));
        const float filled = preview.ValueAt(cx, cy, 7);
        ASSERT_GT(filled, 0.7f);
        EXPECT_FALSE(preview.Apply().empty());

        const float organAt = doc.LabelValueAt(organ, cx, cy, 7), otherAt = doc.LabelValueAt(other, cx, cy, 7);
        if (row.otherGivesWay) {
            EXPECT_FLOAT_EQ(organAt, filled);
            EXPECT_NEAR(otherAt, 1.0f - filled, 1e-5f);
        } else {
            EXPECT_EQ(otherAt, 0.7f);
            EXPECT_NEAR(organAt, 0.3f, 1e-5f);
        }
        // No voxel sums above 1; outside the filled slices the other label is untouched.
        const LabelLayers after = doc.Labels();
        const std::vector<float> a = denseLayer(after, 0), b = denseLayer(after, 1), b0 = denseLayer(before, 1);
        size_t over = 0, moved = 0;
        for (size_t i = 0; i < a.size(); ++i) {
            over += a[i] + b[i] > 1.0f + 1e-5f;
            const int z = int(i / (size_t(kDims.x) * kDims.y));
            moved += (z < z0 || z >= z1 || !row.otherGivesWay) && b[i] != b0[i];
        }
        EXPECT_EQ(over, 0u);
        EXPECT_EQ(moved, 0u);
        // One undo puts both labels back.
        doc.Undo();
        const LabelLayers undone = doc.Labels();
        EXPECT_EQ(denseLayer(undone, 0), denseLayer(before, 0));
        EXPECT_EQ(denseLayer(undone, 1), b0);
    }
}

}  // namespace
