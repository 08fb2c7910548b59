#include "SmoothKernel.h"

#include "WeightKernel.h"

#include <algorithm>
#include <cmath>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace {

// Takes the box of the segmentation into the working copy, first retaking the whole copy when
// its grid no longer matches; false when there is nothing to smooth.
bool RefreshWorkingCopy(const VoxelVolume& volume, const VoxelVolume& segmentation,
                        VoxelVolume& workingCopy, const VoxelBox& box) {
    if (box.empty() || !SameGrid(volume, segmentation)) return false;
    if (!SameGrid(workingCopy, segmentation)) {
        workingCopy = segmentation;
        return true;
    }
#pragma omp parallel for collapse(2) schedule(static)
    for (int z = box.z0; z < box.z1; ++z) {
        for (int y = box.y0; y < box.y1; ++y) {
            const size_t start = segmentation.index(box.x0, y, z);
            std::copy(segmentation.data() + start, segmentation.data() + start + (box.x1 - box.x0),
                      workingCopy.data() + start);
        }
    }
    return true;
}

SmoothReference WholeReference(const VoxelVolume& workingCopy) {
    return {VoxelBox{0, workingCopy.dims.x, 0, workingCopy.dims.y, 0, workingCopy.dims.z}, workingCopy.data()};
}

bool Contains(const VoxelBox& outer, const VoxelBox& inner) {
    return inner.x0 >= outer.x0 && inner.x1 <= outer.x1 && inner.y0 >= outer.y0 && inner.y1 <= outer.y1 &&
           inner.z0 >= outer.z0 && inner.z1 <= outer.z1;
}

// Whether there is anything to smooth and the reference holds all the pass reads.
bool CanSmooth(const VoxelVolume& volume, const VoxelVolume& segmentation, const SmoothReference& reference,
               const VoxelBox& box) {
    return !box.empty() && SameGrid(volume, segmentation) && reference.values &&
           Contains(reference.box, SmoothReach(box, volume.dims));
}

// A neighbour's segmentation value as the mean takes it: not a number counts as 0, so that a
// pass never writes one.
inline double Neighbour(float v) { return std::isnan(v) ? 0.0 : double(v); }

inline float Mean(double sum, double weights, float old) {
    return weights > 0.0 ? float(sum / weights) : old;
}

}  // namespace

VoxelBox SmoothReach(const VoxelBox& box, const Point3i& dims) {
    return {std::max(box.x0 - 1, 0), std::min(box.x1 + 1, dims.x), std::max(box.y0 - 1, 0),
            std::min(box.y1 + 1, dims.y), std::max(box.z0 - 1, 0), std::min(box.z1 + 1, dims.z)};
}

void SmoothPassPlain(const VoxelVolume& volume, VoxelVolume& segmentation, const SmoothReference& reference,
                     const VoxelBox& box, const SmoothParams& params) {
    if (!CanSmooth(volume, segmentation, reference, box)) return;
    const Point3d p = params.position;
    const Point3d s = volume.spacing;
    const Point3i n = volume.dims;
    const double lo = params.intensityMin, hi = params.intensityMax, k = params.exponent;
#pragma omp parallel for schedule(static)
    for (int x = box.x0; x < box.x1; ++x) {
        for (int y = box.y0; y < box.y1; ++y) {
            for (int z = box.z0; z < box.z1; ++z) {
                const double d2 = ((p.x - x) * s.x) * ((p.x - x) * s.x) +
                                  ((p.y - y) * s.y) * ((p.y - y) * s.y) +
                                  ((p.z - z) * s.z) * ((p.z - z) * s.z);
                if (d2 > params.radiusSquared) continue;
                const double g = WindowIntensity(volume.value(x, y, z), lo, hi);
                double sum = 0.0, weights = 0.0;
                auto add = [&](int nx, int ny, int nz) {
                    const double w = IntensityWeight(g, WindowIntensity(volume.value(nx, ny, nz), lo, hi), k);
                    sum += w * Neighbour(reference.At(nx, ny, nz));
                    weights += w;
                };
                if (x + 1 < n.x) add(x + 1, y, z);
                if (x - 1 >= 0) add(x - 1, y, z);
                if (y + 1 < n.y) add(x, y + 1, z);
                if (y - 1 >= 0) add(x, y - 1, z);
                if (z + 1 < n.z) add(x, y, z + 1);
                if (z - 1 >= 0) add(x, y, z - 1);
                float& value = segmentation.at(x, y, z);
                value = Mean(sum, weights, value);
            }
        }
    }
}

namespace {

using Span = ColumnSpan;

inline Span Hull(Span a, Span b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return {std::min(a.from, b.from), std::max(a.to, b.to)};
}

// The pass over the slices [za, zb) of the box, run by one thread. A face's weight is needed by
// the voxels on both of its sides, so each is computed once: the faces along x per row, along y
// rolled from row to row, along z rolled from slice to slice. Only faces that touch a voxel of
// the ball are weighed.
class SlabSmoother {
public:
    SlabSmoother(const VoxelVolume& volume, VoxelVolume& segmentation, const SmoothReference& reference,
                 const VoxelBox& box, const SmoothParams& params, const WeightTable& pairs)
        : volume(volume), segmentation(segmentation), reference(reference), box(box), params(params), pairs(pairs),
          batch(Weighing{params.intensityMin, params.intensityMax, params.exponent}, true), n(volume.dims),
          width(box.x1 - box.x0), height(box.y1 - box.y0) {
        dx2 = SquaredOffsets(box.x0, box.x1, params.position.x, volume.spacing.x);
        faceX.resize(size_t(width) + 1);
        faceYBelow.resize(size_t(width));
        faceYAbove.resize(size_t(width));
        faceZBelow.resize(size_t(width) * size_t(height));
        faceZAbove.resize(size_t(width) * size_t(height));
        spans.resize(size_t(height));
        nextSpans.resize(size_t(height));
        if (volume.compact()) {
            rowsY0 = std::max(box.y0 - 1, 0);
            rowsX0 = std::max(box.x0 - 1, 0);
            rowStride = std::min(box.x1 + 1, n.x) - rowsX0;
            const int rows = std::min(box.y1 + 1, n.y) - rowsY0;
            for (GreySlice& s : greySlices) s.values.resize(size_t(rowsX0) + size_t(rows) * size_t(rowStride));
        }
    }

    void Run(int za, int zb) {
        if (za >= zb) return;
        SliceSpans(za, spans);
        if (za - 1 >= 0) {
            for (int y = box.y0; y < box.y1; ++y) WeighZ(za - 1, y, spans[size_t(y - box.y0)], faceZBelow);
        }
        for (int z = za; z < zb; ++z) {
            const bool rollZ = z + 1 < zb;
            if (rollZ) SliceSpans(z + 1, nextSpans);
            if (z + 1 < n.z) {
                for (int y = box.y0; y < box.y1; ++y) {
                    const size_t row = size_t(y - box.y0);
                    WeighZ(z, y, rollZ ? Hull(spans[row], nextSpans[row]) : spans[row], faceZAbove);
                }
            }
            SmoothSlice(z);
            std::swap(faceZBelow, faceZAbove);
            std::swap(spans, nextSpans);
        }
    }

private:
    // The grey row at (y, z), indexed by x, over the box grown by one voxel. A compact image's
    // slices are converted to floats once each, as the pass reaches them: it reads two
    // neighbouring slices at a time, kept by the parity of z. Row r of a slice holds columns
    // [rowsX0, rowsX0 + rowStride) at r * rowStride + x.
    const float* GreyRow(int y, int z) {
        if (!volume.compact()) return volume.data() + volume.index(0, y, z);
        GreySlice& s = greySlices[z & 1];
        if (s.z != z) {
            s.z = z;
            const int rows = int((s.values.size() - size_t(rowsX0)) / size_t(rowStride));
            volume.visit([&](const auto* p) {
                for (int r = 0; r < rows; ++r) {
                    const auto* from = p + volume.index(rowsX0, rowsY0 + r, z);
                    float* to = s.values.data() + size_t(r) * size_t(rowStride) + size_t(rowsX0);
                    for (int i = 0; i < rowStride; ++i) to[i] = float(from[i]);
                }
            });
        }
        return s.values.data() + size_t(y - rowsY0) * size_t(rowStride);
    }

    // Weights of the faces between a[x] and b[x] for the columns x of the span, into faces[x - span.from].
    void Weigh(const float* a, const float* b, Span span, double* faces) {
        if (span.empty()) return;
        batch.Between(pairs, a + span.from, b + span.from, span.to - span.from, faces);
    }

    Span RowSpan(int y, int z) const {
        const double dy = (params.position.y - y) * volume.spacing.y;
        const double dz = (params.position.z - z) * volume.spacing.z;
        const double dy2 = dy * dy, dz2 = dz * dz;
        if (dy2 + dz2 > params.radiusSquared) return {};  // rounding is monotone
        return BallSpan(box, dx2, params.position.x, volume.spacing.x, dy2, dz2, params.radiusSquared, true);
    }

    void SliceSpans(int z, std::vector<Span>& out) const {
        for (int y = box.y0; y < box.y1; ++y) out[size_t(y - box.y0)] = RowSpan(y, z);
    }

    // Faces between (x, y, z) and (x, y, z + 1) for the columns of the span.
    void WeighZ(int z, int y, Span span, std::vector<double>& faces) {
        double* row = faces.data() + size_t(width) * size_t(y - box.y0);
        Weigh(GreyRow(y, z), GreyRow(y, z + 1), span, row + (span.from - box.x0));
    }
    // Faces between (x, y, z) and (x, y + 1, z).
    void WeighY(int y, int z, Span span, std::vector<double>& faces) {
        Weigh(GreyRow(y, z), GreyRow(y + 1, z), span, faces.data() + (span.from - box.x0));
    }

    void SmoothSlice(int z) {
        if (box.y0 - 1 >= 0) WeighY(box.y0 - 1, z, spans[0], faceYBelow);
        for (int y = box.y0; y < box.y1; ++y) {
            const size_t row = size_t(y - box.y0);
            const Span span = spans[row];
            if (y + 1 < n.y) {
                const Span above = y + 1 < box.y1 ? spans[row + 1] : Span();
                WeighY(y, z, Hull(span, above), faceYAbove);
            }
            if (!span.empty()) SmoothRow(y, z, span);
            std::swap(faceYBelow, faceYAbove);
        }
    }

    // Every voxel of the span lies in the ball: BallSpan decided with the plain pass's test.
    void SmoothRow(int y, int z, Span span) {
        // faceX[i] joins x = box.x0 - 1 + i and x + 1.
        const float* g = GreyRow(y, z);
        const int from = std::max(span.from - 1, 0), to = std::min(span.to, n.x - 1);
        if (from < to) batch.Between(pairs, g + from, g + from + 1, to - from, faceX.data() + (from - box.x0 + 1));
        const double* zBelow = faceZBelow.data() + size_t(width) * size_t(y - box.y0);
        const double* zAbove = faceZAbove.data() + size_t(width) * size_t(y - box.y0);
        // Rows of the reference: this one and its four face neighbours (null off the grid),
        // indexed from the reference's first column r0.
        const int r0 = reference.box.x0;
        const float* here = reference.Row(y, z);
        const float* up = y + 1 < n.y ? reference.Row(y + 1, z) : nullptr;
        const float* down = y - 1 >= 0 ? reference.Row(y - 1, z) : nullptr;
        const float* above = z + 1 < n.z ? reference.Row(y, z + 1) : nullptr;
        const float* below = z - 1 >= 0 ? reference.Row(y, z - 1) : nullptr;
        for (int x = span.from; x < span.to; ++x) {
            const size_t i = size_t(x - box.x0);
            const int j = x - r0;
            double sum = 0.0, weights = 0.0;
            auto add = [&](double w, float value) {
                sum += w * Neighbour(value);
                weights += w;
            };
            if (x + 1 < n.x) add(faceX[i + 1], here[j + 1]);
            if (x - 1 >= 0) add(faceX[i], here[j - 1]);
            if (up) add(faceYAbove[i], up[j]);
            if (down) add(faceYBelow[i], down[j]);
            if (above) add(zAbove[i], above[j]);
            if (below) add(zBelow[i], below[j]);
            float& value = segmentation.at(x, y, z);
            value = Mean(sum, weights, value);
        }
    }

    const VoxelVolume& volume;
    VoxelVolume& segmentation;
    const SmoothReference reference;
    const VoxelBox box;
    const SmoothParams params;
    const WeightTable& pairs;
    WeightBatch batch;
    const Point3i n;
    const int width, height;
    std::vector<double> dx2;
    std::vector<double> faceX, faceYBelow, faceYAbove, faceZBelow, faceZAbove;
    std::vector<Span> spans, nextSpans;
    struct GreySlice {
        int z = -1;
        std::vector<float> values;
    };
    GreySlice greySlices[2];
    int rowsY0 = 0, rowsX0 = 0, rowStride = 0;
};

}  // namespace

void SmoothPass(const VoxelVolume& volume, VoxelVolume& segmentation, const SmoothReference& reference,
                const VoxelBox& box, const SmoothParams& params) {
    if (!CanSmooth(volume, segmentation, reference, box)) return;
    const int depth = box.z1 - box.z0;
    int maxThreads = 1;
#ifdef _OPENMP
    maxThreads = std::max(1, std::min(omp_get_max_threads(), depth));
#endif
    const Weighing weighing{params.intensityMin, params.intensityMax, params.exponent};
    // The faces of the box's voxels reach one layer beyond it.
    const VoxelBox reach = SmoothReach(box, volume.dims);
    // About three faces for each voxel of the ball, which fills about half of its box.
    const WholeSpan span = TableSpan(volume, reach, weighing, box.voxelCount() * 3 / 2, TableKind::Pairs);
    const WeightTable pairs = WeightTable::Pairs(span, weighing);
    // The buffers are made here, so that nothing inside the parallel region allocates.
    std::vector<SlabSmoother> smoothers(size_t(maxThreads), SlabSmoother(volume, segmentation, reference, box, params, pairs));
    // Each thread takes its own run of slices and writes only their voxels; the reference and
    // the volume are read-only here.
#pragma omp parallel num_threads(maxThreads)
    {
        int threads = 1, thread = 0;
#ifdef _OPENMP
        threads = omp_get_num_threads();
        thread = omp_get_thread_num();
#endif
        const int za = box.z0 + int((long long)depth * thread / threads);
        const int zb = box.z0 + int((long long)depth * (thread + 1) / threads);
        smoothers[size_t(thread)].Run(za, zb);
    }
}

void SmoothPass(const VoxelVolume& volume, VoxelVolume& segmentation, VoxelVolume& workingCopy,
                const VoxelBox& box, const SmoothParams& params) {
    if (RefreshWorkingCopy(volume, segmentation, workingCopy, box))
        SmoothPass(volume, segmentation, WholeReference(workingCopy), box, params);
}

void SmoothPassPlain(const VoxelVolume& volume, VoxelVolume& segmentation, VoxelVolume& workingCopy,
                     const VoxelBox& box, const SmoothParams& params) {
    if (RefreshWorkingCopy(volume, segmentation, workingCopy, box))
        SmoothPassPlain(volume, segmentation, WholeReference(workingCopy), box, params);
}
