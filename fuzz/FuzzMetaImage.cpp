#include "FuzzSupport.h"
#include "VoxelVolume.h"

#include <cstring>

// The input is a header, optionally followed by "\n@@DATA@@\n" and the bytes of a data file
// that the header can name as "data.raw" (plain or zlib-compressed). The whole input is also
// read as a single .mha file (as floats and in the file's width), and under a name without an
// extension, found by its content.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char marker[] = "\n@@DATA@@\n";
    const size_t markerLength = sizeof(marker) - 1;
    size_t split = size;
    for (size_t i = 0; i + markerLength <= size; ++i) {
        if (std::memcmp(data + i, marker, markerLength) == 0) { split = i; break; }
    }
    writeFuzzFile("data.raw", split < size ? data + split + markerLength : data, split < size ? size - split - markerLength : 0);
    {
        VoxelVolume volume;
        volume.load(writeFuzzFile("input.mhd", data, split));
    }
    loadBothWays(writeFuzzFile("input.mha", data, size));
    {
        VoxelVolume volume;
        volume.load(writeFuzzFile("input", data, split));
    }
    return 0;
}
