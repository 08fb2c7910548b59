// The incremental autosave on a gigavoxel document, driven as the main window drives it: ten
// radius-20 strokes, then an autosave (Begin, then a slice of copying every 15 ms while the
// autosave thread has fewer than two batches waiting), then ten more strokes and a second one,
// which adds only their blocks to the journal. Counters: the longest time the painting thread
// spent in one call of the autosave (its longest pause), the autosave's seconds from Begin to
// the file synced, the blocks and bytes it wrote, the most memory it held at once, and the
// process's peak. CARVELL_AUTOSAVE_EDGE sets the cube's edge (1024 unless told).
#include "AutosaveJournal.h"
#include "AutosaveTracker.h"
#include "ToolActions.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

double StatusGB(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(key);
    while (std::getline(status, line))
        if (line.compare(0, n, key) == 0) return std::atof(line.c_str() + n) * 1024 / 1e9;
    return -1;
}

double PeakGB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmHWM:") == 0) return std::atof(line.c_str() + 6) * 1024 / 1e9;
    return -1;
}

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Strokes(Document& doc, int first, int count) {
    const Point3i d = doc.Volume().dims;
    BrushStroke paint(6, BrushStroke::Reference::UnderPointer);
    paint.SetRadius(20);
    for (int s = first; s < first + count; ++s) {
        Point3d p(d.x * (0.2 + 0.06 * (s % 10)), d.y * (0.3 + 0.2 * (s / 10)), d.z * (0.3 + 0.02 * s));
        paint.Press(doc, p, 1, Buttons{true, false});
        for (int i = 0; i < 40; ++i) {
            p.x += 2;
            p.y += 5;
            paint.Drag(doc, p, 1);
        }
        paint.Release(doc, p, 1);
    }
}

struct Outcome {
    double beginMs = 0, longestPauseMs = 0, seconds = 0, heldMB = 0;
    size_t blocks = 0, batches = 0;
};

// One autosave as MainWindow's AutosaveNow and its step timer make it; `between` runs between
// the steps, as the user's painting does.
Outcome Autosave(AutosaveTracker& tracker, AutosaveWorker& worker, const VolumeIdentity& id,
                 const std::function<void()>& between = {}) {
    Outcome o;
    const auto start = Clock::now();
    tracker.Begin(false);
    o.beginMs = o.longestPauseMs = Ms(Clock::now() - start);
    while (tracker.Active()) {
        if (worker.WaitingBatches() < 2) {
            const auto t = Clock::now();
            o.heldMB = std::max(o.heldMB, double(tracker.HeldBytes()) / 1e6);
            JournalBatch batch = tracker.Step(std::chrono::milliseconds(6), 256, 1);
            o.heldMB = std::max(o.heldMB, double(tracker.HeldBytes()) / 1e6);
            o.blocks += batch.blocks.size();
            ++o.batches;
            worker.SubmitBatch(id, std::move(batch));
            o.longestPauseMs = std::max(o.longestPauseMs, Ms(Clock::now() - t));
        }
        if (!tracker.Active()) break;
        const auto t = Clock::now();
        if (between) between();
        std::this_thread::sleep_until(t + std::chrono::milliseconds(15));
    }
    worker.Wait();
    o.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return o;
}

void IncrementalAutosave(benchmark::State& state) {
    const char* edgeText = std::getenv("CARVELL_AUTOSAVE_EDGE");
    const int edge = edgeText ? std::atoi(edgeText) : 1024;
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("carvell-autosave-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string volumeFile = (folder / "volume.raw").string();
    std::ofstream(volumeFile) << "a stand-in for the volume's file";
    for (auto _ : state) {
        Document doc;
        {
            VoxelVolume v;
            v.allocate(edge, edge, edge, 1.0, 1.0, 1.0);
            const long slices = edge;
#pragma omp parallel for schedule(static)
            for (long z = 0; z < slices; ++z)
                for (int y = 0; y < edge; ++y)
                    for (int x = 0; x < edge; ++x) v.at(x, y, int(z)) = float((x ^ y ^ int(z)) & 255);
            std::string why;
            if (!doc.AdoptVolume(std::move(v), "cube", &why)) {
                state.SkipWithError(("The volume was refused: " + why).c_str());
                break;
            }
        }
        VolumeIdentity id;
        VolumeIdentity::Of(volumeFile, doc.Volume().dims, id);
        AutosaveStore store((folder / "store").string());
        AutosaveWorker worker(store);
        AutosaveTracker tracker(doc);
        const double peakBefore = PeakGB();

        Strokes(doc, 0, 10);
        const double peakPainted = PeakGB();
        const Outcome first = Autosave(tracker, worker, id);
        const double peakFirst = PeakGB();
        const double fileMB = double(std::filesystem::file_size(store.FileFor(id))) / 1e6;
        Strokes(doc, 10, 10);
        const double peakRepainted = PeakGB();
        // The user paints on over the first strokes while it is copied: the snapshot keeps what
        // those dabs overwrite.
        BrushStroke paint(6, BrushStroke::Reference::UnderPointer);
        paint.SetRadius(20);
        const Point3i d = doc.Volume().dims;
        Point3d p(d.x * 0.2, d.y * 0.3, d.z * 0.3);
        bool pressed = false;
        const Outcome second = Autosave(tracker, worker, id, [&] {
            // A stroke starts after the autosave began: none starts during an open edit.
            if (!pressed) paint.Press(doc, p, 1, Buttons{true, false});
            pressed = true;
            for (int i = 0; i < 4; ++i) {
                p.x += 2;
                p.y += 5;
                paint.Drag(doc, p, 1);
            }
        });
        if (pressed) if (pressed) paint.Release(doc, p, 1);
        state.counters["autosave_after_10_peak_rise_MB"] = (peakFirst - peakPainted) * 1e3;
        state.counters["autosave_next_10_peak_rise_MB"] = (PeakGB() - peakRepainted) * 1e3;
        std::fprintf(stderr, "peak rise during the autosaves: %.1f MB, %.1f MB\n", (peakFirst - peakPainted) * 1e3,
                     (PeakGB() - peakRepainted) * 1e3);
        const double grownMB = double(std::filesystem::file_size(store.FileFor(id))) / 1e6 - fileMB;

        auto put = [&](const char* name, const Outcome& o) {
            const std::string n(name);
            state.counters[n + "_longest_pause_ms"] = o.longestPauseMs;
            state.counters[n + "_begin_ms"] = o.beginMs;
            state.counters[n + "_s"] = o.seconds;
            state.counters[n + "_blocks"] = double(o.blocks);
            state.counters[n + "_held_MB"] = o.heldMB;
            std::fprintf(stderr, "%-22s begin %5.2f ms, longest pause %6.2f ms   %6.3f s   %zu blocks in %zu batches   held %.1f MB\n",
                         name, o.beginMs, o.longestPauseMs, o.seconds, o.blocks, o.batches, o.heldMB);
        };
        put("autosave_after_10", first);
        put("autosave_next_10", second);
        state.counters["file_MB"] = fileMB;
        state.counters["grown_MB"] = grownMB;
        state.counters["peak_before_GB"] = peakBefore;
        state.counters["peak_painted_GB"] = peakPainted;
        state.counters["peak_GB"] = PeakGB();
        state.counters["peak_bytes_per_voxel"] = PeakGB() * 1e9 / double(doc.Volume().voxelCount());
        std::fprintf(stderr, "journal %.1f MB, grown by %.1f MB; peak %.2f GB before painting, %.2f painted, %.2f after\n",
                     fileMB, grownMB, peakBefore, peakPainted, PeakGB());
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(IncrementalAutosave)->Iterations(1)->Unit(benchmark::kSecond);

// The autosave as it was before the journal, for comparison: the painting thread copies the whole
// dense label into the buffer the thread keeps warm, and the thread writes all of it (version 1).
void WholeCopyAutosave(benchmark::State& state) {
    const char* edgeText = std::getenv("CARVELL_AUTOSAVE_EDGE");
    const int edge = edgeText ? std::atoi(edgeText) : 1024;
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("carvell-autosave-whole-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string volumeFile = (folder / "volume.raw").string();
    std::ofstream(volumeFile) << "a stand-in for the volume's file";
    for (auto _ : state) {
        Document doc;
        {
            VoxelVolume v;
            v.allocate(edge, edge, edge, 1.0, 1.0, 1.0);
            std::string why;
            if (!doc.AdoptVolume(std::move(v), "cube", &why)) {
                state.SkipWithError(("The volume was refused: " + why).c_str());
                break;
            }
        }
        VolumeIdentity id;
        VolumeIdentity::Of(volumeFile, doc.Volume().dims, id);
        AutosaveWorker worker(AutosaveStore((folder / "store").string()));
        Strokes(doc, 0, 10);
        // As the program did: a buffer the size of the segmentation warmed once after the load.
        worker.Warm(doc.Segmentation().voxels.size());
        worker.Wait();
        const double peakPainted = PeakGB(), residentPainted = StatusGB("VmRSS:");
        const auto start = Clock::now();
        worker.SubmitCopy(id, doc.Segmentation().voxels);
        const double pause = Ms(Clock::now() - start);
        const double residentRise = StatusGB("VmRSS:") - residentPainted;
        worker.Wait();
        state.counters["whole_copy_resident_rise_MB"] = residentRise * 1e3;
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.counters["whole_copy_pause_ms"] = pause;
        state.counters["whole_copy_s"] = seconds;
        state.counters["whole_copy_peak_rise_MB"] = (PeakGB() - peakPainted) * 1e3;
        std::fprintf(stderr, "whole copy: pause %.1f ms, %.2f s, peak rise %.0f MB, resident rise %.0f MB\n", pause,
                     seconds, (PeakGB() - peakPainted) * 1e3, residentRise * 1e3);
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(WholeCopyAutosave)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
