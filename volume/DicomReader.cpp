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
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <sys/stat.h>

namespace {

// A DICOM value length is 32 bits: no file holds more native pixel data than this, and a header
// that claims more is refused before the decoder allocates and clears it.
constexpr int64_t kMaxPixelBytes = int64_t(0xFFFFFFFE);

// Why a file did not decode; sent by the child, put in words by the parent.
enum Status : int32_t {
    Decoded, NotDicom, NoImage, Colour, OtherSamples, HalfFloat, Bits64, UnknownFormat, TooLarge, DecodeFailed,
    ReadFailed, Directory, Unparsable, BadFrameCount, FileEndsEarly, ElementEndsEarly, PixelsNotFound, StatusCount
};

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
    // For the short pixel data: the bytes there are, and the bytes the image needs.
    int64_t present = 0;
    int64_t promised = 0;
};

std::string reasonFor(const FileHeader& header) {
    switch (Status(header.status)) {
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
    case Directory: return "The file is a DICOMDIR, a list of other files: it holds no image.";
    case Unparsable: return "The file looks like DICOM, but its elements cannot be parsed.";
    case BadFrameCount: return "The Number of Frames of the file is not a whole number.";
    case FileEndsEarly:
        return "The file ends after " + std::to_string(header.present) + " of " + std::to_string(header.promised) +
               " bytes of voxel data.";
    case ElementEndsEarly:
        return "The pixel data end after " + std::to_string(header.present) + " of " +
               std::to_string(header.promised) + " bytes of voxel data.";
    case PixelsNotFound: return "The pixel data could not be found in the file.";
    case StatusCount: break;
    }
    return "The file could not be read.";
}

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

// What the first bytes of a file say before GDCM sees it: GDCM asserts on some DICOMDIRs
// (pydicom's DICOMDIR-nooffset), which hold no image anyway.
struct FileStart {
    bool looksDicom = false;  // "DICM" after the preamble, or a dataset starting at group 0008
    bool directory = false;   // Media Storage SOP Class UID of a DICOMDIR
};

FileStart readFileStart(const std::string& path) {
    FileStart start;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return start;
    std::vector<unsigned char> head(1 << 16);
    head.resize(std::fread(head.data(), 1, head.size(), file));
    std::fclose(file);
    if (head.size() >= 2 && head[0] == 0x08 && head[1] == 0x00) start.looksDicom = true;
    if (head.size() < 132 || std::memcmp(&head[128], "DICM", 4) != 0) return start;
    start.looksDicom = true;
    // The file meta group is always explicit VR little endian.
    size_t at = 132;
    while (at + 8 <= head.size()) {
        const unsigned group = head[at] | head[at + 1] << 8, element = head[at + 2] | head[at + 3] << 8;
        if (group != 0x0002) break;
        const std::string vr(reinterpret_cast<const char*>(&head[at + 4]), 2);
        size_t length, value;
        if (vr == "OB" || vr == "OW" || vr == "SQ" || vr == "UN" || vr == "UT") {
            if (at + 12 > head.size()) break;
            length = size_t(head[at + 8]) | size_t(head[at + 9]) << 8 | size_t(head[at + 10]) << 16 |
                     size_t(head[at + 11]) << 24;
            value = at + 12;
        } else {
            length = head[at + 6] | head[at + 7] << 8;
            value = at + 8;
        }
        if (value + length > head.size()) break;
        if (element == 0x0002) {
            std::string uid(reinterpret_cast<const char*>(&head[value]), length);
            while (!uid.empty() && (uid.back() == '\0' || uid.back() == ' ')) uid.pop_back();
            start.directory = uid == "1.2.840.10008.1.3.10";
        }
        at = value + length;
    }
    return start;
}

// GDCM's image reader with a look at the parsed dataset before it builds the image: its
// assertions abort on a Frame Increment Pointer without a Number of Frames (pydicom's
// single-frame RT Dose files), and it reads a Number of Frames of "1A" as 1 whatever the
// pixel data hold.
class CheckedImageReader : public gdcm::ImageReader {
public:
    bool parsed = false;       // the dataset was read; what failed after it was the image
    Status problem = Decoded;  // set when the dataset is refused here

protected:
    bool ReadImage(const gdcm::MediaStorage& ms) override { return checkFrames() && gdcm::ImageReader::ReadImage(ms); }
    bool ReadACRNEMAImage() override { return checkFrames() && gdcm::ImageReader::ReadACRNEMAImage(); }

private:
    bool checkFrames() {
        parsed = true;
        gdcm::DataSet& ds = GetFile().GetDataSet();
        const gdcm::Tag frames(0x0028, 0x0008), increment(0x0028, 0x0009);
        std::string text;
        if (ds.FindDataElement(frames))
            if (const gdcm::ByteValue* value = ds.GetDataElement(frames).GetByteValue())
                text.assign(value->GetPointer(), value->GetLength());
        const auto first = text.find_first_not_of(" \0", 0, 2), last = text.find_last_not_of(" \0", std::string::npos, 2);
        text = first == std::string::npos ? "" : text.substr(first, last - first + 1);
        if (!text.empty()) {
            long count = 0;
            const char* begin = text.data() + (text[0] == '+' ? 1 : 0);
            const auto result = std::from_chars(begin, text.data() + text.size(), count);
            if (result.ec != std::errc() || result.ptr != text.data() + text.size() || count < 1) {
                problem = BadFrameCount;
                return false;
            }
            return true;
        }
        if (ds.FindDataElement(increment)) {
            // A single frame, as the standard reads an absent Number of Frames.
            gdcm::DataElement one(frames);
            one.SetVR(gdcm::VR::IS);
            one.SetByteValue("1 ", 2);
            ds.Replace(one);
        }
        return true;
    }
};

// Where the value of the top-level Pixel Data element starts in the file: the first place
// where its header, as the transfer syntax encodes it with the length GDCM read, appears.
// -1 when it appears nowhere (a deflated dataset, or an encoding GDCM mended while reading).
int64_t pixelValueOffset(const std::string& path, bool bigEndian, bool explicitVR, const gdcm::DataElement& pixels) {
    const uint32_t length = uint32_t(pixels.GetVL());
    unsigned char pattern[12];
    size_t size = 0;
    auto put16 = [&](unsigned v) {
        pattern[size++] = (unsigned char)(bigEndian ? v >> 8 : v);
        pattern[size++] = (unsigned char)(bigEndian ? v : v >> 8);
    };
    put16(0x7fe0);
    put16(0x0010);
    if (explicitVR) {
        const gdcm::VR vr = pixels.GetVR();
        if (vr != gdcm::VR::OB && vr != gdcm::VR::OW && vr != gdcm::VR::UN) return -1;
        std::memcpy(&pattern[size], gdcm::VR::GetVRString(vr), 2);
        size += 2;
        pattern[size++] = 0;
        pattern[size++] = 0;
    }
    for (int b = 0; b < 4; ++b) pattern[size++] = (unsigned char)(length >> (8 * (bigEndian ? 3 - b : b)));
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return -1;
    std::vector<unsigned char> chunk(size_t(1) << 20);
    int64_t base = 0;  // file offset of chunk[0]
    size_t kept = 0;   // bytes carried over from the last chunk, so that no header is split
    int64_t found = -1;
    for (;;) {
        const size_t n = std::fread(chunk.data() + kept, 1, chunk.size() - kept, file);
        if (n == 0) break;
        const size_t have = kept + n;
        const void* hit = memmem(chunk.data(), have, pattern, size);
        if (hit) {
            found = base + (static_cast<const unsigned char*>(hit) - chunk.data()) + int64_t(size);
            break;
        }
        kept = std::min(have, size - 1);
        std::memmove(chunk.data(), chunk.data() + have - kept, kept);
        base += int64_t(have - kept);
    }
    std::fclose(file);
    return found;
}

// Reads `count` bytes at `offset` of the file into `out`.
bool readAt(const std::string& path, int64_t offset, size_t count, std::vector<unsigned char>& out) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    out.resize(count);
    const bool ok = ::fseeko(file, off_t(offset), SEEK_SET) == 0 && std::fread(out.data(), 1, count, file) == count;
    std::fclose(file);
    return ok;
}

// Reverses the bytes of every `width`-byte group.
void swapGroups(std::vector<unsigned char>& data, size_t width) {
    for (size_t at = 0; at + width <= data.size(); at += width) std::reverse(&data[at], &data[at] + width);
}

// Signed pixels of fewer stored bits than allocated, as a codec may hand them back: JPEG 2000
// streams that say unsigned where the file says signed (pydicom's J2K_pixelrep_mismatch.dcm)
// decode to 0 .. 2^bits - 1. The stored bits are the value; the bit above them is its sign.
void signExtendStored(std::vector<unsigned char>& pixels, ElementType type, int bitsStored) {
    auto extend = [&](auto sample) {
        using T = decltype(sample);
        const int width = int(sizeof(T)) * 8;
        if (bitsStored <= 0 || bitsStored >= width) return;
        const int shift = width - bitsStored;
        for (size_t at = 0; at + sizeof(T) <= pixels.size(); at += sizeof(T)) {
            T v;
            std::memcpy(&v, &pixels[at], sizeof(T));
            using U = std::make_unsigned_t<T>;
            v = T(T(U(U(v) << shift)) >> shift);
            std::memcpy(&pixels[at], &v, sizeof(T));
        }
    };
    if (type == ElementType::Int8) extend(int8_t());
    if (type == ElementType::Int16) extend(int16_t());
    if (type == ElementType::Int32) extend(int32_t());
}

// Parses and decodes one file with GDCM; run in the decoding child only. The memory GDCM may
// take is tied to the file's real size while parsing, and to the size of the checked pixel
// block while decoding.
Status decodeFile(const std::string& path, FileHeader& header, std::vector<unsigned char>& pixels,
                  std::vector<unsigned char>& scratch) {
    header = FileHeader();
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return NotDicom;
    const FileStart start = readFileStart(path);
    if (start.directory) return Directory;
    dicomchild::limitAddressSpace(2 * int64_t(info.st_size) + dicomchild::kHeadroom);
    CheckedImageReader reader;
    reader.SetFileName(path.c_str());
    if (!reader.Read()) {
        if (reader.problem != Decoded) return reader.problem;
        if (reader.parsed) return NoImage;
        gdcm::Reader plain;
        plain.SetFileName(path.c_str());
        if (plain.Read()) return NoImage;
        return start.looksDicom ? Unparsable : NotDicom;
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

    // Native pixel data: GDCM fills what the file lacks with zeros, and reads big-endian 32-bit
    // pixels as two swapped 16-bit words. The file's own bytes are checked and, where GDCM
    // would get them wrong, read here.
    const gdcm::TransferSyntax syntax = reader.GetFile().GetHeader().GetDataSetTransferSyntax();
    const gdcm::DataSet& dataset = reader.GetFile().GetDataSet();
    const gdcm::Tag pixelTag(0x7fe0, 0x0010);
    const bool bigEndian = syntax.GetSwapCode() == gdcm::SwapCode::BigEndian;
    const int bitsAllocated = format.GetBitsAllocated();
    int64_t pixelOffset = -1;
    gdcm::VR pixelVR = gdcm::VR::INVALID;
    if (!syntax.IsEncapsulated() && syntax != gdcm::TransferSyntax::DeflatedExplicitVRLittleEndian &&
        dataset.FindDataElement(pixelTag) && dataset.GetDataElement(pixelTag).GetByteValue()) {
        const gdcm::DataElement& element = dataset.GetDataElement(pixelTag);
        pixelVR = element.GetVR();
        pixelOffset = pixelValueOffset(path, bigEndian, syntax.IsExplicit(), element);
        if (pixelOffset < 0) return PixelsNotFound;
        const int64_t needed = (count * bitsAllocated + 7) / 8;
        const int64_t inFile = int64_t(info.st_size) - pixelOffset;
        const int64_t declared = int64_t(uint32_t(element.GetVL()));
        header.promised = needed;
        if (inFile < std::min(declared, needed)) {
            header.present = inFile;
            return FileEndsEarly;
        }
        if (declared < needed) {
            header.present = declared;
            return ElementEndsEarly;
        }
    }
    if (pixelOffset >= 0 && bigEndian && packing == Packing::None &&
        (bitsAllocated == 8 || bitsAllocated == 16 || bitsAllocated == 32) && elementSize(type) * 8 == bitsAllocated) {
        // 8-bit pixels in 16-bit words are swapped in pairs, as the words are.
        const size_t width = bitsAllocated == 8 ? (pixelVR == gdcm::VR::OW ? 2 : 1) : size_t(bitsAllocated / 8);
        const size_t wanted = (size_t(bytes) + width - 1) / width * width;
        if (!readAt(path, pixelOffset, wanted, pixels)) return ReadFailed;
        swapGroups(pixels, width);
        pixels.resize(size_t(bytes));
        header.elementType = int32_t(type);
        header.pixelBytes = bytes;
        return Decoded;
    }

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
    raw.assign(size_t(length), 0);
    if (!image.GetBuffer(reinterpret_cast<char*>(raw.data())))
        return image.GetTransferSyntax().IsEncapsulated() ? DecodeFailed : ReadFailed;
    if (syntax.IsEncapsulated() && packing == Packing::None) signExtendStored(pixels, type, format.GetBitsStored());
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

// Where a volume's decoded pixels go: floats, converted a slice at a time, or, for an image that
// keeps its file's width (8- and 16-bit integers, one rescale for the whole volume), the pixels
// as the decoder hands them, in the machine's byte order.
class PixelTarget {
public:
    PixelTarget(bool keepWidth, ElementType type, size_t count) : type(type) {
        if (keepWidth && compactStorageOf(type, storage)) {
            bytes.resize(count * size_t(elementSize(type)));
            // Taken by all threads at once, as touchedVoxels does for floats.
            unsigned char* p = bytes.data();
            const long pages = long((bytes.size() + 4095) / 4096);
#pragma omp parallel for schedule(static)
            for (long i = 0; i < pages; ++i) p[size_t(i) * 4096] = 0;
        } else {
            storage = VoxelStorage::Float;
            floats = touchedVoxels(count);
        }
    }
    // Receives `count` bytes of pixels for the elements from `first` on. False when the stream
    // breaks off.
    bool Receive(dicomchild::Child& child, int64_t count, int64_t sliceElements, size_t first,
                 std::vector<unsigned char>& buffer) {
        if (storage == VoxelStorage::Float) return receivePixels(child, count, type, sliceElements, floats.data() + first, buffer);
        return child.read(bytes.data() + first * size_t(elementSize(type)), size_t(count));
    }
    // The floats of the elements from `first` on; null for a kept width.
    float* Floats(size_t first) { return storage == VoxelStorage::Float ? floats.data() + first : nullptr; }
    void MoveInto(VoxelVolume& volume) {
        volume.storage = storage;
        volume.voxels = std::move(floats);
        volume.stored = std::move(bytes);
    }

private:
    ElementType type;
    VoxelStorage storage = VoxelStorage::Float;
    VoxelBuffer floats;
    ByteBuffer bytes;
};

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
        setWhy(why, reasonFor(header));
        return false;
    }
    // The pixels arrive slice by slice: only the float voxels are held whole.
    if (!memoryAllowsVolume(header.dims[0], header.dims[1], header.dims[2], 0, why)) {
        child.finish(true);
        return false;
    }
    const ElementType type = ElementType(header.elementType);
    PixelTarget values(keepFileWidth, type, size_t(header.dims[0] * header.dims[1] * header.dims[2]));
    std::vector<unsigned char> buffer;
    const bool received = values.Receive(child, header.pixelBytes, header.dims[0] * header.dims[1], 0, buffer);
    if (!child.finish(!received) || !received) {
        setWhy(why, kDecoderFailed);
        return false;
    }
    dims = Point3i(int(header.dims[0]), int(header.dims[1]), int(header.dims[2]));
    spacing = Point3d(header.spacing[0], header.spacing[1], header.spacing[2]);
    values.MoveInto(*this);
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
    // Made when the first slice tells the pixels' type.
    std::unique_ptr<PixelTarget> values;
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
            std::string reason = reasonFor(header);
            return fail(reason.substr(0, reason.size() - 1) + " (" + name + ").");
        }
        if (header.dims[0] != nx || header.dims[1] != ny || header.dims[2] != 1)
            return fail("The series has slices of different sizes.");
        if (z == 0) {
            type = ElementType(header.elementType);
            // Slices of their own rescales are made real-world floats; otherwise the image may
            // keep the file's width, the one rescale going to the metadata.
            values = std::make_unique<PixelTarget>(keepFileWidth && !rescale, type, size_t(nx * ny * nz));
        }
        if (ElementType(header.elementType) != type) return fail("The series has slices of different pixel types.");
        if (!values->Receive(child, header.pixelBytes, nx * ny, size_t(z * nx * ny), buffer)) return fail(kDecoderFailed);
        if (rescale) {
            float* slice = values->Floats(size_t(z * nx * ny));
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
    values->MoveInto(*this);
    meta.setString(ORIGINAL_TYPE, rescale ? "FLOAT" : originalTypeName(type));
    if (series.hasGeometry) setGeometry(meta, series.origin, series.directions);
    meta.setDouble(RESCALE_SLOPE, rescale || series.slopes.empty() ? 1.0 : series.slopes.front());
    meta.setDouble(RESCALE_INTERCEPT, rescale || series.intercepts.empty() ? 0.0 : series.intercepts.front());
    if (note) *note = series.note;
    return true;
}
