#include "FuzzSupport.h"
#include "VoxelVolume.h"

// Read as floats and in the file's width: the two must agree.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    loadBothWays(writeFuzzFile("input.vtk", data, size));
    return 0;
}
