// Fill between slices on an organ-sized shape: a 512 x 512 x 76 segmentation whose every fifth
// slice (16 keys) holds the cross-section of a tilted ellipsoid about 280 x 190 voxels wide with
// a lobe that joins it, so that 60 slices are filled. The plain form is the yardstick (one
// iteration: it measures every distance directly).
#include "InterpolateKernel.h"

#include <benchmark/benchmark.h>

#include <cmath>

namespace {

VoxelVolume OrganKeys() {
    VoxelVolume seg(Point3i(512, 512, 76), Point3d(0.7, 0.7, 1.5));
    const double tilt = 0.35, c = std::cos(tilt), s = std::sin(tilt);
    for (int z = 0; z < 76; z += 5)
        for (int y = 0; y < 512; ++y)
            for (int x = 0; x < 512; ++x) {
                const double dx = x - 256.0, dy = y - 250.0, dz = (z - 38.0) * 1.5 / 0.7;
                const double rx = c * dx + s * dz, rz = -s * dx + c * dz;
                const bool body = (rx / 140) * (rx / 140) + (dy / 95) * (dy / 95) + (rz / 110) * (rz / 110) < 1;
                const double lx = x - 150.0 - 1.2 * z, ly = y - 380.0;
                const bool lobe = lx * lx + ly * ly < (40.0 + 0.5 * z) * (40.0 + 0.5 * z);
                seg.at(x, y, z) = body || lobe ? 1.0f : 0.0f;
            }
    return seg;
}

template <bool plain>
void FillSixtySlices(benchmark::State& state) {
    const VoxelVolume seg = OrganKeys();
    SliceFillParams params;
    params.axis = 2;
    size_t filled = 0;
    for (auto _ : state) {
        const SliceFill fill = plain ? FillBetweenSlicesPlain(seg, params) : FillBetweenSlices(seg, params);
        filled = fill.slices.size();
        benchmark::DoNotOptimize(fill.slices.data());
    }
    state.counters["slices"] = double(filled);
}
BENCHMARK_TEMPLATE(FillSixtySlices, true)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_TEMPLATE(FillSixtySlices, false)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
