// The per-voxel work of the painting tools at their default sizes: one paint-brush dab at radius
// 20 on voxels of 0.5 (an 80 x 80 x 80 box), one clone-brush dab, one smoothing pass, and a
// bucket fill of a uniform region at radius 40. The plain forms are the yardsticks.
#include "FillKernel.h"
#include "PaintKernel.h"
#include "ScanLikeVolume.h"
#include "SmoothKernel.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

namespace {

using bench::Bits8;
using bench::Bits16;
using bench::Float;
using bench::ScaledFloat;
using bench::GreyKind;

// The second argument, when 1, holds 8- and 16-bit values in their width, as the program's image
// does; 0 holds every kind as floats, the kernels' plain form.
VoxelVolume Grey(const benchmark::State& state) {
    const GreyKind kind = GreyKind(state.range(0));
    const VoxelVolume floats = bench::ScanLikeVolume(kind);
    return state.range(1) ? bench::AsTheProgramHoldsIt(floats, kind) : floats;
}
std::string Label(const benchmark::State& state) {
    return std::string(bench::GreyLabel(state.range(0))) + (state.range(1) && state.range(0) <= Bits16 ? ", kept" : "");
}
// Every kind as floats, then the 8- and 16-bit kinds as the program holds them.
void Kinds(benchmark::internal::Benchmark* b) {
    for (long kind : {Bits8, Bits16, Float, ScaledFloat}) b->Args({kind, 0});
    for (long kind : {Bits8, Bits16}) b->Args({kind, 1});
}

DabParams Dab(const VoxelVolume& grey, int power, double reference) {
    DabParams params;
    params.position = Point3d(64.3, 63.8, 64);
    params.radiusSquared = 400;
    params.inverseRadiusSquared = 1.0 / 400;
    IntensityRange(grey, params.intensityMin, params.intensityMax);
    params.reference = reference >= 0 ? reference
                                      : NormalizeIntensity(grey.value(64, 64, 64), params.intensityMin, params.intensityMax);
    params.exponent = SensitivityExponent(0.5, power);
    params.paintValue = 1.0;
    return params;
}

template <bool plain>
void PaintBrushDab(benchmark::State& state) {
    const VoxelVolume grey = Grey(state);
    VoxelVolume seg(grey.dims, grey.spacing);
    const DabParams params = Dab(grey, 6, -1);
    const VoxelBox box = BrushBox(params.position, 20, grey.dims, grey.spacing, true, 1);
    for (auto _ : state) {
        if (plain) PaintDabPlain(grey, seg, box, params);
        else PaintDab(grey, seg, box, params);
        benchmark::ClobberMemory();
    }
    state.SetLabel(Label(state));
}
// Plain and fast side by side, in one run: the plain forms are the yardsticks.
BENCHMARK_TEMPLATE(PaintBrushDab, true)->Apply(Kinds)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(PaintBrushDab, false)->Apply(Kinds)->Unit(benchmark::kMillisecond);

template <bool plain>
void CloneBrushDab(benchmark::State& state) {
    const VoxelVolume grey = Grey(state);
    VoxelVolume seg(grey.dims, grey.spacing);
    const DabParams params = Dab(grey, 5, 0.42);
    const VoxelBox box = BrushBox(params.position, 20, grey.dims, grey.spacing, true, 1);
    for (auto _ : state) {
        if (plain) PaintDabPlain(grey, seg, box, params);
        else PaintDab(grey, seg, box, params);
        benchmark::ClobberMemory();
    }
    state.SetLabel(Label(state));
}
BENCHMARK_TEMPLATE(CloneBrushDab, true)->Apply(Kinds)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(CloneBrushDab, false)->Apply(Kinds)->Unit(benchmark::kMillisecond);

template <bool plain>
void SmoothingPass(benchmark::State& state) {
    const VoxelVolume grey = Grey(state);
    VoxelVolume seg(grey.dims, grey.spacing);
    for (int z = 0; z < 128; ++z)
        for (int y = 0; y < 128; ++y)
            for (int x = 0; x < 128; ++x) seg.at(x, y, z) = (x - 60) * (x - 60) + (y - 70) * (y - 70) + (z - 64) * (z - 64) < 900 ? 1.f : 0.f;
    VoxelVolume copy = seg;
    SmoothParams params;
    params.position = Point3d(64.3, 63.8, 64);
    params.radiusSquared = 400;
    params.exponent = SensitivityExponent(0.5, 6);
    IntensityRange(grey, params.intensityMin, params.intensityMax);
    const VoxelBox box = BrushBox(params.position, 20, grey.dims, grey.spacing, true, 1);
    for (auto _ : state) {
        if (plain) SmoothPassPlain(grey, seg, copy, box, params);
        else SmoothPass(grey, seg, copy, box, params);
        benchmark::ClobberMemory();
    }
    state.SetLabel(Label(state));
}
BENCHMARK_TEMPLATE(SmoothingPass, true)->Apply(Kinds)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(SmoothingPass, false)->Apply(Kinds)->Unit(benchmark::kMillisecond);

// A uniform region at spacing 1 and radius 40: about a quarter of a million voxels turn over.
void BucketFillUniform(benchmark::State& state) {
    VoxelVolume grey(Point3i(100, 100, 100), Point3d(1, 1, 1));
    grey.fill(100);
    // One dark voxel gives the volume the range 0 to 100 set below. It is about 87 from the
    // centre, outside the radius of 40, so the filled region stays uniform.
    grey.at(0, 0, 0) = 0;
    const VoxelVolume empty(grey.dims, grey.spacing);
    VoxelVolume seg = empty;
    FillParams params;
    params.position = Point3d(50, 50, 50);
    params.radiusSquared = 1600;
    params.inverseRadiusSquared = 1.0 / 1600;
    params.exponent = SensitivityExponent(0.5, 6);
    params.intensityMin = 0;
    params.intensityMax = 100;
    long long turned = 0;
    for (auto _ : state) {
        // The reset is needed because a second fill would otherwise meet voxels already turned;
        // its copying is kept out of the time.
        state.PauseTiming();
        seg = empty;
        state.ResumeTiming();
        BucketFill(grey, seg, params);
        benchmark::ClobberMemory();
    }
    // Counted after the loop, so this is the result of the last fill, not a sum over iterations.
    for (float v : seg.voxels) turned += v > 0.5f;
    state.counters["turned"] = double(turned);
}
BENCHMARK(BucketFillUniform)->Unit(benchmark::kMillisecond);

}  // namespace
