#pragma once
// Brush arithmetic shared by the tools and the slice renderer; no toolkit here.

#include "VoxelVolume.h"

// (v - lo) / (hi - lo); 0 when the range is empty, so a constant volume gives defined weights.
double NormalizeIntensity(double v, double lo, double hi);
// 4 * (2s)^n: 0 for s = 0, 4 for s = 0.5, 2^(n+2) for s = 1.
double SensitivityExponent(double sensitivity, int power);

// A box of voxels, lower bounds inclusive, upper bounds exclusive.
struct VoxelBox {
    int x0 = 0, x1 = 0, y0 = 0, y1 = 0, z0 = 0, z1 = 0;
    bool empty() const { return x0 >= x1 || y0 >= y1 || z0 >= z1; }
};

// The voxels that can lie within `radius` (spacing units) of p, clipped to the grid; in 2-D
// paint mode (paintMode3D false) cut to the slice of `activePlane` (1 XY, 2 XZ, 3 YZ) holding p.
VoxelBox BrushBox(const Point3d& p, double radius, const Point3i& dims, const Point3d& spacing,
                  bool paintMode3D, int activePlane);
