/*
 * Checks the brush's arithmetic against numbers worked out by hand: how strongly a voxel is
 * weighted, which grey range is scanned, which voxels the brush reaches and how the wheel changes
 * its settings. Most tests walk a table of inputs and expected results and name the row in a
 * failure. Boxes are half-open throughout, written as first and end index for x, y and z in turn.
 * The tests share no state, so they can run in any order.
 */
#include "BrushKernel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

// The rows follow 4 * (2s)^n. For s = 1 and n = 6 that is 4 * 64 = 256; for s = 0.25 and n = 5 it
// is 4 / 32 = 0.125. At 0.5 the base is 1, so the power makes no difference.
TEST(SensitivityExponent, GivesFourAtTheStartValueForBothPowers) {
    struct Row { double s; int n; double k; };
    const Row rows[] = {
        {0.0, 6, 0.0}, {0.5, 6, 4.0}, {1.0, 6, 256.0}, {0.25, 6, 0.0625},
        {0.0, 5, 0.0}, {0.5, 5, 4.0}, {1.0, 5, 128.0}, {0.25, 5, 0.125},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "s " << r.s << " n " << r.n);
        EXPECT_DOUBLE_EQ(SensitivityExponent(r.s, r.n), r.k);
    }
}

TEST(IntensityWeight, FollowsThePowerAndNeverGivesNaN) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The weight is one minus the distance between the two intensities, raised to the exponent: 1
    // - 0.1 = 0.9, then 0.9^4.
    EXPECT_DOUBLE_EQ(IntensityWeight(0.5, 0.4, 4), std::pow(0.9, 4));      // 0.6561
    EXPECT_NEAR(IntensityWeight(0.3, 0.31, 256), 0.076, 0.001);           // 0.99^256
    EXPECT_EQ(IntensityWeight(0.0, 1.0, 0.0), 1.0);                       // sensitivity 0 weighs all alike
    EXPECT_EQ(IntensityWeight(0.0, 1.0, 4.0), 0.0);
    EXPECT_EQ(IntensityWeight(0.5, nan, 0.0), 0.0);                       // pow(NaN, 0) would be 1
    EXPECT_EQ(IntensityWeight(nan, 0.5, 4.0), 0.0);
    // The distance is 1.5, so the base is -0.5 and its cube -0.125. A negative weight would push
    // the voxel the wrong way, so the result is held at 0.
    EXPECT_EQ(IntensityWeight(1.0, -0.5, 3.0), 0.0);                      // reference from another range
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(IntensityWeight(inf, inf, 4.0), 0.0);                       // inf - inf is not a number
    EXPECT_EQ(IntensityWeight(inf, inf, 0.0), 0.0);
}

TEST(SameGrid, HoldsOnlyForEqualDimsWithTheVoxelsTheyPromise) {
    const VoxelVolume a(Point3i(4, 3, 2), Point3d(1, 1, 1));
    VoxelVolume shortOne = a;
    // The dims still promise 24 voxels but only 23 are stored. Code that trusts the dims would
    // read past the end, so the answer has to be false whichever side is short.
    shortOne.voxels.pop_back();
    VoxelVolume zeroDims;
    VoxelVolume negative;
    negative.dims = Point3i(-2, -3, 1);  // a product of 6 that no voxel count should match
    negative.voxels.resize(6);
    struct Row { const char* name; const VoxelVolume& a; VoxelVolume b; bool same; };
    const Row rows[] = {
        {"same dims, other spacing", a, VoxelVolume(Point3i(4, 3, 2), Point3d(2, 2, 2)), true},
        {"dims differ in z", a, VoxelVolume(Point3i(4, 3, 3), Point3d(1, 1, 1)), false},
        {"same voxel count, other dims", a, VoxelVolume(Point3i(3, 4, 2), Point3d(1, 1, 1)), false},
        {"second holds a voxel too few", a, shortOne, false},
        {"first holds a voxel too few", shortOne, a, false},
        {"both empty", zeroDims, VoxelVolume(), false},
        {"negative dims", negative, negative, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(SameGrid(r.a, r.b), r.same);
    }
}

TEST(ScanRange, IgnoresNaNKeepsToTheBoxAndCanCountWholeNumbersOnly) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    VoxelVolume v(Point3i(4, 2, 2), Point3d(1, 1, 1));
    v.voxels = {nan, 3, -2.5f, 9,  4, 5, 6, 7,
                -40, 1, 2, 3,      2, 8.5f, nan, 100};
    // The voxels lie with x running fastest, then y, then z. The column box {2, 3, 1, 2, 0, 2}
    // therefore picks index 6, which holds 6, and index 14, which is NaN and ignored. When nothing
    // counts, any is false and both ends are 0.
    struct Row { const char* name; VoxelBox box; bool wholeOnly; GreyRange expected; };
    const Row rows[] = {
        {"whole volume", {0, 4, 0, 2, 0, 2}, false, {true, -40, 100}},
        {"whole numbers only", {0, 4, 0, 2, 0, 2}, true, {true, -40, 100}},
        {"first row of the first slice", {0, 4, 0, 1, 0, 1}, false, {true, -2.5, 9}},
        {"its whole numbers", {0, 4, 0, 1, 0, 1}, true, {true, 3, 9}},
        {"one column of two slices", {2, 3, 1, 2, 0, 2}, false, {true, 6, 6}},
        {"only NaN", {0, 1, 0, 1, 0, 1}, false, {false, 0, 0}},
        {"only fractions, whole numbers wanted", {1, 3, 1, 2, 1, 2}, true, {false, 0, 0}},
        {"empty box", {2, 2, 0, 2, 0, 2}, false, {false, 0, 0}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const GreyRange range = ScanRange(v, r.box, r.wholeOnly);
        EXPECT_EQ(range.any, r.expected.any);
        EXPECT_EQ(range.lo, r.expected.lo);
        EXPECT_EQ(range.hi, r.expected.hi);
    }

    // Long rows are scanned in vector steps: NaN in any lane, and the extremes at either end or
    // next to a NaN, must not be lost.
    VoxelVolume longRows(Point3i(203, 3, 2), Point3d(1, 1, 1));
    for (size_t i = 0; i < longRows.voxels.size(); ++i) longRows.voxels[i] = i % 7 == 3 ? nan : float(i % 101) - 50.0f;
    // The lowest value is in the first column and the highest in the last, with 1500 directly
    // after a NaN. The background runs only from -50 to 50, so losing one of them changes the
    // result.
    longRows.at(0, 1, 1) = -1000.0f;
    longRows.at(202, 2, 0) = 2000.0f;
    longRows.at(101, 0, 1) = nan;
    longRows.at(102, 0, 1) = 1500.0f;
    const GreyRange all = ScanRange(longRows, {0, 203, 0, 3, 0, 2}, false);
    EXPECT_TRUE(all.any);
    EXPECT_EQ(all.lo, -1000.0);
    EXPECT_EQ(all.hi, 2000.0);
    // Leaves out columns 0 and 202 and with them -1000 and 2000. The next extremes are the
    // background's -50 and the 1500 at column 102.
    const GreyRange inner = ScanRange(longRows, {1, 202, 0, 3, 0, 2}, false);
    EXPECT_EQ(inner.lo, -50.0);
    EXPECT_EQ(inner.hi, 1500.0);
}

TEST(NormalizeIntensity, MapsTheRangeOntoZeroToOneAndAnEmptyRangeToZero) {
    EXPECT_DOUBLE_EQ(NormalizeIntensity(150, 100, 200), 0.5);
    EXPECT_DOUBLE_EQ(NormalizeIntensity(-1024, -1024, 3071), 0.0);
    // An empty range would divide zero by zero and give NaN.
    EXPECT_EQ(NormalizeIntensity(7, 7, 7), 0.0);
}

TEST(GridIndex, RoundsAndCutsThenStaysInsideTheAxis) {
    struct Row { double c; int n; int rounded; int cut; };
    const Row rows[] = {
        {2.49, 10, 2, 2}, {2.5, 10, 3, 2}, {9.4, 10, 9, 9},
        {9.6, 10, 9, 9},    // rounds one past the end without the clamp
        {-0.7, 10, 0, 0},   // the flipped vertical axis reaches just above -1
        {-0.3, 10, 0, 0},  {0.0, 1, 0, 0}, {0.9, 1, 0, 0}, {1e12, 5, 4, 4},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.c << " on " << r.n);
        // A value such as 1e12 has to be limited to the axis before it becomes an int, since
        // converting a double that does not fit is undefined.
        EXPECT_EQ(RoundIndex(r.c, r.n), r.rounded);
        EXPECT_EQ(TruncIndex(r.c, r.n), r.cut);
    }
    // 3.5 rounds to 4 and 19.7 to 20, each one past its axis, so both are pulled back to the last
    // index.
    EXPECT_EQ(RoundToGrid(Point3d(3.5, 0.49, 19.7), Point3i(4, 5, 20)), Point3i(3, 0, 19));
    EXPECT_EQ(TruncToGrid(Point3d(3.9, 0.49, 19.7), Point3i(4, 5, 20)), Point3i(3, 0, 19));
}

TEST(BrushBox, ReachesTheRadiusInSpacingUnitsAndIsClippedToTheGrid) {
    const Point3i dims(100, 80, 40);
    const VoxelBox box = BrushBox(Point3d(50.3, 40, 20), 20, dims, Point3d(0.5, 1, 2), true, 1);
    // The radius of 20 is 40 voxels at spacing 0.5: 50.3 - 40 = 10.3 goes down to 10 and 90.3 goes
    // up to the end 91. At spacing 2 it is only 10 voxels, so z runs from 10 to 30.
    EXPECT_EQ(box, (VoxelBox{10, 91, 20, 60, 10, 30}));
    const VoxelBox clipped = BrushBox(Point3d(1.5, 79, 0), 20, dims, Point3d(1, 1, 1), true, 1);
    EXPECT_EQ(clipped, (VoxelBox{0, 22, 59, 80, 0, 20}));
}

TEST(BrushBox, TwoDimensionalModeKeepsOneSliceOfTheActiveView) {
    const Point3i dims(100, 80, 40);
    const Point3d p(50, 40, 7), spacing(1, 1, 1);
    // Plane 1 keeps one slice in z, 2 in y and 3 in x, taken at the brush's centre. The z range
    // starts at 0 because 7 - 20 is below the grid.
    struct Row { int plane; VoxelBox box; };
    const Row rows[] = {
        {1, {30, 70, 20, 60, 7, 8}},
        {2, {30, 70, 40, 41, 0, 27}},
        {3, {50, 51, 20, 60, 0, 27}},
        {0, {30, 70, 20, 60, 0, 27}},  // no view entered yet: the box stays whole
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.plane);
        EXPECT_EQ(BrushBox(p, 20, dims, spacing, false, r.plane), r.box);
    }
    // In three-dimensional mode the plane is ignored, so the box equals that of the row without a
    // view.
    EXPECT_EQ(BrushBox(p, 20, dims, spacing, true, 1), (VoxelBox{30, 70, 20, 60, 0, 27}));
}

TEST(BrushWheel, ControlStepsTheRadiusByTwoAndNeverBelowOne) {
    BrushSettings brush;
    brush.SetRadius(2);
    // 2 - 2 would be 0, and the inverse square of the radius would then divide by zero; the lower
    // limit of 1 prevents that.
    EXPECT_FALSE(brush.ApplyWheel(-120, true, false));
    EXPECT_EQ(brush.radius, 1);
    EXPECT_FALSE(brush.ApplyWheel(-120, true, false));
    EXPECT_EQ(brush.radius, 1);
    EXPECT_FALSE(brush.ApplyWheel(120, true, false));
    EXPECT_EQ(brush.radius, 3);
    EXPECT_FALSE(brush.ApplyWheel(0, true, false));  // no rotation counts as upwards
    EXPECT_EQ(brush.radius, 5);
    // The squares are derived from the radius and have to follow each change made by the wheel,
    // not only those made through SetRadius.
    EXPECT_EQ(brush.radiusSquared, 25.0);
    EXPECT_EQ(brush.inverseRadiusSquared, 1.0 / 25.0);
    EXPECT_EQ(brush.sensitivity, 0.5);
}

TEST(BrushWheel, ShiftStepsTheSensitivityUnroundedAndClamped) {
    BrushSettings up;
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(up.ApplyWheel(120, false, true));
    EXPECT_EQ(up.sensitivity, 1.0);
    up.ApplyWheel(120, false, true);
    EXPECT_EQ(up.sensitivity, 1.0);

    BrushSettings down;
    for (int i = 0; i < 10; ++i) down.ApplyWheel(-120, false, true);
    EXPECT_GT(down.sensitivity, 0.0);  // the steps of 0.05 are not exact in binary
    EXPECT_LT(down.sensitivity, 1e-15);
    // A tiny positive remainder is left after ten steps, so this step goes below zero and the
    // limit turns it into an exact 0.
    down.ApplyWheel(-120, false, true);
    EXPECT_EQ(down.sensitivity, 0.0);
    down.ApplyWheel(-120, false, true);
    EXPECT_EQ(down.sensitivity, 0.0);
    EXPECT_EQ(down.radius, 20);
}

TEST(BrushWheel, ControlWinsOverShiftAndNoModifierScrolls) {
    BrushSettings brush;
    EXPECT_FALSE(brush.ApplyWheel(120, true, true));
    EXPECT_EQ(brush.radius, 22);
    EXPECT_EQ(brush.sensitivity, 0.5);
    // True means that the brush did not use the wheel and the caller should scroll; both settings
    // stay as they were.
    EXPECT_TRUE(brush.ApplyWheel(120, false, false));
    EXPECT_TRUE(brush.ApplyWheel(-120, false, false));
    EXPECT_EQ(brush.radius, 22);
    EXPECT_EQ(brush.sensitivity, 0.5);
}
