#include "FillKernel.h"

#include "WeightKernel.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <vector>

namespace {

// Indices relative to a box that holds every voxel the fill can reach: the ball's bounding box
// widened by the layer its neighbours add. The visited set is a bitmap over the box; a radius
// that takes in a whole gigavoxel volume makes a box of more than 2^32 voxels.
struct FillGrid {
    int x0, y0, z0, nx, ny, nz;
    uint64_t index(int x, int y, int z) const {
        return uint64_t(x - x0) + uint64_t(nx) * (uint64_t(y - y0) + uint64_t(ny) * uint64_t(z - z0));
    }
};

void Reach(double c, double radius, double spacing, int n, int seed, int& lo, int& count) {
    const double half = radius / spacing;
    // One layer for the neighbours of the ball, one more against rounding at its rim.
    double from = std::floor(c - half) - 2.0, to = std::ceil(c + half) + 2.0;
    from = std::max(from, 0.0);
    to = std::min(to, double(n - 1));
    lo = std::min(int(from), seed);
    const int hi = std::max(int(to), seed);
    count = hi - lo + 1;
}

}  // namespace

VoxelBox BucketFill(const VoxelVolume& volume, VoxelVolume& segmentation, const FillParams& params) {
    const Point3i dims = volume.dims;
    const Point3d p = params.position;
    const Point3i seed = RoundToGrid(p, dims);
    VoxelBox changed{seed.x, seed.x + 1, seed.y, seed.y + 1, seed.z, seed.z + 1};
    if (!SameGrid(volume, segmentation)) return changed;
    const Point3d s = volume.spacing;
    const double lo = params.intensityMin, hi = params.intensityMax;
    const double k = params.exponent;
    const Point3i under = TruncToGrid(p, dims);
    const double reference = WindowIntensity(volume.value(under.x, under.y, under.z), lo, hi);
    const bool adding = params.paintValue > 0.5;

    const double radius = std::sqrt(params.radiusSquared);
    FillGrid grid;
    Reach(p.x, radius, s.x, dims.x, seed.x, grid.x0, grid.nx);
    Reach(p.y, radius, s.y, dims.y, seed.y, grid.y0, grid.ny);
    Reach(p.z, radius, s.z, dims.z, seed.z, grid.z0, grid.nz);
    const size_t gridCount = size_t(grid.nx) * size_t(grid.ny) * size_t(grid.nz);

    // The fill may reach any voxel of the closed ball, which fills about half of its box.
    const Weighing weighing{lo, hi, k};
    const VoxelBox reach{grid.x0, grid.x0 + grid.nx, grid.y0, grid.y0 + grid.ny, grid.z0, grid.z0 + grid.nz};
    const WeightTable table = WeightTable::Against(
        reference, TableSpan(volume, reach, weighing, (long long)gridCount / 2, TableKind::Reference), weighing);
    auto weight = [&](float v) {
        int whole;
        double w;
        if (WholeNumber(v, whole) && table.Find(whole, w)) return w;
        return IntensityWeight(reference, WindowIntensity(v, lo, hi), k);
    };

    // The visited set: one bit per voxel of the fill's box. The queue holds coordinates, so
    // that nothing is divided back out of an index; it only ever holds the fill's front, and a
    // deque reuses the blocks it frees instead of touching fresh memory for every voxel.
    std::vector<uint64_t> visited((gridCount + 63) / 64, 0);
    struct Entry { int x, y, z; };
    std::deque<Entry> queue;
    auto visit = [&](int x, int y, int z) {
        const uint64_t i = grid.index(x, y, z);
        uint64_t& word = visited[i >> 6];
        const uint64_t bit = uint64_t(1) << (i & 63);
        if (word & bit) return;
        word |= bit;
        queue.push_back({x, y, z});
    };
    visit(seed.x, seed.y, seed.z);

    const int gx1 = grid.x0 + grid.nx, gy1 = grid.y0 + grid.ny, gz1 = grid.z0 + grid.nz;
    int xMin = seed.x, xMax = seed.x, yMin = seed.y, yMax = seed.y, zMin = seed.z, zMax = seed.z;
    while (!queue.empty()) {
        const Entry v = queue.front();
        queue.pop_front();
        xMin = std::min(xMin, v.x); xMax = std::max(xMax, v.x);
        yMin = std::min(yMin, v.y); yMax = std::max(yMax, v.y);
        zMin = std::min(zMin, v.z); zMax = std::max(zMax, v.z);
        const double d2 = ((p.x - v.x) * s.x) * ((p.x - v.x) * s.x) +
                          ((p.y - v.y) * s.y) * ((p.y - v.y) * s.y) +
                          ((p.z - v.z) * s.z) * ((p.z - v.z) * s.z);
        if (d2 > params.radiusSquared) continue;
        const size_t at = volume.index(v.x, v.y, v.z);
        const double w = weight(volume.value(at));
        const double f = d2 * params.inverseRadiusSquared;
        const double u = w * (1.0 - f * f * f);
        float& value = segmentation.voxels[at];
        value = BlendValue(value, u, params.paintValue);
        if ((value > 0.5f) != adding) continue;
        // The face neighbours inside the grid in the order x+1, x-1, y+1, y-1, z+1, z-1, as
        // neighbours6 gives them. The box holds every neighbour of a voxel of the ball; its
        // bounds only guard against a ball that rounding at its rim let grow.
        if (v.x + 1 < gx1) visit(v.x + 1, v.y, v.z);
        if (v.x - 1 >= grid.x0) visit(v.x - 1, v.y, v.z);
        if (v.y + 1 < gy1) visit(v.x, v.y + 1, v.z);
        if (v.y - 1 >= grid.y0) visit(v.x, v.y - 1, v.z);
        if (v.z + 1 < gz1) visit(v.x, v.y, v.z + 1);
        if (v.z - 1 >= grid.z0) visit(v.x, v.y, v.z - 1);
    }
    changed = {xMin, xMax + 1, yMin, yMax + 1, zMin, zMax + 1};
    return changed;
}
