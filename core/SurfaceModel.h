#pragma once
// The surfaces the 3-D view shows, one per label, kept per (label, 16³ block) and rebuilt in the
// background: the views' observer marks the blocks a change touched, and the UI thread hands
// them to one worker thread a batch at a time, so painting never waits for the surface.
//
// One model holds every label rather than one model per label: the labels share the one worker,
// one queue and one copying budget per tick (a stroke's budget does not grow with the number of
// labels), a marked block is looked at once for all labels (a stroke in "All labels" mode
// changes the others only inside the box it reports), and a label's surfaces cost memory only
// where they exist. Blocks are named by the label's id, never its row or whether it is the
// dense one: making another label active moves values between the dense field and the store
// without changing them, and nothing is rebuilt.
//
// A block is built again only when the samples it reads differ from those it was last built
// from (a fingerprint of them is kept), so that a coarse notice (the whole segmentation
// replaced, as an undo of an edit of several labels sends) costs a scan on the UI thread,
// within its time budget, but rebuilds only what changed.
//
// Thread rules: every member function is called on one thread (the UI thread), the one that
// writes the segmentation. Dispatch copies the samples of the marked blocks on that thread, so
// the worker never reads the segmentation itself; the worker's results wait in a queue for
// Collect.

#include "SurfaceKernel.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

class Document;
class LabelStore;

// Where Dispatch reads the labels' values: label `denseId`'s from the dense field, every other
// label of the store's table from its blocks. Without a store the dense field is the one label.
struct SurfaceSource {
    const VoxelVolume* dense = nullptr;
    std::uint32_t denseId = 0;
    const LabelStore* store = nullptr;
    // When given: false for a 16³ block of the dense field known to hold zeros only, so that a
    // surface block with no such block near it is known empty without reading the field (an
    // unpainted gigavoxel segmentation is then never read at all).
    std::function<bool(std::int64_t block)> denseMayHold;
};
// The document's labels: the dense segmentation and the labels kept in blocks.
SurfaceSource SurfaceSourceOf(const Document& doc);

// The samples of one surface block of a label kept in a LabelStore, exactly as CopySurfaceBlock
// reads them from the same values spelt out densely (absent blocks read zero).
void CopyStoredSurfaceBlock(const LabelStore& store, std::uint32_t id, const SurfaceBlockIndex& block, float level,
                            SurfaceBlockSamples& out);

class SurfaceModel {
public:
    // The label of a plain field handed to Dispatch(const VoxelVolume&).
    static constexpr std::uint32_t kFieldLabel = 0;
    // A block of a label: the label's id in the high 32 bits, the block's number below.
    using Key = std::uint64_t;
    static Key KeyOf(std::uint32_t id, size_t block) { return Key(id) << 32 | Key(block); }
    static std::uint32_t LabelOf(Key key) { return std::uint32_t(key >> 32); }

    struct BlockSurface {
        SurfaceBlockMesh mesh;
        // The same block cut in cells of 2 x 2 x 2 samples (BuildSurfaceBlock's stride 2): for
        // drawing the surface when its voxels are smaller than the screen's pixels.
        SurfaceBlockMesh coarse;
        // Changes whenever the meshes do (a copy of them elsewhere is stale when it differs).
        std::uint64_t version = 0;
        // A fingerprint of the samples the meshes were built from.
        std::uint64_t samples = 0;
    };

    // `finished` is called on the worker thread when a batch is ready to collect (the window
    // turns it into an event on its own thread).
    explicit SurfaceModel(std::function<void()> finished = {});
    ~SurfaceModel();
    SurfaceModel(const SurfaceModel&) = delete;
    SurfaceModel& operator=(const SurfaceModel&) = delete;

    // A new grid: every block dropped and marked for building.
    void Reset(const Point3i& dims);
    // Samples inside `box` of any label changed (or are about to: they are read at the next
    // Dispatch). Every label's blocks there are looked at again.
    void MarkChanged(const VoxelBox& box);
    void MarkAll();
    // Hands marked blocks of the source's labels to the worker when it is idle: first takes in
    // the labels of the table (a label gone loses its surfaces, a label come back has its blocks
    // marked), empties at once the blocks left with no surface, skips those whose samples are
    // unchanged, and sends up to `maxBlocks`, no more than the copying of about `budgetSeconds`
    // takes on the calling thread (the rest wait for the next call), the dense label's first.
    // Returns true when it started a batch.
    bool Dispatch(const SurfaceSource& source, size_t maxBlocks = 4096, double budgetSeconds = 1e9);
    // A plain field as the one label kFieldLabel.
    bool Dispatch(const VoxelVolume& field, size_t maxBlocks = 4096, double budgetSeconds = 1e9);
    // Takes the worker's finished batch into the blocks. True when a block's mesh changed.
    bool Collect();
    // True while blocks are marked or a batch is out: the surface shown is not yet up to date.
    bool Pending() const;
    // Waits for the worker's batch (for tests and the command line; the window never waits).
    void WaitIdle();

    const Point3i& Dims() const { return dims; }
    // Every block that holds a surface, of every label.
    const std::unordered_map<Key, BlockSurface>& Surfaces() const { return surfaces; }
    // One label's blocks, for JoinSurfaceBlocks.
    std::vector<SurfaceBlockMesh> LabelBlocks(std::uint32_t id) const;
    size_t TriangleCount() const;
    size_t TriangleCount(std::uint32_t id) const;
    // Bumped whenever Collect or Dispatch changes a block: drawing code keeps its copies by it.
    uint64_t Generation() const { return generation; }
    // Blocks handed to the worker since the model was made (what was rebuilt, for tests).
    uint64_t BlocksBuilt() const { return blocksBuilt; }
    // Time from the Dispatch of the last collected batch to its Collect.
    double LastBatchSeconds() const { return lastBatchSeconds; }

    // The nearest point where the ray from `from` along `direction` (voxel coordinates) meets a
    // triangle of a label for which `shown` is true; its label in `label`. False when it meets
    // none. What is picked is what is drawn, even before a rebuild catches up.
    bool FirstHit(const double from[3], const double direction[3], const std::function<bool(std::uint32_t)>& shown,
                  double hit[3], std::uint32_t* label = nullptr) const;

private:
    void Work();
    size_t BlockNumber(const SurfaceBlockIndex& b) const {
        return size_t(b.bx) + size_t(counts.x) * (size_t(b.by) + size_t(counts.y) * size_t(b.bz));
    }
    void Mark(size_t block);
    // Brings the labels known up to the source's table.
    void TakeLabels(const SurfaceSource& source);

    Point3i dims, counts;
    std::unordered_map<Key, BlockSurface> surfaces;
    // The labels whose surfaces are kept, the dense one among them.
    std::vector<std::uint32_t> labels;
    // Marked blocks, for every label at once.
    std::vector<uint8_t> marked;
    std::vector<size_t> markedList;
    uint64_t generation = 0;
    uint64_t blocksBuilt = 0;
    bool batchOut = false;
    std::chrono::steady_clock::time_point batchStart;
    double lastBatchSeconds = 0;

    struct Job {
        Key key = 0;
        std::uint64_t fingerprint = 0;
        SurfaceBlockSamples samples;
    };
    struct Built {
        Key key = 0;
        std::uint64_t fingerprint = 0;
        SurfaceBlockMesh mesh, coarse;
    };
    std::function<void()> finished;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    bool jobReady = false, resultReady = false;
    std::vector<Job> job;
    std::vector<Built> result;
    Point3i jobDims;
    std::thread worker;
};
