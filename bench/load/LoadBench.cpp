// Load times of real files, for bench/load_vs_nibabel.py to set beside nibabel's in one run.
//
//   load_bench [--benchmark_... flags] PATH...
//
// For each PATH (a volume file, or a folder holding a DICOM series) two figures, in wall time:
//   read/NAME     the reader's call: VoxelVolume::load, or the series found in the folder read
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

bool ReadOnly(const std::string& path, VoxelVolume& volume, std::string& why) {
    if (std::filesystem::is_directory(path)) {
        const std::vector<DicomSeriesInfo> found = findDicomSeries(path, &why);
        return !found.empty() && volume.readDicomSeries(found.front(), &why);
    }
    return volume.load(path, &why);
}

void Read(benchmark::State& state, const std::string& path) {
    for (auto _ : state) {
        auto volume = std::make_unique<VoxelVolume>();
        std::string why;
        if (!ReadOnly(path, *volume, why)) {
            state.SkipWithError(("cannot read " + path + ": " + why).c_str());
            break;
        }
        benchmark::DoNotOptimize(volume->voxels.data());
        state.PauseTiming();
        volume.reset();
        state.ResumeTiming();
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
        benchmark::RegisterBenchmark(("read/" + name).c_str(), Read, path)->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("document/" + name).c_str(), LoadIntoDocument, path)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
