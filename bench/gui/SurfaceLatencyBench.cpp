// From a stroke's release to the 3-D view showing the changed surface, in the real main window:
// a 1600 x 1000 frame in the grid layout, a 512 x 512 x 300 volume with an organ-like soft label
// of about 110 voxels' radius, and strokes of the paint brush made through the tools' own code
// (the document's BrushStroke, as the view's mouse handler calls it) across the label's border.
// Each iteration presses, drags a few voxels and releases; the time runs from the release to the
// end of the 3-D view's paint that shows the rebuilt blocks (build tick, copy, worker, repaint).
// With two labels a second one, a ball beside the first label's border, lies in the strokes'
// way: painted in "All labels" mode the first label takes its voxels, and both labels' blocks
// there are rebuilt, the second's from the blocks the store keeps.
//
//   xvfb-run -a -s "-screen 0 1600x1200x24" build/surface_latency_bench [benchmark flags]
//
// args: the brush's radius, the number of labels (1 or 2).
//
// Counters: triangles (the whole surface, every label), first_build_ms (the whole surface after the label
// was put in, through the same background path), build_ms (release to the rebuilt blocks taken
// in, mean), draw_ms (from then to the paint that shows them, mean) and full_draw_ms (one
// frame of the whole surface drawn and read back).
#include "Document.h"
#include "MainWindow.h"
#include "SurfaceModel.h"
#include "SurfaceView.h"
#include "ToolActions.h"
#include "ViewArea.h"

#include <benchmark/benchmark.h>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/utils.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

const Point3i kDims(512, 512, 300);

void Pump() {
    wxTheApp->ProcessPendingEvents();
    wxYield();
}

void BM_StrokeReleaseToSurface(benchmark::State& state) {
    auto* window = new MainWindow("Carvell");
    window->Show(true);
    window->SetSize(wxRect(0, 0, 1600, 1000));
    Pump();
    Document& doc = window->GetDocument();
    VoxelVolume volume(kDims, Point3d(0.7, 0.7, 1.0));
    volume.fill(100.0f);
    if (!doc.AdoptVolume(std::move(volume), "bench")) {
        state.SkipWithError("the volume did not fit in memory");
        window->Destroy();
        return;
    }
    window->GetClientArea()->SetLayout(ViewArea::Layout::Grid);
    window->FitViewsToVolume();
    Pump();
    SurfaceView* view = window->GetSurfaceView();

    const auto putIn = Clock::now();
    doc.BeginEdit("label");
    doc.MarkChanged({0, kDims.x, 0, kDims.y, 0, kDims.z});
    VoxelVolume& seg = doc.EditableSegmentation();
#pragma omp parallel for schedule(static)
    for (int z = 0; z < kDims.z; ++z)
        for (int y = 0; y < kDims.y; ++y)
            for (int x = 0; x < kDims.x; ++x) {
                const double dx = x - 256.0, dy = y - 256.0, dz = (z - 150.0) * 1.4;
                const double r = std::sqrt(dx * dx + dy * dy + dz * dz);
                const double wave = 12 * std::sin(dx / 23.0) * std::cos(dy / 31.0) + 8 * std::sin(dz / 17.0);
                seg.at(x, y, z) = float(std::fmin(1.0, std::fmax(0.0, 0.5 - (r - 110 - wave) / 2.0)));
            }
    doc.EndEdit();
    if (state.range(1) > 1) {
        // The second label, settled against the first as a tool's write is.
        const std::uint32_t first = doc.ActiveLabelId();
        doc.NewLabel();
        const VoxelBox ball{340, 480, 180, 332, 90, 210};
        doc.BeginEdit("second label");
        doc.WriteActive(ball, [&](VoxelVolume& v) {
#pragma omp parallel for schedule(static)
            for (int z = ball.z0; z < ball.z1; ++z)
                for (int y = ball.y0; y < ball.y1; ++y)
                    for (int x = ball.x0; x < ball.x1; ++x) {
                        const double dx = x - 410.0, dy = y - 256.0, dz = (z - 150.0) * 1.4;
                        const double r = std::sqrt(dx * dx + dy * dy + dz * dz);
                        v.at(x, y, z) = float(std::fmin(1.0, std::fmax(0.0, 0.5 - (r - 55) / 2.0)));
                    }
            return ball;
        });
        doc.EndEdit();
        doc.SetActiveLabel(first);
    }
    while (!view->SurfaceUpToDate()) {
        Pump();
        wxMilliSleep(1);
    }
    view->Update();
    const double firstBuild = std::chrono::duration<double, std::milli>(Clock::now() - putIn).count();

    BrushStroke brush(6, BrushStroke::Reference::UnderPointer);
    brush.SetRadius(int(state.range(0)));
    Buttons left;
    left.left = true;
    int i = 0;
    double buildMs = 0, drawMs = 0;
    for (auto _ : state) {
        // Across the border on the right of the label, a new place each time.
        const double y = 200 + (i++ % 12) * 10, z = 150;
        brush.Press(doc, Point3d(350, y, z), 1, left);
        for (int step = 1; step <= 6; ++step) brush.Drag(doc, Point3d(350 + 2 * step, y, z), 1);
        brush.Release(doc, Point3d(362, y, z), 1);
        const auto released = Clock::now();
        while (!view->SurfaceUpToDate()) {
            Pump();
            wxMilliSleep(1);
        }
        const auto built = Clock::now();
        // Until the screen shows it: a paint that comes too soon after another shows the frame
        // kept and draws the new one a moment later.
        while (!view->FrameShowsSurface()) {
            Pump();
            wxMilliSleep(1);
        }
        const auto drawn = Clock::now();
        buildMs += std::chrono::duration<double, std::milli>(built - released).count();
        drawMs += std::chrono::duration<double, std::milli>(drawn - built).count();
        state.SetIterationTime(std::chrono::duration<double>(drawn - released).count());
        Pump();
    }
    // One full draw of the whole surface (the frame read back as well), the mean of five.
    const auto drawStart = Clock::now();
    for (int k = 0; k < 5; ++k) view->Capture();
    state.counters["full_draw_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - drawStart).count() / 5;
    state.counters["triangles"] = double(view->Model().TriangleCount());
    state.counters["first_build_ms"] = firstBuild;
    state.counters["build_ms"] = buildMs / double(state.iterations());
    state.counters["draw_ms"] = drawMs / double(state.iterations());
    window->Destroy();
    Pump();
}

}  // namespace

BENCHMARK(BM_StrokeReleaseToSurface)
    ->ArgNames({"radius", "labels"})
    ->Args({10, 1})
    ->Args({20, 1})
    ->Args({10, 2})
    ->Args({20, 2})
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(24);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // The main window reads and writes preferences and autosaves under HOME: not the user's.
    char home[] = "/tmp/carvell-surface-bench-XXXXXX";
    if (::mkdtemp(home)) ::setenv("HOME", home, 1);
    ::unsetenv("XDG_DATA_HOME");
    int wxArgc = 1;
    wxApp::SetInstance(new wxApp());  // without it wxEntryStart makes a console app and GTK aborts
    if (!wxEntryStart(wxArgc, argv)) return 1;
    wxTheApp->CallOnInit();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    wxEntryCleanup();
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return 0;
}
