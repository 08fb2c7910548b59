/*
 * Turns a brush position into the voxels it reaches, and finds the range of grey values used to
 * normalise them. BrushBox cuts a box around the position; SquaredOffsets over that box's x range
 * then feeds BallSpan, which narrows each row to the columns inside the ball. Scans index the
 * voxels unchecked, so IntensityRange tests the volume with SameGrid before scanning all of it.
 * The only lasting state is in BrushSettings, whose radius and two derived values must change
 * together.
 */
#include "BrushKernel.h"

#include <algorithm>
#include <cmath>
#include <limits>

bool SameGrid(const VoxelVolume& a, const VoxelVolume& b) {
    // Widened before the first product: 2048 * 2048 * 2048 is 8589934592, too large for an int.
    const long long count = (long long)a.dims.x * a.dims.y * a.dims.z;
    return a.dims == b.dims && a.dims.x > 0 && a.dims.y > 0 && a.dims.z > 0 &&
           a.voxelsHeld() == size_t(count) && b.voxelsHeld() == size_t(count);
}

namespace {
// The test is chosen at compile time, so that the voxel loop holds no branch it need not.
template <bool wholeOnly, typename T>
GreyRange Scan(const VoxelVolume& volume, const T* voxels, const VoxelBox& box) {
    // In float, as the voxels are; whole numbers convert exactly.
    float low = std::numeric_limits<float>::infinity(), high = -std::numeric_limits<float>::infinity();
    // Kept apart from the bounds, since a box holding only +infinity leaves `low` at its starting
    // value although it has a value that counts.
    bool any = false;
    const int x0 = box.x0, x1 = box.x1;
#pragma omp parallel for collapse(2) schedule(static) reduction(min : low) reduction(max : high) reduction(|| : any)
    for (int z = box.z0; z < box.z1; ++z) {
        for (int y = box.y0; y < box.y1; ++y) {
            const T* row = voxels + volume.index(0, y, z);
            if (wholeOnly) {
                // Branch-free too: the smoothing pass of a 16-bit file scans its box every pass.
                int seen = 0;
                // Starting from the running bounds carries earlier rows along, so the plain
                // assignments after the loop lose nothing.
                float rowLow = low, rowHigh = high;
#pragma omp simd reduction(min : rowLow) reduction(max : rowHigh) reduction(| : seen)
                for (int x = x0; x < x1; ++x) {
                    const float v = float(row[x]);
                    const bool whole = IsWholeNumber(v);
                    seen |= whole;
                    rowLow = whole && v < rowLow ? v : rowLow;
                    rowHigh = whole && v > rowHigh ? v : rowHigh;
                }
                low = rowLow;
                high = rowHigh;
                any = any || seen;
            } else {
                // No branch, so that the loop runs in vector steps: a NaN fails both
                // comparisons and is never taken.
                int seen = 0;
                float rowLow = low, rowHigh = high;
#pragma omp simd reduction(min : rowLow) reduction(max : rowHigh) reduction(| : seen)
                for (int x = x0; x < x1; ++x) {
                    const float v = float(row[x]);
                    // False only for NaN, so infinities count here, while the whole-number scan
                    // leaves them out.
                    seen |= v == v;
                    rowLow = v < rowLow ? v : rowLow;
                    rowHigh = v > rowHigh ? v : rowHigh;
                }
                low = rowLow;
                high = rowHigh;
                any = any || seen;
            }
        }
    }
    GreyRange range;
    // Without a counted value the default zeros stand, and the starting infinities never reach the
    // caller.
    if (any) range = {true, double(low), double(high)};
    return range;
}
}  // namespace

GreyRange ScanRange(const VoxelVolume& volume, const VoxelBox& box, bool wholeOnly) {
    if (box.empty()) return {};
    return volume.visit([&](const auto* voxels) {
        return wholeOnly ? Scan<true>(volume, voxels, box) : Scan<false>(volume, voxels, box);
    });
}

void IntensityRange(const VoxelVolume& volume, double& lo, double& hi) {
    const GreyRange range = SameGrid(volume, volume)
                                ? ScanRange(volume, {0, volume.dims.x, 0, volume.dims.y, 0, volume.dims.z}, false)
                                : GreyRange();
    lo = range.lo;
    hi = range.hi;
}

double SensitivityExponent(double sensitivity, int power) {
    return 4.0 * std::pow(sensitivity, power) / std::pow(0.5, power);
}

namespace {
// The negated test also sends NaN to 0. An axis of length 0 gives 0 as well, so the result is an
// index only when n > 0.
int ClampIndex(double i, int n) {
    // Compared as doubles first: a wild coordinate must not overflow the conversion to int.
    if (!(i >= 0.0)) return 0;
    if (i >= double(n - 1)) return std::max(n - 1, 0);
    return int(i);
}
}  // namespace

// With n = 10, c = 9.7 becomes 10.2, is cut to 10 and clamped to 9.
int RoundIndex(double c, int n) { return ClampIndex(std::trunc(c + 0.5), n); }
int TruncIndex(double c, int n) { return ClampIndex(std::trunc(c), n); }

Point3i RoundToGrid(const Point3d& p, const Point3i& dims) {
    return {RoundIndex(p.x, dims.x), RoundIndex(p.y, dims.y), RoundIndex(p.z, dims.z)};
}

Point3i TruncToGrid(const Point3d& p, const Point3i& dims) {
    return {TruncIndex(p.x, dims.x), TruncIndex(p.y, dims.y), TruncIndex(p.z, dims.z)};
}

VoxelBox BrushBox(const Point3d& p, double radius, const Point3i& dims, const Point3d& spacing,
                  bool paintMode3D, int activePlane) {
    // For c = 10.4, radius 3 and spacing 1 this gives 7 and 14, so columns 7 to 13. Each bound is
    // clamped on one side only: a ball wholly off the grid ends with lo >= hi, which reads as an
    // empty box.
    auto range = [radius](double c, double s, int n, int& lo, int& hi) {
        lo = int(std::max(std::floor(c - radius / s), 0.0));
        hi = int(std::min(std::ceil(c + radius / s), double(n)));
    };
    VoxelBox b;
    range(p.x, spacing.x, dims.x, b.x0, b.x1);
    range(p.y, spacing.y, dims.y, b.y0, b.y1);
    range(p.z, spacing.z, dims.z, b.z0, b.z1);
    if (!paintMode3D) {
        // The slice coordinate from the active view is a whole index inside the grid; the clamp
        // only keeps a stray caller from cutting a box outside it.
        if (activePlane == 1) { b.z0 = TruncIndex(p.z, dims.z); b.z1 = b.z0 + 1; }
        else if (activePlane == 2) { b.y0 = TruncIndex(p.y, dims.y); b.y1 = b.y0 + 1; }
        else if (activePlane == 3) { b.x0 = TruncIndex(p.x, dims.x); b.x1 = b.x0 + 1; }
    }
    return b;
}

void BrushSettings::SetRadius(int r) {
    // The floor of 1 keeps the inverse finite. Assigning `radius` directly would leave both
    // derived values stale.
    radius = std::max(r, 1);
    radiusSquared = double(radius) * double(radius);
    inverseRadiusSquared = 1.0 / radiusSquared;
}

bool BrushSettings::ApplyWheel(int rotation, bool controlDown, bool shiftDown) {
    if (controlDown) {
        // Stepping down from 2 asks for 0 and gets 1, so the next step up gives 3.
        SetRadius(radius + (rotation < 0 ? -2 : 2));
        return false;
    }
    if (shiftDown) {
        sensitivity += rotation < 0 ? -0.05 : 0.05;
        sensitivity = std::max(std::min(sensitivity, 1.0), 0.0);
        return false;
    }
    return true;
}

std::vector<double> SquaredOffsets(int from, int to, double centre, double spacing) {
    // A reversed range gives an empty vector; the bare difference would wrap to a huge size.
    std::vector<double> out(size_t(std::max(to - from, 0)));
    for (int i = from; i < to; ++i) {
        const double d = (centre - i) * spacing;
        out[size_t(i - from)] = d * d;
    }
    return out;
}

ColumnSpan BallSpan(const VoxelBox& box, const std::vector<double>& dx2, double px, double sx,
                    double dy2, double dz2, double radiusSquared, bool closed) {
    // What the y and z parts leave for x. With px = 10.4, sx = 1 and a rest of 9, the guesses are
    // columns 8 and 13.
    const double rest = radiusSquared - (dy2 + dz2);
    int guessFrom = box.x0, guessTo = box.x1 - 1;
    if (rest > 0 && sx > 0) {
        const double half = std::sqrt(rest) / sx;
        // Limited to one column beyond the row before the conversion to int; WalkSpan clamps the
        // guess again.
        guessFrom = int(std::max(std::ceil(px - half), double(box.x0 - 1)));
        guessTo = int(std::min(std::floor(px + half), double(box.x1)));
    }
    const double* d = dx2.data();
    const int x0 = box.x0;
    if (closed) {
        return WalkSpan(box.x0, box.x1, px, guessFrom, guessTo,
                        [&](int x) { return d[x - x0] + dy2 + dz2 <= radiusSquared; });
    }
    // The full sum decides each voxel, since comparing with the rounded `rest` could differ at the
    // rim. A poor guess costs extra tests but does not change the span.
    return WalkSpan(box.x0, box.x1, px, guessFrom, guessTo,
                    [&](int x) { return d[x - x0] + dy2 + dz2 < radiusSquared; });
}
