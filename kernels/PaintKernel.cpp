/*
 * Moves segmentation voxels inside a ball towards a paint value, each by a step scaled by its
 * distance from the centre and by how its grey value weighs against one reference. PaintDab works
 * row by row: it finds the columns inside the ball, fills a per-thread buffer with their weights,
 * then blends that run. PaintDabPlain handles one voxel at a time, without table or buffers. Both
 * write in place and read only the voxel's own old value, so parallel iterations do not depend on
 * each other.
 */
#include "PaintKernel.h"

#include "WeightKernel.h"

#include <type_traits>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

void PaintDab(const VoxelVolume& volume, VoxelVolume& segmentation, const VoxelBox& box,
              const DabParams& params) {
    // The offset rowStart below addresses both volumes, which holds only when their grids match.
    if (box.empty() || !SameGrid(volume, segmentation)) return;
    const Point3d p = params.position;
    const Point3d s = volume.spacing;
    const Weighing weighing{params.intensityMin, params.intensityMax, params.exponent};
    // The ball fills about half of its box.
    const WholeSpan span = TableSpan(volume, box, weighing, box.voxelCount() / 2, TableKind::Reference);
    // The reference is fixed for the whole dab, so one table, built before the threads start,
    // serves every row.
    const WeightTable table = WeightTable::Against(params.reference, span, weighing);

    // The squared distance is summed in the same order as the plain form, x + y + z, so that
    // both give the same bits.
    const std::vector<double> dx2 = SquaredOffsets(box.x0, box.x1, p.x, s.x);

    int threads = 1;
#ifdef _OPENMP
    // The team can turn out smaller than this but not larger, so thread numbers stay inside the
    // buffers sized from it.
    threads = omp_get_max_threads();
#endif
    // Each thread weighs a row at a time into a buffer of its own, made here so that nothing
    // allocates inside the parallel region.
    std::vector<WeightBatch> batches(static_cast<size_t>(threads), WeightBatch(weighing));
    std::vector<std::vector<double>> rowWeights(static_cast<size_t>(threads), std::vector<double>(size_t(box.x1 - box.x0)));

#pragma omp parallel num_threads(threads)
    {
        int thread = 0;
#ifdef _OPENMP
        thread = omp_get_thread_num();
#endif
        WeightBatch& batch = batches[size_t(thread)];
        double* w = rowWeights[size_t(thread)].data();
#pragma omp for collapse(2) schedule(static)
        for (int z = box.z0; z < box.z1; ++z) {
            for (int y = box.y0; y < box.y1; ++y) {
                const double dz = (p.z - z) * s.z;
                const double dy = (p.y - y) * s.y;
                const double dz2 = dz * dz, dy2 = dy * dy;
                // Rounding is monotone, so a row whose y and z parts alone reach the radius has
                // no voxel inside the ball.
                if (dy2 + dz2 >= params.radiusSquared) continue;
                // The final false asks for the open ball, in line with the >= test above; the
                // smoothing pass, which keeps its boundary, passes true.
                const ColumnSpan columns = BallSpan(box, dx2, p.x, s.x, dy2, dz2, params.radiusSquared, false);
                if (columns.empty()) continue;
                const size_t rowStart = volume.index(0, y, z);
                const int n = columns.to - columns.from;
                float* seg = segmentation.data() + rowStart;
                volume.visit([&](const auto* grey) {
                    using T = std::remove_cv_t<std::remove_pointer_t<decltype(grey)>>;
                    if constexpr (std::is_same_v<T, float>)
                        batch.Against(table, params.reference, grey + rowStart + columns.from, n, w);
                    else
                        batch.AgainstWhole(table, params.reference, grey + rowStart + columns.from, n, w);
                });
                for (int x = columns.from; x < columns.to; ++x) {
                    // Three index origins meet here: with box.x0 = 10 and columns.from = 12, x =
                    // 15 reads dx2[5], w[3] and seg[15].
                    const double d2 = dx2[size_t(x - box.x0)] + dy2 + dz2;
                    // With radiusSquared 400, its inverse 0.0025 and weight 1, b is 0.05 at the
                    // centre and 0.0375 at d2 = 100.
                    const double b = w[x - columns.from] * 0.05 * (1.0 - d2 * params.inverseRadiusSquared);
                    seg[x] = BlendValue(seg[x], b, params.paintValue);
                }
            }
        }
    }
}

void PaintDabPlain(const VoxelVolume& volume, VoxelVolume& segmentation, const VoxelBox& box,
                   const DabParams& params) {
    if (box.empty() || !SameGrid(volume, segmentation)) return;
    const Point3d p = params.position;
    const Point3d s = volume.spacing;
#pragma omp parallel for schedule(static)
    for (int x = box.x0; x < box.x1; ++x) {
        for (int y = box.y0; y < box.y1; ++y) {
            for (int z = box.z0; z < box.z1; ++z) {
                const double d2 = ((p.x - x) * s.x) * ((p.x - x) * s.x) +
                                  ((p.y - y) * s.y) * ((p.y - y) * s.y) +
                                  ((p.z - z) * s.z) * ((p.z - z) * s.z);
                if (d2 >= params.radiusSquared) continue;
                // Only the voxel's value is normalised here, as params.reference already is.
                const double a = WindowIntensity(volume.value(x, y, z), params.intensityMin, params.intensityMax);
                const double w = IntensityWeight(params.reference, a, params.exponent);
                const double b = w * 0.05 * (1.0 - d2 * params.inverseRadiusSquared);
                float& value = segmentation.at(x, y, z);
                value = BlendValue(value, b, params.paintValue);
            }
        }
    }
}
