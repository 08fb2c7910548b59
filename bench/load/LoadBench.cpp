// Load times of real files, for bench/load_vs_nibabel.py to set beside nibabel's in one run.
//
//   load_bench [--benchmark_... flags] PATH...
//
// For each PATH (a volume file, or a folder holding a DICOM series) two figures, in wall time:
//   scan/NAME     for a folder: findDicomSeries, which reads the headers of its files
//   read/NAME     the reader's call: VoxelVolume::load, or readDicomSeries of the series found
//   document/NAME Document::LoadVolume on a new document: the read, then AdoptVolume (the
//                 segmentation and the undo history ready), as the program does before drawing
// Each iteration starts from nothing in memory: the volume is freed outside the timed part.
#include "DicomSeries.h"
#include "Document.h"
#include "VoxelVolume.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

void Read(benchmark::State& state, const std::string& path) {
    // A folder's series is found once, outside the timing: scan/NAME times that part.
    std::vector<DicomSeriesInfo> found;
    const bool folder = std::filesystem::is_directory(path);
    if (folder) found = findDicomSeries(path);
    for (auto _ : state) {
        auto volume = std::make_unique<VoxelVolume>();
        std::string why;
        const bool ok = folder ? !found.empty() && volume->readDicomSeries(found.front(), &why) : volume->load(path, &why);
        if (!ok) {
            state.SkipWithError(("cannot read " + path + ": " + why).c_str());
            break;
        }
        benchmark::DoNotOptimize(volume->voxels.data());
        state.PauseTiming();
        volume.reset();
        state.ResumeTiming();
    }
}

void Scan(benchmark::State& state, const std::string& path) {
    for (auto _ : state) {
        const std::vector<DicomSeriesInfo> found = findDicomSeries(path);
        if (found.empty()) {
            state.SkipWithError(("no series in " + path).c_str());
            break;
        }
        benchmark::DoNotOptimize(found.data());
    }
}

void LoadIntoDocument(benchmark::State& state, const std::string& path) {
    for (auto _ : state) {
        state.PauseTiming();
        auto doc = std::make_unique<Document>();
        state.ResumeTiming();
        std::string why;
        if (!doc->LoadVolume(path, &why)) {
            state.SkipWithError(("cannot load " + path + ": " + why).c_str());
            break;
        }
        benchmark::DoNotOptimize(doc->Segmentation().voxels.data());
        state.PauseTiming();
        doc.reset();
        state.ResumeTiming();
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        const std::string path = argv[i];
        const std::string name = std::filesystem::path(path).filename().string();
        if (std::filesystem::is_directory(path))
            benchmark::RegisterBenchmark(("scan/" + name).c_str(), Scan, path)->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("read/" + name).c_str(), Read, path)->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("document/" + name).c_str(), LoadIntoDocument, path)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
