// The MetaImage reader: a "Key = Value" text header (.mhd) with its data in a raw file beside
// it, or the single-file form (.mha) whose data follow the header (ElementDataFile = LOCAL);
// the data plain or zlib-compressed.
#include "ElementData.h"
#include "MemoryCheck.h"
#include "Inflate.h"
#include "VoxelVolume.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <locale>
#include <map>
#include <memory>
#include <sstream>
#include <strings.h>

namespace {

using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

std::string trimBlanks(const std::string& s) {
    const size_t first = s.find_first_not_of(' ');
    if (first == std::string::npos) return std::string();
    return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// Reads up to `count` numbers into `out`; reading stops at the first one that is missing or
// malformed, which leaves that target and all later ones as they were. An integer too large
// for its type is kept as the type's limit, so that the size checks reject it.
template <typename T>
void parseNumbers(const std::string& text, T* out, int count) {
    auto in = classicStream(text);
    for (int i = 0; i < count; ++i) {
        T value{};
        if (!(in >> value)) {
            if constexpr (std::numeric_limits<T>::is_integer)
                if (value == std::numeric_limits<T>::max() || value == std::numeric_limits<T>::min()) out[i] = value;
            return;
        }
        out[i] = value;
    }
}

bool metaElementType(const std::string& name, ElementType& type) {
    static const std::pair<const char*, ElementType> table[] = {
        {"MET_UCHAR", ElementType::UInt8}, {"MET_CHAR", ElementType::Int8},
        {"MET_USHORT", ElementType::UInt16}, {"MET_SHORT", ElementType::Int16},
        {"MET_UINT", ElementType::UInt32}, {"MET_INT", ElementType::Int32},
        {"MET_FLOAT", ElementType::Float32}, {"MET_DOUBLE", ElementType::Float64}};
    for (const auto& entry : table)
        if (name == entry.first) { type = entry.second; return true; }
    return false;
}

bool isLocal(const std::string& value) { return strcasecmp(value.c_str(), "LOCAL") == 0; }

bool fail(std::string* why, const std::string& reason) {
    if (why) *why = reason;
    return false;
}

// ITK's geometry keys, in LPS already. Of the synonyms, the one MetaIO reads last wins:
// Offset over Origin over Position, TransformMatrix over Rotation over Orientation. The matrix
// is written row after row, and each row is the direction of one image axis.
VolumeGeometry metaGeometry(const std::map<std::string, std::string>& header, int ndims) {
    VolumeGeometry g;
    auto find = [&header](std::initializer_list<const char*> keys) -> const std::string* {
        for (const char* key : keys) {
            const auto it = header.find(key);
            if (it != header.end()) return &it->second;
        }
        return nullptr;
    };
    if (const std::string* text = find({"Offset", "Origin", "Position"})) {
        double origin[3] = {0, 0, 0};
        parseNumbers(*text, origin, ndims);
        bool finite = true;
        for (double v : origin) finite = finite && std::isfinite(v);
        if (finite) std::memcpy(g.origin, origin, sizeof origin);
    }
    if (const std::string* text = find({"TransformMatrix", "Rotation", "Orientation"})) {
        double m[9] = {};
        parseNumbers(*text, m, ndims * ndims);
        double axes[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
        bool usable = true;
        for (int axis = 0; axis < ndims; ++axis) {
            double length = 0;
            for (int c = 0; c < ndims; ++c) length += m[axis * ndims + c] * m[axis * ndims + c];
            length = std::sqrt(length);
            if (!std::isfinite(length) || length <= 0) { usable = false; break; }
            for (int c = 0; c < ndims; ++c) axes[axis][c] = m[axis * ndims + c] / length;
        }
        if (usable) std::memcpy(g.axes, axes, sizeof axes);
    }
    return g;
}

}  // namespace

bool VoxelVolume::readMetaImage(const std::string& path, std::string* why) {
    std::map<std::string, std::string> header;
    // Where the data of a LOCAL file begin: the byte after the ElementDataFile line. That line
    // ends the header, so the binary data after it are never parsed as further keys.
    long localDataStart = -1;
    {
        FilePtr file(std::fopen(path.c_str(), "rb"));
        if (!file) return fail(why, "The file cannot be opened.");
        std::string line;
        while (readHeaderLine(file.get(), line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const size_t equals = line.find('=');
            if (equals == std::string::npos) continue;
            const std::string key = trimBlanks(line.substr(0, equals));
            const std::string value = trimBlanks(line.substr(equals + 1));
            header[key] = value;
            if (key == "ElementDataFile" && isLocal(value)) {
                localDataStart = std::ftell(file.get());
                break;
            }
        }
    }
    auto find = [&header](const char* key) -> const std::string* {
        const auto it = header.find(key);
        return it == header.end() ? nullptr : &it->second;
    };

    // ITK reads a header without ObjectType as an image when it has the image keys.
    const std::string* objectType = find("ObjectType");
    if (objectType && *objectType != "Image") return fail(why, "The MetaImage file holds no image.");

    const std::string* ndimsText = find("NDims");
    const std::string* dimSize = find("DimSize");
    const std::string* elementTypeName = find("ElementType");
    if (!ndimsText || !dimSize || !elementTypeName) return fail(why, "The file is not a MetaImage file.");
    int ndims = 0;
    parseNumbers(*ndimsText, &ndims, 1);
    if (ndims < 1) return fail(why, "The header gives impossible dimensions.");
    if (ndims != 2 && ndims != 3)
        return fail(why, "The file holds a " + std::to_string(ndims) + "-D image; only 3-D volumes are read.");

    long long size[3] = {1, 1, 1};
    parseNumbers(*dimSize, size, ndims);

    const std::string* dataFile = find("ElementDataFile");
    if (!dataFile) return fail(why, "The header names no data file.");

    // Several voxel components would be read as plain scalars and shown as noise.
    if (const std::string* channels = find("ElementNumberOfChannels")) {
        int count = 1;
        parseNumbers(*channels, &count, 1);
        if (count != 1)
            return fail(why, "The file holds " + std::to_string(count) +
                                 " samples per voxel; only single-channel volumes are supported.");
    }
    bool compressed = false;
    if (const std::string* text = find("CompressedData")) compressed = strcasecmp(text->c_str(), "True") == 0;
    long long compressedSize = -1;
    if (const std::string* text = find("CompressedDataSize")) parseNumbers(*text, &compressedSize, 1);

    // ElementByteOrderMSB is the older spelling of the same key, still written by some tools.
    bool bigEndian = false;
    if (const std::string* msb = find("BinaryDataByteOrderMSB")) bigEndian = *msb == "True";
    else if (const std::string* old = find("ElementByteOrderMSB")) bigEndian = *old == "True";

    double headerSpacing[3] = {1, 1, 1};
    if (const std::string* elementSize = find("ElementSize")) parseNumbers(*elementSize, headerSpacing, ndims);
    if (const std::string* elementSpacing = find("ElementSpacing")) parseNumbers(*elementSpacing, headerSpacing, ndims);

    // HeaderSize n skips n bytes at the start of the data file; -1 puts the data at its end.
    long long headerSize = 0;
    if (const std::string* text = find("HeaderSize")) parseNumbers(*text, &headerSize, 1);
    if (headerSize < -1) return fail(why, "The header gives an impossible header size.");

    ElementType type = ElementType::UInt8;
    if (!metaElementType(*elementTypeName, type)) return fail(why, "The data type is not supported.");
    if (!dimensionsAcceptable(size[0], size[1], size[2], elementSize(type)))
        return fail(why, "The header gives impossible dimensions.");
    if (!memoryAllowsVolume(size[0], size[1], size[2], elementSize(type), why, storedBytesFor(*this, type))) return false;

    std::string dataPath;
    if (localDataStart >= 0) {
        dataPath = path;
    } else {
        const size_t slash = path.find_last_of("/\\");
        dataPath = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + *dataFile;
    }
    FilePtr data(std::fopen(dataPath.c_str(), "rb"));
    if (!data) return fail(why, "The data file \"" + *dataFile + "\" cannot be opened.");

    const int64_t bytes = size[0] * size[1] * size[2] * elementSize(type);
    const long dataStart = localDataStart >= 0 ? localDataStart : 0;
    std::vector<unsigned char> raw;
    if (compressed) {
        // The output is bounded by the header's checked size, never by what the stream holds;
        // the input by what the file holds, whatever CompressedDataSize says.
        std::vector<unsigned char> packed;
        if (std::fseek(data.get(), dataStart, SEEK_SET) == 0)
            packed = readAvailable(data.get(), compressedSize > 0 ? compressedSize : std::numeric_limits<int64_t>::max());
        size_t inflated = 0;
        switch (inflateExactly(packed.data(), packed.size(), size_t(bytes), raw, &inflated)) {
        case InflateResult::Ok: break;
        case InflateResult::TooLong: return fail(why, "The compressed data hold more than the image the header describes.");
        case InflateResult::TooShort: return fail(why, shortDataReason(int64_t(inflated), bytes));
        case InflateResult::Truncated:
        case InflateResult::Corrupt: return fail(why, "The compressed data is corrupt or incomplete.");
        }
        allocate(int(size[0]), int(size[1]), int(size[2]), headerSpacing[0], headerSpacing[1], headerSpacing[2]);
        if (!adoptElements(*this, raw, type, bigEndian, why)) return false;
    } else {
        int64_t start = dataStart;
        if (headerSize > 0) {
            start = headerSize;
        } else if (headerSize == -1) {
            // The data are the last bytes of the file; a file too small for them is short.
            start = std::max<int64_t>(dataStart, dataStart + bytesAvailable(data.get(), dataStart) - bytes);
        }
        if (!dataComplete(data.get(), start, bytes, why)) return false;
        allocate(int(size[0]), int(size[1]), int(size[2]), headerSpacing[0], headerSpacing[1], headerSpacing[2]);
        if (!readElementsInto(*this, data.get(), start, type, bigEndian, why)) return false;
    }
    metaGeometry(header, ndims).toMetadata(meta);

    for (const char* key : {"Comment", "Name", "ID", "Position", "Orientation", "AnatomicalOrientation", "Modality"})
        if (const std::string* value = find(key)) meta.setString(key, *value);
    return true;
}
