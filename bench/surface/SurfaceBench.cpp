// The surface of a soft label on a 512 x 512 x 300 grid: the program's own extraction (marching
// tetrahedra over 16³ blocks) against VTK 9.1's flying edges, for the whole volume and for the
// region a stroke changes. VTK is linked into this program only, to compare; Carvell itself
// does not use it.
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

// The 3-D view's path after a stroke's release: the changed box marked, its blocks copied on the
// UI thread (Dispatch), built on the worker, taken back (Collect). The view adds at most one
// tick of its build timer (30 ms) and a repaint. args: side of the changed box.
void BM_ViewRebuildAfterStroke(benchmark::State& state) {
    const Scene& s = TheScene();
    static SurfaceModel model;
    static bool built = false;
    if (!built) {
        model.Reset(kDims);
        while (model.Pending()) {
            model.Dispatch(s.soft);
            model.WaitIdle();
            model.Collect();
        }
        built = true;
    }
    const int side = int(state.range(0));
    const VoxelBox box{kDab.x0, kDab.x0 + side, kDab.y0, kDab.y0 + side, kDab.z0, kDab.z0 + side};
    for (auto _ : state) {
        model.MarkChanged(box);
        model.Dispatch(s.soft);
        model.WaitIdle();
        model.Collect();
    }
}

// What the UI thread spends of it: marking and copying the blocks (painting waits for nothing else).
void BM_ViewRebuildUiThreadPart(benchmark::State& state) {
    const Scene& s = TheScene();
    static SurfaceModel model;
    static bool ready = false;
    if (!ready) {
        model.Reset(kDims);
        while (model.Pending()) {
            model.Dispatch(s.soft);
            model.WaitIdle();
            model.Collect();
        }
        ready = true;
    }
    const int side = int(state.range(0));
    const VoxelBox box{kDab.x0, kDab.x0 + side, kDab.y0, kDab.y0 + side, kDab.z0, kDab.z0 + side};
    for (auto _ : state) {
        model.MarkChanged(box);
        model.Dispatch(s.soft);
        state.PauseTiming();
        model.WaitIdle();
        model.Collect();
        state.ResumeTiming();
    }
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

BENCHMARK(BM_ViewRebuildAfterStroke)->Arg(16)->Arg(40)->Arg(80)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ViewRebuildUiThreadPart)->Arg(16)->Arg(40)->Arg(80)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ViewFirstBuild)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OwnWholeVolume)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VtkFlyingEdgesWholeVolume)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VtkDiscreteFlyingEdgesWholeVolume)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OwnChangedRegion)->Arg(16)->Arg(40)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VtkFlyingEdgesChangedRegion)->Arg(16)->Arg(40)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OwnSmoothWholeSurface)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VtkWindowedSincWholeSurface)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
