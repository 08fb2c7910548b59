#include "FuzzSupport.h"
#include "VoxelVolume.h"

// The input is read under a .nrrd name, as floats and in the file's width, and again under a name without an extension, which goes
// through the sniffing of the first bytes; then by the multi-volume reader of the label files,
// with its key/value pairs.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    loadBothWays(writeFuzzFile("input.nrrd", data, size));
    {
        VoxelVolume volume;
        volume.load(writeFuzzFile("input", data, size));
    }
    {
        std::vector<std::pair<std::string, std::string>> fields;
        readNrrdFrames(writeFuzzFile("input.seg.nrrd", data, size), [](int, int, VoxelVolume&) { return true; }, &fields);
    }
    return 0;
}
