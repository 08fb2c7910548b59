// The undo history on a 512 x 512 x 300 segmentation (315 MB of floats): recording a radius-20
// dab and a stroke of such dabs, their undo and redo, a Clear all and its undo, and the memory
// each takes. The full copy the document took before every edit is the yardstick.
#include "BrushKernel.h"
#include "UndoHistory.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace {

const Point3i kDims(512, 512, 300);

VoxelVolume& Segmentation() {
    static VoxelVolume seg(kDims, Point3d(1, 1, 1));
    return seg;
}

// A soft dab as the paint brush leaves it: full strength at the centre, fading to the edge.
// `r` is in voxels: 20 on voxels of 1 mm, 40 for the same brush on voxels of 0.5 mm.
VoxelBox SoftDab(VoxelVolume& seg, const Point3d& c, double target, int r = 20) {
    const double r2 = double(r) * r;
    const VoxelBox box = BrushBox(c, r, seg.dims, seg.spacing, true, 1);
    for (int z = box.z0; z < box.z1; ++z)
        for (int y = box.y0; y < box.y1; ++y)
            for (int x = box.x0; x < box.x1; ++x) {
                const double d2 = (x - c.x) * (x - c.x) + (y - c.y) * (y - c.y) + (z - c.z) * (z - c.z);
                if (d2 < r2) {
                    float& v = seg.at(x, y, z);
                    v = BlendValue(v, std::min(1.0, 2.0 * (1.0 - d2 / r2)), target);
                }
            }
    return box;
}

// A stroke of `dabs` dabs a tenth of the radius apart, as a drag lays them, recorded as one step.
void Stroke(UndoHistory& history, VoxelVolume& seg, Point3d start, int dabs, double target, int r = 20) {
    history.BeginStep("paint stroke");
    for (int i = 0; i < dabs; ++i) {
        const Point3d c(start.x + 0.1 * r * i, start.y + 0.05 * r * i, start.z);
        history.BeforeWrite(seg, BrushBox(c, r, seg.dims, seg.spacing, true, 1));
        SoftDab(seg, c, target, r);
    }
    history.EndStep(seg);
}

// Ten strokes of 30 dabs in different places: a segmentation in progress.
void PaintTenStrokes(UndoHistory& history, VoxelVolume& seg) {
    for (int s = 0; s < 10; ++s)
        Stroke(history, seg, Point3d(60 + 35 * s, 100 + 25 * s, 40 + 22 * s), 30, 1.0);
}

void ClearStep(UndoHistory& history, VoxelVolume& seg) {
    history.BeginStep("Clear all");
    history.BeforeWrite(seg, {0, seg.dims.x, 0, seg.dims.y, 0, seg.dims.z});
    seg.fill(0.0f);
    history.EndStep(seg);
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// CPU seconds of every thread of the process so far: on a busy machine the wall time of a
// parallel pass also holds the time its threads waited for a core.
double CpuSeconds() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// Only the dab's own writes, to subtract from the recorded dab.
void DabWritesOnly(benchmark::State& state) {
    VoxelVolume& seg = Segmentation();
    seg.fill(0.0f);
    int i = 0;
    for (auto _ : state) SoftDab(seg, Point3d(250.3, 260.6, 150.2), (i++ & 1) ? 0.0 : 1.0);
}
BENCHMARK(DabWritesOnly)->Unit(benchmark::kMillisecond);

// BeginStep, BeforeWrite of the dab's box, the dab, EndStep (which compresses).
void RecordDab(benchmark::State& state) {
    VoxelVolume& seg = Segmentation();
    seg.fill(0.0f);
    UndoHistory history;
    history.Reset(seg.dims);
    int i = 0;
    for (auto _ : state) {
        const Point3d c(250.3, 260.6, 150.2);
        history.BeginStep("paint stroke");
        history.BeforeWrite(seg, BrushBox(c, 20, seg.dims, seg.spacing, true, 1));
        SoftDab(seg, c, (i++ & 1) ? 0.0 : 1.0);
        history.EndStep(seg);
    }
    state.counters["history_MB"] = double(history.MemoryBytes()) / 1e6;
    state.counters["steps"] = double(history.StepCount());
}
BENCHMARK(RecordDab)->Unit(benchmark::kMillisecond);

void RecordStroke30Dabs(benchmark::State& state) {
    VoxelVolume& seg = Segmentation();
    seg.fill(0.0f);
    UndoHistory history;
    history.Reset(seg.dims);
    int i = 0;
    for (auto _ : state) Stroke(history, seg, Point3d(200.3, 220.6, 150.2), 30, (i++ & 1) ? 0.0 : 1.0);
}
BENCHMARK(RecordStroke30Dabs)->Unit(benchmark::kMillisecond);

// Undo and redo of one step of Arg(0) dabs of radius Arg(1) voxels among ten strokes: the time
// is the pair's, the counters each one's.
void UndoRedoStroke(benchmark::State& state) {
    VoxelVolume& seg = Segmentation();
    seg.fill(0.0f);
    UndoHistory history;
    history.Reset(seg.dims);
    PaintTenStrokes(history, seg);
    Stroke(history, seg, Point3d(250.3, 260.6, 150.2), int(state.range(0)), 0.7, int(state.range(1)));
    double undo = 0, redo = 0;
    for (auto _ : state) {
        auto t = std::chrono::steady_clock::now();
        history.Undo(seg);
        undo += Seconds(t);
        t = std::chrono::steady_clock::now();
        history.Redo(seg);
        redo += Seconds(t);
    }
    const double n = double(state.iterations());
    state.counters["undo_ms"] = 1e3 * undo / n;
    state.counters["redo_ms"] = 1e3 * redo / n;
}
BENCHMARK(UndoRedoStroke)->Args({1, 20})->Args({30, 20})->Args({1, 40})->Args({30, 40})->Unit(benchmark::kMillisecond);

// Clear all over ten painted strokes, then its undo; Arg(1) paints every voxel with soft
// values first (nothing left constant: the worst case for the codec).
void ClearAllAndUndo(benchmark::State& state) {
    VoxelVolume& seg = Segmentation();
    seg.fill(0.0f);
    UndoHistory history;
    history.Reset(seg.dims);
    if (state.range(0) == 1) {
        for (int z = 0; z < seg.dims.z; ++z)
            for (int y = 0; y < seg.dims.y; ++y)
                for (int x = 0; x < seg.dims.x; ++x)
                    seg.at(x, y, z) = float(0.5 + 0.5 * std::sin(0.05 * x + 0.07 * y + 0.03 * z));
    } else {
        PaintTenStrokes(history, seg);
    }
    const size_t before = history.MemoryBytes();
    double clear = 0, undo = 0, undoCpu = 0, redo = 0;
    size_t clearBytes = 0;
    for (auto _ : state) {
        auto t = std::chrono::steady_clock::now();
        ClearStep(history, seg);
        clear += Seconds(t);
        clearBytes = history.MemoryBytes() - before;
        t = std::chrono::steady_clock::now();
        const double cpu = CpuSeconds();
        history.Undo(seg);
        undo += Seconds(t);
        undoCpu += CpuSeconds() - cpu;
        t = std::chrono::steady_clock::now();
        history.Redo(seg);
        redo += Seconds(t);
        history.Undo(seg);  // back to the painted state for the next round
    }
    const double n = double(state.iterations());
    state.counters["clear_step_ms"] = 1e3 * clear / n;
    state.counters["undo_ms"] = 1e3 * undo / n;
    state.counters["undo_cpu_ms"] = 1e3 * undoCpu / n;
    state.counters["redo_ms"] = 1e3 * redo / n;
    state.counters["strokes_MB"] = double(before) / 1e6;
    state.counters["clear_MB"] = double(clearBytes) / 1e6;
}
BENCHMARK(ClearAllAndUndo)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

// The yardstick: the full copy taken before every edit, and the exchange that undid it.
void FullCopySnapshot(benchmark::State& state) {
    VoxelVolume& seg = Segmentation();
    static VoxelVolume copy(kDims, Point3d(1, 1, 1));
    for (auto _ : state) {
        std::copy(seg.voxels.begin(), seg.voxels.end(), copy.voxels.begin());
        benchmark::ClobberMemory();
    }
    state.counters["copy_MB"] = double(copy.voxels.size() * sizeof(float)) / 1e6;
}
BENCHMARK(FullCopySnapshot)->Unit(benchmark::kMillisecond);

}  // namespace
