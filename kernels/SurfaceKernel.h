#pragma once
// The surface of a soft label at a level (0.5): marching tetrahedra over the cells of the grid,
// in the blocks of the undo history, so that a stroke rebuilds only the blocks it touched.
//
// The grid is read as if padded with one layer of zeros on every side: a label that reaches the
// border still gives a closed surface. Each cube of eight samples is cut into six tetrahedra
// along its main diagonal (the same diagonal in every cube, so that neighbouring cubes cut their
// shared face alike); every surface vertex lies on an edge between two samples, named by that
// edge, so that the triangles of neighbouring cells and blocks share their vertices exactly and
// the merged surface is closed: every edge belongs to exactly two triangles. A sample counts as
// inside when it is above the level.
//
// Positions are continuous voxel coordinates (x, y, z of the sample grid); callers place them in
// the patient's space (SurfaceMesh.h). Triangles are wound counter-clockwise seen from outside.

#include "BrushKernel.h"
#include "VoxelVolume.h"

#include <cstdint>
#include <vector>

// Cells are numbered from -1 (the padding before the first sample) to n - 1 (the cell between
// the last sample and the padding after it) along an axis of n samples; a block holds 16 of them.
constexpr int kSurfaceBlock = 16;
// The samples a block reads: its 17 corners along an axis and one more on each side for the
// gradient, 19 in all, from the block's first cell - 1.
constexpr int kSurfaceSamples = kSurfaceBlock + 3;

struct SurfaceBlockIndex {
    int bx = 0, by = 0, bz = 0;
};

// Blocks along each axis of a grid of `dims` samples.
Point3i SurfaceBlockCounts(const Point3i& dims);
// The blocks whose cells or gradients read a sample inside `changed` (upper bounds exclusive),
// clipped to the grid's blocks.
void SurfaceBlocksTouching(const Point3i& dims, const VoxelBox& changed, Point3i& first, Point3i& last);

// The samples one block reads, copied out of the field (zero outside it), so that the surface can
// be built on another thread while the field goes on changing. `crosses` is false when every
// sample is on one side of the level: the block has no surface and need not be built.
struct SurfaceBlockSamples {
    SurfaceBlockIndex block;
    bool crosses = false;
    std::vector<float> values;  // kSurfaceSamples^3, x fastest
};
// Without a crossing the samples are left empty.
void CopySurfaceBlock(const VoxelVolume& field, const SurfaceBlockIndex& block, float level, SurfaceBlockSamples& out);
// Whether the block's corners lie on both sides of the level, read straight from the field.
bool SurfaceBlockCrosses(const VoxelVolume& field, const SurfaceBlockIndex& block, float level);

// One block's triangles. `keys` names each vertex by the grid edge it lies on, the same number in
// every block that meets the edge. Normals (unit, pointing out) come from the field's gradient.
struct SurfaceBlockMesh {
    SurfaceBlockIndex block;
    std::vector<float> positions;  // x, y, z per vertex, voxel coordinates
    std::vector<float> normals;    // x, y, z per vertex, voxel coordinates' gradient, unit
    std::vector<uint64_t> keys;
    std::vector<uint32_t> triangles;  // three vertex numbers each
    bool empty() const { return triangles.empty(); }
};
// `dims` is the whole field's size (for the edge numbers). `stride` 2 cuts cells of 2 x 2 x 2
// samples instead, a quarter of the triangles, for drawing a surface smaller than its voxels on
// the screen; such blocks are not closed at their seams, so they are for the eye only.
void BuildSurfaceBlock(const SurfaceBlockSamples& samples, const Point3i& dims, float level, SurfaceBlockMesh& out,
                       int stride = 1);

// A closed triangle mesh: vertices shared between triangles.
struct TriangleMesh {
    std::vector<float> positions;     // x, y, z per vertex
    std::vector<uint32_t> triangles;  // three vertex numbers each
    size_t vertexCount() const { return positions.size() / 3; }
    size_t triangleCount() const { return triangles.size() / 3; }
};

// The whole surface of `field` at `level` in voxel coordinates, blocks built in parallel and
// joined at their shared vertices.
TriangleMesh ExtractSurface(const VoxelVolume& field, float level);
// Joins blocks built with BuildSurfaceBlock into one mesh.
TriangleMesh JoinSurfaceBlocks(const std::vector<SurfaceBlockMesh>& blocks);

// Taubin's smoothing (a shrink step and an inflate step per iteration) of the vertices towards
// their neighbours: lowers the staircase of a hard mask without the shrinkage of plain averaging.
void SmoothMesh(TriangleMesh& mesh, int iterations);
// The volume the mesh encloses, in the cube of its coordinates' unit (the divergence theorem).
double EnclosedVolume(const TriangleMesh& mesh);
// Edges that do not belong to exactly two triangles (0 for a closed surface).
size_t OpenEdgeCount(const TriangleMesh& mesh);

// The first point along the ray from `from` in direction `direction` (voxel coordinates, the
// direction need not be unit) where the field, trilinearly interpolated, rises above `level`:
// where the ray meets the surface. False when it never does within the padded grid.
bool FirstSurfaceCrossing(const VoxelVolume& field, const double from[3], const double direction[3], float level,
                          double hit[3]);
