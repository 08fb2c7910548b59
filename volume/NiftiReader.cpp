// The NIfTI reader: single-file NIfTI-1 (348-byte header) and NIfTI-2 (540-byte header), in
// either byte order, plain or gzip-compressed. It reads the voxels of the first 3-D volume as
// stored values, the voxel size, where the volume lies, and the header's own transform fields.
#include "ElementData.h"
#include "MemoryCheck.h"
#include "Inflate.h"
#include "VoxelVolume.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

constexpr int kHeader1 = 348;
constexpr int kHeader2 = 540;
// The header and the four bytes of the extension flag.
constexpr long kDataStart1 = 352;
constexpr long kDataStart2 = 544;

bool fail(std::string* why, const std::string& reason) {
    if (why) *why = reason;
    return false;
}

// The header's fields, assembled byte by byte in the header's own byte order.
struct Fields {
    const unsigned char* p;
    bool bigEndian;
    uint64_t bytes(size_t at, int n) const {
        uint64_t v = 0;
        for (int i = 0; i < n; ++i) {
            const int shift = 8 * (bigEndian ? n - 1 - i : i);
            v |= uint64_t(p[at + size_t(i)]) << shift;
        }
        return v;
    }
    int16_t i16(size_t at) const { return int16_t(uint16_t(bytes(at, 2))); }
    int32_t i32(size_t at) const { return int32_t(uint32_t(bytes(at, 4))); }
    int64_t i64(size_t at) const { return int64_t(bytes(at, 8)); }
    float f32(size_t at) const {
        const uint32_t bits = uint32_t(bytes(at, 4));
        float v;
        std::memcpy(&v, &bits, 4);
        return v;
    }
    double f64(size_t at) const {
        const uint64_t bits = bytes(at, 8);
        double v;
        std::memcpy(&v, &bits, 8);
        return v;
    }
};

struct Header {
    int version = 1;
    bool bigEndian = false;
    int64_t dim[8] = {};
    int datatype = 0;
    double pixdim[8] = {};
    double voxOffset = 0;
    double sclSlope = 0, sclInter = 0;
    int qformCode = 0, sformCode = 0;
    double quatern[3] = {}, qoffset[3] = {};
    double srow[3][4] = {};
    char magic[4] = {};
};

// Which header the first bytes hold: 1 or 2, 0 for neither; `bigEndian` says how sizeof_hdr
// reads as 348 or 540. NIfTI-2 is taken only with its magic, which a NIfTI-1 file of that
// size cannot have.
int headerVersion(const unsigned char* p, size_t n, bool& bigEndian) {
    if (n < size_t(kHeader1)) return 0;
    for (const bool big : {false, true}) {
        const Fields f{p, big};
        const int32_t size = f.i32(0);
        if (size == kHeader1) { bigEndian = big; return 1; }
        if (size == kHeader2 && n >= size_t(kHeader2) &&
            (std::memcmp(p + 4, "n+2\0", 4) == 0 || std::memcmp(p + 4, "ni2\0", 4) == 0)) {
            bigEndian = big;
            return 2;
        }
    }
    return 0;
}

Header parseHeader(const unsigned char* p, int version, bool bigEndian) {
    const Fields f{p, bigEndian};
    Header h;
    h.version = version;
    h.bigEndian = bigEndian;
    if (version == 1) {
        for (int i = 0; i < 8; ++i) h.dim[i] = f.i16(40 + 2 * size_t(i));
        h.datatype = f.i16(70);
        for (int i = 0; i < 8; ++i) h.pixdim[i] = f.f32(76 + 4 * size_t(i));
        h.voxOffset = f.f32(108);
        h.sclSlope = f.f32(112);
        h.sclInter = f.f32(116);
        h.qformCode = f.i16(252);
        h.sformCode = f.i16(254);
        for (int i = 0; i < 3; ++i) {
            h.quatern[i] = f.f32(256 + 4 * size_t(i));
            h.qoffset[i] = f.f32(268 + 4 * size_t(i));
            for (int c = 0; c < 4; ++c) h.srow[i][c] = f.f32(280 + 16 * size_t(i) + 4 * size_t(c));
        }
        std::memcpy(h.magic, p + 344, 4);
    } else {
        std::memcpy(h.magic, p + 4, 4);
        h.datatype = f.i16(12);
        for (int i = 0; i < 8; ++i) h.dim[i] = f.i64(16 + 8 * size_t(i));
        for (int i = 0; i < 8; ++i) h.pixdim[i] = f.f64(104 + 8 * size_t(i));
        h.voxOffset = double(f.i64(168));
        h.sclSlope = f.f64(176);
        h.sclInter = f.f64(184);
        h.qformCode = f.i32(344);
        h.sformCode = f.i32(348);
        for (int i = 0; i < 3; ++i) {
            h.quatern[i] = f.f64(352 + 8 * size_t(i));
            h.qoffset[i] = f.f64(376 + 8 * size_t(i));
            for (int c = 0; c < 4; ++c) h.srow[i][c] = f.f64(400 + 32 * size_t(i) + 8 * size_t(c));
        }
    }
    return h;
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

// Normalises the three columns of `m` (RAS) into LPS axes; false when one has no length.
bool axesFromColumns(const double m[3][3], double axes[3][3]) {
    for (int axis = 0; axis < 3; ++axis) {
        const double length = std::sqrt(m[0][axis] * m[0][axis] + m[1][axis] * m[1][axis] + m[2][axis] * m[2][axis]);
        if (!std::isfinite(length) || length <= 0) return false;
        axes[axis][0] = -m[0][axis] / length;
        axes[axis][1] = -m[1][axis] / length;
        axes[axis][2] = m[2][axis] / length;
    }
    return true;
}

// Where the volume lies, by the header's own order of preference: the sform, else the qform,
// else the voxel grid at the origin along NIfTI's axes (the standard's method 1).
VolumeGeometry niftiGeometry(const Header& h) {
    VolumeGeometry g;
    auto place = [&g](const double m[3][3], const double offset[3]) {
        double axes[3][3];
        if (!axesFromColumns(m, axes) || !std::isfinite(offset[0]) || !std::isfinite(offset[1]) ||
            !std::isfinite(offset[2]))
            return false;
        std::memcpy(g.axes, axes, sizeof axes);
        g.origin[0] = -offset[0];
        g.origin[1] = -offset[1];
        g.origin[2] = offset[2];
        return true;
    };
    if (h.sformCode > 0) {
        const double m[3][3] = {{h.srow[0][0], h.srow[0][1], h.srow[0][2]},
                                {h.srow[1][0], h.srow[1][1], h.srow[1][2]},
                                {h.srow[2][0], h.srow[2][1], h.srow[2][2]}};
        const double offset[3] = {h.srow[0][3], h.srow[1][3], h.srow[2][3]};
        if (place(m, offset)) return g;
    }
    if (h.qformCode > 0) {
        double b = h.quatern[0], c = h.quatern[1], d = h.quatern[2];
        double a = 1.0 - (b * b + c * c + d * d);
        // A quaternion whose b, c, d already have unit length means a rotation by 180 degrees
        // (a = 0); rounding can leave them a little long, so they are scaled back first.
        if (a < 1e-7) {
            const double scale = 1.0 / std::sqrt(b * b + c * c + d * d);
            b *= scale; c *= scale; d *= scale;
            a = 0;
        } else {
            a = std::sqrt(a);
        }
        const double qfac = h.pixdim[0] < 0 ? -1.0 : 1.0;
        const double m[3][3] = {{a * a + b * b - c * c - d * d, 2 * (b * c - a * d), qfac * 2 * (b * d + a * c)},
                                {2 * (b * c + a * d), a * a + c * c - b * b - d * d, qfac * 2 * (c * d - a * b)},
                                {2 * (b * d - a * c), 2 * (c * d + a * b), qfac * (a * a + d * d - c * c - b * b)}};
        if (place(m, h.qoffset)) return g;
    }
    const double identity[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    const double zero[3] = {0, 0, 0};
    place(identity, zero);
    return g;
}

void keepHeaderFields(const Header& h, VolumeMetadata& meta) {
    meta.setInt(NIFTI_SFORM_CODE, h.sformCode);
    meta.setInt(NIFTI_QFORM_CODE, h.qformCode);
    for (int i = 0; i < 3; ++i) {
        for (int c = 0; c < 4; ++c) meta.setDouble(NIFTI_SROW_KEYS[i][c], h.srow[i][c]);
        meta.setDouble(NIFTI_QUATERN_KEYS[i], h.quatern[i]);
        meta.setDouble(NIFTI_QOFFSET_KEYS[i], h.qoffset[i]);
    }
    meta.setDouble(NIFTI_QFAC, h.pixdim[0]);
    // A slope of 0 (or none) means the stored values are the real ones.
    if (std::isfinite(h.sclSlope) && h.sclSlope != 0) {
        meta.setDouble(RESCALE_SLOPE, h.sclSlope);
        meta.setDouble(RESCALE_INTERCEPT, std::isfinite(h.sclInter) ? h.sclInter : 0.0);
    }
}

}  // namespace

namespace {

// Reads the first volume into `self`, or with `each` every volume of a 4-D file in turn, each
// into `self` and then handed to `each` (which stops the read by returning false).
bool readNiftiInto(VoxelVolume& self, const std::string& path, std::string* why, const NiftiFrameSink* each) {
    const bool compressed = isGzipFile(path);
    FilePtr file;
    std::unique_ptr<GzipReader> gz;
    // The first bytes: enough for either header and its extension flag.
    std::vector<unsigned char> head(kDataStart2);
    if (compressed) {
        gz = std::make_unique<GzipReader>(path);
        head.resize(gz->read(head.data(), head.size()));
        if (gz->corrupt() && head.size() < size_t(kHeader1))
            return fail(why, "The compressed data is corrupt or incomplete.");
    } else {
        file.reset(std::fopen(path.c_str(), "rb"));
        if (!file) return fail(why, "The file cannot be opened.");
        head.resize(std::fread(head.data(), 1, head.size(), file.get()));
    }

    bool bigEndian = false;
    const int version = headerVersion(head.data(), head.size(), bigEndian);
    if (version == 0) return fail(why, "The file is not a NIfTI file.");
    const Header h = parseHeader(head.data(), version, bigEndian);
    // Without its magic the header may be Analyze's, whose fields differ, or a header whose
    // voxels lie in a file beside it: read as a single file either would show wrong voxels.
    if (std::memcmp(h.magic, version == 1 ? "ni1" : "ni2", 3) == 0)
        return fail(why, "The file is a NIfTI header whose voxels are in a separate .img file, which is not read.");
    if (std::memcmp(h.magic, version == 1 ? "n+1" : "n+2", 3) != 0) return fail(why, "The file is not a NIfTI file.");

    if (h.dim[0] < 1 || h.dim[0] > 7) return fail(why, "The header gives impossible dimensions.");
    if (h.dim[0] > 4) return fail(why, "The file holds more than four dimensions; only 3-D volumes are read.");
    const int64_t nx = h.dim[1];
    const int64_t ny = h.dim[0] >= 2 ? h.dim[2] : 1;
    const int64_t nz = h.dim[0] >= 3 ? h.dim[3] : 1;

    ElementType type;
    if (h.datatype == 128) return fail(why, "The file holds 3 samples per voxel; only single-channel volumes are supported.");
    if (h.datatype == 2304) return fail(why, "The file holds 4 samples per voxel; only single-channel volumes are supported.");
    if (!niftiElementType(h.datatype, type)) return fail(why, "The data type is not supported.");
    if (!dimensionsAcceptable(nx, ny, nz, elementSize(type))) return fail(why, "The header gives impossible dimensions.");
    if (!memoryAllowsVolume(nx, ny, nz, elementSize(type), why, storedBytesFor(self, type))) return false;

    // Files with header extensions put their data at vox_offset, past the extensions; reading
    // them from the end of the header would show the extension bytes as voxels and shift the
    // whole image. Smaller offsets (0 is common in files written by older tools) mean the data
    // follow the header.
    const long defaultStart = version == 1 ? kDataStart1 : kDataStart2;
    long dataOffset = defaultStart;
    if (std::isfinite(h.voxOffset) && h.voxOffset > double(defaultStart))
        dataOffset = h.voxOffset < 1e15 ? long(h.voxOffset) : long(1e15);

    const int64_t bytes = nx * ny * nz * elementSize(type);
    const int64_t volumes = h.dim[0] == 4 && h.dim[4] > 1 ? h.dim[4] : 1;
    const int frames = each ? int(std::min<int64_t>(volumes, 65535)) : 1;
    if (each && volumes > 65535) return fail(why, "The file holds more volumes than a segmentation has labels.");
    auto finish = [&](int frame) {
        niftiGeometry(h).toMetadata(self.meta);
        keepHeaderFields(h, self.meta);
        return !each || (*each)(frame, frames, self);
    };
    std::vector<unsigned char> raw;
    if (compressed) {
        const char* const corrupt = "The compressed data is corrupt or incomplete.";
        // The stream is read only as far as the volumes asked for go, into a buffer that grows
        // with what arrives: a small file that claims a large image costs only what it holds.
        if (size_t(dataOffset) < head.size()) {
            const size_t take = std::min(head.size() - size_t(dataOffset), size_t(bytes));
            raw.assign(head.begin() + dataOffset, head.begin() + dataOffset + long(take));
        } else if (!gz->skip(uint64_t(dataOffset) - head.size())) {
            // A whole stream that ends before the data offset holds none of the data.
            return gz->corrupt() ? fail(why, corrupt) : fail(why, shortDataReason(0, bytes));
        }
        std::vector<unsigned char> rest;
        if (size_t(dataOffset) + size_t(bytes) < head.size())
            rest.assign(head.begin() + dataOffset + long(bytes), head.end());
        for (int frame = 0; frame < frames; ++frame) {
            if (frame > 0) {
                raw = std::move(rest);
                rest.clear();
                if (raw.size() > size_t(bytes)) {
                    rest.assign(raw.begin() + long(bytes), raw.end());
                    raw.resize(size_t(bytes));
                }
            }
            gz->readInto(raw, size_t(bytes) - raw.size());
            if (gz->corrupt() || (frame + 1 == frames && !gz->checkTail(size_t(1) << 20))) return fail(why, corrupt);
            if (raw.size() != size_t(bytes))
                return fail(why, shortDataReason(int64_t(raw.size()) + int64_t(frame) * bytes, bytes * frames));
            self.allocate(int(nx), int(ny), int(nz), h.pixdim[1], h.pixdim[2], h.pixdim[3]);
            if (!adoptElements(self, raw, type, h.bigEndian, why)) return false;
            if (!finish(frame)) return false;
        }
    } else {
        // Of a 4-D file only the volumes asked for are read, but a file cut short in a later
        // one is still a damaged file.
        const int64_t promised = volumes <= kMaxVoxelCount / (nx * ny * nz) ? bytes * volumes : bytes;
        if (!dataComplete(file.get(), dataOffset, promised, why)) return false;
        for (int frame = 0; frame < frames; ++frame) {
            self.allocate(int(nx), int(ny), int(nz), h.pixdim[1], h.pixdim[2], h.pixdim[3]);
            if (!readElementsInto(self, file.get(), dataOffset + int64_t(frame) * bytes, type, h.bigEndian, why))
                return false;
            if (!finish(frame)) return false;
        }
    }
    return true;
}

}  // namespace

bool VoxelVolume::readNifti(const std::string& path, std::string* why) { return readNiftiInto(*this, path, why, nullptr); }

bool readNiftiFrames(const std::string& path, const NiftiFrameSink& each, std::string* why) {
    VoxelVolume volume;
    return readNiftiInto(volume, path, why, &each);
}
