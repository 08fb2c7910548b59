// The surface of a soft label on a 512 x 512 x 300 grid: the program's own extraction (marching
// tetrahedra over 16³ blocks) against VTK 9.1's flying edges, for the whole volume and for the
// region a stroke changes. VTK is linked into this program only, to compare; Carvell itself
// does not use it.
#include "LabelStore.h"
#include "SurfaceKernel.h"
#include "SurfaceModel.h"
#include "VoxelVolume.h"

#include <benchmark/benchmark.h>

#include <vtkDiscreteFlyingEdges3D.h>
#include <vtkExtractVOI.h>
#include <vtkFloatArray.h>
#include <vtkFlyingEdges3D.h>
#include <vtkImageData.h>
#include <vtkNew.h>
#include <vtkPointData.h>
#include <vtkPolyData.h>
#include <vtkUnsignedCharArray.h>
#include <vtkWindowedSincPolyDataFilter.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace {

const Point3i kDims(512, 512, 300);

// An organ-like blob: a sphere of radius about 110 voxels with a lobed, wavy border, soft
// across two voxels; and the same as a label map.
struct Scene {
    VoxelVolume soft{kDims, Point3d(0.7, 0.7, 1.0)};
    std::vector<unsigned char> labels;
    Scene() {
        labels.resize(soft.voxels.size());
#pragma omp parallel for schedule(static)
        for (int z = 0; z < kDims.z; ++z)
            for (int y = 0; y < kDims.y; ++y)
                for (int x = 0; x < kDims.x; ++x) {
                    const double dx = x - 256.0, dy = y - 256.0, dz = (z - 150.0) * 1.4;
                    const double r = std::sqrt(dx * dx + dy * dy + dz * dz);
                    const double wave = 12 * std::sin(dx / 23.0) * std::cos(dy / 31.0) + 8 * std::sin(dz / 17.0);
                    const double v = std::fmin(1.0, std::fmax(0.0, 0.5 - (r - 110 - wave) / 2.0));
                    soft.at(x, y, z) = float(v);
                    labels[soft.index(x, y, z)] = v > 0.5 ? 1 : 0;
                }
    }
};

Scene& TheScene() {
    static Scene scene;
    return scene;
}

// A dab of radius 20 voxels on the surface: the box a stroke's release hands the rebuild.
const VoxelBox kDab{256 + 95, 256 + 135, 236, 276, 130, 170};

void BM_OwnWholeVolume(benchmark::State& state) {
    const Scene& s = TheScene();
    size_t triangles = 0;
    for (auto _ : state) {
        const TriangleMesh mesh = ExtractSurface(s.soft, 0.5f);
        triangles = mesh.triangleCount();
        benchmark::DoNotOptimize(mesh.positions.data());
    }
    state.counters["triangles"] = double(triangles);
}

// The blocks a changed box touches, copied and built on one thread, as the 3-D view's worker
// rebuilds them after a stroke. args: side of the changed box (voxels).
void BM_OwnChangedRegion(benchmark::State& state) {
    const Scene& s = TheScene();
    const int side = int(state.range(0));
    const VoxelBox box{kDab.x0, kDab.x0 + side, kDab.y0, kDab.y0 + side, kDab.z0, kDab.z0 + side};
    Point3i first, last;
    SurfaceBlocksTouching(kDims, box, first, last);
    SurfaceBlockSamples samples;
    SurfaceBlockMesh mesh;
    size_t triangles = 0, blocks = 0;
    for (auto _ : state) {
        triangles = blocks = 0;
        for (int bz = first.z; bz <= last.z; ++bz)
            for (int by = first.y; by <= last.y; ++by)
                for (int bx = first.x; bx <= last.x; ++bx) {
                    CopySurfaceBlock(s.soft, {bx, by, bz}, 0.5f, samples);
                    BuildSurfaceBlock(samples, kDims, 0.5f, mesh);
                    triangles += mesh.triangles.size() / 3;
                    ++blocks;
                }
        benchmark::DoNotOptimize(triangles);
    }
    state.counters["blocks"] = double(blocks);
    state.counters["triangles"] = double(triangles);
}

vtkNew<vtkImageData>& SoftImage() {
    static vtkNew<vtkImageData> image;
    static bool made = false;
    if (!made) {
        Scene& s = TheScene();
        image->SetDimensions(kDims.x, kDims.y, kDims.z);
        image->SetSpacing(s.soft.spacing.x, s.soft.spacing.y, s.soft.spacing.z);
        vtkNew<vtkFloatArray> values;
        values->SetArray(s.soft.data(), vtkIdType(s.soft.voxels.size()), 1);  // borrowed, not copied
        image->GetPointData()->SetScalars(values);
        made = true;
    }
    return image;
}

vtkNew<vtkImageData>& LabelImage() {
    static vtkNew<vtkImageData> image;
    static bool made = false;
    if (!made) {
        Scene& s = TheScene();
        image->SetDimensions(kDims.x, kDims.y, kDims.z);
        vtkNew<vtkUnsignedCharArray> values;
        values->SetArray(s.labels.data(), vtkIdType(s.labels.size()), 1);
        image->GetPointData()->SetScalars(values);
        made = true;
    }
    return image;
}

// args: normals (1) or not (0). VTK's flying edges runs on every core through its SMP tools.
void BM_VtkFlyingEdgesWholeVolume(benchmark::State& state) {
    vtkNew<vtkFlyingEdges3D> edges;
    edges->SetInputData(SoftImage());
    edges->SetValue(0, 0.5);
    edges->SetComputeNormals(state.range(0) != 0);
    edges->SetComputeGradients(false);
    edges->SetComputeScalars(false);
    for (auto _ : state) {
        edges->Modified();
        edges->Update();
        benchmark::DoNotOptimize(edges->GetOutput()->GetNumberOfCells());
    }
    state.counters["triangles"] = double(edges->GetOutput()->GetNumberOfCells());
}

void BM_VtkDiscreteFlyingEdgesWholeVolume(benchmark::State& state) {
    vtkNew<vtkDiscreteFlyingEdges3D> edges;
    edges->SetInputData(LabelImage());
    edges->SetValue(0, 1);
    edges->SetComputeNormals(false);
    edges->SetComputeGradients(false);
    edges->SetComputeScalars(false);
    for (auto _ : state) {
        edges->Modified();
        edges->Update();
        benchmark::DoNotOptimize(edges->GetOutput()->GetNumberOfCells());
    }
    state.counters["triangles"] = double(edges->GetOutput()->GetNumberOfCells());
}

// The changed box (grown by the cells and gradients it reaches) cut out and run through flying
// edges: what a VTK pipeline would do per stroke. args: side of the changed box.
void BM_VtkFlyingEdgesChangedRegion(benchmark::State& state) {
    const int side = int(state.range(0));
    vtkNew<vtkExtractVOI> voi;
    voi->SetInputData(SoftImage());
    voi->SetVOI(kDab.x0 - 2, kDab.x0 + side + 1, kDab.y0 - 2, kDab.y0 + side + 1, kDab.z0 - 2, kDab.z0 + side + 1);
    vtkNew<vtkFlyingEdges3D> edges;
    edges->SetInputConnection(voi->GetOutputPort());
    edges->SetValue(0, 0.5);
    edges->SetComputeNormals(true);
    edges->SetComputeGradients(false);
    edges->SetComputeScalars(false);
    for (auto _ : state) {
        voi->Modified();
        edges->Update();
        benchmark::DoNotOptimize(edges->GetOutput()->GetNumberOfCells());
    }
    state.counters["triangles"] = double(edges->GetOutput()->GetNumberOfCells());
}

// Windowed-sinc smoothing of the whole surface, 15 iterations, as Slicer smooths its surfaces.
void BM_VtkWindowedSincWholeSurface(benchmark::State& state) {
    vtkNew<vtkFlyingEdges3D> edges;
    edges->SetInputData(SoftImage());
    edges->SetValue(0, 0.5);
    edges->SetComputeNormals(false);
    edges->Update();
    vtkNew<vtkWindowedSincPolyDataFilter> sinc;
    sinc->SetInputData(edges->GetOutput());
    sinc->SetNumberOfIterations(15);
    for (auto _ : state) {
        sinc->Modified();
        sinc->Update();
        benchmark::DoNotOptimize(sinc->GetOutput()->GetNumberOfPoints());
    }
}

void BM_OwnSmoothWholeSurface(benchmark::State& state) {
    const TriangleMesh mesh = ExtractSurface(TheScene().soft, 0.5f);
    for (auto _ : state) {
        TriangleMesh copy = mesh;
        SmoothMesh(copy, 15);
        benchmark::DoNotOptimize(copy.positions.data());
    }
}

// A stroke's change to the values of a box, made between iterations: the samples alternate
// between the scene's own and a hair lower, so that every block the box touches reads samples
// unlike those it was last built from (the model skips a block whose samples are unchanged).
// The scene's values come back exactly when it goes.
class Nudge {
public:
    Nudge(VoxelVolume& field, const VoxelBox& box) : field(field), box(box) {
        for (int z = box.z0; z < box.z1; ++z)
            for (int y = box.y0; y < box.y1; ++y)
                for (int x = box.x0; x < box.x1; ++x) kept.push_back(field.at(x, y, z));
    }
    ~Nudge() {
        if (lowered) Next();
    }
    void Next() {
        lowered = !lowered;
        size_t i = 0;
        for (int z = box.z0; z < box.z1; ++z)
            for (int y = box.y0; y < box.y1; ++y)
                for (int x = box.x0; x < box.x1; ++x, ++i) field.at(x, y, z) = lowered ? kept[i] * 0.999f : kept[i];
    }

private:
    VoxelVolume& field;
    VoxelBox box;
    std::vector<float> kept;
    bool lowered = false;
};

// The same for the blocks of a label kept in a LabelStore.
class StoredNudge {
public:
    StoredNudge(LabelStore& store, std::uint32_t id, const VoxelBox& box) : layer(store.EditLayer(id)) {
        for (auto& [b, values] : layer) {
            const VoxelBox bb = store.BlockBox(b);
            if (bb.x1 > box.x0 && bb.x0 < box.x1 && bb.y1 > box.y0 && bb.y0 < box.y1 && bb.z1 > box.z0 && bb.z0 < box.z1)
                kept.emplace_back(b, values);
        }
    }
    ~StoredNudge() {
        if (lowered) Next();
    }
    void Next() {
        lowered = !lowered;
        for (const auto& [b, values] : kept) {
            LabelStore::Block& v = layer[b];
            for (size_t k = 0; k < v.size(); ++k) v[k] = lowered ? values[k] * 0.999f : values[k];
        }
    }

private:
    LabelStore::Layer& layer;
    std::vector<std::pair<std::int64_t, LabelStore::Block>> kept;
    bool lowered = false;
};

// A second label in the store: a ball beside the scene's label, its border in the dab's box, as
// the document keeps every label but the active one (absent blocks for zeros, one value for a
// uniform block).
struct SecondLabel {
    static constexpr std::uint32_t kFirst = 1, kSecond = 2;
    LabelStore store;
    SecondLabel() {
        store.Reset(kDims);
        StoredLabel first, second;
        first.id = kFirst;
        second.id = kSecond;
        second.info.value = 2;
        store.table = {first, second};
        store.activeId = kFirst;
        LabelStore::Layer& layer = store.EditLayer(kSecond);
        for (std::int64_t b = 0; b < store.BlockCount(); ++b) {
            const VoxelBox bb = store.BlockBox(b);
            LabelStore::Block block(size_t(LabelStore::kBlockVoxels), 0.0f);
            bool any = false, uniform = true;
            for (int z = bb.z0; z < bb.z1; ++z)
                for (int y = bb.y0; y < bb.y1; ++y)
                    for (int x = bb.x0; x < bb.x1; ++x) {
                        const double dx = x - 420.0, dy = y - 256.0, dz = (z - 150.0) * 1.4;
                        const double r = std::sqrt(dx * dx + dy * dy + dz * dz);
                        const float v = float(std::fmin(1.0, std::fmax(0.0, 0.5 - (r - 50) / 2.0)));
                        block[size_t((x - bb.x0) + LabelStore::kEdge * ((y - bb.y0) + LabelStore::kEdge * (z - bb.z0)))] = v;
                        any = any || v != 0.0f;
                    }
            if (!any) continue;
            for (float v : block) uniform = uniform && v == block[0];
            if (uniform) block.assign(1, block[0]);
            layer.emplace(b, std::move(block));
        }
    }
    SurfaceSource Source(const VoxelVolume& dense) const {
        SurfaceSource source;
        source.dense = &dense;
        source.denseId = kFirst;
        source.store = &store;
        return source;
    }
};

SecondLabel& TheSecondLabel() {
    static SecondLabel second;
    return second;
}

// A model holding the whole surface of the scene's label, or of both labels: built once, since
// the nudges give the scene's values back after each run.
SurfaceModel& BuiltModel(const SurfaceSource& source, bool two) {
    static SurfaceModel models[2];
    static bool built[2] = {false, false};
    SurfaceModel& model = models[two ? 1 : 0];
    if (!built[two ? 1 : 0]) {
        model.Reset(kDims);
        while (model.Pending()) {
            model.Dispatch(source);
            model.WaitIdle();
            model.Collect();
        }
        built[two ? 1 : 0] = true;
    }
    return model;
}

// The 3-D view's path after a stroke's release: the changed box marked, its blocks copied on the
// UI thread (Dispatch), built on the worker, taken back (Collect). The view adds at most one
// tick of its build timer (30 ms) and a repaint. args: side of the changed box, labels (1: the
// scene's; 2: and a second one kept in blocks, changed by the stroke too, as "All labels" does).
void BM_ViewRebuildAfterStroke(benchmark::State& state) {
    Scene& s = TheScene();
    const bool two = state.range(1) > 1;
    SurfaceSource source;
    source.dense = &s.soft;
    if (two) source = TheSecondLabel().Source(s.soft);
    SurfaceModel& model = BuiltModel(source, two);
    const int side = int(state.range(0));
    const VoxelBox box{kDab.x0, kDab.x0 + side, kDab.y0, kDab.y0 + side, kDab.z0, kDab.z0 + side};
    Nudge dense(s.soft, box);
    std::unique_ptr<StoredNudge> stored;
    if (two) stored = std::make_unique<StoredNudge>(TheSecondLabel().store, SecondLabel::kSecond, box);
    const uint64_t builtBefore = model.BlocksBuilt();
    for (auto _ : state) {
        state.PauseTiming();
        dense.Next();
        if (stored) stored->Next();
        state.ResumeTiming();
        model.MarkChanged(box);
        model.Dispatch(source);
        model.WaitIdle();
        model.Collect();
    }
    state.counters["blocks"] = double(model.BlocksBuilt() - builtBefore) / double(state.iterations());
}

// What the UI thread spends of it: marking and copying the blocks (painting waits for nothing else).
void BM_ViewRebuildUiThreadPart(benchmark::State& state) {
    Scene& s = TheScene();
    const bool two = state.range(1) > 1;
    SurfaceSource source;
    source.dense = &s.soft;
    if (two) source = TheSecondLabel().Source(s.soft);
    SurfaceModel& model = BuiltModel(source, two);
    const int side = int(state.range(0));
    const VoxelBox box{kDab.x0, kDab.x0 + side, kDab.y0, kDab.y0 + side, kDab.z0, kDab.z0 + side};
    Nudge dense(s.soft, box);
    std::unique_ptr<StoredNudge> stored;
    if (two) stored = std::make_unique<StoredNudge>(TheSecondLabel().store, SecondLabel::kSecond, box);
    for (auto _ : state) {
        state.PauseTiming();
        dense.Next();
        if (stored) stored->Next();
        state.ResumeTiming();
        model.MarkChanged(box);
        model.Dispatch(source);
        state.PauseTiming();
        model.WaitIdle();
        model.Collect();
        state.ResumeTiming();
    }
}

// After a notice that the whole segmentation was replaced (as the undo of a stroke that took
// from another label sends) with the values as they were: every block of both labels looked at
// on the UI thread in the view's idle slices of 20 ms, none built again. The time is the UI
// thread's whole share; the view spreads it over ticks 30 ms apart.
void BM_ViewRescanUnchanged(benchmark::State& state) {
    Scene& s = TheScene();
    const SurfaceSource source = TheSecondLabel().Source(s.soft);
    SurfaceModel& model = BuiltModel(source, true);
    int slices = 0;
    const uint64_t builtBefore = model.BlocksBuilt();
    for (auto _ : state) {
        model.MarkAll();
        while (model.Pending()) {
            model.Dispatch(source, 4096, 0.020);
            ++slices;
            model.WaitIdle();
            model.Collect();
        }
    }
    state.counters["slices"] = double(slices) / double(state.iterations());
    state.counters["blocks"] = double(model.BlocksBuilt() - builtBefore) / double(state.iterations());
}

// The whole surface through the view's path: every block copied in batches on the UI thread
// and built on the one worker (after a load, a clear or a loaded segmentation).
void BM_ViewFirstBuild(benchmark::State& state) {
    const Scene& s = TheScene();
    SurfaceModel model;
    for (auto _ : state) {
        model.Reset(kDims);
        while (model.Pending()) {
            model.Dispatch(s.soft);
            model.WaitIdle();
            model.Collect();
        }
    }
    state.counters["triangles"] = double(model.TriangleCount());
}

}  // namespace

BENCHMARK(BM_ViewRebuildAfterStroke)
    ->ArgsProduct({{16, 40, 80}, {1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ViewRebuildUiThreadPart)
    ->ArgsProduct({{16, 40, 80}, {1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ViewRescanUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ViewFirstBuild)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OwnWholeVolume)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VtkFlyingEdgesWholeVolume)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VtkDiscreteFlyingEdgesWholeVolume)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OwnChangedRegion)->Arg(16)->Arg(40)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VtkFlyingEdgesChangedRegion)->Arg(16)->Arg(40)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OwnSmoothWholeSurface)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VtkWindowedSincWholeSurface)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
