#pragma once
// The bucket fill: region growing from a seed voxel within a closed ball, plain C++.

#include "BrushKernel.h"

struct FillParams {
    Point3d position;              // continuous voxel position of the click
    double radiusSquared = 400.0;  // spacing units squared; the ball is closed
    double inverseRadiusSquared = 0.0025;
    double exponent = 4.0;         // SensitivityExponent of the tool's sensitivity
    double paintValue = 1.0;       // above 0.5 adds, otherwise erases
    double intensityMin = 0.0, intensityMax = 0.0;  // the window grey values are normalised over (WindowIntensity)
};

// Grows from the seed (the position rounded, kept inside the grid) breadth first through face
// neighbours. Each reached voxel within the radius moves towards paintValue by
// u = w * (1 - (d^2 / r^2)^3), w the weight of its grey value against the grey value of the voxel
// under the position (cut towards zero); it spreads when its new value lies on the painted side
// of 0.5. Returns the box of every voxel taken from the queue, upper bounds exclusive, the
// seed alone included. Does nothing but return the seed's box unless the two volumes lie on one
// grid (SameGrid). Every weight is IntensityWeight's own (from a table for whole numbers).
VoxelBox BucketFill(const VoxelVolume& volume, VoxelVolume& segmentation, const FillParams& params);
