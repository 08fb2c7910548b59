#pragma once
// Whether the machine has the memory a volume needs, asked before anything is allocated: a
// volume that does not fit is refused with a reason rather than left to the out-of-memory
// killer or to a swap storm that stalls the whole desktop.

#include <cstdint>
#include <string>

// Kept free beyond what a volume needs: the windows, the views' images, the threads' scratch.
constexpr int64_t kMemoryReserve = int64_t(256) << 20;

// MemAvailable of /proc/meminfo in bytes (the kernel's estimate of what can be allocated without
// swapping); -1 when it cannot be read.
int64_t availableMemoryBytes();
// The same figure from the text of a meminfo file; -1 when the line is missing or malformed.
int64_t parseMemAvailable(const std::string& meminfo);

// True when `bytes` fit in `available` with kMemoryReserve to spare, or when `available` is
// unknown (< 0); otherwise false with `why` naming both figures, for example "The volume needs
// 5.4 GB of memory, but only 3.2 GB are available.". `what` begins the sentence ("The volume").
bool memoryFits(int64_t bytes, int64_t available, std::string* why, const char* what = "The volume");

// A reader's check before it allocates nx * ny * nz voxels read from `elementBytes` per voxel:
// the voxels as held (`storedBytes` each: floats, or the file's width for an image that keeps
// it) and the file's data as read, against availableMemoryBytes().
bool memoryAllowsVolume(int64_t nx, int64_t ny, int64_t nz, int elementBytes, std::string* why,
                        int storedBytes = int(sizeof(float)));
