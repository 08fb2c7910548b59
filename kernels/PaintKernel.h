#pragma once
// One dab of the paint brush and the clone brush: plain arithmetic over volumes.

#include "BrushKernel.h"

#include <vector>

struct DabParams {
    Point3d position;              // continuous voxel position of the dab's centre
    double radiusSquared = 400.0;  // spacing units squared; the ball is open
    double inverseRadiusSquared = 0.0025;
    double reference = 0.0;        // grey value the weights compare against, normalised over the window
    double exponent = 4.0;         // SensitivityExponent of the tool's sensitivity
    double paintValue = 1.0;       // 1 adds, 0 erases
    double intensityMin = 0.0, intensityMax = 0.0;  // the window grey values are normalised over (WindowIntensity)
};

// Every segmentation voxel of `box` whose centre lies closer than the radius to the position
// moves towards paintValue by b = w * 0.05 * (1 - d^2 / r^2), w = IntensityWeight(reference,
// its grey value normalised over the window, exponent). Does nothing unless the two volumes lie on one grid
// (SameGrid); the box must lie inside the grid (BrushBox gives such boxes).
//
// Voxels are independent, so rows are split among threads with x innermost, and each row's
// weights are taken together (WeightBatch): whole-number grey values from a table or one by one,
// bit-identical to PaintDabPlain; others with the vectorised power, within 1e-15 of its weights,
// which may move a stored float by a unit in its last place.
void PaintDab(const VoxelVolume& volume, VoxelVolume& segmentation, const VoxelBox& box,
              const DabParams& params);

// The same dab the plain way (one power function per voxel, x outermost): the yardstick the
// fast dab is tested and measured against.
void PaintDabPlain(const VoxelVolume& volume, VoxelVolume& segmentation, const VoxelBox& box,
                   const DabParams& params);
