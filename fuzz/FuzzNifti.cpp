#include "FuzzSupport.h"
#include "VoxelVolume.h"

// The input is read under a .nii name (plain or gzip, told by content), as floats and in the
// file's width, and again under a name
// without an extension, which goes through the sniffing of the first bytes; then every volume of
// it by the multi-volume reader of the label files.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    loadBothWays(writeFuzzFile("input.nii", data, size));
    {
        VoxelVolume volume;
        volume.load(writeFuzzFile("input", data, size));
    }
    readNiftiFrames(writeFuzzFile("input.nii", data, size), [](int, int, VoxelVolume&) { return true; });
    return 0;
}
