// Carvell's own segmentation file on a 512 x 512 x 300 grid: saving and loading 50 labels, each
// painted over 1 % of the volume in whole blocks of the history, with soft values that vary
// (argument 1), and the same table never painted (argument 0); file sizes are reported as
// counters. A label map export of the painted labels for comparison. The autosave of the same
// tables (a .cseg inside the autosave file, written on the autosave's worker thread) beside the
// single-label autosave of one dense 512 x 512 x 300 label painted over 1 %.
#include "Autosave.h"
#include "LabelFiles.h"
#include "SegmentationFile.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <unistd.h>

namespace {

constexpr int kNx = 512, kNy = 512, kNz = 300, B = SparseLayer::kBlock;

// 50 labels, label i a box of blocks holding 1 % of the grid's voxels with soft values that vary.
LabelLayers Painted(bool paint) {
    LabelLayers l;
    l.nx = kNx;
    l.ny = kNy;
    l.nz = kNz;
    const int nbx = kNx / B, nby = kNy / B;
    for (int i = 0; i < 50; ++i) {
        LabelInfo info;
        info.value = std::uint16_t(i + 1);
        info.name = "Label " + std::to_string(i + 1);
        l.table.push_back(info);
        SparseLayer layer;
        if (paint) {
            // 8 x 8 x 3 blocks (1 % of the grid), each label in a place of its own.
            const int bx0 = (i % 4) * 8, by0 = (i / 4 % 4) * 8, bz0 = (i / 16) * 3;
            for (int bz = bz0; bz < bz0 + 3; ++bz)
                for (int by = by0; by < by0 + 8; ++by)
                    for (int bx = bx0; bx < bx0 + 8; ++bx) {
                        std::vector<float> v(SparseLayer::kBlockVoxels);
                        for (size_t k = 0; k < v.size(); ++k) v[k] = float(0.5 + 0.5 * std::sin(double(k + size_t(bx) * 7)));
                        layer.blocks.emplace_back(bx + int64_t(nbx) * (by + int64_t(nby) * bz), std::move(v));
                    }
            std::sort(layer.blocks.begin(), layer.blocks.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        }
        l.layers.push_back(std::move(layer));
    }
    return l;
}

std::string Temporary(const char* name) {
    return (std::filesystem::temp_directory_path() / (std::string("carvell-bench-") + std::to_string(::getpid()) + name)).string();
}

void BM_SaveOwnFile(benchmark::State& state) {
    const LabelLayers layers = Painted(state.range(0) != 0);
    const std::string path = Temporary(".cseg");
    for (auto _ : state) {
        std::string why;
        if (!writeSegmentationFile(layers, path, &why)) state.SkipWithError(why.c_str());
    }
    state.counters["file_MB"] = double(std::filesystem::file_size(path)) / 1e6;
    std::filesystem::remove(path);
}
BENCHMARK(BM_SaveOwnFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadOwnFile(benchmark::State& state) {
    const std::string path = Temporary("-load.cseg");
    writeSegmentationFile(Painted(state.range(0) != 0), path);
    for (auto _ : state) {
        LabelLayers back;
        std::string why;
        if (!readSegmentationFile(path, back, &why)) state.SkipWithError(why.c_str());
        benchmark::DoNotOptimize(back.layers.data());
    }
    std::filesystem::remove(path);
}
BENCHMARK(BM_LoadOwnFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExportLabelMap(benchmark::State& state) {
    const LabelLayers layers = Painted(true);
    VoxelVolume like(Point3i(kNx, kNy, kNz), Point3d(1, 1, 1));
    const std::string path = Temporary("-map.nii.gz");
    for (auto _ : state) {
        std::string why;
        if (!saveLabels(layers, like, path, {}, &why)) state.SkipWithError(why.c_str());
    }
    state.counters["file_MB"] = double(std::filesystem::file_size(path)) / 1e6;
    std::filesystem::remove(path);
}
BENCHMARK(BM_ExportLabelMap)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The autosave's identity needs a real file; its content does not matter.
VolumeIdentity BenchVolume(const std::string& path) {
    if (!std::filesystem::exists(path)) std::fclose(std::fopen(path.c_str(), "w"));
    VolumeIdentity id;
    VolumeIdentity::Of(path, Point3i(kNx, kNy, kNz), id);
    return id;
}

void BM_AutosaveLabels(benchmark::State& state) {
    const LabelLayers layers = Painted(state.range(0) != 0);
    const std::string folder = Temporary("-autosave");
    const VolumeIdentity id = BenchVolume(Temporary("-volume"));
    AutosaveStore store(folder);
    for (auto _ : state) {
        std::string why;
        if (!store.WriteLabels(id, layers, &why)) state.SkipWithError(why.c_str());
    }
    state.counters["file_MB"] = double(std::filesystem::file_size(store.FileFor(id))) / 1e6;
    std::filesystem::remove_all(folder);
    std::filesystem::remove(id.path);
}
BENCHMARK(BM_AutosaveLabels)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AutosaveOneDenseLabel(benchmark::State& state) {
    VoxelBuffer values(size_t(kNx) * kNy * kNz, 0.0f);
    // 1 % of the grid: a box of 128 x 128 x 48 voxels with soft values that vary.
    for (int z = 0; z < 48; ++z)
        for (int y = 0; y < 128; ++y)
            for (int x = 0; x < 128; ++x) values[size_t(x) + size_t(kNx) * (size_t(y) + size_t(kNy) * z)] = float(0.5 + 0.5 * std::sin(double(x + y)));
    const std::string folder = Temporary("-autosave1");
    const VolumeIdentity id = BenchVolume(Temporary("-volume1"));
    AutosaveStore store(folder);
    for (auto _ : state) {
        std::string why;
        if (!store.Write(id, values, &why)) state.SkipWithError(why.c_str());
    }
    state.counters["file_MB"] = double(std::filesystem::file_size(store.FileFor(id))) / 1e6;
    std::filesystem::remove_all(folder);
    std::filesystem::remove(id.path);
}
BENCHMARK(BM_AutosaveOneDenseLabel)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
