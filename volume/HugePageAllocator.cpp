/*
 * Gives voxel buffers their memory: blocks from kThreshold up get a mapping of their own, smaller
 * ones come from operator new. Allocation and release pick the path from the byte count alone, so
 * both must be given the same count. The VoxelBuffer helpers rely on fresh mappings reading as
 * zero and spread first touches over threads.
 */
#include "HugePageAllocator.h"

#include <algorithm>
#include <sys/mman.h>

namespace hugepages {

namespace {
// Works because kHugePage is a power of two: 3 MB becomes 4 MB, and 2 MB stays as it is.
size_t roundUp(size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }
}  // namespace

MappedBlock mapLarge(size_t bytes, AdviseFunction advise) {
    MappedBlock block;
    // Leaves room for the rounding and the extra huge page, so neither sum can wrap.
    if (bytes == 0 || bytes > size_t(-1) - 2 * kHugePage) return block;
    const size_t length = roundUp(bytes);
    // One huge page more than needed, so that a 2 MB boundary lies inside; the ends are
    // given back at once.
    const size_t span = length + kHugePage;
    void* base = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return block;
    const uintptr_t begin = reinterpret_cast<uintptr_t>(base);
    const uintptr_t aligned = (begin + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
    if (aligned > begin) ::munmap(base, aligned - begin);
    const uintptr_t end = begin + span;
    if (end > aligned + length) ::munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
    block.data = reinterpret_cast<void*>(aligned);
    block.length = length;
    block.advised = (advise ? advise : &::madvise)(block.data, length, MADV_HUGEPAGE) == 0;
    return block;
}

void unmapLarge(void* data, size_t bytes) {
    // Repeats mapLarge's rounding to recover the mapped length from the requested one.
    if (data && bytes > 0) ::munmap(data, roundUp(bytes));
}

void* allocateBytes(size_t bytes) {
    if (!kPlainHeap && bytes >= kThreshold) {
        const MappedBlock block = mapLarge(bytes);
        if (!block.data) throw std::bad_alloc();
        return block.data;
    }
    return ::operator new(std::max<size_t>(bytes, 1));
}

void deallocateBytes(void* data, size_t bytes) {
    if (!data) return;
    if (!kPlainHeap && bytes >= kThreshold) unmapLarge(data, bytes);
    else ::operator delete(data);
}

}  // namespace hugepages

VoxelBuffer zeroVoxels(size_t count) {
    VoxelBuffer voxels;
    voxels.resize(count);
    // Tests capacity, not size, because the allocation was made for the capacity.
    if (!hugepages::freshIsZero(voxels.capacity() * sizeof(float))) std::fill(voxels.begin(), voxels.end(), 0.0f);
    return voxels;
}

VoxelBuffer copyVoxels(const VoxelBuffer& from) {
    VoxelBuffer to;
    to.resize(from.size());  // nothing written yet
    // Parts of one huge page each, so a 2 MB-aligned target never has two threads touching the
    // same page.
    constexpr long kPart = long(hugepages::kHugePage / sizeof(float));
    const long n = long(from.size()), parts = (n + kPart - 1) / kPart;
    const float* source = from.data();
    float* target = to.data();
#pragma omp parallel for schedule(static)
    for (long p = 0; p < parts; ++p) {
        const long begin = p * kPart, end = std::min(n, begin + kPart);
        std::copy(source + begin, source + end, target + begin);
    }
    return to;
}

bool releaseVoxels(VoxelBuffer& buffer) {
    const size_t bytes = buffer.capacity() * sizeof(float);
    if (!hugepages::freshIsZero(bytes) || buffer.empty()) return false;
    const size_t page = 4096;
    // Rounding up stays inside the block, whose mapped length is a multiple of 2 MB.
    return madvise(buffer.data(), (bytes + page - 1) / page * page, MADV_DONTNEED) == 0;
}

void touchPages(float* data, size_t count) {
    const size_t perPage = 4096 / sizeof(float);
    const long pages = long((count + perPage - 1) / perPage);
#pragma omp parallel for schedule(static)
    for (long p = 0; p < pages; ++p) data[size_t(p) * perPage] = 0.0f;
}
