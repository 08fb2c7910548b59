#include "FillKernel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

VoxelVolume Filled(const Point3i& dims, float value) {
    VoxelVolume v(dims, Point3d(1, 1, 1));
    v.fill(value);
    return v;
}

FillParams Params(const Point3d& p, double radius, double sensitivity, double paintValue, double lo, double hi) {
    FillParams params;
    params.position = p;
    params.radiusSquared = radius * radius;
    params.inverseRadiusSquared = 1.0 / params.radiusSquared;
    params.exponent = SensitivityExponent(sensitivity, 6);
    params.paintValue = paintValue;
    params.intensityMin = lo;
    params.intensityMax = hi;
    return params;
}

double Distance(const Point3d& p, int x, int y, int z) {
    return std::sqrt((p.x - x) * (p.x - x) + (p.y - y) * (p.y - y) + (p.z - z) * (p.z - z));
}

}  // namespace

TEST(BucketFill, SensitivityZeroTurnsOverTheInnerBallAndLeavesASoftFringe) {
    const Point3d p(15, 15, 15);
    VoxelVolume grey = Filled({31, 31, 31}, 0);
    grey.at(0, 0, 0) = 100;  // grey values do not matter at sensitivity 0
    VoxelVolume seg = Filled({31, 31, 31}, 0);
    const VoxelBox box = BucketFill(grey, seg, Params(p, 10, 0.0, 1.0, 0, 100));
    const double limit = 10 * std::pow(0.5, 1.0 / 6);  // 1 - (d/r)^6 = 0.5 at 0.89 of the radius
    auto turns = [&](int x, int y, int z) { return Distance(p, x, y, z) < limit - 1e-9; };
    int turned = 0, fringe = 0, unreached = 0;
    for (int z = 1; z < 30; ++z)
        for (int y = 1; y < 30; ++y)
            for (int x = 1; x < 30; ++x) {
                const double d = Distance(p, x, y, z);
                const float v = seg.at(x, y, z);
                SCOPED_TRACE(testing::Message() << x << " " << y << " " << z);
                if (turns(x, y, z)) {
                    ASSERT_GT(v, 0.5f);
                    ++turned;
                } else if (d <= 10 && (turns(x + 1, y, z) || turns(x - 1, y, z) || turns(x, y + 1, z) ||
                                       turns(x, y - 1, z) || turns(x, y, z + 1) || turns(x, y, z - 1))) {
                    // Reached from a turned voxel: changed part of the way, not spread from.
                    const double f = d * d / 100;
                    ASSERT_FLOAT_EQ(v, float(1 - f * f * f));
                    ASSERT_LE(v, 0.5f);
                    ++fringe;
                } else {
                    // Outside the ball, or reached only through the fringe.
                    ASSERT_EQ(v, 0.0f);
                    unreached += d <= 10;
                }
            }
    EXPECT_GT(turned, 2500);
    EXPECT_GT(fringe, 500);
    EXPECT_GT(unreached, 100);
    // Turned voxels reach 8 voxels out along the axes; their fringe neighbours at 9 were taken
    // from the queue and count.
    EXPECT_EQ(box, (VoxelBox{6, 25, 6, 25, 6, 25}));
}

TEST(BucketFill, BallIsClosedAtExactlyTheRadius) {
    // Inside a segmented region an add-fill spreads through every voxel it reaches; the voxels
    // exactly at the radius are filled, so they spread one layer further, and that layer just
    // outside the ball is part of the reported box.
    VoxelVolume grey = Filled({21, 21, 21}, 0);
    VoxelVolume seg = Filled({21, 21, 21}, 1);
    const VoxelBox box = BucketFill(grey, seg, Params({10, 10, 10}, 3, 0.5, 1.0, 0, 1));
    EXPECT_EQ(box, (VoxelBox{6, 15, 6, 15, 6, 15}));
}

TEST(BucketFill, StopsAtAGreyValueEdge) {
    VoxelVolume grey = Filled({20, 9, 9}, 0);
    for (int z = 0; z < 9; ++z)
        for (int y = 0; y < 9; ++y)
            for (int x = 10; x < 20; ++x) grey.at(x, y, z) = 100;
    VoxelVolume seg = Filled({20, 9, 9}, 0);
    const VoxelBox box = BucketFill(grey, seg, Params({5, 4, 4}, 8, 0.5, 1.0, 0, 100));
    EXPECT_GT(seg.at(9, 4, 4), 0.5f);
    for (int z = 0; z < 9; ++z)
        for (int y = 0; y < 9; ++y)
            for (int x = 10; x < 20; ++x) ASSERT_EQ(seg.at(x, y, z), 0.0f);
    EXPECT_EQ(box.x1, 11);  // the first voxel across the edge was reached, weighed 0, not spread from
}

TEST(BucketFill, SimilarGreyValuesWithinTheLimitTurnOver) {
    // At sensitivity 0.5 an unsegmented centre voxel turns when its grey value is within 0.159.
    struct Row { float grey; bool turns; };
    const Row rows[] = {{15, true}, {16.5, false}, {0, true}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.grey);
        VoxelVolume grey = Filled({3, 3, 3}, r.grey);
        grey.at(1, 1, 1) = 0;
        grey.at(0, 0, 0) = 100;
        VoxelVolume seg = Filled({3, 3, 3}, 0);
        BucketFill(grey, seg, Params({1, 1, 1}, 20, 0.5, 1.0, 0, 100));
        EXPECT_EQ(seg.at(2, 1, 1) > 0.5f, r.turns);
    }
}

TEST(BucketFill, EraseFillRunsThroughUnsegmentedVoxelsAndErodesSimilarNeighbours) {
    VoxelVolume grey = Filled({15, 1, 1}, 0);
    grey.at(11, 0, 0) = 100;
    VoxelVolume seg = Filled({15, 1, 1}, 0);
    seg.at(9, 0, 0) = 1;   // similar grey: erased, then spreads on
    seg.at(10, 0, 0) = 1;
    seg.at(11, 0, 0) = 1;  // different grey: kept
    seg.at(12, 0, 0) = 1;
    BucketFill(grey, seg, Params({3, 0, 0}, 10, 0.5, 0.0, 0, 100));
    EXPECT_LT(seg.at(9, 0, 0), 0.5f);
    EXPECT_LT(seg.at(10, 0, 0), 0.5f);
    EXPECT_EQ(seg.at(11, 0, 0), 1.0f);
    EXPECT_EQ(seg.at(12, 0, 0), 1.0f);  // reached only through a voxel that stayed segmented
}

TEST(BucketFill, SeedAtTheFarEdgeStaysInsideTheGrid) {
    VoxelVolume grey = Filled({4, 4, 4}, 0);
    VoxelVolume seg = Filled({4, 4, 4}, 0);
    // 3.6 rounds to 4, one past the end; the seed is the last voxel.
    const VoxelBox box = BucketFill(grey, seg, Params({3.6, 3.6, 3.0}, 1, 0.5, 1.0, 0, 0));
    EXPECT_GT(seg.at(3, 3, 3), 0.0f);
    EXPECT_LE(box.x1, 4);
    EXPECT_LE(box.y1, 4);
}

TEST(BucketFill, SeedOutsideATinyBallChangesNothingAndReportsTheSeed) {
    VoxelVolume grey = Filled({4, 4, 4}, 0);
    VoxelVolume seg = Filled({4, 4, 4}, 0);
    const VoxelBox box = BucketFill(grey, seg, Params({1.4, 1.4, 1.0}, 0.3, 0.5, 1.0, 0, 0));
    EXPECT_EQ(box, (VoxelBox{1, 2, 1, 2, 1, 2}));
    for (float v : seg.voxels) EXPECT_EQ(v, 0.0f);
}

TEST(BucketFill, GreyValuesThatAreNotNumbersWeighZero) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    VoxelVolume grey = Filled({7, 1, 1}, 4);
    grey.at(4, 0, 0) = nan;
    VoxelVolume seg = Filled({7, 1, 1}, 0);
    BucketFill(grey, seg, Params({2, 0, 0}, 5, 0.0, 1.0, 0, 10));
    EXPECT_GT(seg.at(3, 0, 0), 0.5f);
    EXPECT_EQ(seg.at(4, 0, 0), 0.0f);
    EXPECT_EQ(seg.at(5, 0, 0), 0.0f);
    for (float v : seg.voxels) EXPECT_FALSE(std::isnan(v));

    // A reference that is not a number weighs every voxel 0.
    VoxelVolume seg2 = Filled({7, 1, 1}, 0);
    BucketFill(grey, seg2, Params({4, 0, 0}, 5, 0.0, 1.0, 0, 10));
    for (float v : seg2.voxels) EXPECT_EQ(v, 0.0f);
}

TEST(BucketFill, WholeNumberGreyValuesWeighAsFractionalOnesWould) {
    // The same image once in whole numbers (weights from the table) and once shifted by a
    // quarter (weights one by one): the normalised values and so the fills are equal.
    VoxelVolume whole = Filled({25, 25, 25}, 0), shifted = Filled({25, 25, 25}, 0);
    for (int z = 0; z < 25; ++z)
        for (int y = 0; y < 25; ++y)
            for (int x = 0; x < 25; ++x) {
                const int v = (x * 7 + y * 3 + z) % 40;
                whole.at(x, y, z) = float(v);
                shifted.at(x, y, z) = float(v) + 0.25f;
            }
    VoxelVolume segA = Filled({25, 25, 25}, 0), segB = Filled({25, 25, 25}, 0);
    const VoxelBox a = BucketFill(whole, segA, Params({12, 12, 12}, 10, 0.3, 1.0, 0, 39));
    const VoxelBox b = BucketFill(shifted, segB, Params({12, 12, 12}, 10, 0.3, 1.0, 0.25, 39.25));
    EXPECT_EQ(a, b);
    int differing = 0, turned = 0;
    for (size_t i = 0; i < segA.voxels.size(); ++i) {
        differing += std::fabs(segA.voxels[i] - segB.voxels[i]) > 1e-6f;
        turned += segA.voxels[i] > 0.5f;
    }
    EXPECT_EQ(differing, 0);
    EXPECT_GT(turned, 10);
}
