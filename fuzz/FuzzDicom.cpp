/*
 * Runs the volume loader on each fuzz input, as a .dcm file.
 */
#include "FuzzSupport.h"
#include "VoxelVolume.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    VoxelVolume volume;
    volume.load(writeFuzzFile("input.dcm", data, size));
    return 0;
}
