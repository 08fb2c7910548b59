// Full re-render of one slice view (resampling plus composite) of a 512 x 512 x 300 volume,
// the composite alone with and without soft values, the window presets, and the load of such a
// volume from a 16-bit VTK file with its intensity range; the views of the same voxels stored
// as a coronal acquisition.
#include "SliceRenderKernel.h"
#include "VoxelVolume.h"
#include "WindowLevel.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const Point3i kDims(512, 512, 300);

// One volume and segmentation for every render benchmark: building them costs seconds.
struct Scene {
    VoxelVolume volume{kDims, Point3d(0.7, 0.7, 1.5)};
    VoxelVolume segmentation{kDims, Point3d(0.7, 0.7, 1.5)};
    Scene() {
        for (int z = 0; z < kDims.z; ++z)
            for (int y = 0; y < kDims.y; ++y)
                for (int x = 0; x < kDims.x; ++x) {
                    const size_t i = volume.index(x, y, z);
                    volume.voxels[i] = float((x * 7 + y * 13 + z * 3) % 4096) - 1024.0f;
                    const int dx = x - 256, dy = y - 256, dz = z - 150;
                    segmentation.voxels[i] = dx * dx + dy * dy + dz * dz < 120 * 120 ? 1.0f : 0.0f;
                }
    }
};

Scene& TheScene() {
    static Scene scene;
    return scene;
}

// args: orientation (0 XY, 1 YZ, 2 XZ), view side in pixels, trilinear (1) or nearest (0).
void BM_FullViewRender(benchmark::State& state) {
    const Scene& scene = TheScene();
    const int orientation = int(state.range(0));
    const int side = int(state.range(1));
    const int sliceCount = orientation == 0 ? kDims.z : (orientation == 1 ? kDims.x : kDims.y);
    // The identity volume's views: axial shows XY, sagittal YZ, coronal XZ.
    const ViewKind kind = orientation == 0 ? ViewKind::Axial : (orientation == 1 ? ViewKind::Sagittal : ViewKind::Coronal);
    const SliceGeometry g = MakeSliceGeometry(IdentityViewAxes(kind), kDims, sliceCount / 2, side, side);
    GreyMapping mapping;
    mapping.intensityMin = -1024;
    mapping.intensityMax = 3071;
    mapping.contrast = 0.2;
    mapping.linear = state.range(2) != 0;
    OverlayStyle style;
    std::vector<unsigned char> grey(3 * size_t(side) * side), mask(grey.size()), display(grey.size());
    const PixelRect all{0, side, 0, side};
    for (auto _ : state) {
        RenderSliceRegion(scene.volume, scene.segmentation, g, mapping, all, grey.data(), mask.data());
        CompositeRegion(grey.data(), mask.data(), display.data(), side, side, all, style);
        benchmark::DoNotOptimize(display.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * int64_t(side) * side);
    static const char* const names[] = {"XY", "YZ", "XZ"};
    state.SetLabel(std::string(names[orientation]) + (mapping.linear ? " trilinear" : " nearest"));
}
BENCHMARK(BM_FullViewRender)
    ->ArgsProduct({{0, 1, 2}, {512, 1024}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The views of the same voxels stored as a coronal acquisition (x towards L, y towards I, z
// towards A): every view permutes or flips its axes, and the axial one steps along y with z down.
// args: view (0 axial, 1 coronal, 2 sagittal), trilinear (1) or nearest (0).
void BM_PermutedViewRender(benchmark::State& state) {
    const Scene& scene = TheScene();
    const double axes[3][3] = {{1, 0, 0}, {0, 0, -1}, {0, -1, 0}};
    const ViewKind kind = kViewKinds[state.range(0)];
    const ViewAxes view = MakeViewAxes(kind, MatchPatientAxes(axes), Convention::Radiological);
    const int side = 512;
    const SliceGeometry g = MakeSliceGeometry(view, kDims, AxisOf(kDims, view.normal) / 2, side, side);
    GreyMapping mapping;
    mapping.intensityMin = -1024;
    mapping.intensityMax = 3071;
    mapping.linear = state.range(1) != 0;
    std::vector<unsigned char> grey(3 * size_t(side) * side), mask(grey.size());
    for (auto _ : state) {
        RenderSliceRegion(scene.volume, scene.segmentation, g, mapping, {0, side, 0, side}, grey.data(), mask.data());
        benchmark::DoNotOptimize(grey.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(side) * side);
    static const char* const names[3] = {"axial", "coronal", "sagittal"};
    state.SetLabel(std::string(names[state.range(0)]) + " of a coronal acquisition" +
                   (mapping.linear ? " trilinear" : " nearest"));
}
BENCHMARK(BM_PermutedViewRender)->ArgsProduct({{0, 1, 2}, {1, 0}})->Unit(benchmark::kMillisecond)->UseRealTime();

// The composite alone over a 1024 x 1024 view whose mask runs through every byte value across
// each row (half below the segmented threshold, as a fresh soft stroke leaves it), with the soft
// display off (the path every view takes by default) and on. arg: soft values (1) or not (0).
void BM_Composite(benchmark::State& state) {
    const int side = 1024;
    std::vector<unsigned char> grey(3 * size_t(side) * side), mask(grey.size()), display(grey.size());
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            for (int k = 0; k < 3; ++k) {
                grey[3 * (size_t(y) * side + x) + k] = static_cast<unsigned char>((x + 3 * y) & 0xff);
                mask[3 * (size_t(y) * side + x) + k] = static_cast<unsigned char>((x / 4) & 0xff);
            }
    OverlayStyle style;
    style.softValues = state.range(0) != 0;
    const PixelRect all{0, side, 0, side};
    for (auto _ : state) {
        CompositeRegion(grey.data(), mask.data(), display.data(), side, side, all, style);
        benchmark::DoNotOptimize(display.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * int64_t(side) * side);
    state.SetLabel(style.softValues ? "soft values" : "default");
}
BENCHMARK(BM_Composite)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The presets the Brightness-Contrast dialog works out each time it opens: the percentiles of
// a 512 x 512 x 300 volume from a million sampled voxels.
void BM_WindowPresets(benchmark::State& state) {
    const Scene& scene = TheScene();
    for (auto _ : state) benchmark::DoNotOptimize(WindowPresets(scene.volume, -1024, 3071));
}
BENCHMARK(BM_WindowPresets)->Unit(benchmark::kMillisecond)->UseRealTime();

// Writes a 512 x 512 x 300 unsigned 16-bit VTK file into a temporary folder.
struct VtkFile16 {
    std::filesystem::path dir;
    std::string path;
    VtkFile16() {
        dir = std::filesystem::temp_directory_path() / ("carvell-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        path = (dir / "volume.vtk").string();
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "wb"), std::fclose);
        std::fprintf(f.get(),
                     "# vtk DataFile Version 3.0\nbench\nBINARY\nDATASET STRUCTURED_POINTS\nDIMENSIONS %d %d %d\n"
                     "ORIGIN 0 0 0\nSPACING 0.7 0.7 1.5\nPOINT_DATA %d\nSCALARS image_data unsigned_short\n"
                     "LOOKUP_TABLE default\n",
                     kDims.x, kDims.y, kDims.z, kDims.x * kDims.y * kDims.z);
        std::vector<unsigned char> slice(2 * size_t(kDims.x) * kDims.y);
        for (int z = 0; z < kDims.z; ++z) {
            for (size_t i = 0; i < slice.size() / 2; ++i) {
                const unsigned value = unsigned(i * 7 + z * 11) % 4096;
                slice[2 * i] = static_cast<unsigned char>(value >> 8);  // big-endian
                slice[2 * i + 1] = static_cast<unsigned char>(value & 0xff);
            }
            std::fwrite(slice.data(), 1, slice.size(), f.get());
        }
    }
    ~VtkFile16() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

// What the load command does with the file before the views: read it into a fresh volume,
// move it into place and find its intensity range.
void BM_Load16BitVolume(benchmark::State& state) {
    static VtkFile16 file;
    VoxelVolume document;
    for (auto _ : state) {
        VoxelVolume loaded;
        if (!loaded.load(file.path)) {
            state.SkipWithError("load failed");
            break;
        }
        document = std::move(loaded);
        double lo, hi;
        IntensityRange(document, lo, hi);
        benchmark::DoNotOptimize(lo);
        benchmark::DoNotOptimize(hi);
    }
    state.SetBytesProcessed(state.iterations() * int64_t(2) * kDims.x * kDims.y * kDims.z);
}
BENCHMARK(BM_Load16BitVolume)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
