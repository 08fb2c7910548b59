// Reads a volume with the program's own library and hands it to the end-to-end driver:
// prints dims, spacing, type and the rescaling of the stored values, and writes the voxels as
// little-endian floats; on failure prints the reader's reason.
//   volume_probe <volume file> <raw output>
#include "VoxelVolume.h"

#include <cstdio>
#include <fstream>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: volume_probe <volume file> <raw output>\n");
        return 2;
    }
    VoxelVolume volume;
    std::string why;
    if (!volume.load(argv[1], &why)) {
        std::fprintf(stderr, "could not load %s\n%s\n", argv[1], why.c_str());
        return 1;
    }
    std::printf("dims %d %d %d\n", volume.dims.x, volume.dims.y, volume.dims.z);
    std::printf("spacing %.17g %.17g %.17g\n", volume.spacing.x, volume.spacing.y, volume.spacing.z);
    std::printf("type %s\n", volume.meta.getString(ORIGINAL_TYPE, "").c_str());
    std::printf("rescale %.17g %.17g\n", volume.meta.getDouble(RESCALE_SLOPE, 1.0),
                volume.meta.getDouble(RESCALE_INTERCEPT, 0.0));
    std::ofstream out(argv[2], std::ios::binary);
    out.write(reinterpret_cast<const char*>(volume.data()), std::streamsize(volume.voxels.size() * sizeof(float)));
    return out ? 0 : 1;
}
