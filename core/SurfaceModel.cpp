#include "SurfaceModel.h"

#include "SurfaceService.h"

SurfaceModel::SurfaceModel(std::function<void()> done) : finished(std::move(done)) {
    worker = std::thread([this] { Work(); });
}

SurfaceModel::~SurfaceModel() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    worker.join();
}

void SurfaceModel::Reset(const Point3i& d) {
    // A batch still out belongs to the old grid: wait for it and drop it.
    WaitIdle();
    {
        std::lock_guard<std::mutex> lock(mutex);
        result.clear();
        coarseResult.clear();
        resultReady = false;
    }
    batchOut = false;
    dims = d;
    counts = SurfaceBlockCounts(d);
    const size_t n = size_t(counts.x) * size_t(counts.y) * size_t(counts.z);
    blocks.assign(n, SurfaceBlockMesh());
    coarse.assign(n, SurfaceBlockMesh());
    // Versions go on rising across grids, so that no copy made for the old grid looks current.
    versions.assign(n, ++generation);
    marked.assign(n, 0);
    markedList.clear();
    ++generation;
    MarkAll();
}

void SurfaceModel::MarkAll() {
    for (size_t i = 0; i < marked.size(); ++i)
        if (!marked[i]) {
            marked[i] = 1;
            markedList.push_back(i);
        }
}

void SurfaceModel::MarkChanged(const VoxelBox& box) {
    if (box.empty() || marked.empty()) return;
    Point3i first, last;
    SurfaceBlocksTouching(dims, box, first, last);
    for (int bz = first.z; bz <= last.z; ++bz)
        for (int by = first.y; by <= last.y; ++by)
            for (int bx = first.x; bx <= last.x; ++bx) {
                const size_t i = BlockNumber({bx, by, bz});
                if (!marked[i]) {
                    marked[i] = 1;
                    markedList.push_back(i);
                }
            }
}

bool SurfaceModel::Dispatch(const VoxelVolume& field, size_t maxBlocks, double budgetSeconds) {
    if (batchOut || markedList.empty() || field.dims != dims) return false;
    std::vector<SurfaceBlockSamples> batch;
    SurfaceBlockSamples samples;
    size_t taken = 0;
    bool emptied = false;
    const auto start = std::chrono::steady_clock::now();
    while (taken < markedList.size() && batch.size() < maxBlocks) {
        if (taken % 8 == 7 &&
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > budgetSeconds)
            break;
        const size_t i = markedList[taken++];
        marked[i] = 0;
        SurfaceBlockIndex b;
        b.bx = int(i % size_t(counts.x));
        b.by = int(i / size_t(counts.x) % size_t(counts.y));
        b.bz = int(i / (size_t(counts.x) * size_t(counts.y)));
        CopySurfaceBlock(field, b, kSurfaceLevel, samples);
        if (samples.crosses) {
            batch.push_back(std::move(samples));
            samples = SurfaceBlockSamples();
        } else if (!blocks[i].empty()) {
            blocks[i] = SurfaceBlockMesh();
            blocks[i].block = b;
            coarse[i] = SurfaceBlockMesh();
            coarse[i].block = b;
            versions[i] = ++generation;
            emptied = true;
        }
    }
    markedList.erase(markedList.begin(), markedList.begin() + std::ptrdiff_t(taken));
    if (emptied) ++generation;
    if (batch.empty()) return false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        job = std::move(batch);
        jobDims = dims;
        jobReady = true;
    }
    batchOut = true;
    batchStart = std::chrono::steady_clock::now();
    wake.notify_all();
    return true;
}

void SurfaceModel::Work() {
    for (;;) {
        std::vector<SurfaceBlockSamples> samples;
        Point3i d;
        {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, [this] { return stopping || jobReady; });
            if (stopping) return;
            samples = std::move(job);
            job.clear();
            d = jobDims;
            jobReady = false;
        }
        std::vector<SurfaceBlockMesh> meshes(samples.size()), coarseMeshes(samples.size());
        for (size_t i = 0; i < samples.size(); ++i) {
            BuildSurfaceBlock(samples[i], d, kSurfaceLevel, meshes[i]);
            BuildSurfaceBlock(samples[i], d, kSurfaceLevel, coarseMeshes[i], 2);
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            result = std::move(meshes);
            coarseResult = std::move(coarseMeshes);
            resultReady = true;
        }
        wake.notify_all();
        if (finished) finished();
    }
}

bool SurfaceModel::Collect() {
    if (!batchOut) return false;
    std::vector<SurfaceBlockMesh> done, doneCoarse;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!resultReady) return false;
        done = std::move(result);
        doneCoarse = std::move(coarseResult);
        result.clear();
        coarseResult.clear();
        resultReady = false;
    }
    batchOut = false;
    lastBatchSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - batchStart).count();
    for (size_t k = 0; k < done.size(); ++k) {
        SurfaceBlockMesh& m = done[k];
        const size_t i = BlockNumber(m.block);
        coarse[i] = std::move(doneCoarse[k]);
        // A block marked again since it was copied is rebuilt by the next batch; its new mesh
        // is still closer to the truth than the one before.
        blocks[i] = std::move(m);
        versions[i] = generation + 1;
    }
    ++generation;
    return true;
}

bool SurfaceModel::Pending() const { return batchOut || !markedList.empty(); }

void SurfaceModel::WaitIdle() {
    if (!batchOut) return;
    std::unique_lock<std::mutex> lock(mutex);
    wake.wait(lock, [this] { return resultReady; });
}

size_t SurfaceModel::TriangleCount() const {
    size_t n = 0;
    for (const SurfaceBlockMesh& b : blocks) n += b.triangles.size() / 3;
    return n;
}
