// The smoothing brush's reference on a large segmentation, the two ways of keeping it: a whole
// copy taken when the tool is chosen and refreshed in each pass's box (as the tool kept it before),
// and the tool's own, copied per 16³ block on first write. Timed: choosing the tool, and one pass
// at radius 20 mm through the document; counted: the memory the reference holds after ten passes.
//
// The volume is CARVELL_SMOOTH_EDGE voxels along each axis (256 unless set; 1024 for the
// gigavoxel figures, which needs about 13 GB for the whole copy's side), 8-bit grey values of a
// bright ball in a darker one with noise at 1 mm, with three paint strokes made before the tool
// is chosen.
#include "DenseSnapshot.h"
#include "Document.h"
#include "SmoothKernel.h"
#include "ToolActions.h"
#include "WindowLevel.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

int Edge() {
    const char* edge = std::getenv("CARVELL_SMOOTH_EDGE");
    const int n = edge ? std::atoi(edge) : 256;
    return n >= 64 ? n : 256;
}

// VmRSS of /proc/self/status in MB: what the process holds now.
double ResidentMB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0) return std::atof(line.c_str() + 6) * 1024 / 1e6;
    return -1;
}

bool Build(Document& doc, int n) {
    VoxelVolume v(Point3i(n, n, n), Point3d(1, 1, 1));
    const double c = (n - 1) / 2.0;
    std::uint32_t noise = 7;
    for (int z = 0; z < n; ++z)
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                const double r2 = (x - c) * (x - c) + (y - c) * (y - c) + (z - c) * (z - c);
                noise = noise * 1664525u + 1013904223u;
                v.at(x, y, z) = float((r2 < 0.2025 * n * n ? 90 : 10) + (r2 < 0.0625 * n * n ? 80 : 0) + (noise >> 28));
            }
    if (!doc.AdoptVolume(std::move(v), "ball")) return false;
    BrushStroke paint(6, BrushStroke::Reference::UnderPointer);
    paint.SetRadius(20);
    for (int s = 0; s < 3; ++s) {
        Point3d p(c - n * 0.15 + n * 0.1 * s, c - n * 0.1, c + n * 0.04 * s);
        paint.Press(doc, p, 1, Buttons{true, false});
        for (int i = 0; i < 40; ++i) {
            p.x += 2;
            p.y += 5;
            paint.Drag(doc, p, 1);
        }
        paint.Release(doc, p, 1);
    }
    return true;
}

// Where the passes go: along the first stroke, about 13 mm apart.
Point3d PassPoint(int n, int i) {
    const double c = (n - 1) / 2.0;
    return Point3d(c - n * 0.15 + 1.0 + 4.8 * i, c - n * 0.1 + 12.0 * i, c);
}

SmoothParams Params(const Document& doc, const Point3d& p) {
    SmoothParams params;
    params.position = p;
    params.radiusSquared = 400;
    params.exponent = SensitivityExponent(0.5, 6);
    const IntensityWindow window = ToolWindow(doc);
    params.intensityMin = window.bottom;
    params.intensityMax = window.top;
    return params;
}

// The whole copy, as the tool took it when chosen.
VoxelVolume WholeCopy(const Document& doc) {
    const VoxelVolume& seg = doc.Segmentation();
    VoxelVolume copy;
    copy.dims = seg.dims;
    copy.spacing = seg.spacing;
    copy.voxels = copyVoxels(seg.voxels);
    return copy;
}

// A pass the way the tool made it with the whole copy.
void WholeCopyPass(Document& doc, VoxelVolume& copy, const Point3d& p) {
    const SmoothParams params = Params(doc, p);
    const VoxelBox box = BrushBox(p, 20, doc.Volume().dims, doc.Volume().spacing, true, 1);
    doc.WriteActive(box, [&](VoxelVolume& values) {
        SmoothPass(doc.Volume(), values, copy, box, params);
        return box;
    });
}

void ChooseSmoothingTool(benchmark::State& state) {
    const bool whole = state.range(0) == 0;
    const int n = Edge();
    Document doc;
    if (!Build(doc, n)) {
        state.SkipWithError("the volume does not fit in memory");
        return;
    }
    SmoothAction tool;
    double held = 0;
    for (auto _ : state) {
        const double before = ResidentMB();
        if (whole) {
            VoxelVolume copy = WholeCopy(doc);
            benchmark::DoNotOptimize(copy.voxels.data());
            held = ResidentMB() - before;
            state.PauseTiming();
            copy = VoxelVolume();
            state.ResumeTiming();
        } else {
            tool.Begin(doc);
            held = ResidentMB() - before;
            state.PauseTiming();
            tool.End();
            state.ResumeTiming();
        }
    }
    state.counters["edge"] = n;
    state.counters["held_MB"] = held;
    state.SetLabel(whole ? "whole copy" : "copied on write");
}
BENCHMARK(ChooseSmoothingTool)->Arg(0)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(ChooseSmoothingTool)->Arg(1)->Iterations(50)->Unit(benchmark::kMillisecond);

// One pass at radius 20 mm (a 41³ box) through the document, the same place each time, inside
// one open edit; then ten passes at places along the stroke, after which the reference's memory
// is counted.
void SmoothingPassOnLargeVolume(benchmark::State& state) {
    const bool whole = state.range(0) == 0;
    const int n = Edge();
    Document doc;
    if (!Build(doc, n)) {
        state.SkipWithError("the volume does not fit in memory");
        return;
    }
    SmoothAction tool;
    tool.SetRadius(20);
    tool.sensitivity = 0.5;
    VoxelVolume copy;
    if (whole) copy = WholeCopy(doc);
    else tool.Begin(doc);
    doc.SetPaintMode3D(true);
    doc.BeginEdit("smoothing");
    for (auto _ : state) {
        if (whole) WholeCopyPass(doc, copy, PassPoint(n, 0));
        else tool.SmoothAt(doc, PassPoint(n, 0), 1);
        benchmark::ClobberMemory();
    }
    doc.EndEdit();
    for (int i = 0; i < 10; ++i) {
        if (whole) {
            doc.BeginEdit("smoothing");
            WholeCopyPass(doc, copy, PassPoint(n, i));
            doc.EndEdit();
        } else {
            tool.Release(doc, PassPoint(n, i), 1);
        }
    }
    const double bytes = whole ? double(copy.voxels.size()) * sizeof(float) : double(tool.Reference()->Bytes());
    state.counters["edge"] = n;
    state.counters["reference_MB_after_10_passes"] = bytes / 1e6;
    state.SetLabel(whole ? "whole copy" : "copied on write");
}
BENCHMARK(SmoothingPassOnLargeVolume)->Arg(0)->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(SmoothingPassOnLargeVolume)->Arg(1)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
