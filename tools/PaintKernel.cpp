#include "PaintKernel.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace {

// Volumes whose whole-number range is narrower than this (and than half the box) get their
// weight table without a look at the box; 16384 power functions on two threads cost about
// what a scan of an 80 x 80 x 80 box does.
constexpr double kSmallRange = 16384.0;

// A direct-mapped memory of recent (grey value, weight) pairs, keyed by the value's bits, so
// that a hit gives exactly the bits the power function gave.
class WeightCache {
public:
    // 2^bits slots; a box of n voxels gets about n / 8 of them, so that clearing the cache
    // never costs more than the dab it serves.
    explicit WeightCache(long long boxVoxels) {
        while (bits < kMaxBits && (1ll << (bits + 1)) <= boxVoxels / 8) ++bits;
        keys.assign(size_t(1) << bits, kEmpty);
        values.assign(size_t(1) << bits, 0.0);
    }

    template <typename Compute>
    double Weight(float g, Compute compute) {
        uint32_t key;
        std::memcpy(&key, &g, sizeof key);
        if (key == kEmpty) return compute();  // one NaN pattern marks empty slots
        const uint32_t slot = (key * 2654435761u) >> (32 - bits);
        if (keys[slot] != key) {
            keys[slot] = key;
            values[slot] = compute();
        }
        return values[slot];
    }

private:
    static constexpr int kMaxBits = 15;
    static constexpr uint32_t kEmpty = 0xFFFFFFFFu;
    int bits = 8;
    std::vector<uint32_t> keys;
    std::vector<double> values;
};

bool SameGrid(const VoxelVolume& a, const VoxelVolume& b) {
    return a.dims == b.dims && a.voxels.size() == b.voxels.size() &&
           a.voxels.size() == size_t(a.voxelCount());
}

}  // namespace

WeightTable TabulateWeights(const VoxelVolume& volume, const VoxelBox& box, double reference,
                            double exponent, double intensityMin, double intensityMax) {
    WeightTable table;
    if (box.empty()) return table;
    long long lowest, count;
    const bool wholeRange = std::isfinite(intensityMin) && std::isfinite(intensityMax) &&
                            std::floor(intensityMin) == intensityMin && intensityMin >= -kWholeLimit &&
                            intensityMax <= kWholeLimit && intensityMax - intensityMin < kSmallRange &&
                            intensityMax - intensityMin < double(box.voxelCount() / 2);
    if (wholeRange) {
        // Every 8-bit and most 16-bit volumes, unless the box is small: the volume's own range
        // is tabulated without looking at the box first.
        lowest = (long long)intensityMin;
        count = (long long)std::floor(intensityMax) - lowest + 1;
        table.spansVolumeRange = true;
    } else {
        // A float file seldom holds whole numbers; the scan would find next to none.
        const std::string type = volume.meta.getString(ORIGINAL_TYPE, "");
        if (type == "FLOAT" || type == "DOUBLE") return table;
        int lo = INT_MAX, hi = INT_MIN;
        const int x0 = box.x0, x1 = box.x1;
#pragma omp parallel for collapse(2) schedule(static) reduction(min : lo) reduction(max : hi)
        for (int z = box.z0; z < box.z1; ++z) {
            for (int y = box.y0; y < box.y1; ++y) {
                const float* row = volume.data() + volume.index(0, y, z);
                for (int x = x0; x < x1; ++x) {
                    int v;
                    if (WholeNumber(row[x], v)) {
                        lo = std::min(lo, v);
                        hi = std::max(hi, v);
                    }
                }
            }
        }
        if (lo > hi) return table;
        lowest = lo;
        count = (long long)hi - lo + 1;
        // A table wider than half the box would cost about as many power functions as it saves.
        if (count > box.voxelCount() / 2) return table;
    }
    table.usable = true;
    table.lowest = lowest;
    table.weights.resize(size_t(count));
    double* weights = table.weights.data();
#pragma omp parallel for schedule(static) if (count > 1024)
    for (long long i = 0; i < count; ++i) {
        const double a = NormalizeIntensity(double(lowest + i), intensityMin, intensityMax);
        weights[i] = IntensityWeight(reference, a, exponent);
    }
    return table;
}

void PaintDab(const VoxelVolume& volume, VoxelVolume& segmentation, const VoxelBox& box,
              const DabParams& params) {
    if (box.empty() || !SameGrid(volume, segmentation)) return;
    const Point3d p = params.position;
    const Point3d s = volume.spacing;
    const double lo = params.intensityMin, hi = params.intensityMax;
    const WeightTable table = TabulateWeights(volume, box, params.reference, params.exponent, lo, hi);
    const double* weights = table.weights.data();
    const long long lowest = table.lowest;
    const long long tableSize = (long long)table.weights.size();

    // The squared distance is summed in the same order as the plain form, x + y + z, so that
    // both give the same bits.
    const std::vector<double> dx2 = SquaredOffsets(box.x0, box.x1, p.x, s.x);

    // Grey values that are not whole numbers (float files) often repeat too, for example when
    // they are scaled integers: each thread remembers the weights of the values it met last,
    // in a small cache of its own, and computes the power function only on a miss.
    int threads = 1;
#ifdef _OPENMP
    threads = omp_get_max_threads();
#endif
    // Not for volumes of whole numbers, whose table already holds every value they have.
    std::vector<WeightCache> caches(table.spansVolumeRange ? 0 : static_cast<size_t>(threads),
                                    WeightCache(box.voxelCount()));

#pragma omp parallel num_threads(threads)
    {
        int thread = 0;
#ifdef _OPENMP
        thread = omp_get_thread_num();
#endif
        WeightCache* cache = caches.empty() ? nullptr : &caches[size_t(thread)];
#pragma omp for collapse(2) schedule(static)
        for (int z = box.z0; z < box.z1; ++z) {
            for (int y = box.y0; y < box.y1; ++y) {
                const double dz = (p.z - z) * s.z;
                const double dy = (p.y - y) * s.y;
                const double dz2 = dz * dz, dy2 = dy * dy;
                // Rounding is monotone, so a row whose y and z parts alone reach the radius has
                // no voxel inside the ball.
                if (dy2 + dz2 >= params.radiusSquared) continue;
                const ColumnSpan span = BallSpan(box, dx2, p.x, s.x, dy2, dz2, params.radiusSquared, false);
                const size_t rowStart = volume.index(0, y, z);
                const float* grey = volume.data() + rowStart;
                float* seg = segmentation.data() + rowStart;
                for (int x = span.from; x < span.to; ++x) {
                    const double d2 = dx2[size_t(x - box.x0)] + dy2 + dz2;
                    const float g = grey[x];
                    double w;
                    int whole;
                    if (WholeNumber(g, whole) && whole - lowest >= 0 && whole - lowest < tableSize) {
                        w = weights[whole - lowest];
                    } else {
                        auto compute = [&] {
                            return IntensityWeight(params.reference, NormalizeIntensity(g, lo, hi), params.exponent);
                        };
                        w = cache ? cache->Weight(g, compute) : compute();
                    }
                    const double b = w * 0.05 * (1.0 - d2 * params.inverseRadiusSquared);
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
                const double a = NormalizeIntensity(volume.at(x, y, z), params.intensityMin, params.intensityMax);
                const double w = IntensityWeight(params.reference, a, params.exponent);
                const double b = w * 0.05 * (1.0 - d2 * params.inverseRadiusSquared);
                float& value = segmentation.at(x, y, z);
                value = BlendValue(value, b, params.paintValue);
            }
        }
    }
}
