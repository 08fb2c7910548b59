#pragma once
// Brush arithmetic shared by the tools and the slice renderer; no toolkit here.

#include "VoxelVolume.h"

#include <algorithm>
#include <cmath>
#include <vector>

// (v - lo) / (hi - lo); 0 when the range is empty, so a constant volume gives defined weights.
// Inline: the voxel loops call it per voxel.
inline double NormalizeIntensity(double v, double lo, double hi) {
    if (hi == lo) return 0.0;
    return (v - lo) / (hi - lo);
}
// The tools' normalisation over a window lo..hi (lo <= hi) of grey values: (v - lo) / (hi - lo)
// kept within 0..1, so that what lies outside the window counts as its nearest edge, as the
// views show it. A window of zero width is a threshold: 1 above it, 0 otherwise, NaN included
// (as NormalizeIntensity gives a constant volume). Over the volume's own range this gives
// NormalizeIntensity's bits: rounding is monotone, so the quotient never leaves 0..1 there, and
// a quotient that is not a number (an infinite range) stays one.
inline double WindowIntensity(double v, double lo, double hi) {
    if (hi == lo) return v > hi ? 1.0 : 0.0;
    double t = (v - lo) / (hi - lo);
    t = t < 0.0 ? 0.0 : t;
    return t > 1.0 ? 1.0 : t;
}
// 4 * (2s)^n: 0 for s = 0, 4 for s = 0.5, 2^(n+2) for s = 1.
double SensitivityExponent(double sensitivity, int power);

// How much a voxel of normalised grey value a counts against the reference: (1 - |ref - a|)^k.
// A grey value that is not a number (in either place) counts 0, so that it can never carry a
// NaN into the segmentation; k = 0 gives 1 for every real grey value. Inline because every
// voxel loop calls it and the fast paths must give the very same bits as the plain ones.
inline double IntensityWeight(double reference, double a, double exponent) {
    if (std::isnan(reference) || std::isnan(a)) return 0.0;
    double base = 1.0 - std::fabs(reference - a);
    if (std::isnan(base)) return 0.0;  // both infinite
    // Only grey values outside the normalised range (a reference kept from another volume)
    // reach below 0; a negative base would give NaN or a weight above 1.
    if (base < 0.0) base = 0.0;
    return std::pow(base, exponent);
}

// (1 - b) * old + b * target in double, stored as float: how every tool moves a segmentation
// voxel. An old value that is not a number counts as 0, so that no tool writes one.
inline float BlendValue(float old, double b, double target) {
    const double o = std::isnan(old) ? 0.0 : double(old);
    return float((1.0 - b) * o + b * target);
}

// True when the two volumes lie on one grid: equal dims, and each holds exactly
// dims.x * dims.y * dims.z voxels, at least one. Every kernel checks its volumes with it before
// indexing one by the other's coordinates.
bool SameGrid(const VoxelVolume& a, const VoxelVolume& b);

// Whole numbers this far from 0 convert to int and back exactly, and their table offsets fit.
constexpr float kWholeLimit = 1.0e9f;

// True, with the number in `whole`, for a grey value that is a whole number (as every value
// read from an 8- or 16-bit file is); the weight tables are indexed by it.
inline bool WholeNumber(float v, int& whole) {
    if (!(v >= -kWholeLimit && v <= kWholeLimit)) return false;  // also false for NaN
    whole = int(v);
    return float(whole) == v;
}

// Whether WholeNumber holds, without branches or conversions, so that a run is tested in
// vector steps: below 2^23 adding and taking away 2^23 rounds a float to a whole number, above
// it every float is one; NaN fails every comparison.
inline bool IsWholeNumber(float v) {
    const float m = std::fabs(v);
    const float rounded = (m + 8388608.0f) - 8388608.0f;
    return (m <= kWholeLimit) & ((m >= 8388608.0f) | (rounded == m));
}

// A box of voxels, lower bounds inclusive, upper bounds exclusive.
struct VoxelBox {
    int x0 = 0, x1 = 0, y0 = 0, y1 = 0, z0 = 0, z1 = 0;
    bool empty() const { return x0 >= x1 || y0 >= y1 || z0 >= z1; }
    long long voxelCount() const {
        return empty() ? 0 : (long long)(x1 - x0) * (y1 - y0) * (z1 - z0);
    }
    bool operator==(const VoxelBox& o) const {
        return x0 == o.x0 && x1 == o.x1 && y0 == o.y0 && y1 == o.y1 && z0 == o.z0 && z1 == o.z1;
    }
};

// The smallest and largest grey value of a box. `any` is false (and both are 0) when the box
// holds none that counts.
struct GreyRange {
    bool any = false;
    double lo = 0.0, hi = 0.0;
};

// The one scan for a range of grey values: values that are not a number never count, and with
// `wholeOnly` only whole numbers (WholeNumber) do, so that a weight table can be sized from
// the result. The box must lie inside the volume's grid.
GreyRange ScanRange(const VoxelVolume& volume, const VoxelBox& box, bool wholeOnly);

// Smallest and largest voxel value of the whole volume, ignoring values that are not a
// number; both 0 when there is none, or when the volume does not hold the voxels its dims
// promise.
void IntensityRange(const VoxelVolume& volume, double& lo, double& hi);

// The integer part of c + 0.5, then kept inside 0 .. n - 1: a position within half a voxel of
// the far end of an axis would otherwise round to one past the end.
int RoundIndex(double c, int n);
// The integer part of c (towards zero), kept inside 0 .. n - 1.
int TruncIndex(double c, int n);
Point3i RoundToGrid(const Point3d& p, const Point3i& dims);
Point3i TruncToGrid(const Point3d& p, const Point3i& dims);

// The voxels that can lie within `radius` (spacing units) of p, clipped to the grid; in 2-D
// paint mode (paintMode3D false) cut to the slice of `activePlane` (1 XY, 2 XZ, 3 YZ) holding p.
VoxelBox BrushBox(const Point3d& p, double radius, const Point3i& dims, const Point3d& spacing,
                  bool paintMode3D, int activePlane);

// The columns [from, to) of one row of a box whose voxels lie inside a ball; from == to when
// none do.
struct ColumnSpan {
    int from = 0, to = 0;
    bool empty() const { return from >= to; }
};

// The voxels x0 <= x < x1 of a row for which inside(x) holds, given that they form one run
// around `centre` (true for a ball: along a row the distance falls towards the centre and rises
// after it) and that `guessFrom` and `guessTo` (inclusive) are near the run's ends. Walks from
// the guess, so that each voxel's decision is exactly inside(x) while a row costs a few tests.
template <typename Inside>
ColumnSpan WalkSpan(int x0, int x1, double centre, int guessFrom, int guessTo, Inside inside) {
    if (x0 >= x1) return {};
    auto clamp = [](int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); };
    // The voxel nearest the centre is inside whenever any voxel of the row is.
    const double below = std::floor(centre);
    const int m1 = below < x0 ? x0 : (below > x1 - 1 ? x1 - 1 : int(below));
    const int m2 = clamp(m1 + 1, x0, x1 - 1);
    int m;
    if (inside(m1)) m = m1;
    else if (inside(m2)) m = m2;
    else return {};
    int a = clamp(guessFrom, x0, m), b = clamp(guessTo, m, x1 - 1);
    if (inside(a)) { while (a > x0 && inside(a - 1)) --a; }
    else { while (!inside(a)) ++a; }
    if (inside(b)) { while (b < x1 - 1 && inside(b + 1)) ++b; }
    else { while (!inside(b)) --b; }
    return {a, b + 1};
}

// ((centre - i) * spacing)^2 for i = from .. to - 1: one axis's part of the squared distance,
// computed exactly as the plain loops compute it.
std::vector<double> SquaredOffsets(int from, int to, double centre, double spacing);

// The columns of row (dy2, dz2 its y and z parts of the squared distance) that lie inside the
// ball: d^2 < radiusSquared, or <= when `closed`; dx2 from SquaredOffsets over the box's x range.
ColumnSpan BallSpan(const VoxelBox& box, const std::vector<double>& dx2, double px, double sx,
                    double dy2, double dz2, double radiusSquared, bool closed);

// Radius and sensitivity of a brush tool and the wheel rule that changes them. The tools
// inherit it, so that the fields read as the tool's own (`tool.radius`).
struct BrushSettings {
    int radius = 20;
    double radiusSquared = 400.0;
    double inverseRadiusSquared = 0.0025;
    double sensitivity = 0.5;

    void SetRadius(int r);
    // One wheel step: with Ctrl the radius moves by 2 (never below 1), otherwise with Shift the
    // sensitivity by 0.05 (kept within 0 .. 1). A rotation of 0 counts as upwards. Returns
    // false when the step was used here, true when the view should change slice instead.
    bool ApplyWheel(int rotation, bool controlDown, bool shiftDown);
};
