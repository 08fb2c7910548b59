#pragma once
// The surface the 3-D view shows, kept per 16³ block and rebuilt in the background: the views'
// observer marks the blocks a change touched, and the UI thread hands them to one worker thread
// a batch at a time, so painting never waits for the surface.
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
#include <vector>

class SurfaceModel {
public:
    // `finished` is called on the worker thread when a batch is ready to collect (the window
    // turns it into an event on its own thread).
    explicit SurfaceModel(std::function<void()> finished = {});
    ~SurfaceModel();
    SurfaceModel(const SurfaceModel&) = delete;
    SurfaceModel& operator=(const SurfaceModel&) = delete;

    // A new grid: every block dropped and marked for building.
    void Reset(const Point3i& dims);
    // Samples inside `box` changed (or are about to: they are read at the next Dispatch).
    void MarkChanged(const VoxelBox& box);
    void MarkAll();
    // Hands marked blocks of `field` to the worker when it is idle (blocks that hold no surface
    // are emptied at once): up to `maxBlocks`, and no more than the copying of about
    // `budgetSeconds` takes on the calling thread (the rest wait for the next call). Returns
    // true when it started a batch.
    bool Dispatch(const VoxelVolume& field, size_t maxBlocks = 4096, double budgetSeconds = 1e9);
    // Takes the worker's finished batch into the blocks. True when a block's mesh changed.
    bool Collect();
    // True while blocks are marked or a batch is out: the surface shown is not yet up to date.
    bool Pending() const;
    // Waits for the worker's batch (for tests and the command line; the window never waits).
    void WaitIdle();

    const Point3i& Dims() const { return dims; }
    const std::vector<SurfaceBlockMesh>& Blocks() const { return blocks; }
    // The same blocks cut in cells of 2 x 2 x 2 samples (BuildSurfaceBlock's stride 2): for
    // drawing the surface when its voxels are smaller than the screen's pixels.
    const std::vector<SurfaceBlockMesh>& CoarseBlocks() const { return coarse; }
    // Changes whenever block `i`'s mesh does (a copy of it elsewhere is stale when it differs).
    uint64_t BlockVersion(size_t i) const { return versions[i]; }
    size_t TriangleCount() const;
    // Bumped whenever Collect or Dispatch changes a block: drawing code keeps its copies by it.
    uint64_t Generation() const { return generation; }
    // Time from the Dispatch of the last collected batch to its Collect.
    double LastBatchSeconds() const { return lastBatchSeconds; }

private:
    void Work();
    size_t BlockNumber(const SurfaceBlockIndex& b) const {
        return size_t(b.bx) + size_t(counts.x) * (size_t(b.by) + size_t(counts.y) * size_t(b.bz));
    }

    Point3i dims, counts;
    std::vector<SurfaceBlockMesh> blocks, coarse;
    std::vector<uint64_t> versions;
    std::vector<uint8_t> marked;
    std::vector<size_t> markedList;
    uint64_t generation = 0;
    bool batchOut = false;
    std::chrono::steady_clock::time_point batchStart;
    double lastBatchSeconds = 0;

    std::function<void()> finished;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    bool jobReady = false, resultReady = false;
    std::vector<SurfaceBlockSamples> job;
    std::vector<SurfaceBlockMesh> result, coarseResult;
    Point3i jobDims;
    std::thread worker;
};
