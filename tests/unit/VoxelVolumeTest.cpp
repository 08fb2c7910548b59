/*
 * Checks a volume's storage order, border clamping, interpolation, value swapping and neighbour
 * lists, then the string keys of its metadata. Most volume tests fill a small grid with each
 * voxel's own linear index, so a value read back tells which voxel it came from. Each test builds
 * its own objects, so no state passes between them and they can run in any order.
 */
#include "VoxelVolume.h"

#include <gtest/gtest.h>

namespace {
// Voxel (x, y, z) holds x + nx * (y + ny * z), which a float represents exactly at these small
// sizes.
VoxelVolume ramp(int nx, int ny, int nz) {
    VoxelVolume v(Point3i(nx, ny, nz), Point3d(1, 1, 1));
    for (int i = 0; i < v.voxelCount(); ++i) v.voxels[i] = float(i);
    return v;
}
}  // namespace

TEST(VoxelVolume, FreshVolumesAreZeroAndAllocateKeepsMetadata) {
    VoxelVolume empty;
    EXPECT_EQ(empty.voxelCount(), 0);
    EXPECT_EQ(empty.getSpacing(), Point3d(0, 0, 0));

    VoxelVolume v;
    // Set before allocate, so that the last check proves allocation leaves existing metadata
    // alone.
    v.meta.setString("Name", "head");
    v.allocate(1, 1, 1, 1.0, 1.0, 1.0);
    ASSERT_EQ(v.voxels.size(), 1u);
    EXPECT_EQ(v.voxels[0], 0.0f);
    EXPECT_EQ(v.meta.getString("Name", ""), "head");

    VoxelVolume w(Point3i(2, 3, 4), Point3d(0.5, 0.5, 2));
    EXPECT_EQ(w.voxelCount(), 24);
    EXPECT_EQ(w.getSpacing(), Point3d(0.5, 0.5, 2));
}

// In a 4 x 3 x 2 grid a step in y skips 4 voxels and a step in z skips 12, so the last voxel is 3
// + 2 * 4 + 12 = 23.
TEST(VoxelVolume, StorageOrderIsXFastest) {
    VoxelVolume v = ramp(4, 3, 2);
    EXPECT_EQ(v.at(1, 0, 0), 1.0f);
    EXPECT_EQ(v.at(0, 1, 0), 4.0f);
    EXPECT_EQ(v.at(0, 0, 1), 12.0f);
    EXPECT_EQ(v.at(3, 2, 1), 23.0f);
}

TEST(VoxelVolume, ClampedAccessReadsTheNearestBorderVoxel) {
    VoxelVolume v = ramp(4, 3, 2);
    struct Row { const char* name; int x, y, z; Point3i expected; };
    const Row rows[] = {
        {"negative x", -3, 0, 0, {0, 0, 0}},
        {"x past the end", 4, 0, 0, {3, 0, 0}},
        {"all beyond", 9, 9, 9, {3, 2, 1}},
        {"inside", 2, 1, 1, {2, 1, 1}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Each axis clamps on its own: x = 4 must read 3, while the bare linear index would run
        // into the next row and read 4.
        EXPECT_EQ(v.at(r.x, r.y, r.z, true), v.at(r.expected.x, r.expected.y, r.expected.z));
    }
}

TEST(VoxelVolume, SampleLinear) {
    VoxelVolume v = ramp(4, 3, 2);
    struct Row { const char* name; double x, y, z; float expected; };
    // A quarter along y blends 0.75 * 0 + 0.25 * 4 = 1. At x = -0.5 the border value 0 is
    // expected, not an extrapolated -0.5.
    const Row rows[] = {
        {"integral position gives the voxel", 2, 1, 1, 18.0f},
        {"half way along x is the mean", 0.5, 0, 0, 0.5f},
        {"half way along all axes", 0.5, 0.5, 0.5, (0 + 1 + 4 + 5 + 12 + 13 + 16 + 17) / 8.0f},
        {"outside reads the border", -0.5, 0, 0, 0.0f},
        {"far outside reads the corner", 10, 10, 10, 23.0f},
        {"quarter along y", 0, 0.25, 0, 1.0f},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_FLOAT_EQ(v.sampleLinear(r.x, r.y, r.z), r.expected);
    }
}

TEST(VoxelVolume, SwapValuesNeedsEqualCountsAndKeepsGeometry) {
    VoxelVolume a = ramp(2, 2, 2);
    VoxelVolume b(Point3i(1, 1, 8), Point3d(3, 3, 3));
    b.fill(7);
    a.swapValues(b);
    EXPECT_EQ(a.voxels, std::vector<float>(8, 7.0f));
    EXPECT_EQ(b.at(0, 0, 5), 5.0f);
    EXPECT_EQ(a.getDims(), Point3i(2, 2, 2));
    EXPECT_EQ(b.getSpacing(), Point3d(3, 3, 3));

    // 27 values against 8: the swap must leave both volumes as they were.
    VoxelVolume c = ramp(3, 3, 3);
    const VoxelVolume aBefore = a, cBefore = c;
    a.swapValues(c);
    EXPECT_EQ(a.voxels, aBefore.voxels);
    EXPECT_EQ(c.voxels, cBefore.voxels);
}

TEST(VoxelVolume, Neighbours6Order) {
    VoxelVolume v(Point3i(3, 3, 3), Point3d(1, 1, 1));
    // Starts with a stale entry, which the call must replace rather than append to.
    std::vector<Point3i> out{Point3i(9, 9, 9)};
    v.neighbours6(Point3i(0, 0, 0), out);
    EXPECT_EQ(out, (std::vector<Point3i>{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}));
    v.neighbours6(Point3i(1, 1, 1), out);
    // Order is +x, -x, +y, -y, +z, -z; neighbours outside the grid are dropped without disturbing
    // the rest.
    EXPECT_EQ(out, (std::vector<Point3i>{{2, 1, 1}, {0, 1, 1}, {1, 2, 1}, {1, 0, 1}, {1, 1, 2}, {1, 1, 0}}));
    VoxelVolume one(Point3i(1, 1, 1), Point3d(1, 1, 1));
    one.neighbours6(Point3i(0, 0, 0), out);
    EXPECT_TRUE(out.empty());
}

TEST(VolumeMetadata, StringsAndKeyCutting) {
    VolumeMetadata m;
    EXPECT_EQ(m.getString("absent", "default"), "default");
    m.setString("Name", "first");
    m.setString("Name", "second");
    EXPECT_EQ(m.getString("Name", ""), "second");
    m.setString("a b", "kept whole");
    EXPECT_EQ(m.getString("a b", ""), "kept whole");

    // The typed setters cut the key at the first space, so 2.5 lands under "a", while setString
    // kept "a b" whole.
    m.setDouble("a b", 2.5);
    EXPECT_EQ(m.getDouble("a", 0), 2.5);
    EXPECT_EQ(m.getDouble("a b", -1), -1);  // looked up unchanged
    m.setInt(" leading", 4);
    EXPECT_EQ(m.getInt("", 0), 4);
    m.setBool("flag x", true);
    EXPECT_TRUE(m.getBool("flag", false));
    EXPECT_FALSE(m.getBool("other", false));
}
