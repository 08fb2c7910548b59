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
    double minimumDice;
};

const Extent kExtent{80, 72, 61};

std::vector<Shape> Shapes() {
    return {
        {"sphere", [](double u, double v, double w) { return std::hypot(u - 40, v - 36, w - 30) < 24; }, 0.9},
        {"tilted ellipsoid",
         [](double u, double v, double w) {
             double x = u - 40, y = v - 36, z = w - 30;
             Rotate(x, y, z, 0.6, 0.35);
             return (x / 30) * (x / 30) + (y / 14) * (y / 14) + (z / 12) * (z / 12) < 1;
         },
         0.9},
        {"torus",  // its axis tilted towards the slices: rings, crescents, two parts joining
         [](double u, double v, double w) {
             double x = u - 40, y = v - 36, z = w - 30;
             Rotate(x, y, z, 1.0, 0.3);
             const double ring = std::hypot(x, y) - 19;
             return std::hypot(ring, z) < 8;
         },
         0.9},
        {"Y-shaped branching tube",
         [](double u, double v, double w) {
             const double base[3] = {40, 36, 3}, fork[3] = {40, 36, 28}, left[3] = {20, 28, 57}, right[3] = {60, 44, 57};
             return SegmentDistance(u, v, w, base, fork) < 7 || SegmentDistance(u, v, w, fork, left) < 7 ||
                    SegmentDistance(u, v, w, fork, right) < 7;
         },
         0.85},
        {"two blobs that merge",
         [](double u, double v, double w) {
             const double a0[3] = {20, 30, 8}, a1[3] = {38, 36, 40}, b0[3] = {60, 42, 8}, b1[3] = {42, 36, 40};
             return SegmentDistance(u, v, w, a0, a1) < 10 || SegmentDistance(u, v, w, b0, b1) < 10;
         },
         0.9},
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
            EXPECT_GE(dice, shape.minimumDice);
        }
    }
}
