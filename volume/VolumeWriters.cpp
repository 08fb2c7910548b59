// NIfTI-1, NRRD and legacy VTK writers that keep where a volume lies, and the dispatch used to
// convert whole volumes.
#include "VolumeWriters.h"

#include "ElementData.h"
#include "FileKind.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <locale>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

bool fail(std::string* why, const std::string& reason) {
    if (why) *why = reason;
    return false;
}

// Shortest text that reads back as the same double, whatever the process locale.
std::string number(double value) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

// ---- Output through a temporary file ----

const char* const kCannotCreate = "The file cannot be created (is the folder writable?).";
const char* const kCannotWrite = "The file could not be written completely (is the disk full?).";

// Collects the bytes of one file in a temporary file beside the target; commit() puts it in
// place. A target that is a link is resolved, so the file it names is replaced and the link
// stays. A device or pipe is written directly, since renaming over it would replace it.
class AtomicFile {
public:
    explicit AtomicFile(const std::string& path) {
        target_ = path;
        struct stat info;
        if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
            if (char* resolved = ::realpath(path.c_str(), nullptr)) {
                target_ = resolved;
                std::free(resolved);
            }
        }
        direct_ = ::stat(target_.c_str(), &info) == 0 &&
                  (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode) || S_ISFIFO(info.st_mode));
        temporary_ = direct_ ? target_ : target_ + ".saving-" + std::to_string(::getpid());
        file_.reset(std::fopen(temporary_.c_str(), "wb"));
    }
    ~AtomicFile() {
        if (file_ && !direct_) {
            file_.reset();
            std::remove(temporary_.c_str());
        }
    }
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    bool isOpen() const { return file_ != nullptr; }
    bool write(const void* data, size_t n) {
        if (!ok_ || n == 0) return ok_;
        ok_ = std::fwrite(data, 1, n, file_.get()) == n;
        return ok_;
    }
    // Flushes, syncs, closes and renames; on false the temporary file is gone and `why` says
    // which step failed.
    bool commit(std::string* why) {
        bool ok = ok_ && std::fflush(file_.get()) == 0;
        if (direct_) ok = (std::fclose(file_.release()) == 0) && ok;
        if (direct_) return ok || fail(why, kCannotWrite);
        ok = ok && ::fsync(::fileno(file_.get())) == 0;
        ok = (std::fclose(file_.release()) == 0) && ok;
        if (!ok) {
            std::remove(temporary_.c_str());
            return fail(why, kCannotWrite);
        }
        if (std::rename(temporary_.c_str(), target_.c_str()) != 0) {
            std::remove(temporary_.c_str());
            return fail(why, "The file could not be put in place of the existing one.");
        }
        return true;
    }

private:
    std::string target_, temporary_;
    bool direct_ = false;
    bool ok_ = true;
    FilePtr file_;
};


// The data of a file in pieces: each call points `data` at the next `n` bytes (which stay valid
// until the next call) and returns true, or returns false at the end, setting `failed` when the
// data could not be made. Pieces keep the memory bounded for files larger than any one volume.
using PieceSource = std::function<bool(const unsigned char*& data, size_t& n, bool& failed)>;

// Writes `header` and then the pieces, either as they are or, with `gzipAll`, the whole file as
// one gzip member, or with `gzipData`, the header plain and the data as a gzip member (NRRD's
// gzip encoding).
bool writeStream(const std::string& path, const std::string& header, const PieceSource& next, bool gzipAll,
                 bool gzipData, std::string* why) {
    AtomicFile out(path);
    if (!out.isOpen()) return fail(why, kCannotCreate);
    const unsigned char* data = nullptr;
    size_t n = 0;
    bool failed = false;
    if (!gzipAll && !out.write(header.data(), header.size())) return fail(why, kCannotWrite);
    if (!gzipAll && !gzipData) {
        while (next(data, n, failed))
            if (!out.write(data, n)) return fail(why, kCannotWrite);
        if (failed) return fail(why, "The data could not be prepared.");
        return out.commit(why);
    }

    z_stream z{};
    // Level 1, as nibabel writes: a label map still shrinks to a small fraction, and a large
    // float volume compresses several times faster than at the default level.
    if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return fail(why, "The data could not be compressed.");
    std::vector<unsigned char> chunk(size_t(1) << 20);
    bool ok = true;
    auto pump = [&](const unsigned char* src, size_t n, int flush) {
        // zlib's avail_in is 32 bits: feed at most 1 GB at a time.
        do {
            const size_t take = std::min(n, size_t(1) << 30);
            z.next_in = const_cast<unsigned char*>(src);
            z.avail_in = uInt(take);
            const int mode = take == n ? flush : Z_NO_FLUSH;
            int rc;
            do {
                z.next_out = chunk.data();
                z.avail_out = uInt(chunk.size());
                rc = deflate(&z, mode);
                if (rc == Z_STREAM_ERROR) return false;
                if (!out.write(chunk.data(), chunk.size() - z.avail_out)) return false;
            } while (z.avail_out == 0 || (mode == Z_FINISH && rc != Z_STREAM_END));
            src += take;
            n -= take;
        } while (n > 0);
        return true;
    };
    if (gzipAll) ok = pump(reinterpret_cast<const unsigned char*>(header.data()), header.size(), Z_NO_FLUSH);
    while (ok && next(data, n, failed)) ok = pump(data, n, Z_NO_FLUSH);
    ok = ok && !failed && pump(nullptr, 0, Z_FINISH);
    deflateEnd(&z);
    if (failed) return fail(why, "The data could not be prepared.");
    if (!ok) return fail(why, kCannotWrite);
    return out.commit(why);
}

// Writes `header` and then `data`, as writeStream does with one piece.
bool writeFile(const std::string& path, const std::string& header, const std::vector<unsigned char>& data,
               bool gzipAll, bool gzipData, std::string* why) {
    bool given = false;
    const PieceSource once = [&](const unsigned char*& p, size_t& n, bool&) {
        if (given) return false;
        given = true;
        p = data.data();
        n = data.size();
        return true;
    };
    return writeStream(path, header, once, gzipAll, gzipData, why);
}

// ---- Voxels to bytes ----

enum class OutType { UInt8, Int8, UInt16, Int16, Float32 };

int outSize(OutType t) {
    switch (t) {
    case OutType::UInt8: case OutType::Int8: return 1;
    case OutType::UInt16: case OutType::Int16: return 2;
    case OutType::Float32: return 4;
    }
    return 4;
}

// Little-endian elements of `type`. `label`: 1 above 0.5, else 0 (NaN too). `slope` and
// `intercept` are applied (in double) only for float output.
std::vector<unsigned char> encode(const VoxelBuffer& v, OutType type, bool label, double slope = 1,
                                  double intercept = 0) {
    const long n = long(v.size());
    const int size = outSize(type);
    std::vector<unsigned char> bytes(size_t(n) * size_t(size));
    unsigned char* dst = bytes.data();
    const float* src = v.data();
    const bool rescale = slope != 1 || intercept != 0;
#pragma omp parallel for schedule(static)
    for (long i = 0; i < n; ++i) {
        unsigned char* p = dst + size_t(i) * size_t(size);
        const float x = src[i];
        if (label) {
            p[0] = x > 0.5f ? 1 : 0;
        } else if (type == OutType::Float32) {
            const float y = rescale ? float(double(x) * slope + intercept) : x;
            uint32_t bits;
            std::memcpy(&bits, &y, 4);
            for (int b = 0; b < 4; ++b) p[b] = (unsigned char)(bits >> (8 * b));
        } else {
            // The caller checked that every voxel is an integer in the type's range.
            const uint32_t bits = uint32_t(int32_t(x));
            for (int b = 0; b < size; ++b) p[b] = (unsigned char)(bits >> (8 * b));
        }
    }
    return bytes;
}

// The type the volume was read as, when it holds every voxel exactly; float32 otherwise.
// Wider integer types go to float32 too: float voxels cannot hold them exactly anyway.
OutType exactType(const VoxelVolume& v) {
    const std::string name = v.meta.getString(ORIGINAL_TYPE, "");
    OutType type;
    double low, high;
    if (name == "UINT8") { type = OutType::UInt8; low = 0; high = 255; }
    else if (name == "INT8") { type = OutType::Int8; low = -128; high = 127; }
    else if (name == "UINT16") { type = OutType::UInt16; low = 0; high = 65535; }
    else if (name == "INT16") { type = OutType::Int16; low = -32768; high = 32767; }
    else return OutType::Float32;
    for (float x : v.voxels)
        if (!(x >= low && x <= high) || x != std::trunc(x)) return OutType::Float32;
    return type;
}

bool hasVoxels(const VoxelVolume& v) {
    return v.dims.x > 0 && v.dims.y > 0 && v.dims.z > 0 && v.voxels.size() == size_t(v.voxelCount()) &&
           !v.voxels.empty();
}

bool checkPair(const VoxelVolume& values, const VoxelVolume& like, std::string* why) {
    if (!hasVoxels(like)) return fail(why, "The volume holds no voxels.");
    if (values.dims != like.dims || values.voxels.size() != like.voxels.size())
        return fail(why, "The segmentation's dimensions differ from the volume's.");
    return true;
}

// ---- NIfTI-1 ----

struct NiftiHeader {
    unsigned char b[352] = {};
    void i16(size_t at, int v) {
        const uint16_t u = uint16_t(int16_t(v));
        b[at] = (unsigned char)(u & 0xff);
        b[at + 1] = (unsigned char)(u >> 8);
    }
    void i32(size_t at, int32_t v) {
        const uint32_t u = uint32_t(v);
        for (int i = 0; i < 4; ++i) b[at + size_t(i)] = (unsigned char)(u >> (8 * i));
    }
    void f32(size_t at, double v) {
        const float f = float(v);
        uint32_t u;
        std::memcpy(&u, &f, 4);
        i32(at, int32_t(u));
    }
    void text(size_t at, size_t room, const char* s) { std::memcpy(b + at, s, std::min(room - 1, std::strlen(s))); }
};

// The quaternion of NIfTI's qform for the rotation whose columns are the unit axes in RAS
// (as nifti1_io's nifti_mat44_to_quatern): b, c, d, and qfac -1 when the axes are left-handed.
void quaternionOf(double r[3][3], double q[3], double& qfac) {
    const double det = r[0][0] * (r[1][1] * r[2][2] - r[1][2] * r[2][1]) -
                       r[0][1] * (r[1][0] * r[2][2] - r[1][2] * r[2][0]) +
                       r[0][2] * (r[1][0] * r[2][1] - r[1][1] * r[2][0]);
    qfac = det < 0 ? -1.0 : 1.0;
    if (det < 0)
        for (int i = 0; i < 3; ++i) r[i][2] = -r[i][2];
    double a = r[0][0] + r[1][1] + r[2][2] + 1, b, c, d;
    if (a > 0.5) {
        a = 0.5 * std::sqrt(a);
        b = 0.25 * (r[2][1] - r[1][2]) / a;
        c = 0.25 * (r[0][2] - r[2][0]) / a;
        d = 0.25 * (r[1][0] - r[0][1]) / a;
    } else {
        const double xd = 1 + r[0][0] - (r[1][1] + r[2][2]);
        const double yd = 1 + r[1][1] - (r[0][0] + r[2][2]);
        const double zd = 1 + r[2][2] - (r[0][0] + r[1][1]);
        if (xd > 1) {
            b = 0.5 * std::sqrt(xd);
            c = 0.25 * (r[0][1] + r[1][0]) / b;
            d = 0.25 * (r[0][2] + r[2][0]) / b;
            a = 0.25 * (r[2][1] - r[1][2]) / b;
        } else if (yd > 1) {
            c = 0.5 * std::sqrt(yd);
            b = 0.25 * (r[0][1] + r[1][0]) / c;
            d = 0.25 * (r[1][2] + r[2][1]) / c;
            a = 0.25 * (r[0][2] - r[2][0]) / c;
        } else {
            d = 0.5 * std::sqrt(zd);
            b = 0.25 * (r[0][2] + r[2][0]) / d;
            c = 0.25 * (r[1][2] + r[2][1]) / d;
            a = 0.25 * (r[1][0] - r[0][1]) / d;
        }
        if (a < 0) { b = -b; c = -c; d = -d; }
    }
    q[0] = b; q[1] = c; q[2] = d;
}

// The transform fields of the header. A volume read from NIfTI gives back its own fields as
// stored, so that the export overlays the source exactly in every reader, whichever of the two
// transforms that reader prefers. Any other source gives its LPS geometry converted to RAS, as
// both sform and qform, with the scanner's coordinates as the code.
void putTransform(NiftiHeader& h, const VoxelVolume& like) {
    const VolumeMetadata& m = like.meta;
    double pixdim0 = 1;
    if (m.ints.count(NIFTI_SFORM_CODE) && m.ints.count(NIFTI_QFORM_CODE)) {
        h.i16(252, m.getInt(NIFTI_QFORM_CODE, 0));
        h.i16(254, m.getInt(NIFTI_SFORM_CODE, 0));
        for (int i = 0; i < 3; ++i) {
            h.f32(256 + 4 * size_t(i), m.getDouble(NIFTI_QUATERN_KEYS[i], 0));
            h.f32(268 + 4 * size_t(i), m.getDouble(NIFTI_QOFFSET_KEYS[i], 0));
            for (int c = 0; c < 4; ++c) h.f32(280 + 16 * size_t(i) + 4 * size_t(c), m.getDouble(NIFTI_SROW_KEYS[i][c], 0));
        }
        const double qfac = m.getDouble(NIFTI_QFAC, 1);
        pixdim0 = std::isfinite(qfac) ? qfac : 1;
    } else {
        const VolumeGeometry g = VolumeGeometry::fromMetadata(m);
        const double spacing[3] = {like.spacing.x, like.spacing.y, like.spacing.z};
        const double flip[3] = {-1, -1, 1};
        double rotation[3][3];
        for (int row = 0; row < 3; ++row) {
            for (int axis = 0; axis < 3; ++axis) {
                h.f32(280 + 16 * size_t(row) + 4 * size_t(axis), flip[row] * g.axes[axis][row] * spacing[axis]);
                rotation[row][axis] = flip[row] * g.axes[axis][row];
            }
            h.f32(280 + 16 * size_t(row) + 12, flip[row] * g.origin[row]);
            h.f32(268 + 4 * size_t(row), flip[row] * g.origin[row]);
        }
        double q[3];
        quaternionOf(rotation, q, pixdim0);
        for (int i = 0; i < 3; ++i) h.f32(256 + 4 * size_t(i), q[i]);
        h.i16(252, 1);  // NIFTI_XFORM_SCANNER_ANAT
        h.i16(254, 1);
    }
    h.f32(76, pixdim0);
}

int niftiDatatype(OutType t) {
    switch (t) {
    case OutType::UInt8: return 2;
    case OutType::Int8: return 256;
    case OutType::UInt16: return 512;
    case OutType::Int16: return 4;
    case OutType::Float32: return 16;
    }
    return 16;
}

// The 352 bytes of a NIfTI-1 header and extension flag for `frames` volumes of `type` over the
// grid of `like` (a 4-D image when frames > 1).
std::string niftiHeader(const VoxelVolume& like, OutType type, int frames, double slope, double intercept,
                        const char* description, double calMax) {
    const Point3i d = like.dims;
    NiftiHeader h;
    h.i32(0, 348);
    h.b[38] = 'r';
    h.i16(40, frames > 1 ? 4 : 3);
    h.i16(42, d.x);
    h.i16(44, d.y);
    h.i16(46, d.z);
    for (int i = 4; i < 8; ++i) h.i16(40 + 2 * size_t(i), 1);
    if (frames > 1) h.i16(48, frames);
    h.i16(70, niftiDatatype(type));
    h.i16(72, 8 * outSize(type));
    h.f32(80, like.spacing.x);
    h.f32(84, like.spacing.y);
    h.f32(88, like.spacing.z);
    for (int i = 4; i < 8; ++i) h.f32(76 + 4 * size_t(i), 1);
    h.f32(108, 352);
    h.f32(112, slope);
    h.f32(116, intercept);
    h.b[123] = 2;  // millimetres
    if (calMax > 0) h.f32(124, calMax);
    if (*description) h.text(148, 80, description);
    putTransform(h, like);
    std::memcpy(h.b + 344, "n+1\0", 4);
    // The four bytes after the header (the extension flag) stay 0: no extensions.
    return std::string(reinterpret_cast<const char*>(h.b), sizeof h.b);
}

bool niftiFits(const VoxelVolume& like, std::string* why) {
    const Point3i d = like.dims;
    if (d.x > 32767 || d.y > 32767 || d.z > 32767) return fail(why, "The volume is too large for a NIfTI-1 file.");
    return true;
}

bool writeNiftiTyped(const VoxelVolume& values, const VoxelVolume& like, const std::string& path, OutType type,
                     bool label, double slope, double intercept, const char* description, std::string* why) {
    if (!niftiFits(like, why)) return false;
    // A segmentation displays from 0 to 1; a converted volume leaves the range to the viewer.
    const std::string header = niftiHeader(like, type, 1, slope, intercept, description, *description ? 1 : 0);
    const auto data = encode(values.voxels, type, label);
    return writeFile(path, header, data, hasSuffix(path, ".gz"), false, why);
}

// ---- NRRD ----

const char* nrrdType(OutType t) {
    switch (t) {
    case OutType::UInt8: return "uint8";
    case OutType::Int8: return "int8";
    case OutType::UInt16: return "uint16";
    case OutType::Int16: return "int16";
    case OutType::Float32: return "float";
    }
    return "float";
}

// The voxel-to-LPS transform of `like`: columns (spacing times unit axis) and origin. For a
// volume placed by a NIfTI sform, the sform's own columns, since pixdim need not match them.
}  // namespace

void lpsTransform(const VoxelVolume& like, double columns[3][3], double origin[3]) {
    const VolumeMetadata& m = like.meta;
    if (m.getInt(NIFTI_SFORM_CODE, 0) > 0) {
        const double flip[3] = {-1, -1, 1};
        bool finite = true;
        double c[3][3], o[3];
        for (int row = 0; row < 3; ++row) {
            for (int axis = 0; axis < 3; ++axis) c[axis][row] = flip[row] * m.getDouble(NIFTI_SROW_KEYS[row][axis], 0);
            o[row] = flip[row] * m.getDouble(NIFTI_SROW_KEYS[row][3], 0);
        }
        for (int axis = 0; axis < 3; ++axis) {
            const double length = std::sqrt(c[axis][0] * c[axis][0] + c[axis][1] * c[axis][1] + c[axis][2] * c[axis][2]);
            finite = finite && std::isfinite(length) && length > 0 && std::isfinite(o[axis]);
        }
        // The reader fell back to the qform for an sform it could not use; so does this.
        if (finite) {
            std::memcpy(columns, c, sizeof c);
            std::memcpy(origin, o, sizeof o);
            return;
        }
    }
    const VolumeGeometry g = VolumeGeometry::fromMetadata(m);
    const double spacing[3] = {like.spacing.x, like.spacing.y, like.spacing.z};
    for (int axis = 0; axis < 3; ++axis) {
        for (int c = 0; c < 3; ++c) columns[axis][c] = g.axes[axis][c] * spacing[axis];
        origin[axis] = g.origin[axis];
    }
}

namespace {

// A NRRD header for the grid of `like`, with `leading` values per voxel along a first "list"
// axis (when above 1) and `frames` volumes along a last one (when above 1), then `fields` as
// "key:=value" lines.
std::string nrrdHeader(const VoxelVolume& like, OutType type, int leading, int frames, bool gzip,
                       const std::vector<std::pair<std::string, std::string>>& fields) {
    double columns[3][3], origin[3];
    lpsTransform(like, columns, origin);
    const int dimension = 3 + (leading > 1) + (frames > 1);
    std::ostringstream h;
    h.imbue(std::locale::classic());
    h << "NRRD0004\n"
      << "# Complete NRRD file format specification at:\n"
      << "# http://teem.sourceforge.net/nrrd/format.html\n"
      << "type: " << nrrdType(type) << '\n'
      << "dimension: " << dimension << '\n'
      << "space: left-posterior-superior\n"
      << "sizes: ";
    if (leading > 1) h << leading << ' ';
    h << like.dims.x << ' ' << like.dims.y << ' ' << like.dims.z;
    if (frames > 1) h << ' ' << frames;
    h << '\n' << "space directions:";
    if (leading > 1) h << " none";
    for (int axis = 0; axis < 3; ++axis)
        h << " (" << number(columns[axis][0]) << ',' << number(columns[axis][1]) << ',' << number(columns[axis][2])
          << ')';
    if (frames > 1) h << " none";
    h << '\n' << "kinds:" << (leading > 1 ? " list" : "") << " domain domain domain" << (frames > 1 ? " list" : "")
      << '\n';
    if (outSize(type) > 1) h << "endian: little\n";
    h << "encoding: " << (gzip ? "gzip" : "raw") << '\n'
      << "space origin: (" << number(origin[0]) << ',' << number(origin[1]) << ',' << number(origin[2]) << ")\n";
    for (const auto& [key, value] : fields) h << key << ":=" << value << '\n';
    h << '\n';
    return h.str();
}

bool writeNrrdTyped(const VoxelVolume& values, const VoxelVolume& like, const std::string& path, OutType type,
                    bool label, double slope, double intercept, bool gzip, std::string* why) {
    const auto data = encode(values.voxels, type, label, slope, intercept);
    return writeFile(path, nrrdHeader(like, type, 1, 1, gzip, {}), data, false, gzip, why);
}

OutType outTypeOf(ImageType t) {
    switch (t) {
    case ImageType::UInt8: return OutType::UInt8;
    case ImageType::UInt16: return OutType::UInt16;
    case ImageType::Float32: return OutType::Float32;
    }
    return OutType::Float32;
}

// ---- Legacy VTK ----

const char* vtkType(OutType t) {
    switch (t) {
    case OutType::UInt8: return "unsigned_char";
    case OutType::Int8: return "char";
    case OutType::UInt16: return "unsigned_short";
    case OutType::Int16: return "short";
    case OutType::Float32: return "float";
    }
    return "float";
}

bool writeVtkTyped(const VoxelVolume& v, const std::string& path, OutType type, double slope, double intercept,
                   std::string* why) {
    const VolumeGeometry g = VolumeGeometry::fromMetadata(v.meta);
    std::ostringstream h;
    h.imbue(std::locale::classic());
    h << "# vtk DataFile Version 3.0\n"
      << "Written by Carvell\n"
      << "BINARY\n"
      << "DATASET STRUCTURED_POINTS\n"
      << "DIMENSIONS " << v.dims.x << ' ' << v.dims.y << ' ' << v.dims.z << '\n'
      << "ORIGIN " << number(g.origin[0]) << ' ' << number(g.origin[1]) << ' ' << number(g.origin[2]) << '\n'
      << "SPACING " << number(v.spacing.x) << ' ' << number(v.spacing.y) << ' ' << number(v.spacing.z) << '\n'
      << "POINT_DATA " << v.voxelCount() << '\n'
      << "SCALARS image_data " << vtkType(type) << '\n'
      << "LOOKUP_TABLE default\n";
    auto data = encode(v.voxels, type, false, slope, intercept);
    // Legacy VTK binary data are big-endian.
    const int size = outSize(type);
    if (size > 1) {
        const long n = long(data.size() / size_t(size));
        unsigned char* p = data.data();
#pragma omp parallel for schedule(static)
        for (long i = 0; i < n; ++i) std::reverse(p + size_t(i) * size_t(size), p + size_t(i + 1) * size_t(size));
    }
    return writeFile(path, h.str(), data, false, false, why);
}

}  // namespace

bool writeNifti(const VoxelVolume& values, const VoxelVolume& like, const std::string& path, bool labelMap,
                std::string* why) {
    if (!checkPair(values, like, why) || !niftiFits(like, why)) return false;
    return writeNiftiTyped(values, like, path, labelMap ? OutType::UInt8 : OutType::Float32, labelMap, 0, 0,
                           labelMap ? "Carvell label map" : "Carvell probability map", why);
}

bool writeNrrd(const VoxelVolume& values, const VoxelVolume& like, const std::string& path, bool labelMap,
               std::string* why, bool gzip) {
    if (!checkPair(values, like, why)) return false;
    return writeNrrdTyped(values, like, path, labelMap ? OutType::UInt8 : OutType::Float32, labelMap, 1, 0, gzip, why);
}

bool writeVolume(const VoxelVolume& volume, const std::string& path, std::string* why, std::string* note) {
    if (note) note->clear();
    if (!hasVoxels(volume)) return fail(why, "The volume holds no voxels.");
    double slope = volume.meta.getDouble(RESCALE_SLOPE, 1);
    double intercept = volume.meta.getDouble(RESCALE_INTERCEPT, 0);
    if (!std::isfinite(slope) || slope == 0 || !std::isfinite(intercept)) { slope = 1; intercept = 0; }
    const bool rescaled = slope != 1 || intercept != 0;
    const OutType stored = exactType(volume);

    const FileKind kind = fileKindOf(path);
    if (kind == FileKind::Nifti) {
        return writeNiftiTyped(volume, volume, path, stored, false, rescaled ? slope : 0, rescaled ? intercept : 0,
                               "", why);
    }
    // NRRD and VTK have no rescale: they get the real-world values.
    const OutType type = rescaled ? OutType::Float32 : stored;
    if (kind == FileKind::Nrrd) return writeNrrdTyped(volume, volume, path, type, false, slope, intercept, true, why);
    if (kind == FileKind::Vtk) {
        const VolumeGeometry g = VolumeGeometry::fromMetadata(volume.meta);
        bool identity = true;
        for (int a = 0; a < 3; ++a)
            for (int c = 0; c < 3; ++c) identity = identity && std::fabs(g.axes[a][c] - (a == c ? 1 : 0)) < 1e-9;
        if (!identity && note)
            *note = "A VTK file stores no axis directions: the volume's orientation is lost. Write .nii, .nii.gz or "
                    ".nrrd to keep it.";
        return writeVtkTyped(volume, path, type, slope, intercept, why);
    }
    return fail(why, "The file name must end in .nii, .nii.gz, .nrrd or .vtk.");
}

bool writeBytesInPlace(const std::string& path, const std::vector<unsigned char>& bytes, std::string* why) {
    AtomicFile out(path);
    if (!out.isOpen()) return fail(why, kCannotCreate);
    if (!out.write(bytes.data(), bytes.size())) return fail(why, kCannotWrite);
    return out.commit(why);
}

bool writeBytesAtomically(const std::string& path, const std::string& bytes, std::string* why) {
    return writeFile(path, bytes, {}, false, false, why);
}

bool writeImage(const VoxelVolume& like, const std::string& path, const ImageLayout& layout, const FrameSource& frame,
                const std::vector<std::pair<std::string, std::string>>& fields, std::string* why) {
    if (!hasVoxels(like)) return fail(why, "The volume holds no voxels.");
    const FileKind kind = fileKindOf(path);
    const bool nifti = kind == FileKind::Nifti;
    if (!nifti && kind != FileKind::Nrrd && kind != FileKind::SlicerSeg)
        return fail(why, "The file name must end in .nii, .nii.gz, .nrrd or .seg.nrrd.");
    if (layout.frames < 1 || layout.components < 1 || (nifti && layout.components != 1) || layout.frames > 32767)
        return fail(why, "The image has an impossible number of volumes.");
    if (nifti && !niftiFits(like, why)) return false;
    const OutType type = outTypeOf(layout.type);
    const size_t frameBytes = size_t(like.voxelCount()) * size_t(layout.components) * size_t(outSize(type));
    std::vector<unsigned char> bytes;
    int at = 0;
    const PieceSource next = [&](const unsigned char*& p, size_t& n, bool& failed) {
        if (at == layout.frames) return false;
        bytes.clear();
        if (!frame(at++, bytes) || bytes.size() != frameBytes) {
            failed = true;
            return false;
        }
        p = bytes.data();
        n = bytes.size();
        return true;
    };
    const std::string header = nifti ? niftiHeader(like, type, layout.frames, 0, 0, layout.description.c_str(), layout.calMax)
                                     : nrrdHeader(like, type, layout.components, layout.frames, true, fields);
    return writeStream(path, header, next, nifti && hasSuffix(path, ".gz"), !nifti, why);
}
