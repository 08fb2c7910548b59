// A gigavoxel volume through the document, as the program drives it: load, three paint strokes,
// a smoothing pass, a fill, undo and redo of them all, Clear all and its undo, and a save. Each
// step runs once; its seconds and the process's peak memory so far are counters. It runs only
// when CARVELL_GIGAVOXEL names the volume (bench/gigavoxel.py makes a 1024^3 8-bit one) and
// saves the segmentation to CARVELL_GIGAVOXEL_OUT when that is set.
#include "Document.h"
#include "ToolActions.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

namespace {

// VmHWM of /proc/self/status in GB: the most memory the process has held at once.
double PeakGB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmHWM:") == 0) return std::atof(line.c_str() + 6) * 1024 / 1e9;
    return -1;
}

void Gigavoxel(benchmark::State& state) {
    const char* path = std::getenv("CARVELL_GIGAVOXEL");
    if (!path) {
        state.SkipWithError("CARVELL_GIGAVOXEL names no volume (bench/gigavoxel.py makes one)");
        return;
    }
    const char* out = std::getenv("CARVELL_GIGAVOXEL_OUT");
    for (auto _ : state) {
        Document doc;
        auto step = [&](const char* name, const std::function<void()>& run) {
            const auto t = std::chrono::steady_clock::now();
            run();
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
            state.counters[std::string(name) + "_s"] = s;
            std::fprintf(stderr, "%-22s %8.3f s   peak %.2f GB   history %.1f MB\n", name, s, PeakGB(),
                         double(doc.HistoryBytes()) / 1e6);
        };
        std::string why;
        bool loaded = false;
        step("load", [&] { loaded = doc.LoadVolume(path, &why); });
        if (!loaded) {
            state.SkipWithError(("Could not load volume. " + why).c_str());
            return;
        }
        const Point3i d = doc.Volume().dims;
        state.counters["voxels"] = double(d.x) * d.y * d.z;
        const Point3d centre(d.x / 2.0, d.y / 2.0, d.z / 2.0);

        BrushStroke paint(6, BrushStroke::Reference::UnderPointer);
        paint.SetRadius(20);
        for (int s = 0; s < 3; ++s) {
            step(("paint_stroke_" + std::to_string(s + 1)).c_str(), [&] {
                Point3d p(centre.x - 150 + 100 * s, centre.y - 100, centre.z + 40 * s);
                paint.Press(doc, p, 1, Buttons{true, false});
                for (int i = 0; i < 40; ++i) {
                    p.x += 2;
                    p.y += 5;
                    paint.Drag(doc, p, 1);
                }
                paint.Release(doc, p, 1);
            });
        }
        SmoothAction smooth;
        smooth.SetRadius(20);
        step("smooth_take_copy", [&] { smooth.Begin(doc); });
        step("smooth_pass", [&] { smooth.Release(doc, Point3d(centre.x - 148, centre.y - 95, centre.z), 1); });
        smooth.End();
        FillAction fill;
        fill.SetRadius(60);
        fill.Press(Buttons{true, false});
        step("fill", [&] { fill.Release(doc, Point3d(centre.x + 120, centre.y + 120, centre.z)); });
        for (int i = 0; i < 5; ++i) step(("undo_" + std::to_string(i + 1)).c_str(), [&] { doc.Undo(); });
        for (int i = 0; i < 5; ++i) step(("redo_" + std::to_string(i + 1)).c_str(), [&] { doc.Redo(); });
        step("clear_all", [&] { doc.ClearSegmentation(); });
        step("undo_clear_all", [&] { doc.Undo(); });
        state.counters["segmented_voxels"] = double(doc.SegmentedVoxelCount());
        if (out) {
            bool saved = false;
            step("save", [&] { saved = doc.SaveSegmentation(out); });
            if (!saved) state.SkipWithError("the segmentation could not be saved");
        }
        state.counters["peak_GB"] = PeakGB();
        state.counters["history_MB"] = double(doc.HistoryBytes()) / 1e6;
    }
}
BENCHMARK(Gigavoxel)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
