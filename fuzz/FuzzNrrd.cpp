#include "FuzzSupport.h"
#include "VoxelVolume.h"

// The input is read under a .nrrd name and again under a name without an extension, which goes
// through the sniffing of the first bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        VoxelVolume volume;
        volume.load(writeFuzzFile("input.nrrd", data, size));
    }
    {
        VoxelVolume volume;
        volume.load(writeFuzzFile("input", data, size));
    }
    return 0;
}
