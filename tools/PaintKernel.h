#pragma once
// One dab of the paint brush and the clone brush: plain arithmetic over volumes.

#include "BrushKernel.h"

#include <vector>

struct DabParams {
    Point3d position;              // continuous voxel position of the dab's centre
    double radiusSquared = 400.0;  // spacing units squared; the ball is open
    double inverseRadiusSquared = 0.0025;
    double reference = 0.0;        // normalised grey value the weights compare against
    double exponent = 4.0;         // SensitivityExponent of the tool's sensitivity
    double paintValue = 1.0;       // 1 adds, 0 erases
    double intensityMin = 0.0, intensityMax = 0.0;
};

// Every segmentation voxel of `box` whose centre lies closer than the radius to the position
// moves towards paintValue by b = w * 0.05 * (1 - d^2 / r^2), w = IntensityWeight(reference,
// its normalised grey value, exponent). Does nothing when the two volumes' dims differ; the
// box must lie inside the grid (BrushBox gives such boxes).
//
// Voxels are independent, so rows are split among threads with x innermost; for whole-number
// grey values the weight is computed once per distinct value of the box. The result is
// bit-identical to PaintDabPlain.
void PaintDab(const VoxelVolume& volume, VoxelVolume& segmentation, const VoxelBox& box,
              const DabParams& params);

// The same dab the plain way (one power function per voxel, x outermost): the yardstick the
// fast dab is tested and measured against.
void PaintDabPlain(const VoxelVolume& volume, VoxelVolume& segmentation, const VoxelBox& box,
                   const DabParams& params);

// For whole-number grey values: the weight of each value from `lowest` on, so that a loop can
// look it up instead of calling the power function per voxel.
struct WeightTable {
    bool usable = false;  // false: the box has too many distinct values, or none are whole
    bool spansVolumeRange = false;  // the table covers every whole value the volume can hold
    long long lowest = 0;
    std::vector<double> weights;
};

// Tabulates IntensityWeight for each whole number of the volume's range when that range is
// whole and narrow (8- and 16-bit files), otherwise for those of the box when they span a range
// no larger than half the box (a float file's box is not scanned). Voxels that are not whole
// numbers, or lie outside the table, must still be weighed one by one.
WeightTable TabulateWeights(const VoxelVolume& volume, const VoxelBox& box, double reference,
                            double exponent, double intensityMin, double intensityMax);

