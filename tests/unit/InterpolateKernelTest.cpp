#include "InterpolateKernel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Shapes are described in slice coordinates: (u, v) across the slice, w along the axis of
// interpolation; Volume() lays them out for any of the three axes.
using Inside = std::function<bool(double u, double v, double w)>;

struct Extent { int nu, nv, nw; };

// Voxel (u, v, w) of a volume sliced across `axis`: u and v are the other two axes in order.
Point3i VoxelOf(int axis, int u, int v, int w) {
    if (axis == 2) return {u, v, w};
    if (axis == 1) return {u, w, v};
    return {w, u, v};
}

VoxelVolume Volume(const Extent& e, int axis, const Point3d& spacing = {1, 1, 1}) {
    const Point3i d = VoxelOf(axis, e.nu, e.nv, e.nw);
    return VoxelVolume(d, spacing);
}

float& At(VoxelVolume& vol, int axis, int u, int v, int w) {
    const Point3i p = VoxelOf(axis, u, v, w);
    return vol.at(p.x, p.y, p.z);
}
float At(const VoxelVolume& vol, int axis, int u, int v, int w) {
    const Point3i p = VoxelOf(axis, u, v, w);
    return vol.at(p.x, p.y, p.z);
}

double SegmentDistance(double u, double v, double w, const double a[3], const double b[3]) {
    const double d[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const double p[3] = {u - a[0], v - a[1], w - a[2]};
    double t = (p[0] * d[0] + p[1] * d[1] + p[2] * d[2]) / (d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    t = std::min(1.0, std::max(0.0, t));
    return std::hypot(p[0] - t * d[0], p[1] - t * d[1], p[2] - t * d[2]);
}

// Rotates (x, y, z) by `a` about the v axis, then by `b` about the w axis.
void Rotate(double& x, double& y, double& z, double a, double b) {
    const double x1 = std::cos(a) * x + std::sin(a) * z, z1 = -std::sin(a) * x + std::cos(a) * z;
    const double x2 = std::cos(b) * x1 - std::sin(b) * y, y2 = std::sin(b) * x1 + std::cos(b) * y;
    x = x2, y = y2, z = z1;
}

struct Shape {
    const char* name;
    Inside inside;
};

// Smooth shapes sampled every fifth slice: the filled slices should be hard to tell from them.
const double kMinimumDice = 0.95;

const Extent kExtent{80, 72, 61};

std::vector<Shape> Shapes() {
    return {
        {"sphere", [](double u, double v, double w) { return std::hypot(u - 40, v - 36, w - 30) < 24; }},
        {"tilted ellipsoid",
         [](double u, double v, double w) {
             double x = u - 40, y = v - 36, z = w - 30;
             Rotate(x, y, z, 0.6, 0.35);
             return (x / 30) * (x / 30) + (y / 14) * (y / 14) + (z / 12) * (z / 12) < 1;
         }},
        {"torus",  // its axis tilted towards the slices: rings, crescents, two parts joining
         [](double u, double v, double w) {
             double x = u - 40, y = v - 36, z = w - 30;
             Rotate(x, y, z, 1.0, 0.3);
             const double ring = std::hypot(x, y) - 19;
             return std::hypot(ring, z) < 8;
         }},
        {"Y-shaped branching tube",
         [](double u, double v, double w) {
             const double base[3] = {40, 36, 3}, fork[3] = {40, 36, 28}, left[3] = {20, 28, 57}, right[3] = {60, 44, 57};
             return SegmentDistance(u, v, w, base, fork) < 7 || SegmentDistance(u, v, w, fork, left) < 7 ||
                    SegmentDistance(u, v, w, fork, right) < 7;
         }},
        {"two blobs that merge",
         [](double u, double v, double w) {
             const double a0[3] = {20, 30, 8}, a1[3] = {38, 36, 40}, b0[3] = {60, 42, 8}, b1[3] = {42, 36, 40};
             return SegmentDistance(u, v, w, a0, a1) < 10 || SegmentDistance(u, v, w, b0, b1) < 10;
         }},
    };
}

VoxelVolume Truth(const Inside& inside, int axis, const Extent& e = kExtent) {
    VoxelVolume vol = Volume(e, axis);
    for (int w = 0; w < e.nw; ++w)
        for (int v = 0; v < e.nv; ++v)
            for (int u = 0; u < e.nu; ++u) At(vol, axis, u, v, w) = inside(u, v, w) ? 1.0f : 0.0f;
    return vol;
}

// Every fifth slice of the truth kept, the others cleared.
VoxelVolume Keys(const VoxelVolume& truth, int axis, const Extent& e = kExtent, int every = 5) {
    VoxelVolume keys = truth;
    for (int w = 0; w < e.nw; ++w)
        if (w % every != 0)
            for (int v = 0; v < e.nv; ++v)
                for (int u = 0; u < e.nu; ++u) At(keys, axis, u, v, w) = 0;
    return keys;
}

bool HasSegmented(const VoxelVolume& vol, int axis, int w, const Extent& e) {
    for (int v = 0; v < e.nv; ++v)
        for (int u = 0; u < e.nu; ++u)
            if (At(vol, axis, u, v, w) > 0.5f) return true;
    return false;
}

// Dice of the voxels above 0.5 against the truth over the slices between the first and the last
// key that are not keys.
double FilledDice(const VoxelVolume& result, const VoxelVolume& keys, const VoxelVolume& truth, int axis, const Extent& e = kExtent) {
    int first = -1, last = -1;
    for (int w = 0; w < e.nw; ++w)
        if (HasSegmented(keys, axis, w, e)) {
            if (first < 0) first = w;
            last = w;
        }
    long long both = 0, sum = 0;
    for (int w = first + 1; w < last; ++w) {
        if (HasSegmented(keys, axis, w, e)) continue;
        for (int v = 0; v < e.nv; ++v)
            for (int u = 0; u < e.nu; ++u) {
                const bool a = At(result, axis, u, v, w) > 0.5f, b = At(truth, axis, u, v, w) > 0.5f;
                both += a && b;
                sum += a + b;
            }
    }
    return sum == 0 ? 0.0 : 2.0 * double(both) / double(sum);
}

VoxelVolume Filled(const VoxelVolume& seg, int axis, bool plain = false) {
    SliceFillParams params;
    params.axis = axis;
    VoxelVolume out = seg;
    ApplySliceFill(plain ? FillBetweenSlicesPlain(seg, params) : FillBetweenSlices(seg, params), out);
    return out;
}

const char* const kAxisNames[3] = {"x", "y", "z"};

}  // namespace

TEST(FillBetweenSlices, SyntheticShapesMatchTheTruthAlongEveryAxis) {
    for (const Shape& shape : Shapes()) {
        for (int axis = 0; axis < 3; ++axis) {
            SCOPED_TRACE(std::string(shape.name) + " along " + kAxisNames[axis]);
            const VoxelVolume truth = Truth(shape.inside, axis);
            const VoxelVolume keys = Keys(truth, axis);
            const VoxelVolume result = Filled(keys, axis);
            const double dice = FilledDice(result, keys, truth, axis);
            std::printf("  %-24s axis %s: Dice %.4f\n", shape.name, kAxisNames[axis], dice);
            EXPECT_GE(dice, kMinimumDice);
        }
    }
}

TEST(FillBetweenSlices, PlainAndParallelAgreeBitForBit) {
    const Extent small{44, 38, 31};
    const Point3d spacings[] = {{1, 1, 1}, {0.7, 0.9, 2.5}};
    for (const Shape& shape : Shapes()) {
        for (int axis = 0; axis < 3; ++axis) {
            for (const Point3d& spacing : spacings) {
                SCOPED_TRACE(std::string(shape.name) + " along " + kAxisNames[axis] + (spacing.x == 1 ? "" : ", uneven spacing"));
                VoxelVolume keys = Volume(small, axis, spacing);
                for (int w = 0; w < small.nw; ++w)
                    for (int v = 0; v < small.nv; ++v)
                        for (int u = 0; u < small.nu; ++u)  // the shapes shrunk to fit, faint paint between keys
                            At(keys, axis, u, v, w) = w % 5 == 0 && shape.inside(u / 0.55, v / 0.53, w / 0.5) ? 1.0f
                                                      : (u + v + w) % 7 == 0                          ? 0.25f
                                                                                                      : 0.0f;
                const VoxelVolume fast = Filled(keys, axis), plain = Filled(keys, axis, true);
                ASSERT_EQ(fast.voxels.size(), plain.voxels.size());
                EXPECT_EQ(std::memcmp(fast.data(), plain.data(), fast.voxels.size() * sizeof(float)), 0);
                EXPECT_NE(std::memcmp(fast.data(), keys.data(), fast.voxels.size() * sizeof(float)), 0);
            }
        }
    }
}

// Large discs between keys with small ones, as across the middle of a ball: the neighbouring
// keys give steep tangents, and the fill of the gap between the large discs bulges past both,
// where the fast form must still see it.
TEST(FillBetweenSlices, PlainAndParallelAgreeWhereTheTangentsAreSteep) {
    const Extent e{72, 72, 16};
    for (int axis = 0; axis < 3; ++axis) {
        SCOPED_TRACE(kAxisNames[axis]);
        VoxelVolume keys = Volume(e, axis, {0.8, 0.8, 0.8});
        const double radius[4] = {5, 24, 26, 6};
        for (int i = 0; i < 4; ++i)
            for (int v = 0; v < e.nv; ++v)
                for (int u = 0; u < e.nu; ++u) At(keys, axis, u, v, 5 * i) = std::hypot(u - 36, v - 35) < radius[i] ? 1.0f : 0.0f;
        const VoxelVolume fast = Filled(keys, axis), plain = Filled(keys, axis, true);
        EXPECT_EQ(std::memcmp(fast.data(), plain.data(), fast.voxels.size() * sizeof(float)), 0);
        long long beyond = 0;  // filled voxels outside both large discs
        for (int v = 0; v < e.nv; ++v)
            for (int u = 0; u < e.nu; ++u) beyond += At(fast, axis, u, v, 7) > 0.5f && std::hypot(u - 36, v - 35) >= 26;
        EXPECT_GT(beyond, 0);
    }
}

TEST(FillBetweenSlices, KeysAndSlicesOutsideTheKeysStayAsTheyWere) {
    const Shape sphere = Shapes().front();
    for (int axis = 0; axis < 3; ++axis) {
        SCOPED_TRACE(kAxisNames[axis]);
        VoxelVolume keys = Keys(Truth(sphere.inside, axis), axis);
        // Faint paint everywhere but on the keys, and soft values on the keys' edges.
        for (int w = 0; w < kExtent.nw; ++w)
            for (int v = 0; v < kExtent.nv; ++v)
                for (int u = 0; u < kExtent.nu; ++u) {
                    float& value = At(keys, axis, u, v, w);
                    if (w % 5 != 0) value = (u * 7 + v * 3 + w) % 11 == 0 ? 0.4f : 0.0f;
                    else if (value == 0 && (u + v) % 3 == 0) value = 0.3f;
                }
        SliceFillParams params;
        params.axis = axis;
        const SliceFill fill = FillBetweenSlices(keys, params);
        EXPECT_EQ(fill.keys, (std::vector<int>{10, 15, 20, 25, 30, 35, 40, 45, 50}));
        VoxelVolume result = keys;
        EXPECT_EQ(ApplySliceFill(fill, result), fill.box);
        int filledSlices = 0;
        for (int w = 0; w < kExtent.nw; ++w) {
            const bool between = w > 10 && w < 50 && w % 5 != 0;
            filledSlices += between && HasSegmented(result, axis, w, kExtent);
            for (int v = 0; v < kExtent.nv; ++v)
                for (int u = 0; u < kExtent.nu; ++u) {
                    const float before = At(keys, axis, u, v, w), after = At(result, axis, u, v, w);
                    if (between) {
                        ASSERT_GE(after, before) << u << " " << v << " " << w;
                    } else {
                        ASSERT_EQ(after, before) << u << " " << v << " " << w;
                    }
                    const Point3i p = VoxelOf(axis, u, v, w);
                    const VoxelBox& b = fill.box;
                    if (after != before) {
                        ASSERT_TRUE(p.x >= b.x0 && p.x < b.x1 && p.y >= b.y0 && p.y < b.y1 && p.z >= b.z0 && p.z < b.z1);
                    }
                }
        }
        EXPECT_EQ(filledSlices, 32);
    }
}

// Between a half-plane u < 20 and a half-plane u < 30 four slices on, the signed distance at
// fraction t is u - 19.5 - 10 t: the soft value must be exactly 0.5 minus it, kept within 0
// and 1, and above 0.5 only where it is negative (at u = 22, t = 1/4 it is 0: not filled).
TEST(FillBetweenSlices, SoftValuesAreTheSignedDistanceOnAOneVoxelRamp) {
    const Extent e{60, 12, 5};
    for (int axis = 0; axis < 3; ++axis) {
        SCOPED_TRACE(kAxisNames[axis]);
        VoxelVolume keys = Volume(e, axis);
        for (int v = 0; v < e.nv; ++v)
            for (int u = 0; u < e.nu; ++u) {
                At(keys, axis, u, v, 0) = u < 20 ? 1.0f : 0.0f;
                At(keys, axis, u, v, 4) = u < 30 ? 1.0f : 0.0f;
            }
        const VoxelVolume result = Filled(keys, axis);
        for (int w = 1; w < 4; ++w)
            for (int v = 0; v < e.nv; ++v)
                for (int u = 0; u < e.nu; ++u) {
                    const double d = u - 19.5 - 2.5 * w;
                    const float expected = float(std::min(1.0, std::max(0.0, 0.5 - d)));
                    ASSERT_EQ(At(result, axis, u, v, w), expected) << "u " << u << " w " << w;
                    ASSERT_EQ(At(result, axis, u, v, w) > 0.5f, d < 0) << "u " << u << " w " << w;
                }
    }
}

// Two discs that trade places in the scan order between the keys: paired by the order in which
// a scan meets them, each would slide across to the other's place.
TEST(FillBetweenSlices, RegionsArePairedByOverlapNotByOrder) {
    const Extent e{80, 60, 6};
    auto inside = [](double u, double v, double w) {
        return std::hypot(u - 20, v - (30 - 0.8 * w)) < 8 || std::hypot(u - 60, v - (26 + 0.8 * w)) < 8;
    };
    for (int axis = 0; axis < 3; ++axis) {
        SCOPED_TRACE(kAxisNames[axis]);
        const VoxelVolume truth = Truth(inside, axis, e);
        const VoxelVolume keys = Keys(truth, axis, e);
        const double dice = FilledDice(Filled(keys, axis), keys, truth, axis, e);
        std::printf("  two discs crossing in scan order, axis %s: Dice %.4f\n", kAxisNames[axis], dice);
        EXPECT_GE(dice, 0.9);
    }
}

// A small region with no partner across the gap (and no region near it there) is a branch end:
// it shrinks towards its centre and is gone half way, while the large one carries on.
TEST(FillBetweenSlices, ABranchEndShrinksAndEndsHalfWay) {
    const Extent e{80, 60, 9};
    VoxelVolume keys = Volume(e, 2);
    for (int v = 0; v < e.nv; ++v)
        for (int u = 0; u < e.nu; ++u) {
            const bool large = std::hypot(u - 25, v - 30) < 12, small = std::hypot(u - 65, v - 30) < 5;
            At(keys, 2, u, v, 0) = large || small ? 1.0f : 0.0f;
            At(keys, 2, u, v, 8) = large ? 1.0f : 0.0f;
        }
    const VoxelVolume result = Filled(keys, 2);
    long long previous = 1 << 30;
    for (int w = 1; w < 8; ++w) {
        long long smallArea = 0, largeArea = 0;
        for (int v = 0; v < e.nv; ++v)
            for (int u = 0; u < e.nu; ++u)
                if (At(result, 2, u, v, w) > 0.5f) (u > 45 ? smallArea : largeArea) += 1;
        SCOPED_TRACE(w);
        EXPECT_GT(largeArea, 400);
        if (w < 4) {
            EXPECT_GT(smallArea, 0);
            EXPECT_LT(smallArea, previous);
        } else {
            EXPECT_EQ(smallArea, 0);
        }
        previous = smallArea;
    }
}

TEST(FillBetweenSlices, NothingFillsWithoutAGapBetweenKeys) {
    const Extent e{20, 16, 12};
    auto disc = [](VoxelVolume& vol, int w) {
        for (int v = 0; v < 16; ++v)
            for (int u = 0; u < 20; ++u) At(vol, 2, u, v, w) = std::hypot(u - 10, v - 8) < 5 ? 1.0f : 0.3f;
    };
    struct Row {
        const char* name;
        std::vector<int> keySlices;
        SliceFillParams params;
        std::vector<int> keys, filled;
    };
    SliceFillParams z, badAxis, range;
    badAxis.axis = 3;
    range.first = 3;
    range.last = 11;
    const Row rows[] = {
        {"no keys", {}, z, {}, {}},
        {"one key", {4}, z, {4}, {}},
        {"keys side by side", {4, 5, 6}, z, {4, 5, 6}, {}},
        {"an axis that is none", {0, 5}, badAxis, {}, {}},
        {"keys before `first` do not count", {0, 5, 9}, range, {5, 9}, {6, 7, 8}},
        {"every gap fills", {0, 5, 9}, z, {0, 5, 9}, {1, 2, 3, 4, 6, 7, 8}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        VoxelVolume seg = Volume(e, 2);
        for (int w : row.keySlices) disc(seg, w);
        const SliceFill fill = FillBetweenSlices(seg, row.params);
        EXPECT_EQ(fill.keys, row.keys);
        std::vector<int> filled;
        for (const FilledSlice& s : fill.slices) filled.push_back(s.index);
        EXPECT_EQ(filled, row.filled);
        EXPECT_EQ(fill.box.empty(), row.filled.empty());
    }
    VoxelVolume missing = Volume(e, 2);
    disc(missing, 0);
    disc(missing, 5);
    missing.voxels.resize(100);
    EXPECT_TRUE(FillBetweenSlices(missing, SliceFillParams()).slices.empty());
}

// Discs whose radius follows a parabola across four keys: the cubic through the neighbouring
// keys follows it exactly, so across the middle gap the soft values along the centre row add
// up to the parabola's diameter (a straight line between the two keys would stay a voxel
// short on each side at the middle).
TEST(FillBetweenSlices, TheNeighbouringKeysBendTheFillAlongTheCurve) {
    const Extent e{64, 64, 13};
    // Painted as the voxels within r of the centre, a disc's edge lies half a voxel inside r.
    auto edge = [](double w) { return 23.5 - 0.25 * (w - 6) * (w - 6); };
    for (int axis = 0; axis < 3; ++axis) {
        SCOPED_TRACE(kAxisNames[axis]);
        VoxelVolume keys = Volume(e, axis);
        for (int w = 0; w < e.nw; w += 4)
            for (int v = 0; v < e.nv; ++v)
                for (int u = 0; u < e.nu; ++u) At(keys, axis, u, v, w) = std::hypot(u - 32, v - 32) < edge(w) + 0.5 ? 1.0f : 0.0f;
        const VoxelVolume result = Filled(keys, axis);
        for (int w = 5; w < 8; ++w) {
            double sum = 0;
            for (int u = 0; u < e.nu; ++u) sum += At(result, axis, u, 32, w);
            EXPECT_NEAR(sum, 2 * edge(w), 0.5) << "w " << w;
        }
    }
}
