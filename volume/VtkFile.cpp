// The reader dispatch and the legacy VTK structured-points reader and writer.
#include "ElementData.h"
#include "MemoryCheck.h"
#include "FileKind.h"
#include "Inflate.h"
#include "VoxelVolume.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <locale>
#include <memory>
#include <sstream>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// The cast matters because tolower is undefined for negative values, which a plain char can hold
// for bytes above 127.
std::string lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool fail(std::string* why, const std::string& reason) {
    if (why) *why = reason;
    return false;
}

enum class SniffedFormat { Unknown, Dicom, Nifti, NiftiPair, Vtk, MetaImage, Nrrd };

// Built by shifts, so the result does not depend on the host's byte order. The bytes 5C 01 00 00
// give 348 when read as little-endian. The caller must make sure that four bytes exist from `at`.
int32_t int32At(const std::vector<unsigned char>& b, size_t at, bool bigEndian) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(b[at + size_t(i)]) << (8 * (bigEndian ? 3 - i : i));
    return int32_t(v);
}

// The size test comes first, so a short file is a mismatch rather than a read past the end. memcmp
// does not stop at a NUL, which lets the NIfTI magics include their closing zero byte.
bool bytesAt(const std::vector<unsigned char>& b, size_t at, const char* text, size_t n) {
    return b.size() >= at + n && std::memcmp(b.data() + at, text, n) == 0;
}

// What the first bytes of a file say it is. NIfTI needs both its header size (in either byte
// order) and its magic, so that a text file starting with the right four bytes is not taken.
SniffedFormat sniffFormat(const std::vector<unsigned char>& head) {
    if (bytesAt(head, 128, "DICM", 4)) return SniffedFormat::Dicom;
    // The NIfTI-1 magic occupies bytes 344 to 347, so 348 bytes are the least that can hold it.
    // The NIfTI-2 magic sits at byte 4 and is covered by the same test.
    if (head.size() >= 348) {
        for (const bool big : {false, true}) {
            const int32_t size = int32At(head, 0, big);
            if (size == 348 && bytesAt(head, 344, "n+1\0", 4)) return SniffedFormat::Nifti;
            if (size == 348 && bytesAt(head, 344, "ni1\0", 4)) return SniffedFormat::NiftiPair;
            if (size == 540 && bytesAt(head, 4, "n+2\0", 4)) return SniffedFormat::Nifti;
            if (size == 540 && bytesAt(head, 4, "ni2\0", 4)) return SniffedFormat::NiftiPair;
        }
    }
    if (bytesAt(head, 0, "# vtk DataFile", 14)) return SniffedFormat::Vtk;
    if (bytesAt(head, 0, "NRRD000", 7)) return SniffedFormat::Nrrd;
    // A MetaImage header starts with one of its keys, then "=": ObjectType as ITK writes it,
    // or the image keys of a header written by hand.
    std::string first;
    // Collects the first line that is not blank; blank lines before it are dropped. If no newline
    // turns up, everything collected so far counts as that line.
    for (unsigned char c : head) {
        if (c == '\n') {
            if (first.find_first_not_of(" \r\t") != std::string::npos) break;
            first.clear();
            continue;
        }
        first.push_back(char(c));
    }
    const size_t equals = first.find('=');
    if (equals != std::string::npos) {
        std::string key = first.substr(0, equals);
        // For a key of blanks only, both searches give npos: the first erase empties the key, and
        // npos + 1 wraps to 0 for the second. The empty key then matches no entry.
        key.erase(0, key.find_first_not_of(" \t"));
        key.erase(key.find_last_not_of(" \t") + 1);
        for (const char* known : {"ObjectType", "NDims", "DimSize", "ObjectSubType", "Comment", "ElementType",
                                  "BinaryData", "BinaryDataByteOrderMSB", "ElementByteOrderMSB", "ElementSpacing"})
            if (key == known) return SniffedFormat::MetaImage;
    }
    return SniffedFormat::Unknown;
}

// Names are compared in lower case only, so the caller lowers them first. On false `type` keeps
// its earlier value.
bool vtkScalarType(const std::string& name, ElementType& type) {
    static const std::pair<const char*, ElementType> table[] = {
        {"unsigned_char", ElementType::UInt8}, {"char", ElementType::Int8},
        {"unsigned_short", ElementType::UInt16}, {"short", ElementType::Int16},
        {"unsigned_int", ElementType::UInt32}, {"int", ElementType::Int32},
        {"float", ElementType::Float32}, {"double", ElementType::Float64}};
    for (const auto& entry : table)
        if (name == entry.first) { type = entry.second; return true; }
    return false;
}

// One number of the text (ASCII) form of the data, as VTK's writer prints it: integers for
// the integer types, which must fit the type, and decimal or exponent notation for float and
// double. False for anything else.
bool parseTextElement(const std::string& token, ElementType type, float& out) {
    const char* begin = token.data();
    const char* end = begin + token.size();
    if (begin != end && *begin == '+') ++begin;  // from_chars takes no plus sign; printf may write one
    if (type == ElementType::Float32 || type == ElementType::Float64) {
        double value = 0;
        const auto r = std::from_chars(begin, end, value);
        if (r.ec != std::errc() || r.ptr != end) return false;
        if (type == ElementType::Float32) {
            // Parsed again as a float: a double rounded to float can differ in the last bit.
            float f = 0;
            const auto rf = std::from_chars(begin, end, f);
            out = rf.ec == std::errc() ? f : float(value);
        } else {
            out = float(value);
        }
        return true;
    }
    int64_t value = 0;
    const auto r = std::from_chars(begin, end, value);
    if (r.ec != std::errc() || r.ptr != end) return false;
    int64_t low = 0, high = 0;
    switch (type) {
    case ElementType::UInt8: high = 255; break;
    case ElementType::Int8: low = -128; high = 127; break;
    case ElementType::UInt16: high = 65535; break;
    case ElementType::Int16: low = -32768; high = 32767; break;
    case ElementType::UInt32: high = int64_t(std::numeric_limits<uint32_t>::max()); break;
    default: low = std::numeric_limits<int32_t>::min(); high = std::numeric_limits<int32_t>::max(); break;
    }
    if (value < low || value > high) return false;
    out = float(value);
    return true;
}

// Reads `count` numbers written as text, separated by white space, from the current position
// of `file` into `dst`, a block at a time (a text volume can be larger than the memory left).
bool readTextElements(std::FILE* file, size_t count, ElementType type, const std::string& typeName, float* dst,
                      std::string* why) {
    std::vector<char> block(size_t(1) << 20);
    std::string token;
    size_t n = 0;
    auto take = [&]() {
        if (token.empty()) return true;
        float value = 0;
        if (token.size() > 64 || !parseTextElement(token, type, value)) {
            if (token.size() > 64) token = token.substr(0, 64) + "...";
            return fail(why, "The voxel data hold \"" + token + "\", which is not a value of type " + typeName + ".");
        }
        dst[n++] = value;
        token.clear();
        return true;
    };
    while (n < count) {
        const size_t got = std::fread(block.data(), 1, block.size(), file);
        if (got == 0) break;
        for (size_t i = 0; i < got && n < count; ++i) {
            const char c = block[i];
            if (c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\v') {
                if (!take()) return false;
            } else {
                token.push_back(c);
                if (token.size() > 65 && !take()) return false;
            }
        }
    }
    if (n < count && !take()) return false;
    if (n < count)
        return fail(why, "The file ends after " + std::to_string(n) + " of " + std::to_string(count) +
                             " values of voxel data.");
    return true;
}

}  // namespace

bool VoxelVolume::load(const std::string& path, std::string* why) {
    // Asked before any reader is chosen, so that a missing file is called missing whatever its
    // name promises, rather than a file of the wrong kind.
    struct stat info;
    if (path.empty()) return fail(why, "No file was named.");
    if (::stat(path.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        const bool folder = path.back() == '/';
        return fail(why, std::string(folder ? "The folder " : "The file ") + path + " does not exist.");
    }
    switch (fileKindOf(path)) {
    case FileKind::Vtk: return readVtk(path, why);
    case FileKind::MetaImage: return readMetaImage(path, why);
    case FileKind::Nifti: return readNifti(path, why);
    case FileKind::Nrrd:
    case FileKind::SlicerSeg: return readNrrd(path, why);
    case FileKind::Dicom: return readDicom(path, why);
    case FileKind::CarvellSeg:
    case FileKind::Unknown: break;
    }

    // No extension that names a format (DICOM files often have none): the first bytes decide.
    std::vector<unsigned char> head(1024);
    {
        FilePtr file(std::fopen(path.c_str(), "rb"));
        if (!file) return fail(why, "The file cannot be opened.");
        head.resize(std::fread(head.data(), 1, head.size(), file.get()));
    }
    bool compressed = false;
    if (head.size() >= 2 && head[0] == 0x1f && head[1] == 0x8b) {
        compressed = true;
        GzipReader gz(path);
        head.assign(1024, 0);
        head.resize(gz.read(head.data(), head.size()));
        if (head.empty() && gz.corrupt()) return fail(why, "The compressed data is corrupt or incomplete.");
    }
    switch (sniffFormat(head)) {
    case SniffedFormat::Nifti: return readNifti(path, why);
    case SniffedFormat::NiftiPair:
        return fail(why, "The file is a NIfTI header whose voxels are in a separate .img file, which is not read.");
    case SniffedFormat::Dicom:
        if (!compressed) return readDicom(path, why);
        break;
    case SniffedFormat::Vtk:
        if (!compressed) return readVtk(path, why);
        break;
    case SniffedFormat::MetaImage:
        if (!compressed) return readMetaImage(path, why);
        break;
    case SniffedFormat::Nrrd:
        if (!compressed) return readNrrd(path, why);
        break;
    case SniffedFormat::Unknown: break;
    }
    if (compressed) return fail(why, "The compressed file holds no NIfTI image; only NIfTI images are read compressed.");
    return fail(why, "The file is not in a format Carvell reads.");
}

bool VoxelVolume::readVtk(const std::string& path, std::string* why) {
    FilePtr file(std::fopen(path.c_str(), "rb"));
    if (!file) return fail(why, "The file cannot be opened.");

    std::string line;
    if (!readHeaderLine(file.get(), line)) return fail(why, "The file is not a VTK file.");
    {
        auto in = classicStream(line);
        std::string first, second;
        in >> first >> second;
        if (lower(second) != "vtk") return fail(why, "The file is not a VTK file.");
    }

    long long nx = 0, ny = 0, nz = 0;
    Point3d headerSpacing(1, 1, 1);
    VolumeGeometry geometry;
    bool dimsSeen = false, formatSeen = false, scalarsSeen = false, tableSeen = false;
    bool ascii = false;
    std::string scalarType;
    long long components = 1;
    bool colour = false;
    bool complete = false;
    while (readHeaderLine(file.get(), line)) {
        auto in = classicStream(line);
        std::string word;
        in >> word;
        word = lower(word);
        if (word == "dimensions") {
            if (!(in >> nx >> ny >> nz)) return fail(why, "The header gives impossible dimensions.");
            dimsSeen = true;
        } else if (word == "binary" || word == "ascii") {
            formatSeen = true;
            ascii = word == "ascii";
        } else if (word == "dataset") {
            std::string kind;
            in >> kind;
            if (lower(kind) != "structured_points")
                return fail(why, "The VTK file holds no structured points; only image volumes are read.");
        } else if (word == "spacing" || word == "aspect_ratio") {
            in >> headerSpacing.x >> headerSpacing.y >> headerSpacing.z;
        } else if (word == "origin") {
            double origin[3] = {0, 0, 0};
            if (in >> origin[0] >> origin[1] >> origin[2] && std::isfinite(origin[0]) && std::isfinite(origin[1]) &&
                std::isfinite(origin[2]))
                std::memcpy(geometry.origin, origin, sizeof origin);
        } else if (word == "scalars") {
            std::string name;
            in >> name >> scalarType;
            // The number of components is optional, 1 when missing.
            if (!(in >> components)) components = 1;
            scalarsSeen = true;
        } else if (word == "lookup_table") {
            tableSeen = true;
        } else if (word == "color_scalars") {
            // How VTK's writer stores unsigned char scalars: bytes when binary, fractions of
            // 255 when text; no lookup table line follows.
            std::string name;
            in >> name;
            if (!(in >> components)) components = 1;
            scalarType = "unsigned_char";
            colour = scalarsSeen = tableSeen = true;
        }
        if (dimsSeen && formatSeen && scalarsSeen && tableSeen) { complete = true; break; }
    }
    if (!complete) {
        if (!dimsSeen) return fail(why, "The VTK header gives no dimensions.");
        if (!scalarsSeen || !tableSeen) return fail(why, "The VTK header names no scalar data.");
        return fail(why, "The VTK header does not say whether the data are binary.");
    }

    // VTK's own reader takes the type name in any case.
    ElementType type = ElementType::UInt8;
    if (!vtkScalarType(lower(scalarType), type)) return fail(why, "The data type is not supported.");
    // Several components would be read as that many voxels each, and shown as noise.
    if (components != 1)
        return fail(why, "The file holds " + std::to_string(components) +
                             " samples per voxel; only single-channel volumes are supported.");
    if (!dimensionsAcceptable(nx, ny, nz, elementSize(type))) return fail(why, "The header gives impossible dimensions.");
    if (!memoryAllowsVolume(nx, ny, nz, elementSize(type), why, ascii ? int(sizeof(float)) : storedBytesFor(*this, type))) return false;

    const long dataStart = std::ftell(file.get());
    if (dataStart < 0) return fail(why, "The file cannot be read.");
    const int64_t bytes = nx * ny * nz * elementSize(type);
    if (ascii) {
        // Read into a volume of its own, so that a failure half way leaves this one as it was.
        VoxelVolume read;
        read.allocate(int(nx), int(ny), int(nz), 1.0, 1.0, 1.0);
        if (!readTextElements(file.get(), read.voxels.size(), colour ? ElementType::Float32 : type,
                              colour ? "color scalar" : lower(scalarType), read.data(), why))
            return false;
        if (colour) {
            for (float& v : read.voxels) {
                if (!(v >= 0.0f && v <= 1.0f))
                    return fail(why, "The voxel data hold a colour value outside 0 to 1.");
                v = float(static_cast<unsigned char>(255.0 * double(v) + 0.5));  // as VTK's reader rounds
            }
        }
        voxels.swap(read.voxels);
        stored = ByteBuffer();
        storage = VoxelStorage::Float;
        dims = read.dims;
        meta.setString(ORIGINAL_TYPE, originalTypeName(type));
    } else {
        if (!dataComplete(file.get(), dataStart, bytes, why)) return false;
        allocate(int(nx), int(ny), int(nz), 1.0, 1.0, 1.0);
        if (!readElementsInto(*this, file.get(), dataStart, type, /*bigEndianData=*/true, why)) return false;
    }
    spacing = headerSpacing;
    geometry.toMetadata(meta);
    return true;
}

bool VoxelVolume::saveVtk(const std::string& path) const {
    // Written beside the target and renamed over it once complete, so a failed save never
    // destroys an earlier good file. A link is followed so that the file it names is replaced,
    // not the link; a device or pipe is written directly, as renaming over it would replace it.
    std::string target = path;
    struct stat info;
    // lstat describes the link itself, where stat would already follow it to its target.
    if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        // With a null buffer realpath allocates the result, which has to be released with free.
        if (char* resolved = ::realpath(path.c_str(), nullptr)) {
            target = resolved;
            std::free(resolved);
        }
    }
    // stat fails for a target that does not exist yet, so a new file takes the temporary route as
    // well.
    const bool direct = ::stat(target.c_str(), &info) == 0 && !S_ISREG(info.st_mode);
    // A sibling name keeps the temporary file in the target's directory, as rename cannot move a
    // file across file systems. The process id keeps two programs saving to the same target apart.
    const std::string temporary = direct ? target : target + ".saving-" + std::to_string(getpid());
    FilePtr file(std::fopen(temporary.c_str(), "wb"));
    if (!file) return false;

    std::ostringstream header;
    // The classic locale fixes the decimal point and leaves digits ungrouped; under another global
    // locale 0.5 could come out as "0,5" and break the header.
    header.imbue(std::locale::classic());
    header << "# vtk DataFile Version 3.0\n"
           << "Created using the Morvel library\n"
           << "BINARY\n"
           << "DATASET STRUCTURED_POINTS\n"
           << "DIMENSIONS " << dims.x << ' ' << dims.y << ' ' << dims.z << '\n'
           << "ORIGIN 0.0 0.0 0.0\n"
           << "SPACING " << spacing.x << ' ' << spacing.y << ' ' << spacing.z << '\n'
           << "POINT_DATA " << voxelCount() << '\n'
           << "SCALARS image_data float\n"
           << "LOOKUP_TABLE default\n";
    const std::string text = header.str();

    // Converted and written 16 MB at a time: a whole big-endian copy of a gigavoxel
    // segmentation would be 4 GB more at the moment memory is tightest.
    const size_t chunk = size_t(1) << 22;
    // A full chunk is 2^22 floats, or 16 MB, but a small volume takes only what it needs: 1000
    // voxels use 4000 bytes.
    std::vector<unsigned char> bytes(std::min(voxels.size(), chunk) * 4);
    const bool swap = hostIsLittleEndian();
    bool ok = std::fwrite(text.data(), 1, text.size(), file.get()) == text.size();
    // `ok` in the condition ends the loop at the first short write. The last chunk may be smaller:
    // 5,000,000 voxels go out as 4,194,304 and then 805,696.
    for (size_t start = 0; ok && start < voxels.size(); start += chunk) {
        const long n = long(std::min(chunk, voxels.size() - start));
        const float* src = voxels.data() + start;
        unsigned char* dst = bytes.data();
#pragma omp parallel for schedule(static)
        // Each pass touches only its own four output bytes, so the threads need no locking. On a
        // little-endian host 1.0f lies in memory as 00 00 80 3F and is written as 3F 80 00 00.
        for (long i = 0; i < n; ++i) {
            unsigned char b[4];
            std::memcpy(b, src + i, 4);
            if (swap) std::reverse(b, b + 4);
            std::memcpy(dst + size_t(i) * 4, b, 4);
        }
        ok = std::fwrite(bytes.data(), 1, size_t(n) * 4, file.get()) == size_t(n) * 4;
    }
    // The call stands left of && so that it runs even after a failed write. Flushing moves the
    // stdio buffer to the system, and without it fsync below would miss those bytes.
    ok = (std::fflush(file.get()) == 0) && ok;
    // A device or pipe has no temporary file to rename or remove, and fsync is skipped because it
    // fails on a pipe. release hands over the handle, so FilePtr does not close it a second time.
    if (direct) return (std::fclose(file.release()) == 0) && ok;
    ok = (fsync(fileno(file.get())) == 0) && ok;
    // Closing can still report a write error, so its result counts towards success before the
    // rename.
    ok = (std::fclose(file.release()) == 0) && ok;
    // The rename comes last, after the sync, so the target's name switches to the new file only
    // once its contents are on disk.
    if (ok) ok = std::rename(temporary.c_str(), target.c_str()) == 0;
    // Covers a failed write, sync, close or rename alike: the temporary file goes and the earlier
    // target stays as it was.
    if (!ok) std::remove(temporary.c_str());
    return ok;
}
