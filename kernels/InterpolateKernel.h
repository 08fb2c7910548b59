#pragma once
// Filling the slices between painted key slices: shape-based interpolation of signed distance
// maps, region by region, plain C++ over a segmentation. Nothing here writes into the
// segmentation but ApplySliceFill, so a caller can show the result before it is kept.
//
// Along `axis`, a key is a slice with at least one voxel above 0.5. Between two neighbouring
// keys, every slice (none of which holds a voxel above 0.5, or it would be a key) is filled;
// slices before the first key and after the last stay as they are.
//
// How a gap is filled: the regions of the two keys (8-connected in the slice) are paired by
// overlap: regions that overlap, directly or through a chain of overlaps, form one group (this
// is how a split or a join is followed). A region that overlaps nothing on the other side joins
// the group of the region there that it would overlap if their centres were laid on each other,
// when the two centres lie within the sum of the two regions' radii (a region that moved);
// otherwise it is a branch end and shrinks to its own centre, gone half way to the other key.
// Each group's two signed distance maps (in the slice's physical units, measured from the voxel
// edges) are blended along a cubic Hermite curve whose tangents come from the regions that
// continue the group in the keys before and after the gap (paired the same way), so that the
// fill follows the bend of the surface between keys; a straight line where there are none. The
// filled shape is where the blend is below 0, a union over the groups.
//
// Soft values: a filled voxel takes 0.5 - d (d the blended distance in voxels of the smaller
// in-slice spacing), kept within 0 and 1: a ramp one unit of d wide across the edge (about a
// voxel; wider where the blend is shallow, at thin parts and branch ends). It is above 0.5
// exactly where d < 0, so the voxels above 0.5 are the interpolated shape. A filled voxel never
// goes below the value it had (faint paint in a gap stays).

#include "BrushKernel.h"

#include <climits>
#include <vector>

struct SliceFillParams {
    int axis = 2;  // 0 x, 1 y, 2 z: the slices are the planes across this axis
    // Only keys within first..last (inclusive, along the axis) count, so only gaps inside it fill.
    int first = 0, last = INT_MAX;
};

struct FilledSlice {
    int index = 0;              // position along the axis
    VoxelBox box;               // one voxel thick along the axis
    std::vector<float> values;  // the box's new voxels, x fastest, then y, then z
};

struct SliceFill {
    int axis = 2;
    std::vector<int> keys;            // ascending
    std::vector<FilledSlice> slices;  // ascending index; a slice whose fill is empty is left out
    VoxelBox box;                     // the union of the slices' boxes; empty when nothing fills
};

// The fill of every gap between keys, without touching the segmentation. Runs the gaps' slices
// in parallel (OpenMP). An axis other than 0, 1 or 2, or a segmentation that does not hold the
// voxels its dims promise, gives an empty fill.
SliceFill FillBetweenSlices(const VoxelVolume& segmentation, const SliceFillParams& params);

// The same the plain way, the yardstick: one thread, whole slices, every distance measured
// directly to the nearest edge voxel. Applied, its fill is bit-identical to FillBetweenSlices'.
SliceFill FillBetweenSlicesPlain(const VoxelVolume& segmentation, const SliceFillParams& params);

// Writes the fill's values into the segmentation (which must have the dims it was computed on)
// and returns its box.
VoxelBox ApplySliceFill(const SliceFill& fill, VoxelVolume& segmentation);
