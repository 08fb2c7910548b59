#include "ElementData.h"

#include "VoxelVolume.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <locale>

int elementSize(ElementType type) {
    switch (type) {
    case ElementType::UInt8: case ElementType::Int8: return 1;
    case ElementType::UInt16: case ElementType::Int16: return 2;
    case ElementType::UInt32: case ElementType::Int32: case ElementType::Float32: return 4;
    case ElementType::Float64: return 8;
    }
    return 1;
}

const char* originalTypeName(ElementType type) {
    switch (type) {
    case ElementType::UInt8: return "UINT8";
    case ElementType::Int8: return "INT8";
    case ElementType::UInt16: return "UINT16";
    case ElementType::Int16: return "INT16";
    case ElementType::UInt32: return "UINT32";
    case ElementType::Int32: return "INT32";
    case ElementType::Float32: return "FLOAT";
    case ElementType::Float64: return "DOUBLE";
    }
    return "";
}

bool hostIsLittleEndian() {
    const uint16_t one = 1;
    unsigned char first;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

bool dimensionsAcceptable(int64_t nx, int64_t ny, int64_t nz, int elementBytes) {
    if (nx <= 0 || ny <= 0 || nz <= 0 || elementBytes <= 0 || elementBytes > 8) return false;
    // Coordinates are ints.
    const int64_t axisLimit = std::numeric_limits<int32_t>::max();
    if (nx > axisLimit || ny > axisLimit || nz > axisLimit) return false;
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
    // Zeroing gigabytes under the sanitizers takes the fuzzer's whole time budget and finds nothing.
    const int64_t limit = int64_t(1) << 26;
#else
    const int64_t limit = kMaxVoxelCount;
#endif
    const int64_t plane = nx * ny;  // both factors < 2^31: no overflow in 64 bits
    return plane <= limit && nz <= limit / plane;
}

std::vector<unsigned char> readAvailable(std::FILE* file, int64_t bytes) {
    std::vector<unsigned char> buffer;
    if (!file || bytes <= 0) return buffer;
    const long here = std::ftell(file);
    if (here < 0 || std::fseek(file, 0, SEEK_END) != 0) return buffer;
    const long end = std::ftell(file);
    std::fseek(file, here, SEEK_SET);
    const int64_t available = std::max<int64_t>(0, int64_t(end) - here);
    buffer.resize(size_t(std::min(bytes, available)));
    if (!buffer.empty()) buffer.resize(std::fread(buffer.data(), 1, buffer.size(), file));
    return buffer;
}

namespace {

template <typename T>
void convertTyped(const unsigned char* src, long count, bool swapBytes, float* dst) {
#pragma omp parallel for schedule(static)
    for (long i = 0; i < count; ++i) {
        unsigned char bytes[sizeof(T)];
        std::memcpy(bytes, src + size_t(i) * sizeof(T), sizeof(T));
        if (swapBytes) std::reverse(bytes, bytes + sizeof(T));
        T value;
        std::memcpy(&value, bytes, sizeof(T));
        dst[i] = static_cast<float>(value);
    }
}

}  // namespace

void convertElements(const unsigned char* src, size_t count, ElementType type, bool swapBytes, float* dst) {
    const long n = long(count);
    switch (type) {
    case ElementType::UInt8: convertTyped<uint8_t>(src, n, false, dst); break;
    case ElementType::Int8: convertTyped<int8_t>(src, n, false, dst); break;
    case ElementType::UInt16: convertTyped<uint16_t>(src, n, swapBytes, dst); break;
    case ElementType::Int16: convertTyped<int16_t>(src, n, swapBytes, dst); break;
    case ElementType::UInt32: convertTyped<uint32_t>(src, n, swapBytes, dst); break;
    case ElementType::Int32: convertTyped<int32_t>(src, n, swapBytes, dst); break;
    case ElementType::Float32: convertTyped<float>(src, n, swapBytes, dst); break;
    case ElementType::Float64: convertTyped<double>(src, n, swapBytes, dst); break;
    }
}

void adoptElements(VoxelVolume& volume, const std::vector<unsigned char>& raw, ElementType type,
                   bool bigEndianData) {
    const size_t available = raw.size() / size_t(elementSize(type));
    const size_t count = std::min(available, volume.voxels.size());
    const bool swap = bigEndianData == hostIsLittleEndian();
    convertElements(raw.data(), count, type, swap, volume.data());
    volume.meta.setString(ORIGINAL_TYPE, originalTypeName(type));
}

bool readHeaderLine(std::FILE* file, std::string& line) {
    line.clear();
    int c;
    bool any = false;
    while ((c = std::fgetc(file)) != EOF) {
        any = true;
        if (c == '\n') break;
        line.push_back(char(c));
    }
    return any;
}

std::istringstream classicStream(const std::string& text) {
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    return in;
}
