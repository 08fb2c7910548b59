// The DICOM reader: GDCM parses and decodes the files; a multi-frame file gives one slice per
// frame, a series (DicomSeries.h) one slice per file.
//
// Decoding happens in child processes (DicomChild.h), two for a whole series, which send each
// file's header and pixels through a pipe; this process checks every header before it sizes
// anything and converts the pixels to float as they arrive.
#include "DicomChild.h"
#include "DicomSeries.h"
#include "ElementData.h"
#include "MemoryCheck.h"
#include "VoxelVolume.h"

#include <gdcmImageReader.h>
#include <gdcmReader.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <sys/stat.h>

namespace {

// A DICOM value length is 32 bits: no file holds more native pixel data than this, and a header
// that claims more is refused before the decoder allocates and clears it.
constexpr int64_t kMaxPixelBytes = int64_t(0xFFFFFFFE);

// Why a file did not decode; sent by the child, put in words by the parent.
enum Status : int32_t {
    Decoded, NotDicom, NoImage, Colour, OtherSamples, HalfFloat, Bits64, UnknownFormat, TooLarge, DecodeFailed,
    ReadFailed, StatusCount
};

const char* reasonFor(Status status) {
    switch (status) {
    case Decoded: return "";
    case NotDicom: return "The file is not a DICOM file.";
    case NoImage: return "The DICOM file holds no image.";
    case Colour: return "3 samples per pixel (colour) are not supported.";
    case OtherSamples: return "Images with more than one sample per pixel are not supported.";
    case HalfFloat: return "16-bit floating-point pixels are not supported.";
    case Bits64: return "64-bit pixels are not supported.";
    case UnknownFormat: return "The pixel format of the image is not supported.";
    case TooLarge: return "The image is too large to load.";
    case DecodeFailed: return "Compressed pixel data could not be decoded.";
    case ReadFailed: return "The pixel data could not be read.";
    case StatusCount: break;
    }
    return "The file could not be read.";
}

// What the decoder found in one file, followed on the pipe by `pixelBytes` bytes of pixels.
// Sent as raw bytes between two copies of the same program, so layout and byte order agree.
struct FileHeader {
    int32_t status = NotDicom;
    int32_t elementType = 0;  // an ElementType
    int64_t dims[3] = {0, 0, 0};
    double spacing[3] = {1, 1, 1};
    double origin[3] = {0, 0, 0};
    double cosines[6] = {1, 0, 0, 0, 1, 0};  // row direction, then column direction
    double slope = 1;
    double intercept = 0;
    int64_t pixelBytes = 0;
};

bool readScalarType(const std::string& name, ElementType& type) {
    static const std::pair<const char*, ElementType> table[] = {
        {"UINT8", ElementType::UInt8}, {"INT8", ElementType::Int8},
        {"UINT16", ElementType::UInt16}, {"INT16", ElementType::Int16},
        {"UINT32", ElementType::UInt32}, {"INT32", ElementType::Int32},
        {"FLOAT32", ElementType::Float32}, {"FLOAT64", ElementType::Float64}};
    for (const auto& entry : table)
        if (name == entry.first) { type = entry.second; return true; }
    return false;
}

// Packed formats GDCM may hand over as they are stored.
enum class Packing { None, Bits12, Bits1 };

// 12-bit pixels packed two in three bytes (the low byte of the first, then the high nibble of
// the first with the low nibble of the second, then the high byte of the second) to 16 bits.
void unpack12(const std::vector<unsigned char>& in, size_t count, bool isSigned, std::vector<unsigned char>& out) {
    out.assign(count * 2, 0);
    for (size_t i = 0; i < count; ++i) {
        const size_t at = (i / 2) * 3;
        const unsigned b0 = in[at], b1 = in[at + 1], b2 = at + 2 < in.size() ? in[at + 2] : 0;
        uint16_t v = i % 2 == 0 ? uint16_t(b0 | (b1 & 0x0f) << 8) : uint16_t(b1 >> 4 | b2 << 4);
        if (isSigned && (v & 0x800)) v |= 0xf000;
        std::memcpy(&out[2 * i], &v, 2);
    }
}

// One bit per pixel, the first pixel in the lowest bit, to one byte of 0 or 1 per pixel.
void unpack1(const std::vector<unsigned char>& in, size_t count, std::vector<unsigned char>& out) {
    out.resize(count);
    for (size_t i = 0; i < count; ++i) out[i] = (in[i / 8] >> (i % 8)) & 1;
}

// Parses and decodes one file with GDCM; run in the decoding child only. The memory GDCM may
// take is tied to the file's real size while parsing, and to the size of the checked pixel
// block while decoding.
Status decodeFile(const std::string& path, FileHeader& header, std::vector<unsigned char>& pixels,
                  std::vector<unsigned char>& scratch) {
    header = FileHeader();
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return NotDicom;
    dicomchild::limitAddressSpace(2 * int64_t(info.st_size) + dicomchild::kHeadroom);
    gdcm::ImageReader reader;
    reader.SetFileName(path.c_str());
    if (!reader.Read()) {
        gdcm::Reader plain;
        plain.SetFileName(path.c_str());
        return plain.Read() ? NoImage : NotDicom;
    }
    const gdcm::Image& image = reader.GetImage();
    const unsigned int* dims = image.GetDimensions();
    if (!dims) return NoImage;
    for (int i = 0; i < 3; ++i) {
        // A two-dimensional image reports only two dimensions.
        header.dims[i] = i < int(image.GetNumberOfDimensions()) ? int64_t(dims[i]) : 1;
        header.spacing[i] = image.GetSpacing(i);
        header.origin[i] = image.GetOrigin(i);
    }
    for (int i = 0; i < 6; ++i) header.cosines[i] = image.GetDirectionCosines(i);
    header.slope = image.GetSlope();
    header.intercept = image.GetIntercept();

    const gdcm::PixelFormat& format = image.GetPixelFormat();
    if (format.GetSamplesPerPixel() == 3) return Colour;
    if (format.GetSamplesPerPixel() != 1) return OtherSamples;
    const std::string scalar = format.GetScalarTypeAsString();
    ElementType type = ElementType::UInt8;
    Packing packing = Packing::None;
    if (scalar == "FLOAT16") return HalfFloat;
    if (scalar == "UINT64" || scalar == "INT64") return Bits64;
    if (scalar == "UINT12" || scalar == "INT12") {
        type = scalar == "INT12" ? ElementType::Int16 : ElementType::UInt16;
        packing = Packing::Bits12;
    } else if (scalar == "SINGLEBIT") {
        packing = Packing::Bits1;
    } else if (!readScalarType(scalar, type)) {
        return UnknownFormat;
    }
    if (!dimensionsAcceptable(header.dims[0], header.dims[1], header.dims[2], elementSize(type))) return TooLarge;
    const int64_t count = header.dims[0] * header.dims[1] * header.dims[2];
    const int64_t bytes = count * elementSize(type);
    if (bytes > kMaxPixelBytes) return TooLarge;
    const int64_t length = int64_t(image.GetBufferLength());
    // GetBuffer writes GetBufferLength bytes whatever the buffer holds: it must be one of the
    // layouts converted below, exactly.
    bool packed = false;
    if (packing == Packing::None) {
        if (length != bytes) return ReadFailed;
    } else if (packing == Packing::Bits12) {
        packed = length == (count * 3 + 1) / 2;
        if (!packed && length != bytes) return ReadFailed;
    } else {
        packed = length == (count + 7) / 8;
        if (!packed && length != bytes) return ReadFailed;
    }
    // The pixel block, and as much again for a codec's working copy.
    dicomchild::limitAddressSpace(3 * bytes + dicomchild::kHeadroom);
    std::vector<unsigned char>& raw = packed ? scratch : pixels;
    raw.assign(size_t(length), 0);  // a short pixel element leaves the rest at 0
    if (!image.GetBuffer(reinterpret_cast<char*>(raw.data())))
        return image.GetTransferSyntax().IsEncapsulated() ? DecodeFailed : ReadFailed;
    if (packed && packing == Packing::Bits12) unpack12(scratch, size_t(count), scalar == "INT12", pixels);
    if (packed && packing == Packing::Bits1) unpack1(scratch, size_t(count), pixels);
    if (packing == Packing::Bits12 && !packed && scalar == "INT12") {
        // Unpacked to 16 bits but possibly without the sign carried into the top nibble.
        for (size_t i = 0; i < size_t(count); ++i) {
            uint16_t v;
            std::memcpy(&v, &pixels[2 * i], 2);
            if (v & 0x800) v |= 0xf000;
            std::memcpy(&pixels[2 * i], &v, 2);
        }
    }
    header.elementType = int32_t(type);
    header.pixelBytes = bytes;
    return Decoded;
}

// The child: decodes the files in order and sends each header with its pixels; stops after
// the first file that fails, whose header carries the reason.
bool decodeInChild(const std::vector<std::string>& paths, int out) {
    std::vector<unsigned char> pixels, scratch;
    for (const std::string& path : paths) {
        FileHeader header;
        header.status = decodeFile(path, header, pixels, scratch);
        if (!dicomchild::writeAll(out, &header, sizeof header)) return false;
        if (header.status != Decoded) return true;
        if (!dicomchild::writeAll(out, pixels.data(), size_t(header.pixelBytes))) return false;
    }
    return true;
}

// The child has already checked what it announces; it is checked again here before it sizes anything.
bool plausible(const FileHeader& header) {
    if (header.status < 0 || header.status >= StatusCount) return false;
    if (header.status != Decoded) return true;
    if (header.elementType < int32_t(ElementType::UInt8) || header.elementType > int32_t(ElementType::Float64))
        return false;
    const int size = elementSize(ElementType(header.elementType));
    return dimensionsAcceptable(header.dims[0], header.dims[1], header.dims[2], size) &&
           header.pixelBytes == header.dims[0] * header.dims[1] * header.dims[2] * size &&
           header.pixelBytes <= kMaxPixelBytes;
}

// Voxels for the decoder's pixels, every one of which arrives before the volume is used: left
// unwritten, so that the conversion of each slice makes the first touch of its pages.
VoxelBuffer freshVoxels(size_t count) {
    VoxelBuffer voxels;
    voxels.resize(count);
    return voxels;
}

// The slices arrive one at a time and are converted on this thread, which would take every
// page fault of the volume itself: they are taken first by all threads at once.
VoxelBuffer touchedVoxels(size_t count) {
    VoxelBuffer voxels = freshVoxels(count);
    touchPages(voxels.data(), voxels.size());
    return voxels;
}

// Receives `bytes` bytes of pixels of `type` from the child into `dst`, converting a slice's
// worth at a time as it arrives (GDCM hands out values in the machine's byte order). False when
// the stream breaks off.
bool receivePixels(dicomchild::Child& child, int64_t bytes, ElementType type, int64_t sliceElements, float* dst,
                   std::vector<unsigned char>& buffer) {
    const int64_t size = elementSize(type);
    int64_t done = 0;
    while (done < bytes) {
        const int64_t chunk = std::min(bytes - done, sliceElements * size);
        buffer.resize(size_t(chunk));
        if (!child.read(buffer.data(), size_t(chunk))) return false;
        // One slice at a time, on this thread: a parallel loop per slice would leave OpenMP's
        // workers spinning between slices, on the cores the decoding children need.
        convertElementsSerial(buffer.data(), size_t(chunk / size), type, /*swapBytes=*/false, dst + done / size);
        done += chunk;
    }
    return true;
}

void setGeometry(VolumeMetadata& meta, const double origin[3], const double directions[3][3]) {
    for (int i = 0; i < 3; ++i) {
        meta.setDouble(ORIGIN_KEYS[i], origin[i]);
        for (int j = 0; j < 3; ++j) meta.setDouble(DIRECTION_KEYS[i][j], directions[i][j]);
    }
}

void setWhy(std::string* why, const std::string& reason) {
    if (why) *why = reason;
}

// A child that died, fell silent or sent nonsense.
const char* const kDecoderFailed = "The DICOM decoder could not read the file: it may be damaged.";

}  // namespace

bool VoxelVolume::readDicom(const std::string& path, std::string* why) {
    dicomchild::Child child;
    const std::vector<std::string> paths{path};
    if (!child.start([&](int out) { return decodeInChild(paths, out); })) {
        setWhy(why, "No process could be started to decode the file.");
        return false;
    }
    FileHeader header;
    if (!child.read(&header, sizeof header) || !plausible(header)) {
        child.finish(true);
        setWhy(why, kDecoderFailed);
        return false;
    }
    if (header.status != Decoded) {
        child.finish(true);
        setWhy(why, reasonFor(Status(header.status)));
        return false;
    }
    // The pixels arrive slice by slice: only the float voxels are held whole.
    if (!memoryAllowsVolume(header.dims[0], header.dims[1], header.dims[2], 0, why)) {
        child.finish(true);
        return false;
    }
    const ElementType type = ElementType(header.elementType);
    VoxelBuffer values = touchedVoxels(size_t(header.dims[0] * header.dims[1] * header.dims[2]));
    std::vector<unsigned char> buffer;
    const bool received =
        receivePixels(child, header.pixelBytes, type, header.dims[0] * header.dims[1], values.data(), buffer);
    if (!child.finish(!received) || !received) {
        setWhy(why, kDecoderFailed);
        return false;
    }
    dims = Point3i(int(header.dims[0]), int(header.dims[1]), int(header.dims[2]));
    spacing = Point3d(header.spacing[0], header.spacing[1], header.spacing[2]);
    voxels = std::move(values);
    meta.setString(ORIGINAL_TYPE, originalTypeName(type));
    const double* c = header.cosines;
    const double directions[3][3] = {{c[0], c[1], c[2]},
                                     {c[3], c[4], c[5]},
                                     {c[1] * c[5] - c[2] * c[4], c[2] * c[3] - c[0] * c[5], c[0] * c[4] - c[1] * c[3]}};
    setGeometry(meta, header.origin, directions);
    meta.setDouble(RESCALE_SLOPE, header.slope);
    meta.setDouble(RESCALE_INTERCEPT, header.intercept);
    return true;
}

bool VoxelVolume::readDicomSeries(const DicomSeriesInfo& series, std::string* why, std::string* note,
                                  const std::function<bool(double fraction)>& progress) {
    if (note) note->clear();
    if (!series.problem.empty()) {
        setWhy(why, series.problem);
        return false;
    }
    if (series.files.empty()) {
        setWhy(why, "The series has no files.");
        return false;
    }
    if (series.multiFrame) {
        if (!readDicom(series.files.front(), why)) return false;
        if (note) *note = series.note;
        if (progress) progress(1.0);  // one file: nothing left to cancel
        return true;
    }
    const int64_t nx = series.columns, ny = series.rows, nz = int64_t(series.files.size());
    if (!dimensionsAcceptable(nx, ny, nz, 4)) {
        setWhy(why, "The series is too large to load.");
        return false;
    }
    if (!memoryAllowsVolume(nx, ny, nz, 0, why)) return false;
    const bool rescale = !series.sameRescale && series.slopes.size() == series.files.size() &&
                         series.intercepts.size() == series.files.size();

    // Decoding (GDCM, in the children) costs more than the rest: two children take alternate
    // files, so that both cores decode while this process converts in file order.
    std::array<dicomchild::Child, 2> children;
    const int decoders = nz >= 2 && std::thread::hardware_concurrency() >= 2 ? 2 : 1;
    std::vector<std::string> shares[2];
    for (int64_t z = 0; z < nz; ++z) shares[z % decoders].push_back(series.files[size_t(z)]);
    for (int d = 0; d < decoders; ++d) {
        const std::vector<std::string>& share = shares[d];
        if (!children[size_t(d)].start([&share](int out) { return decodeInChild(share, out); })) {
            for (dicomchild::Child& started : children) started.finish(true);
            setWhy(why, "No process could be started to decode the series.");
            return false;
        }
    }
    VoxelBuffer values = touchedVoxels(size_t(nx * ny * nz));
    std::vector<unsigned char> buffer;
    ElementType type = ElementType::UInt8;
    for (int64_t z = 0; z < nz; ++z) {
        const std::string name = std::filesystem::path(series.files[size_t(z)]).filename().string();
        dicomchild::Child& child = children[size_t(z % decoders)];
        auto fail = [&](const std::string& reason) {
            for (dicomchild::Child& each : children) each.finish(true);
            setWhy(why, reason);
            return false;
        };
        FileHeader header;
        if (!child.read(&header, sizeof header) || !plausible(header)) {
            std::string reason = kDecoderFailed;
            return fail(reason.substr(0, reason.size() - 1) + " (" + name + ").");
        }
        if (header.status != Decoded) {
            std::string reason = reasonFor(Status(header.status));
            return fail(reason.substr(0, reason.size() - 1) + " (" + name + ").");
        }
        if (header.dims[0] != nx || header.dims[1] != ny || header.dims[2] != 1)
            return fail("The series has slices of different sizes.");
        if (z == 0) type = ElementType(header.elementType);
        if (ElementType(header.elementType) != type) return fail("The series has slices of different pixel types.");
        float* slice = values.data() + z * nx * ny;
        if (!receivePixels(child, header.pixelBytes, type, nx * ny, slice, buffer)) return fail(kDecoderFailed);
        if (rescale) {
            const float slope = float(series.slopes[size_t(z)]), intercept = float(series.intercepts[size_t(z)]);
            for (int64_t i = 0; i < nx * ny; ++i) slice[i] = slice[i] * slope + intercept;
        }
        if (progress && !progress(double(z + 1) / double(nz))) return fail("The load was cancelled.");
    }
    bool finished = true;
    for (int d = 0; d < decoders; ++d) finished = children[size_t(d)].finish(false) && finished;
    if (!finished) {
        setWhy(why, kDecoderFailed);
        return false;
    }
    dims = Point3i(int(nx), int(ny), int(nz));
    spacing = Point3d(series.spacing[0], series.spacing[1], series.spacing[2]);
    voxels = std::move(values);
    meta.setString(ORIGINAL_TYPE, rescale ? "FLOAT" : originalTypeName(type));
    if (series.hasGeometry) setGeometry(meta, series.origin, series.directions);
    meta.setDouble(RESCALE_SLOPE, rescale || series.slopes.empty() ? 1.0 : series.slopes.front());
    meta.setDouble(RESCALE_INTERCEPT, rescale || series.intercepts.empty() ? 0.0 : series.intercepts.front());
    if (note) *note = series.note;
    return true;
}
