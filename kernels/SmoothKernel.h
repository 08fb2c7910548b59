#pragma once
// One pass of the smoothing brush: an edge-aware mean of the face neighbours, plain C++.

#include "BrushKernel.h"

struct SmoothParams {
    Point3d position;              // continuous voxel position of the click
    double radiusSquared = 400.0;  // spacing units squared; the ball is closed
    double exponent = 4.0;         // SensitivityExponent of the tool's sensitivity
    double intensityMin = 0.0, intensityMax = 0.0;  // the window grey values are normalised over (WindowIntensity)
};

// First copies the box of the segmentation into the working copy (the whole segmentation when
// the copy's dims differ from it, as after a load while the tool stayed selected), then sets
// every segmentation voxel of the box within the radius to sum(w_n * copy(n)) / sum(w_n) over its
// face neighbours n inside the grid, w_n = IntensityWeight(own grey value, n's grey value). A
// voxel whose weights sum to 0 keeps its value. Does nothing unless the volume and the
// segmentation lie on one grid (SameGrid); the box must lie inside the grid.
//
// Each face's weight is computed once and shared by the two voxels it joins, a row of faces at a
// time (WeightBatch): bit-identical to SmoothPassPlain where both grey values of every face are
// whole numbers; otherwise each weight lies within 1e-15 of the plain one, which may move a
// stored float by a unit in its last place.
void SmoothPass(const VoxelVolume& volume, VoxelVolume& segmentation, VoxelVolume& workingCopy,
                const VoxelBox& box, const SmoothParams& params);

// The same pass the plain way (six power functions per voxel, x outermost): the yardstick.
void SmoothPassPlain(const VoxelVolume& volume, VoxelVolume& segmentation, VoxelVolume& workingCopy,
                     const VoxelBox& box, const SmoothParams& params);
