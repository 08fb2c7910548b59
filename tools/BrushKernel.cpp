/*
 * Turns a brush's position, radius and sensitivity into what a dab needs: a grey value scaled to a
 * range, an exponent and the box of voxels to visit.
 */
#include "BrushKernel.h"

#include <algorithm>
#include <cmath>

double NormalizeIntensity(double v, double lo, double hi) {
    if (hi == lo) return 0.0;
    return (v - lo) / (hi - lo);
}

double SensitivityExponent(double sensitivity, int power) {
    return 4.0 * std::pow(sensitivity, power) / std::pow(0.5, power);
}

VoxelBox BrushBox(const Point3d& p, double radius, const Point3i& dims, const Point3d& spacing,
                  bool paintMode3D, int activePlane) {
    // With c = 10.5, s = 2 and radius 5 the bounds are 8 and 13, so voxels 8 to 12. A centre far
    // outside the grid leaves lo >= hi, an empty box.
    auto range = [radius](double c, double s, int n, int& lo, int& hi) {
        lo = int(std::max(std::floor(c - radius / s), 0.0));
        hi = int(std::min(std::ceil(c + radius / s), double(n)));
    };
    VoxelBox b;
    range(p.x, spacing.x, dims.x, b.x0, b.x1);
    range(p.y, spacing.y, dims.y, b.y0, b.y1);
    range(p.z, spacing.z, dims.z, b.z0, b.z1);
    if (!paintMode3D) {
        // The fraction is dropped: p.z = 7.8 selects slice 7 alone.
        if (activePlane == 1) { b.z0 = int(p.z); b.z1 = b.z0 + 1; }
        else if (activePlane == 2) { b.y0 = int(p.y); b.y1 = b.y0 + 1; }
        else if (activePlane == 3) { b.x0 = int(p.x); b.x1 = b.x0 + 1; }
    }
    return b;
}
