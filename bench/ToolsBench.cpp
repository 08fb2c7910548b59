// The per-voxel work of the painting tools at their default sizes: one paint-brush dab at radius
// 20 on voxels of 0.5 (an 80 x 80 x 80 box), one clone-brush dab, one smoothing pass, and a
// bucket fill of a uniform region at radius 40. The plain forms are the yardsticks.
#include "FillKernel.h"
#include "PaintKernel.h"
#include "SmoothKernel.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

namespace {

// Float: real-valued grey values, all distinct; ScaledFloat: a 16-bit scan stored as floats
// through a scale factor, as many NIfTI float files are.
enum GreyKind { Bits8, Bits16, Float, ScaledFloat };

// A 128^3 volume of 0.5 spacing with smooth structures and noise, like a scan.
VoxelVolume Grey(GreyKind kind) {
    VoxelVolume v(Point3i(128, 128, 128), Point3d(0.5, 0.5, 0.5));
    std::mt19937 random(3);
    std::normal_distribution<float> noise(0.f, 1.f);
    for (int z = 0; z < 128; ++z)
        for (int y = 0; y < 128; ++y)
            for (int x = 0; x < 128; ++x) {
                const double t = std::sin(x * 0.07) * std::cos(y * 0.05) + std::sin(z * 0.09);
                float& g = v.at(x, y, z);
                switch (kind) {
                case Bits8: g = float(std::clamp(int(128 + 50 * t + 8 * noise(random)), 0, 255)); break;
                case Bits16: g = float(std::clamp(int(400 + 700 * t + 30 * noise(random)), -1024, 3071)); break;
                case Float: g = float(0.37 * (400 + 700 * t + 30 * noise(random))); break;
                case ScaledFloat: g = 0.37f * float(int(400 + 700 * t + 30 * noise(random))); break;
                }
            }
    v.meta.setString(ORIGINAL_TYPE, kind == Bits8 ? "UINT8" : kind == Bits16 ? "INT16" : "FLOAT");
    return v;
}

const char* Label(long kind) {
    switch (kind) {
    case Bits8: return "8-bit";
    case Bits16: return "16-bit";
    case Float: return "float";
    default: return "scaled float";
    }
}

DabParams Dab(const VoxelVolume& grey, int power, double reference) {
    DabParams params;
    params.position = Point3d(64.3, 63.8, 64);
    params.radiusSquared = 400;
    params.inverseRadiusSquared = 1.0 / 400;
    IntensityRange(grey, params.intensityMin, params.intensityMax);
    params.reference = reference >= 0 ? reference
                                      : NormalizeIntensity(grey.at(64, 64, 64), params.intensityMin, params.intensityMax);
    params.exponent = SensitivityExponent(0.5, power);
    params.paintValue = 1.0;
    return params;
}

template <bool plain>
void PaintBrushDab(benchmark::State& state) {
    const VoxelVolume grey = Grey(GreyKind(state.range(0)));
    VoxelVolume seg(grey.dims, grey.spacing);
    const DabParams params = Dab(grey, 6, -1);
    const VoxelBox box = BrushBox(params.position, 20, grey.dims, grey.spacing, true, 1);
    for (auto _ : state) {
        if (plain) PaintDabPlain(grey, seg, box, params);
        else PaintDab(grey, seg, box, params);
        benchmark::ClobberMemory();
    }
    state.SetLabel(Label(state.range(0)));
}
// Plain and fast side by side, in one run: the plain forms are the yardsticks.
BENCHMARK_TEMPLATE(PaintBrushDab, true)->Arg(Bits8)->Arg(Bits16)->Arg(Float)->Arg(ScaledFloat)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(PaintBrushDab, false)->Arg(Bits8)->Arg(Bits16)->Arg(Float)->Arg(ScaledFloat)->Unit(benchmark::kMillisecond);

template <bool plain>
void CloneBrushDab(benchmark::State& state) {
    const VoxelVolume grey = Grey(GreyKind(state.range(0)));
    VoxelVolume seg(grey.dims, grey.spacing);
    const DabParams params = Dab(grey, 5, 0.42);
    const VoxelBox box = BrushBox(params.position, 20, grey.dims, grey.spacing, true, 1);
    for (auto _ : state) {
        if (plain) PaintDabPlain(grey, seg, box, params);
        else PaintDab(grey, seg, box, params);
        benchmark::ClobberMemory();
    }
    state.SetLabel(Label(state.range(0)));
}
BENCHMARK_TEMPLATE(CloneBrushDab, true)->Arg(Bits8)->Arg(Bits16)->Arg(Float)->Arg(ScaledFloat)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(CloneBrushDab, false)->Arg(Bits8)->Arg(Bits16)->Arg(Float)->Arg(ScaledFloat)->Unit(benchmark::kMillisecond);

template <bool plain>
void SmoothingPass(benchmark::State& state) {
    const VoxelVolume grey = Grey(GreyKind(state.range(0)));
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
    state.SetLabel(Label(state.range(0)));
}
BENCHMARK_TEMPLATE(SmoothingPass, true)->Arg(Bits8)->Arg(Bits16)->Arg(Float)->Arg(ScaledFloat)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(SmoothingPass, false)->Arg(Bits8)->Arg(Bits16)->Arg(Float)->Arg(ScaledFloat)->Unit(benchmark::kMillisecond);

// A uniform region at spacing 1 and radius 40: about a quarter of a million voxels turn over.
void BucketFillUniform(benchmark::State& state) {
    VoxelVolume grey(Point3i(100, 100, 100), Point3d(1, 1, 1));
    grey.fill(100);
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
        state.PauseTiming();
        seg = empty;
        state.ResumeTiming();
        BucketFill(grey, seg, params);
        benchmark::ClobberMemory();
    }
    for (float v : seg.voxels) turned += v > 0.5f;
    state.counters["turned"] = double(turned);
}
BENCHMARK(BucketFillUniform)->Unit(benchmark::kMillisecond);

}  // namespace
