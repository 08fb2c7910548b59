// Many labels in one document: a paint-brush dab, a smoothing pass and a bucket fill through the
// document with 1, 2 and 50 labels
// present (the other labels holding value where the dab lands, so that every dab settles them),
// and the memory of 1, 10, 50 and 700 labels on a 512 x 512 x 300 volume, from /proc RSS. The
// snapshot the autosave and Save segmentation take on the UI thread (Labels()) with 2 and 50.
#include "Document.h"
#include "ScanLikeVolume.h"
#include "ToolActions.h"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace {

// n labels; every label but the first shares 0.9 of each voxel of a ball of radius 30 around
// the centre, in proportion, so that painting the first takes from all of them.
void Table(Document& doc, int n) {
    LabelLayers layers = doc.Labels();
    const Point3i d = doc.Volume().getDims();
    layers.table.clear();
    layers.layers.clear();
    const int gx = (d.x + 15) / 16, gy = (d.y + 15) / 16, gz = (d.z + 15) / 16;
    for (int i = 0; i < n; ++i) {
        LabelInfo l;
        l.value = std::uint16_t(i + 1);
        l.name = "Label " + std::to_string(i + 1);
        layers.table.push_back(l);
        SparseLayer layer;
        if (i > 0) {
            const float share = 0.9f / float(n - 1);
            for (int bz = 0; bz < gz; ++bz)
                for (int by = 0; by < gy; ++by)
                    for (int bx = 0; bx < gx; ++bx) {
                        std::vector<float> block(4096, 0.0f);
                        bool any = false;
                        for (int k = 0; k < 4096; ++k) {
                            const int x = bx * 16 + k % 16, y = by * 16 + (k / 16) % 16, z = bz * 16 + k / 256;
                            const double r2 = (x - 64.0) * (x - 64) + (y - 64.0) * (y - 64) + (z - 64.0) * (z - 64);
                            if (x < d.x && y < d.y && z < d.z && r2 < 900) block[size_t(k)] = share, any = true;
                        }
                        if (any) layer.blocks.emplace_back(bx + int64_t(gx) * (by + int64_t(gy) * bz), std::move(block));
                    }
        }
        layers.layers.push_back(std::move(layer));
    }
    doc.ReplaceLabels(std::move(layers));
}

// One dab of radius 20 (voxels of 0.5) in the middle of a stroke, as a motion makes it: the
// edit stays open, so the history has copied the box already, as it has after the first dab.
void DocumentDab(benchmark::State& state) {
    Document doc;
    doc.AdoptVolume(bench::ScanLikeVolume(bench::Bits16), "scan");
    Table(doc, int(state.range(0)));
    doc.SetPaintOverMode(PaintOver::AllLabels);
    BrushStroke brush(6, BrushStroke::Reference::UnderPointer);
    brush.SetRadius(20);
    doc.BeginEdit("paint stroke");
    brush.paintValue = 1.0;
    for (auto _ : state) {
        brush.DabAt(doc, Point3d(64.3, 63.8, 64), 1);
        benchmark::ClobberMemory();
    }
    doc.EndEdit();
    state.SetLabel(std::to_string(state.range(0)) + " labels");
}
BENCHMARK(DocumentDab)->Arg(1)->Arg(2)->Arg(50)->Unit(benchmark::kMillisecond);

// A smoothing pass of radius 20 through the document, on the ball ToolsBench's SmoothingPass
// smooths (its kernel figure is the comparison), with n labels present.
void DocumentSmooth(benchmark::State& state) {
    Document doc;
    doc.AdoptVolume(bench::ScanLikeVolume(bench::Bits16), "scan");
    Table(doc, int(state.range(0)));
    doc.SetPaintOverMode(PaintOver::AllLabels);
    const Point3i d = doc.Volume().getDims();
    doc.BeginEdit("ball");
    doc.MarkChanged(VoxelBox{0, d.x, 0, d.y, 0, d.z});
    VoxelVolume& seg = doc.EditableSegmentation();
    for (int z = 0; z < d.z; ++z)
        for (int y = 0; y < d.y; ++y)
            for (int x = 0; x < d.x; ++x)
                seg.at(x, y, z) = (x - 60) * (x - 60) + (y - 70) * (y - 70) + (z - 64) * (z - 64) < 900 ? 1.f : 0.f;
    doc.EndEdit();
    SmoothAction smooth;
    smooth.SetRadius(20);
    smooth.Begin(doc);
    doc.BeginEdit("smoothing");
    for (auto _ : state) {
        smooth.SmoothAt(doc, Point3d(64.3, 63.8, 64), 1);
        benchmark::ClobberMemory();
    }
    doc.EndEdit();
    smooth.End();
    state.SetLabel(std::to_string(state.range(0)) + " labels");
}
BENCHMARK(DocumentSmooth)->Arg(1)->Arg(2)->Arg(50)->Unit(benchmark::kMillisecond);

// ToolsBench's BucketFillUniform (a uniform 100³ region, radius 40) through the document: the
// fill, its record in the history and the settling, with n labels; undone outside the timing.
void DocumentFill(benchmark::State& state) {
    VoxelVolume grey(Point3i(100, 100, 100), Point3d(1, 1, 1));
    grey.fill(100);
    grey.at(0, 0, 0) = 0;
    Document doc;
    doc.AdoptVolume(std::move(grey), "uniform");
    Table(doc, int(state.range(0)));
    doc.SetPaintOverMode(PaintOver::AllLabels);
    FillAction fill;
    fill.SetRadius(40);
    for (auto _ : state) {
        doc.BeginEdit("fill");
        fill.FillAt(doc, Point3d(50, 50, 50));
        doc.EndEdit();
        benchmark::ClobberMemory();
        state.PauseTiming();
        doc.Undo();
        state.ResumeTiming();
    }
    state.SetLabel(std::to_string(state.range(0)) + " labels");
}
BENCHMARK(DocumentFill)->Arg(1)->Arg(2)->Arg(50)->Unit(benchmark::kMillisecond);

size_t ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * size_t(sysconf(_SC_PAGESIZE));
}

// n labels on 512 x 512 x 300 voxels, each a box of soft values (no block holds one value),
// side by side: 1 % of the volume each for up to 50 labels, 0.1 % each for 700 (70 % of the
// volume in all); with `empty`, the n labels hold nothing. Reports the memory the labels take
// beyond the volume alone, per voxel of the volume, once every label has been made active
// in turn and the first is active again (as painting each would leave it).
void LabelsSnapshot(benchmark::State& state) {
    Document doc;
    doc.AdoptVolume(bench::ScanLikeVolume(bench::Bits16), "scan");
    Table(doc, int(state.range(0)));
    size_t blocks = 0;
    for (auto _ : state) {
        const LabelLayers layers = doc.Labels();
        blocks = 0;
        for (const SparseLayer& l : layers.layers) blocks += l.blocks.size();
        benchmark::DoNotOptimize(layers.layers.data());
    }
    state.counters["blocks"] = double(blocks);
}
BENCHMARK(LabelsSnapshot)->Arg(2)->Arg(50)->Unit(benchmark::kMillisecond);

void LabelsMemory(benchmark::State& state) {
    const int n = int(state.range(0));
    const bool empty = state.range(1) != 0;
    const Point3i d(512, 512, 300);
    double perVoxel = 0, storeMB = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Document doc;
        doc.SetHistoryBudget(size_t(64) << 20);
        VoxelVolume grey(d, Point3d(1, 1, 1));
        std::fill(grey.voxels.begin(), grey.voxels.end(), 1.0f);
        doc.AdoptVolume(std::move(grey), "big");
        malloc_trim(0);
        const size_t before = ResidentBytes();
        {
            LabelLayers layers = doc.Labels();
            layers.table.clear();
            layers.layers.clear();
            // Boxes of whole blocks: 128 x 128 x 48 (1 %) or 48 x 48 x 32 (0.1 %).
            const int bw = n <= 50 ? 8 : 3, bh = n <= 50 ? 3 : 2;
            const int gx = 32, gy = 32;
            const int perRow = gx / bw, perSlab = perRow * (gy / bw);
            for (int i = 0; i < n; ++i) {
                LabelInfo l;
                l.value = std::uint16_t(i + 1);
                l.name = "Label " + std::to_string(i + 1);
                layers.table.push_back(l);
                SparseLayer layer;
                if (!empty) {
                    const int ox = (i % perRow) * bw, oy = ((i / perRow) % (gy / bw)) * bw, oz = (i / perSlab) * bh;
                    for (int bz = oz; bz < oz + bh; ++bz)
                        for (int by = oy; by < oy + bw; ++by)
                            for (int bx = ox; bx < ox + bw; ++bx) {
                                std::vector<float> block(4096);
                                for (int k = 0; k < 4096; ++k) block[size_t(k)] = 0.5f + float(k % 97) / 200.0f;
                                layer.blocks.emplace_back(bx + int64_t(gx) * (by + int64_t(gy) * bz), std::move(block));
                            }
                    std::sort(layer.blocks.begin(), layer.blocks.end(),
                              [](const auto& a, const auto& b) { return a.first < b.first; });
                }
                layers.layers.push_back(std::move(layer));
            }
            if (!doc.ReplaceLabels(std::move(layers))) state.SkipWithError("labels refused");
        }
        for (const StoredLabel& l : doc.LabelRows()) doc.SetActiveLabel(l.id);
        doc.SetActiveLabel(doc.LabelRows().front().id);
        malloc_trim(0);
        const size_t after = ResidentBytes();
        perVoxel = double(after > before ? after - before : 0) / double(int64_t(d.x) * d.y * d.z);
        storeMB = double(doc.OtherLabels().Bytes()) / 1e6;
        state.ResumeTiming();
    }
    state.counters["bytes_per_voxel"] = perVoxel;
    state.counters["blocks_MB"] = storeMB;
    state.SetLabel(std::to_string(n) + (empty ? " empty labels" : " labels"));
}
BENCHMARK(LabelsMemory)
    ->Args({1, 0})
    ->Args({10, 0})
    ->Args({50, 0})
    ->Args({700, 0})
    ->Args({700, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
