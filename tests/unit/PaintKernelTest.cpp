/*
 * Checks the kernel that paints a dab into a segmentation, with grey values deciding how strongly
 * each voxel is affected. The expected numbers follow from one rule: a voxel moves towards the
 * paint value by 0.05 times a falloff, 1 - d^2/r^2, times a grey weight, (1 -
 * difference)^exponent. Most tests go through Dab(), which fills DabParams and the box from a
 * position and radius. PaintDab is also held against PaintDabPlain on random volumes, and BallSpan
 * against a direct distance test.
 */
#include "PaintKernel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>

namespace {

// With a constant grey volume each voxel equals the reference, so the grey weight is 1 and only
// distance counts.
VoxelVolume Filled(const Point3i& dims, const Point3d& spacing, float value) {
    VoxelVolume v(dims, spacing);
    v.fill(value);
    return v;
}

// A dab as the paint brush makes it: reference under the rounded position, box of the brush.
VoxelBox Dab(const VoxelVolume& grey, VoxelVolume& seg, const Point3d& p, int radius, double sensitivity,
             double paintValue, double lo, double hi, bool plain = false) {
    DabParams params;
    params.position = p;
    // Must agree with the inverse on the next line and with the radius given to BrushBox, as the
    // three describe the same ball.
    params.radiusSquared = double(radius) * radius;
    params.inverseRadiusSquared = 1.0 / params.radiusSquared;
    const Point3i r = RoundToGrid(p, grey.dims);
    // The reference is on the normalised scale, where lo to hi spans 1. If the voxel under the
    // brush is NaN, so is the reference, which one of the tests below relies on.
    params.reference = NormalizeIntensity(grey.at(r.x, r.y, r.z), lo, hi);
    params.exponent = SensitivityExponent(sensitivity, 6);
    params.paintValue = paintValue;
    params.intensityMin = lo;
    params.intensityMax = hi;
    const VoxelBox box = BrushBox(p, radius, grey.dims, grey.spacing, true, 1);
    if (plain) PaintDabPlain(grey, seg, box, params);
    else PaintDab(grey, seg, box, params);
    return box;
}

}  // namespace

TEST(PaintDab, BallIsOpenAtExactlyTheRadius) {
    VoxelVolume grey = Filled({21, 21, 21}, {1, 1, 1}, 0);
    VoxelVolume seg = Filled({21, 21, 21}, {1, 1, 1}, 0);
    // Whole positions and unit spacing make d^2 a sum of small whole squares, which doubles hold
    // exactly: 25 against 25 on the edge, with no rounding to decide the case.
    Dab(grey, seg, {10, 10, 10}, 5, 0.5, 1.0, 0, 100);
    EXPECT_EQ(seg.at(15, 10, 10), 0.0f);  // d = 5 exactly
    EXPECT_EQ(seg.at(13, 14, 10), 0.0f);  // d = 5 exactly, off the axes (3-4-5)
    // d = 4 gives a falloff of 1 - 16/25 = 0.36, so this voxel is well inside.
    EXPECT_GT(seg.at(14, 10, 10), 0.0f);
    EXPECT_GT(seg.at(13, 13, 10), 0.0f);  // d = 4.24
}

TEST(PaintDab, RadiusOneOnAWholeIndexPaintsOneVoxel) {
    VoxelVolume grey = Filled({5, 5, 5}, {1, 1, 1}, 0);
    VoxelVolume seg = Filled({5, 5, 5}, {1, 1, 1}, 0);
    // The six nearest neighbours lie at d = 1, on the open edge of the ball, so only the centre is
    // left. Its falloff and weight are both 1, and it gets the full step of 0.05.
    Dab(grey, seg, {2, 2, 2}, 1, 0.5, 1.0, 0, 1);
    int painted = 0;
    for (float v : seg.voxels) painted += v != 0.0f;
    EXPECT_EQ(painted, 1);
    EXPECT_FLOAT_EQ(seg.at(2, 2, 2), 0.05f);
}

TEST(PaintDab, WorkedNumbersOfTheWeights) {
    // Reference 0 in the range 0..100; the centre voxel's grey 10 differs by 0.1.
    VoxelVolume grey = Filled({41, 41, 1}, {1, 1, 1}, 0);
    grey.at(20, 20, 0) = 10;
    // Grey 100 is the whole range away from the reference: the weight is (1 - 1)^4 = 0.
    grey.at(21, 20, 0) = 100;
    VoxelVolume seg = Filled({41, 41, 1}, {1, 1, 1}, 0);
    // Filled by hand because Dab() would take the reference from the centre voxel, whose grey of
    // 10 would make it 0.1 and not 0. Fields not set here keep the defaults of DabParams; the
    // expected 0.0375 at d = 10 is 0.05 * (1 - 100/400), a radius of 20.
    DabParams params;
    params.position = {20, 20, 0};
    params.reference = 0.0;
    params.exponent = SensitivityExponent(0.5, 6);
    params.intensityMin = 0;
    params.intensityMax = 100;
    PaintDab(grey, seg, BrushBox(params.position, 20, grey.dims, grey.spacing, true, 1), params);
    EXPECT_FLOAT_EQ(seg.at(20, 20, 0), float(0.6561 * 0.05));  // 0.9^4 at the centre: b = 0.0328
    EXPECT_FLOAT_EQ(seg.at(30, 20, 0), 0.0375f);                // equal grey at half the radius
    EXPECT_EQ(seg.at(21, 20, 0), 0.0f);                         // differs by the whole range
}

TEST(PaintDab, FourteenCentreDabsTurnAVoxelOver) {
    VoxelVolume grey = Filled({3, 3, 3}, {1, 1, 1}, 5);
    VoxelVolume seg = Filled({3, 3, 3}, {1, 1, 1}, 0);
    // Each dab closes 5 % of what is left to 1, so after n dabs the voxel holds 1 - 0.95^n: 0.487
    // after 13 and 0.512 after 14, the first value above one half.
    for (int i = 0; i < 13; ++i) Dab(grey, seg, {1, 1, 1}, 1, 0.5, 1.0, 0, 10);
    EXPECT_LT(seg.at(1, 1, 1), 0.5f);
    Dab(grey, seg, {1, 1, 1}, 1, 0.5, 1.0, 0, 10);
    EXPECT_NEAR(seg.at(1, 1, 1), 1 - std::pow(0.95, 14), 1e-6);
}

TEST(PaintDab, SensitivityDecidesHowMuchGreyDifferencesHoldBack) {
    // weight is the factor that the grey difference alone should leave, before step size and
    // falloff.
    struct Row { const char* name; double sensitivity; float neighbourGrey; double weight; };
    const Row rows[] = {
        {"sensitivity 0 ignores grey values", 0.0, 100.0f, 1.0},
        {"sensitivity 1, difference 0.01", 1.0, 1.0f, std::pow(0.99, 256)},
        {"sensitivity 0.5, difference 0.1", 0.5, 10.0f, std::pow(0.9, 4)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        VoxelVolume grey = Filled({3, 1, 1}, {1, 1, 1}, 0);
        // Only the right neighbour differs from the reference of 0. The left one has the same
        // distance and equal grey, so it shows the step without any holding back.
        grey.at(2, 0, 0) = r.neighbourGrey;
        VoxelVolume seg = Filled({3, 1, 1}, {1, 1, 1}, 0);
        Dab(grey, seg, {1, 0, 0}, 2, r.sensitivity, 1.0, 0, 100);
        // Both neighbours at d = 1 of radius 2: falloff 0.75.
        EXPECT_FLOAT_EQ(seg.at(0, 0, 0), float(0.05 * 0.75));
        // At sensitivity 1 the exponent is 256, so a difference of just 0.01 leaves 0.99^256,
        // about 0.076. At 0.5 the exponent is 4 and a difference of 0.1 still leaves 0.6561.
        EXPECT_FLOAT_EQ(seg.at(2, 0, 0), float(r.weight * 0.05 * 0.75));
    }
}

TEST(PaintDab, EraseMovesTowardsZeroAndKeepsZeroAtZero) {
    VoxelVolume grey = Filled({5, 1, 1}, {1, 1, 1}, 0);
    VoxelVolume seg = Filled({5, 1, 1}, {1, 1, 1}, 0);
    seg.at(2, 0, 0) = 1.0f;
    seg.at(3, 0, 0) = 0.6f;
    Dab(grey, seg, {2, 0, 0}, 3, 0.5, 0.0, 0, 0);  // an empty intensity range weighs all as equal
    // The centre has falloff 1, so 5 % of its distance to 0 goes: 1 becomes 0.95. Its neighbour at
    // d = 1 of radius 3 has falloff 8/9 and goes from 0.6 to about 0.573.
    EXPECT_FLOAT_EQ(seg.at(2, 0, 0), 0.95f);
    EXPECT_LT(seg.at(3, 0, 0), 0.6f);
    EXPECT_EQ(seg.at(1, 0, 0), 0.0f);
    EXPECT_EQ(seg.at(0, 0, 0), 0.0f);
}

TEST(PaintDab, GreyValuesThatAreNotNumbersAreNeverPaintedNorSpreadNaN) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    VoxelVolume grey = Filled({5, 5, 1}, {1, 1, 1}, 3);
    grey.at(3, 2, 0) = nan;
    VoxelVolume seg = Filled({5, 5, 1}, {1, 1, 1}, 0);
    seg.at(1, 1, 0) = nan;  // a corrupt segmentation voxel is painted from 0
    Dab(grey, seg, {2, 2, 0}, 3, 0.0, 1.0, 0, 10);  // sensitivity 0: pow(NaN, 0) would be 1
    // This voxel lies inside the ball and must still be left out, even though the exponent of 0
    // gives other grey values the full weight.
    EXPECT_EQ(seg.at(3, 2, 0), 0.0f);
    EXPECT_GT(seg.at(2, 2, 0), 0.0f);
    // Covers the voxel that started as NaN too: it is within reach, at d^2 = 2 against 9, and must
    // come out as a number.
    for (float v : seg.voxels) EXPECT_FALSE(std::isnan(v));

    // A reference that is not a number weighs every voxel 0.
    VoxelVolume seg2 = Filled({5, 5, 1}, {1, 1, 1}, 0);
    // Centred on the NaN voxel, so the reference that Dab() takes there is NaN.
    Dab(grey, seg2, {3, 2, 0}, 3, 0.0, 1.0, 0, 10);
    for (float v : seg2.voxels) EXPECT_EQ(v, 0.0f);
}

TEST(PaintDab, MismatchedGridsAreLeftAlone) {
    VoxelVolume grey = Filled({4, 4, 4}, {1, 1, 1}, 0);
    VoxelVolume seg = Filled({4, 4, 3}, {1, 1, 1}, 0);
    // The box is made for the grey volume's four slices while seg has three, so painting by it
    // would reach beyond seg's voxels.
    Dab(grey, seg, {2, 2, 2}, 3, 0.5, 1.0, 0, 1);
    for (float v : seg.voxels) EXPECT_EQ(v, 0.0f);
}

TEST(PaintDab, TwoDimensionalBoxChangesOnlyItsSlice) {
    VoxelVolume grey = Filled({11, 11, 11}, {1, 1, 1}, 0);
    VoxelVolume seg = Filled({11, 11, 11}, {1, 1, 1}, 0);
    DabParams params;
    params.position = {5, 5, 4};
    params.radiusSquared = 9;
    params.inverseRadiusSquared = 1.0 / 9;
    // false asks for a flat box; with plane 1 it is one slice thick in z.
    const VoxelBox box = BrushBox(params.position, 3, grey.dims, grey.spacing, false, 1);
    EXPECT_EQ(box.z1 - box.z0, 1);
    PaintDab(grey, seg, box, params);
    for (int z = 0; z < 11; ++z) {
        if (z == 4) continue;
        for (int y = 0; y < 11; ++y)
            for (int x = 0; x < 11; ++x) ASSERT_EQ(seg.at(x, y, z), 0.0f);
    }
    EXPECT_GT(seg.at(7, 5, 4), 0.0f);
}

// The fast dab walks rows and weighs each row at once: whole-number grey values from a table
// or one by one, which must give exactly the plain dab's bits; other grey values with the
// vectorised power, within 1e-15 of std::pow. After two dabs that is at most a unit or two in
// the last place of a value in 0 .. 1 (6e-8 each); 1e-6 is far below anything a segmentation
// can show, and far above that rounding.
TEST(PaintDab, FastDabMatchesThePlainDab) {
    // A grey volume and a brush to compare on. grey is a generator called once per voxel with the
    // row's random engine.
    struct Row {
        const char* name;
        Point3i dims;
        Point3d spacing;
        std::function<float(std::mt19937&)> grey;
        Point3d position;
        int radius;
        double sensitivity;
        bool threeD;
        int plane;
        const char* fileType = "";  // ORIGINAL_TYPE: a float file's box is not scanned
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The inner function keeps copies of lo and hi, because it is called after uniformInt has
    // returned. Both bounds can occur.
    auto uniformInt = [](int lo, int hi) {
        return [lo, hi](std::mt19937& g) { return float(std::uniform_int_distribution<int>(lo, hi)(g)); };
    };
    const Row rows[] = {
        {"8-bit, fine spacing", {60, 50, 40}, {0.5, 0.5, 0.5}, uniformInt(0, 255), {30.3, 24.6, 20.1}, 10, 0.5, true, 1},
        {"16-bit CT with negatives", {40, 40, 30}, {0.7, 0.7, 1.5}, uniformInt(-1024, 3071), {20.5, 11.2, 15}, 12, 0.7, true, 1},
        {"float grey values", {30, 30, 30}, {1, 1, 1},
         [](std::mt19937& g) { return std::uniform_real_distribution<float>(-3.f, 7.f)(g); }, {14.8, 15.1, 3.0}, 9, 0.35, true, 1},
        {"whole numbers wider than the box", {20, 20, 20}, {1, 1, 1}, uniformInt(0, 2000000), {10, 10, 10}, 5, 0.5, true, 1},
        {"mixed whole, fractional and NaN", {30, 30, 30}, {1, 2, 1},
         [nan](std::mt19937& g) {
             // One voxel in ten is NaN, one in ten a multiple of 0.25, and the rest are whole
             // numbers up to 399, so whole and fractional values meet within the same row of
             // voxels.
             const int kind = std::uniform_int_distribution<int>(0, 9)(g);
             if (kind == 0) return nan;
             if (kind == 1) return 0.25f * float(kind + int(g() % 50));
             return float(g() % 400);
         }, {15, 7.5, 15}, 10, 0.9, true, 1},
        {"float file with NaN on a background of 0", {30, 30, 30}, {1, 1, 1},
         [nan](std::mt19937& g) {
             // Of twenty voxels, on average one is NaN, seven are 0 and twelve lie between 0.1 and
             // 99.9.
             const int kind = std::uniform_int_distribution<int>(0, 19)(g);
             return kind == 0 ? nan : kind < 8 ? 0.0f : std::uniform_real_distribution<float>(0.1f, 99.9f)(g);
         }, {15.2, 14.9, 15}, 11, 0.5, true, 1, "FLOAT"},
        {"scaled values of a float file", {30, 30, 30}, {1, 1, 1},
         [](std::mt19937& g) { return 0.37f * float(g() % 300); }, {15, 15, 14.5}, 10, 0.6, true, 1, "FLOAT"},
        {"2-D disc in the XZ view at the edge", {40, 30, 20}, {1, 1, 1}, uniformInt(0, 255), {0.2, 7, 19.4}, 8, 0.2, false, 2},
        {"sensitivity 0", {20, 20, 20}, {1, 1, 1}, uniformInt(0, 40), {9.5, 9.5, 9.5}, 7, 0.0, true, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Seeded anew for each row, so adding or moving a row leaves the data of the others as
        // they were.
        std::mt19937 random(7);
        VoxelVolume grey(r.dims, r.spacing);
        for (float& v : grey.voxels) v = r.grey(random);
        if (*r.fileType) grey.meta.setString(ORIGINAL_TYPE, r.fileType);
        double lo = 1e300, hi = -1e300;
        for (float v : grey.voxels) {
            if (!std::isnan(v)) { lo = std::min(lo, double(v)); hi = std::max(hi, double(v)); }
        }
        VoxelVolume seg(r.dims, r.spacing);
        // Starts from arbitrary values, so that rounding in the blend is tested as well and not
        // just steps away from 0.
        for (float& v : seg.voxels) v = std::uniform_real_distribution<float>(0.f, 1.f)(random);
        const VoxelVolume before = seg;
        // Both kernels must start from the same segmentation, so the copy is taken before either
        // has painted.
        VoxelVolume plain = seg;

        DabParams params;
        params.position = r.position;
        params.radiusSquared = double(r.radius) * r.radius;
        params.inverseRadiusSquared = 1.0 / params.radiusSquared;
        // A fixed reference and not the grey under the brush, which may be NaN in some rows and
        // would then leave nothing painted.
        params.reference = 0.37;
        params.exponent = SensitivityExponent(r.sensitivity, 6);
        params.paintValue = 1.0;
        params.intensityMin = lo;
        params.intensityMax = hi;
        const VoxelBox box = BrushBox(r.position, r.radius, r.dims, r.spacing, r.threeD, r.plane);
        // Paints, then erases on top of the result, so the second dab also carries along
        // differences left by the first.
        for (double paintValue : {1.0, 0.0}) {
            params.paintValue = paintValue;
            PaintDab(grey, seg, box, params);
            PaintDabPlain(grey, plain, box, params);
        }
        ASSERT_EQ(seg.voxels.size(), plain.voxels.size());
        // A voxel's dab depends on its own grey value only: where that is a whole number (or
        // not a number) the bits must agree.
        int exactDiffer = 0;
        double worst = 0.0;
        for (size_t i = 0; i < seg.voxels.size(); ++i) {
            const float g = grey.voxels[i];
            // Four bytes are one float; comparing them as bits also tells 0 from -0.
            if (std::isnan(g) || g == std::floor(g)) exactDiffer += std::memcmp(&seg.voxels[i], &plain.voxels[i], 4) != 0;
            else worst = std::max(worst, std::fabs(double(seg.voxels[i]) - double(plain.voxels[i])));
        }
        EXPECT_EQ(exactDiffer, 0);
        EXPECT_LE(worst, 1e-6);
        int changed = 0;
        for (size_t i = 0; i < seg.voxels.size(); ++i) changed += seg.voxels[i] != before.voxels[i];
        EXPECT_GT(changed, 20);  // the comparison is not between two untouched volumes
    }
}

// Tries 2000 random rows of a ball and checks each column in the box against the plain distance
// comparison, for the open and the closed ball.
TEST(BallSpan, DecidesEachColumnExactlyAsTheDistanceTestDoes) {
    std::mt19937 random(5);
    std::uniform_real_distribution<double> coordinate(-3, 40);
    for (int trial = 0; trial < 2000; ++trial) {
        // x runs from a start of 0 to 9 up to an end of 20 to 39, so the box is never empty.
        const VoxelBox box{int(random() % 10), 20 + int(random() % 20), 0, 1, 0, 1};
        // The centre may lie to the left of the box, inside it or to the right.
        const double px = coordinate(random), sx = 0.3 + (random() % 10) * 0.25;
        const double r2 = std::pow(0.2 + (random() % 100) * 0.1, 2);
        // Up to a tenth more than r2, so some rows miss the ball altogether and must give an empty
        // span.
        const double dy2 = std::uniform_real_distribution<double>(0, r2 * 1.1)(random), dz2 = (random() % 3) * 0.25;
        const std::vector<double> dx2 = SquaredOffsets(box.x0, box.x1, px, sx);
        for (bool closed : {false, true}) {
            const ColumnSpan span = BallSpan(box, dx2, px, sx, dy2, dz2, r2, closed);
            for (int x = box.x0; x < box.x1; ++x) {
                // Agreement has to be exact, so the grouping of this sum matters: another order of
                // operations could change the last bit and move a column on the edge to the other
                // side.
                const double d2 = ((px - x) * sx) * ((px - x) * sx) + dy2 + dz2;
                const bool inside = closed ? d2 <= r2 : d2 < r2;
                // The span includes from and excludes to. An empty one holds no x, so the check
                // then demands that no column lies inside.
                ASSERT_EQ(inside, x >= span.from && x < span.to) << "trial " << trial << " x " << x;
            }
        }
    }
}
