// The reader dispatch and the legacy VTK structured-points reader and writer.
#include "ElementData.h"
#include "VoxelVolume.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <locale>
#include <memory>
#include <sstream>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

std::string lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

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

}  // namespace

bool VoxelVolume::load(const std::string& path, std::string* why) {
    if (path.find(".vtk") != std::string::npos) return readVtk(path, why);
    if (path.find(".mhd") != std::string::npos || path.find(".mha") != std::string::npos) return readMetaImage(path, why);
    if (path.find(".nii") != std::string::npos) return readNifti(path, why);
    if (path.find(".dcm") != std::string::npos) return readDicom(path, why);
    return false;
}

bool VoxelVolume::readVtk(const std::string& path, std::string* why) {
    FilePtr file(std::fopen(path.c_str(), "rb"));
    if (!file) return false;

    std::string line;
    if (!readHeaderLine(file.get(), line)) return false;
    {
        auto in = classicStream(line);
        std::string first, second;
        in >> first >> second;
        if (lower(second) != "vtk") return false;
    }

    long long nx = 0, ny = 0, nz = 0;
    Point3d headerSpacing(1, 1, 1);
    bool dimsSeen = false, formatSeen = false, scalarsSeen = false, tableSeen = false;
    std::string scalarType;
    bool complete = false;
    while (readHeaderLine(file.get(), line)) {
        auto in = classicStream(line);
        std::string word;
        in >> word;
        word = lower(word);
        if (word == "dimensions") {
            if (!(in >> nx >> ny >> nz)) return false;
            dimsSeen = true;
        } else if (word == "binary" || word == "ascii") {
            formatSeen = true;
        } else if (word == "dataset") {
            std::string kind;
            in >> kind;
            if (lower(kind) != "structured_points") return false;
        } else if (word == "spacing" || word == "aspect_ratio") {
            in >> headerSpacing.x >> headerSpacing.y >> headerSpacing.z;
        } else if (word == "scalars") {
            std::string name;
            in >> name >> scalarType;
            scalarsSeen = true;
        } else if (word == "lookup_table") {
            tableSeen = true;
        }
        if (dimsSeen && formatSeen && scalarsSeen && tableSeen) { complete = true; break; }
    }
    if (!complete) {
        if (dimsSeen) std::cout << "dim\n";
        std::cout << (tableSeen ? 1 : 0) << '\n' << (scalarsSeen ? 1 : 0) << '\n' << (formatSeen ? 1 : 0) << '\n';
        std::cout.flush();
        return false;
    }

    ElementType type = ElementType::UInt8;
    const bool known = vtkScalarType(scalarType, type);
    if (!dimensionsAcceptable(nx, ny, nz, known ? elementSize(type) : 1)) return false;

    allocate(int(nx), int(ny), int(nz), 1.0, 1.0, 1.0);
    if (known) {
        const auto raw = readAvailable(file.get(), int64_t(voxelCount()) * elementSize(type));
        adoptElements(*this, raw, type, /*bigEndianData=*/true);
    }
    spacing = headerSpacing;
    return true;
}

bool VoxelVolume::saveVtk(const std::string& path) const {
    // Written beside the target and renamed over it once complete, so a failed save never
    // destroys an earlier good file. A link is followed so that the file it names is replaced,
    // not the link; a device or pipe is written directly, as renaming over it would replace it.
    std::string target = path;
    struct stat info;
    if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        if (char* resolved = ::realpath(path.c_str(), nullptr)) {
            target = resolved;
            std::free(resolved);
        }
    }
    const bool direct = ::stat(target.c_str(), &info) == 0 && !S_ISREG(info.st_mode);
    const std::string temporary = direct ? target : target + ".saving-" + std::to_string(getpid());
    FilePtr file(std::fopen(temporary.c_str(), "wb"));
    if (!file) return false;

    std::ostringstream header;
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

    const long n = long(voxels.size());
    std::vector<unsigned char> bytes(size_t(n) * 4);
    const bool swap = hostIsLittleEndian();
    const float* src = voxels.data();
    unsigned char* dst = bytes.data();
#pragma omp parallel for schedule(static)
    for (long i = 0; i < n; ++i) {
        unsigned char b[4];
        std::memcpy(b, src + i, 4);
        if (swap) std::reverse(b, b + 4);
        std::memcpy(dst + size_t(i) * 4, b, 4);
    }

    bool ok = std::fwrite(text.data(), 1, text.size(), file.get()) == text.size();
    if (ok && !bytes.empty()) ok = std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size();
    ok = (std::fflush(file.get()) == 0) && ok;
    if (direct) return (std::fclose(file.release()) == 0) && ok;
    ok = (fsync(fileno(file.get())) == 0) && ok;
    ok = (std::fclose(file.release()) == 0) && ok;
    if (ok) ok = std::rename(temporary.c_str(), target.c_str()) == 0;
    if (!ok) std::remove(temporary.c_str());
    return ok;
}
