#pragma once
// The readers take paths, so each fuzz input is written to files in a private folder
// under /dev/shm (memory-backed, cheap to rewrite for every run).

#include "VoxelVolume.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

inline std::string fuzzFolder() {
    static const std::string folder = [] {
        std::string f = "/dev/shm/carvell-fuzz-" + std::to_string(::getpid());
        ::mkdir(f.c_str(), 0700);
        return f;
    }();
    return folder;
}

inline std::string writeFuzzFile(const std::string& name, const uint8_t* data, size_t size) {
    const std::string path = fuzzFolder() + "/" + name;
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        if (size) std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    return path;
}

// Reads `path` twice, as floats and as a document reads its image (keepFileWidth): both reads
// must succeed or fail together, and give the same values bit for bit.
inline void loadBothWays(const std::string& path) {
    VoxelVolume floats, kept;
    kept.keepFileWidth = true;
    const bool a = floats.load(path), b = kept.load(path);
    if (a != b) __builtin_trap();
    if (!a) return;
    const VoxelVolume asFloat = kept.asFloat();
    if (asFloat.dims != floats.dims || asFloat.voxels.size() != floats.voxels.size() ||
        std::memcmp(asFloat.voxels.data(), floats.voxels.data(), floats.voxels.size() * sizeof(float)) != 0)
        __builtin_trap();
}
