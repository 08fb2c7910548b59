// The latency of one motion event of a paint stroke, in the real main window: a 1600 x 1000
// frame with its three views, a brain MR loaded through the real load command, the paint brush
// at radius 20 in 3-D mode, and real pointer motions sent through the X server (XTEST). Each
// iteration moves the pointer once with the left button held and waits until the event has been
// handled and the views it changed have been painted; the time is the event handler's start to
// the end of the last paint that followed it.
//
//   xvfb-run -a -s "-screen 0 1600x1200x24" build/motion_bench [volume.nii] [benchmark flags]
//
// ToolChoice, in the same program and window: the time choosing each tool takes there, after ten
// strokes.
//
// Counters, each a mean per event in milliseconds:
//   history   the undo history copying the blocks the dab is about to write
//   dab       the paint kernel
//   render    resampling the views' changed rectangles (grey and segmentation)
//   composite overlaying the segmentation on the grey levels
//   convert   bringing the toolkit's copy of the view images up to date
//   draw      drawing into the paint's buffer: image, band, counter, brush cursor
//   blit      the rest of the views' paint handlers (the buffered paint's copy to the window)
//   views     how many views painted
//   roundtrip from sending the motion to the X server to the end of the paint
//   cpu       CPU time the whole process spent from the handler's start to the end of the
//             paint (all threads): on a busy machine the wall-clock time also holds waits for
//             a core, this does not
#include "Document.h"
#include "ImageWindow.h"
#include "MainWindow.h"
#include "ViewArea.h"

#include <benchmark/benchmark.h>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/uiaction.h>
#include <wx/utils.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <cstdlib>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// CPU time of the whole process (the UI thread and the kernels' worker threads), in ms.
double ProcessCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec * 1e-6;
}

std::string volumePath = "samples/ch2better.nii";

// The history copies the dab's blocks and then tells the observers: the time between the
// handler's start and this call is the copy, the time after it to the handler's end the dab.
struct MarkProbe : DocumentObserver {
    Clock::time_point marked;
    void VoxelsChanged(const VoxelBox&) override { marked = Clock::now(); }
    void SegmentationReplaced() override {}
    void SliceChanged(int) override {}
    void DisplayChanged() override {}
    void VolumeReplaced() override {}
};

struct ViewProbe {
    ImageWindow* view = nullptr;
    int paints = 0;
    Clock::time_point paintEnd;
    double paintEndCpu = 0;
    double blit = 0;
    ImageWindow::PaintTimes times;
};

void Pump(int milliseconds) {
    const auto end = Clock::now() + std::chrono::milliseconds(milliseconds);
    do {
        wxTheApp->ProcessPendingEvents();
        wxYield();
        wxMilliSleep(1);
    } while (Clock::now() < end);
}

template <typename Condition>
bool WaitFor(Condition condition, int timeoutMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (Clock::now() > end) return false;
        wxTheApp->ProcessPendingEvents();
        wxYield();
    }
    return true;
}

// The main window at 1600 x 1000 with the benchmark's volume loaded through the real load
// command; null, with the benchmark skipped, when the volume cannot be loaded.
MainWindow* OpenWindowOnVolume(benchmark::State& state) {
    auto* window = new MainWindow("Carvell");
    window->Show(true);
    window->SetSize(0, 0, 1600, 1000);
    WaitFor([&] { return window->GetSize() == wxSize(1600, 1000); }, 3000);
    Pump(100);
    std::string why;
    if (!window->LoadVolumeFile(volumePath, &why)) {
        state.SkipWithError(("cannot load " + volumePath + ": " + why).c_str());
        window->Destroy();
        Pump(50);
        return nullptr;
    }
    return window;
}

void MotionEvent(benchmark::State& state) {
    MainWindow* window = OpenWindowOnVolume(state);
    if (!window) return;
    Document& doc = window->GetDocument();
    doc.SetPaintMode3D(true);
    window->SelectTool(Paintbrush);
    window->GetTools().paintbrushTool.SetRadius(20);
    Pump(300);

    MarkProbe mark;
    doc.AddObserver(&mark);
    ViewProbe probes[3];
    for (int plane = 1; plane <= 3; ++plane) {
        ViewProbe& probe = probes[plane - 1];
        probe.view = window->ViewOfPlane(plane);
        probe.view->Bind(wxEVT_PAINT, [&probe](wxPaintEvent& event) {
            const auto start = Clock::now();
            probe.view->OnPaint(event);
            probe.paintEnd = Clock::now();
            probe.paintEndCpu = ProcessCpuMs();
            probe.times = probe.view->lastPaintTimes;
            const ImageWindow::PaintTimes& t = probe.times;
            probe.blit = Ms(probe.paintEnd - start) - (t.render + t.composite + t.convert + t.draw);
            ++probe.paints;
        });
    }
    ImageWindow* xy = window->ViewOfPlane(1);
    int motions = 0;
    Clock::time_point handlerStart, handlerEnd;
    double handlerStartCpu = 0;
    xy->Bind(wxEVT_MOTION, [&](wxMouseEvent& event) {
        handlerStartCpu = ProcessCpuMs();
        handlerStart = Clock::now();
        xy->OnMotion(event);
        handlerEnd = Clock::now();
        ++motions;
    });

    // Back and forth across the middle of the brain, a few pixels per event as a quick hand
    // moves at a mouse's report rate.
    const wxSize size = xy->GetClientSize();
    const int left = size.x * 3 / 10, right = size.x * 7 / 10, step = 4;
    const int rows[] = {size.y * 45 / 100, size.y * 55 / 100};
    auto pointAt = [&](long i) {
        const int span = (right - left) / step;
        const long pass = i / span;
        const int offset = int(i % span) * step;
        const int x = pass % 2 == 0 ? left + offset : right - offset;
        return wxPoint(x, rows[pass / 2 % 2]);
    };

    wxUIActionSimulator pointer;
    pointer.MouseMove(xy->ClientToScreen(pointAt(0)));
    WaitFor([&] { return xy->mouseInside; }, 2000);
    Pump(50);
    pointer.MouseDown();
    Pump(100);

    double history = 0, dab = 0, render = 0, composite = 0, convert = 0, draw = 0, blit = 0, views = 0;
    double roundtrip = 0, cpu = 0;
    std::vector<double> latencies;
    long i = 1;
    for (auto _ : state) {
        const wxPoint target = pointAt(i++);
        int paintsBefore[3];
        for (int v = 0; v < 3; ++v) paintsBefore[v] = probes[v].paints;
        const int motionsBefore = motions;
        const auto sent = Clock::now();
        pointer.MouseMove(xy->ClientToScreen(target));
        if (!WaitFor([&] { return motions > motionsBefore; }, 1000)) {
            state.SkipWithError("the motion never reached the view");
            break;
        }
        auto painted = [&] {
            for (int v = 0; v < 3; ++v)
                if (probes[v].paints > paintsBefore[v]) return true;
            return false;
        };
        if (!WaitFor(painted, 1000)) {
            state.SkipWithError("no view painted after the motion");
            break;
        }
        // The toolkit paints every invalidated window of the frame in one pass; a few quiet
        // milliseconds after the first paint catch the rest of that pass.
        Pump(12);
        Clock::time_point end = handlerEnd;
        double endCpu = handlerStartCpu;
        for (int v = 0; v < 3; ++v) {
            const ViewProbe& p = probes[v];
            if (p.paints == paintsBefore[v]) continue;
            if (p.paintEnd > end) end = p.paintEnd;
            endCpu = std::max(endCpu, p.paintEndCpu);
            render += p.times.render;
            composite += p.times.composite;
            convert += p.times.convert;
            draw += p.times.draw;
            blit += p.blit;
            views += 1;
        }
        history += Ms(mark.marked - handlerStart);
        dab += Ms(handlerEnd - mark.marked);
        roundtrip += Ms(end - sent);
        cpu += endCpu - handlerStartCpu;
        latencies.push_back(Ms(end - handlerStart));
        state.SetIterationTime(latencies.back() / 1000);
    }
    pointer.MouseUp();
    Pump(100);

    using benchmark::Counter;
    const auto avg = Counter::kAvgIterations;
    state.counters["history"] = Counter(history, avg);
    state.counters["dab"] = Counter(dab, avg);
    state.counters["render"] = Counter(render, avg);
    state.counters["composite"] = Counter(composite, avg);
    state.counters["convert"] = Counter(convert, avg);
    state.counters["draw"] = Counter(draw, avg);
    state.counters["blit"] = Counter(blit, avg);
    state.counters["views"] = Counter(views, avg);
    state.counters["roundtrip"] = Counter(roundtrip, avg);
    state.counters["cpu"] = Counter(cpu, avg);
    if (!latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        auto at = [&](double q) { return latencies[std::min(latencies.size() - 1, size_t(q * latencies.size()))]; };
        state.counters["p50"] = at(0.5);
        state.counters["p95"] = at(0.95);
        state.counters["max"] = latencies.back();
    }
    const Point3i d = doc.Volume().getDims();
    state.SetLabel(std::to_string(d.x) + "x" + std::to_string(d.y) + "x" + std::to_string(d.z) + ", view " +
                   std::to_string(size.x) + "x" + std::to_string(size.y));

    doc.RemoveObserver(&mark);
    doc.MarkSaved();
    window->Destroy();
    Pump(100);
}
BENCHMARK(MotionEvent)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

// Choosing each tool in the same window, after a few strokes: the time the tool box takes to
// hand over from the paint brush (what a click on a tool's button runs), and the events it left
// behind handled. Counters in milliseconds, the slowest of the iterations per tool.
void ToolChoice(benchmark::State& state) {
    MainWindow* window = OpenWindowOnVolume(state);
    if (!window) return;
    Document& doc = window->GetDocument();
    window->SelectTool(Paintbrush);
    Pump(300);
    // A few strokes, so that a tool that copies what was painted has something to copy.
    const Point3i d = doc.Volume().getDims();
    for (int s = 0; s < 10; ++s) {
        doc.BeginEdit("stroke");
        const VoxelBox box{d.x / 3 + 4 * s, d.x / 3 + 4 * s + 40, d.y / 2 - 20, d.y / 2 + 20, d.z / 2 - 20, d.z / 2 + 20};
        doc.WriteActive(box, [&](VoxelVolume& v) {
            for (int z = box.z0; z < box.z1; ++z)
                for (int y = box.y0; y < box.y1; ++y)
                    for (int x = box.x0; x < box.x1; ++x) v.at(x, y, z) = 0.8f;
            return box;
        });
        doc.EndEdit();
    }
    Pump(300);
    const std::pair<ToolKind, const char*> kinds[] = {
        {Clonebrush, "clone"}, {Bucket, "bucket"}, {Smooth, "smooth"}, {Target, "target"}};
    double slowest[4] = {0, 0, 0, 0};
    for (auto _ : state) {
        double total = 0;
        for (int k = 0; k < 4; ++k) {
            window->SelectTool(Paintbrush);
            Pump(20);
            const auto start = Clock::now();
            window->SelectTool(kinds[k].first);
            wxTheApp->ProcessPendingEvents();
            const double ms = Ms(Clock::now() - start);
            slowest[k] = std::max(slowest[k], ms);
            total += ms;
            Pump(20);
        }
        state.SetIterationTime(total / 1000);
    }
    for (int k = 0; k < 4; ++k) state.counters[kinds[k].second] = slowest[k];
    state.SetLabel(std::to_string(d.x) + "x" + std::to_string(d.y) + "x" + std::to_string(d.z));
    window->SelectTool(Paintbrush);
    doc.MarkSaved();
    window->Destroy();
    Pump(100);
}
BENCHMARK(ToolChoice)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (argc > 1 && argv[1][0] != '-') volumePath = argv[1];
    // The main window reads and writes preferences and autosaves under HOME: not the user's.
    char home[] = "/tmp/carvell-motion-bench-XXXXXX";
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
