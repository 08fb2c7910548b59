#pragma once
// Voxel storage in transparent huge pages.
//
// The first touch of new memory costs more than anything a reader or the program does with a
// volume afterwards: 4 KB pages take one fault each (0.9 s for 315 MB here on one thread),
// 2 MB pages a five-hundredth of the faults. Debian's kernel gives huge pages only to memory
// that asks for them (transparent_hugepage "madvise"), so a large block is mapped on its own,
// aligned to 2 MB, and advised MADV_HUGEPAGE. When the kernel refuses the advice the block
// stays in ordinary pages and works the same, only slower to touch.
//
// A large block comes straight from mmap and reads as zeros without anything written to it;
// construct() default-initialises, so resize() writes nothing either. Whoever fills a fresh
// buffer therefore makes the first touch, and a parallel loop that fills it makes it in
// parallel. Small blocks come from operator new and hold garbage after resize(): use
// VoxelBuffer's zeroing helpers (or assign) where zeros are wanted.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

namespace hugepages {

// Under AddressSanitizer every block comes from the ordinary heap, which it watches: a mapping
// of its own would hide an overrun past the end of a volume.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPlainHeap = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kPlainHeap = true;
#else
constexpr bool kPlainHeap = false;
#endif
#else
constexpr bool kPlainHeap = false;
#endif

constexpr size_t kHugePage = size_t(2) << 20;
// Blocks from this size on are mapped on their own; smaller ones are not worth a mapping.
constexpr size_t kThreshold = kHugePage;

using AdviseFunction = int (*)(void* address, size_t length, int advice);

// How a large block was obtained, for tests and benchmarks.
struct MappedBlock {
    void* data = nullptr;   // 2 MB-aligned, zero-filled; null when the mapping failed
    size_t length = 0;      // bytes mapped at `data` (a multiple of 2 MB)
    bool advised = false;   // the kernel took the huge-page advice
};

// Maps `bytes` (rounded up to 2 MB) at a 2 MB boundary and asks `advise` (the real madvise
// unless a test injects one) for huge pages. The block is usable whether or not the advice
// is taken; `data` is null only when no address space could be mapped.
MappedBlock mapLarge(size_t bytes, AdviseFunction advise = nullptr);
// Unmaps a block from mapLarge, given the `bytes` it was asked for.
void unmapLarge(void* data, size_t bytes);

// Large blocks mapped zero-filled, small ones from operator new. Throws std::bad_alloc when
// neither gives memory, as std::allocator does.
void* allocateBytes(size_t bytes);
void deallocateBytes(void* data, size_t bytes);

// True when a buffer of `bytes` freshly allocated here reads as zeros untouched.
inline bool freshIsZero(size_t bytes) { return !kPlainHeap && bytes >= kThreshold; }

}  // namespace hugepages

template <typename T>
struct HugePageAllocator {
    using value_type = T;
    HugePageAllocator() = default;
    template <typename U>
    HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

    T* allocate(size_t n) {
        if (n > size_t(-1) / sizeof(T)) throw std::bad_alloc();
        return static_cast<T*>(hugepages::allocateBytes(n * sizeof(T)));
    }
    void deallocate(T* p, size_t n) noexcept { hugepages::deallocateBytes(p, n * sizeof(T)); }

    // Default-initialisation: resize() leaves new floats unwritten, so that fresh pages are
    // first touched by whatever fills them, not by a serial zeroing pass.
    template <typename U>
    void construct(U* p) noexcept(noexcept(::new (static_cast<void*>(p)) U)) {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }

    template <typename U>
    bool operator==(const HugePageAllocator<U>&) const noexcept { return true; }
    template <typename U>
    bool operator!=(const HugePageAllocator<U>&) const noexcept { return false; }
};

// The voxels of every volume.
using VoxelBuffer = std::vector<float, HugePageAllocator<float>>;

// The voxels of a volume kept in its file's width (VoxelStorage).
using ByteBuffer = std::vector<unsigned char, HugePageAllocator<unsigned char>>;

// Value comparisons with plain vectors, as tests and callers write them.
inline bool operator==(const VoxelBuffer& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}
inline bool operator==(const std::vector<float>& a, const VoxelBuffer& b) { return b == a; }
inline bool operator!=(const VoxelBuffer& a, const std::vector<float>& b) { return !(a == b); }
inline bool operator!=(const std::vector<float>& a, const VoxelBuffer& b) { return !(b == a); }

// Makes the first touch of the pages of `count` floats at `data` now, in parallel, each thread
// its part of a static split (one write of 0 per page): for a buffer that is then filled by one
// thread, which would otherwise take every page fault itself.
void touchPages(float* data, size_t count);

// A copy of `from` in fresh memory, written in parallel parts so that each thread makes the first
// touch of its own part (a plain copy makes one thread take every page fault: 11 to 14 s for
// 4 GB on a virtual machine here, against 0.9 to 2.8 s).
VoxelBuffer copyVoxels(const VoxelBuffer& from);

// Sets every value of `buffer` to 0 by handing its pages back to the kernel, when it is a
// mapping of its own (freshIsZero of its capacity): it then holds no memory until written again.
// False, changing nothing, for a small buffer or a refused release; the caller zeroes it then.
bool releaseVoxels(VoxelBuffer& buffer);

// A buffer of `count` zeros in fresh memory: mapped blocks are zero already and are left
// untouched; small ones are cleared.
VoxelBuffer zeroVoxels(size_t count);
