// The painting tools' per-voxel work across brush sizes, on 8-bit, 16-bit and float grey values:
// a paint dab, a clone dab and a smoothing pass at radius 5, 10 and 20 on voxels of 0.5 (boxes of
// 20, 40 and 80 voxels a side), and a bucket fill at radius 10, 20 and 40 on voxels of 1.
// ToolsBench holds the plain yardsticks at radius 20; these are the forms the program runs.
#include "FillKernel.h"
#include "PaintKernel.h"
#include "ScanLikeVolume.h"
#include "SmoothKernel.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace {

using bench::Bits8;
using bench::Bits16;
using bench::Float;

const char* Label(long kind) { return bench::GreyLabel(kind); }

// Made once for all the benchmarks of a kind.
const VoxelVolume& Grey(long kind) {
    static VoxelVolume volumes[3];
    VoxelVolume& v = volumes[kind];
    if (v.voxels.empty()) v = bench::ScanLikeVolume(bench::GreyKind(kind));
    return v;
}

const Point3d kCentre(64.3, 63.8, 64);

DabParams Dab(const VoxelVolume& grey, int radius, int power, double reference) {
    DabParams params;
    params.position = kCentre;
    params.radiusSquared = double(radius) * radius;
    params.inverseRadiusSquared = 1.0 / params.radiusSquared;
    IntensityRange(grey, params.intensityMin, params.intensityMax);
    params.reference = reference >= 0 ? reference
                                      : NormalizeIntensity(grey.at(64, 64, 64), params.intensityMin, params.intensityMax);
    params.exponent = SensitivityExponent(0.5, power);
    params.paintValue = 1.0;
    return params;
}

// args: grey kind, radius in spacing units.
void DabAtRadius(benchmark::State& state, bool clone) {
    const VoxelVolume& grey = Grey(state.range(0));
    const int radius = int(state.range(1));
    VoxelVolume seg(grey.dims, grey.spacing);
    // The paint brush takes the grey value under the pointer (power 6), the clone brush a
    // picked one (power 5).
    const DabParams params = clone ? Dab(grey, radius, 5, 0.42) : Dab(grey, radius, 6, -1);
    const VoxelBox box = BrushBox(params.position, radius, grey.dims, grey.spacing, true, 1);
    for (auto _ : state) {
        PaintDab(grey, seg, box, params);
        benchmark::ClobberMemory();
    }
    state.SetLabel(Label(state.range(0)));
    state.counters["voxels"] = double(box.voxelCount());
}
void PaintDabAtRadius(benchmark::State& state) { DabAtRadius(state, false); }
void CloneDabAtRadius(benchmark::State& state) { DabAtRadius(state, true); }
BENCHMARK(PaintDabAtRadius)->ArgsProduct({{Bits8, Bits16, Float}, {5, 10, 20}})->Unit(benchmark::kMillisecond);
BENCHMARK(CloneDabAtRadius)->ArgsProduct({{Bits8, Bits16, Float}, {5, 10, 20}})->Unit(benchmark::kMillisecond);

void SmoothAtRadius(benchmark::State& state) {
    const VoxelVolume& grey = Grey(state.range(0));
    const int radius = int(state.range(1));
    VoxelVolume seg(grey.dims, grey.spacing);
    for (int z = 0; z < 128; ++z)
        for (int y = 0; y < 128; ++y)
            for (int x = 0; x < 128; ++x)
                seg.at(x, y, z) = (x - 60) * (x - 60) + (y - 70) * (y - 70) + (z - 64) * (z - 64) < 900 ? 1.f : 0.f;
    VoxelVolume copy = seg;
    SmoothParams params;
    params.position = kCentre;
    params.radiusSquared = double(radius) * radius;
    params.exponent = SensitivityExponent(0.5, 6);
    IntensityRange(grey, params.intensityMin, params.intensityMax);
    const VoxelBox box = BrushBox(params.position, radius, grey.dims, grey.spacing, true, 1);
    for (auto _ : state) {
        SmoothPass(grey, seg, copy, box, params);
        benchmark::ClobberMemory();
    }
    state.SetLabel(Label(state.range(0)));
    state.counters["voxels"] = double(box.voxelCount());
}
BENCHMARK(SmoothAtRadius)->ArgsProduct({{Bits8, Bits16, Float}, {5, 10, 20}})->Unit(benchmark::kMillisecond);

// A uniform region at spacing 1, each fill starting from an empty segmentation.
void FillAtRadius(benchmark::State& state) {
    const int radius = int(state.range(0));
    VoxelVolume grey(Point3i(100, 100, 100), Point3d(1, 1, 1));
    grey.fill(100);
    grey.at(0, 0, 0) = 0;
    const VoxelVolume empty(grey.dims, grey.spacing);
    VoxelVolume seg = empty;
    FillParams params;
    params.position = Point3d(50, 50, 50);
    params.radiusSquared = double(radius) * radius;
    params.inverseRadiusSquared = 1.0 / params.radiusSquared;
    params.exponent = SensitivityExponent(0.5, 6);
    params.intensityMin = 0;
    params.intensityMax = 100;
    for (auto _ : state) {
        state.PauseTiming();
        seg = empty;
        state.ResumeTiming();
        BucketFill(grey, seg, params);
        benchmark::ClobberMemory();
    }
    long long turned = 0;
    for (float v : seg.voxels) turned += v > 0.5f;
    state.counters["turned"] = double(turned);
}
BENCHMARK(FillAtRadius)->Arg(10)->Arg(20)->Arg(40)->Unit(benchmark::kMillisecond);

}  // namespace
