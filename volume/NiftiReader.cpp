// The NIfTI-1 single-file reader: a few fields of the 348-byte little-endian header, then the
// voxels of the first 3-D volume, stored values without scaling.
#include "ElementData.h"
#include "VoxelVolume.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

constexpr int kHeaderBytes = 348;
constexpr long kDefaultDataOffset = 352;

// The header is little-endian whatever the machine: assemble the fields byte by byte.
int32_t readInt32(const unsigned char* p) {
    return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}
int16_t readInt16(const unsigned char* p) { return int16_t(uint16_t(p[0]) | uint16_t(p[1]) << 8); }
float readFloat32(const unsigned char* p) {
    const uint32_t bits = uint32_t(readInt32(p));
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

bool niftiElementType(int datatype, ElementType& type) {
    switch (datatype) {
    case 2: type = ElementType::UInt8; return true;
    case 4: type = ElementType::Int16; return true;
    case 8: type = ElementType::Int32; return true;
    case 16: type = ElementType::Float32; return true;
    case 64: type = ElementType::Float64; return true;
    case 256: type = ElementType::Int8; return true;
    case 512: type = ElementType::UInt16; return true;
    case 768: type = ElementType::UInt32; return true;
    default: return false;
    }
}

}  // namespace

bool VoxelVolume::readNifti(const std::string& path, std::string* why) {
    FilePtr file(std::fopen(path.c_str(), "rb"));
    if (!file) return false;
    unsigned char header[kHeaderBytes];
    if (std::fread(header, 1, kHeaderBytes, file.get()) != size_t(kHeaderBytes)) return false;

    // A byte-swapped (big-endian) header and a NIfTI-2 header (540) both fail here.
    if (readInt32(header) != kHeaderBytes) return false;

    int16_t dim[8];
    for (int i = 0; i < 8; ++i) dim[i] = readInt16(header + 40 + 2 * i);
    if (dim[0] < 1 || dim[0] > 4) return false;
    const int nx = dim[1];
    const int ny = dim[0] >= 2 ? dim[2] : 1;
    const int nz = dim[0] >= 3 ? dim[3] : 1;

    const int datatype = readInt16(header + 70);
    ElementType type;
    if (datatype == 0 || !niftiElementType(datatype, type)) return false;
    if (!dimensionsAcceptable(nx, ny, nz, elementSize(type))) return false;

    float pixdim[8];
    for (int i = 0; i < 8; ++i) pixdim[i] = readFloat32(header + 76 + 4 * i);

    // Files with header extensions put their data at vox_offset, past the extensions; reading
    // them from 352 would show the extension bytes as voxels and shift the whole image. Smaller
    // offsets (0 is common in files written by older tools) mean the data follow the header.
    const float voxOffset = readFloat32(header + 108);
    long dataOffset = kDefaultDataOffset;
    if (std::isfinite(voxOffset) && voxOffset > float(kDefaultDataOffset)) {
        // An offset past the end of the file reads nothing and leaves the voxels at 0.
        dataOffset = voxOffset < 1e15f ? long(voxOffset) : long(1e15);
    }

    allocate(nx, ny, nz, double(pixdim[1]), double(pixdim[2]), double(pixdim[3]));
    std::vector<unsigned char> raw;
    if (std::fseek(file.get(), dataOffset, SEEK_SET) == 0)
        raw = readAvailable(file.get(), int64_t(voxelCount()) * elementSize(type));
    adoptElements(*this, raw, type, /*bigEndianData=*/false);
    return true;
}
