#pragma once
// One pass of the smoothing brush: an edge-aware mean of the face neighbours, plain C++.

#include "BrushKernel.h"

struct SmoothParams {
    Point3d position;              // continuous voxel position of the click
    double radiusSquared = 400.0;  // spacing units squared; the ball is closed
    double exponent = 4.0;         // SensitivityExponent of the tool's sensitivity
    double intensityMin = 0.0, intensityMax = 0.0;  // the window grey values are normalised over (WindowIntensity)
};

// The segmentation values a pass reads the neighbours from, as they were when the tool was
// chosen (the caller keeps them): the values of `box`, x fastest, at `values`, which the caller
// owns. It must cover the pass's reach (SmoothReach), so that nothing of the size of the volume
// is read.
struct SmoothReference {
    VoxelBox box;
    const float* values = nullptr;
    // The values of row (y, z), from x = box.x0 on.
    const float* Row(int y, int z) const {
        return values + (size_t(z - box.z0) * size_t(box.y1 - box.y0) + size_t(y - box.y0)) * size_t(box.x1 - box.x0);
    }
    float At(int x, int y, int z) const { return Row(y, z)[x - box.x0]; }
};

// What a pass over `box` reads of the reference: the box grown by one voxel (the face
// neighbours), clipped to a grid of `dims`.
VoxelBox SmoothReach(const VoxelBox& box, const Point3i& dims);

// Sets every segmentation voxel of the box within the radius to sum(w_n * ref(n)) / sum(w_n) over
// its face neighbours n inside the grid, ref the reference's values, w_n = IntensityWeight(own
// grey value, n's grey value). A voxel whose weights sum to 0 keeps its value. Does nothing
// unless the volume and the segmentation lie on one grid (SameGrid) and the reference covers
// the reach; the box must lie inside the grid.
//
// Each face's weight is computed once and shared by the two voxels it joins, a row of faces at a
// time (WeightBatch): bit-identical to SmoothPassPlain where both grey values of every face are
// whole numbers; otherwise each weight lies within 1e-15 of the plain one, which may move a
// stored float by a unit in its last place.
void SmoothPass(const VoxelVolume& volume, VoxelVolume& segmentation, const SmoothReference& reference,
                const VoxelBox& box, const SmoothParams& params);

// The same pass the plain way (six power functions per voxel, x outermost): the yardstick.
void SmoothPassPlain(const VoxelVolume& volume, VoxelVolume& segmentation, const SmoothReference& reference,
                     const VoxelBox& box, const SmoothParams& params);

// The whole-volume form, the way the tool kept its reference before it was copied on write:
// first copies the box of the segmentation into the working copy (the whole segmentation when
// the copy's dims differ from it, as after a load while the tool stayed selected), then runs the
// pass above with the working copy as the reference.
void SmoothPass(const VoxelVolume& volume, VoxelVolume& segmentation, VoxelVolume& workingCopy,
                const VoxelBox& box, const SmoothParams& params);
void SmoothPassPlain(const VoxelVolume& volume, VoxelVolume& segmentation, VoxelVolume& workingCopy,
                     const VoxelBox& box, const SmoothParams& params);
