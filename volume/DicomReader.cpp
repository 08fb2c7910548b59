// The DICOM reader: GDCM parses and decodes one file; a multi-frame file gives one slice per frame.
//
// Debian's GDCM keeps its assertions, and some malformed files make it call abort() (pydicom's
// rtdose_1frame.dcm: an RT Dose with a Grid Frame Offset Vector but no Number of Frames). The
// file is therefore decoded in a forked child process that sends the pixels back through a pipe:
// whatever GDCM does to the child, the program survives and the read fails.
#include "ElementData.h"
#include "VoxelVolume.h"

#include <gdcmImageReader.h>
#include <gdcmMediaStorage.h>
#include <gdcmReader.h>
#include <gdcmTrace.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// What the decoder found, before the pixel bytes. Sent through the pipe as raw bytes between
// two copies of the same program, so layout and byte order agree on both ends.
struct DecodedHeader {
    enum Outcome : int32_t { Pixels, NoPixels };  // NoPixels: a scalar type that is not read
    int32_t outcome = NoPixels;
    int32_t elementType = 0;  // an ElementType when outcome is Pixels
    int64_t dims[3] = {0, 0, 0};
    double spacing[3] = {1, 1, 1};
    int64_t pixelBytes = 0;  // bytes that follow the header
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

void quietGdcm() {
    gdcm::Trace::SetDebug(false);
    gdcm::Trace::SetWarning(false);
    gdcm::Trace::SetError(false);
}

// Files on which GDCM's image reader is known to abort. Checked before decoding, so that they
// fail cleanly even where no child process can be started.
bool knownToAbort(const std::string& path) {
    gdcm::Reader reader;
    reader.SetFileName(path.c_str());
    if (!reader.ReadUpToTag(gdcm::Tag(0x7fe0, 0x0010))) return false;  // the image reader will judge
    gdcm::MediaStorage storage;
    storage.SetFromFile(reader.GetFile());
    const gdcm::DataSet& data = reader.GetFile().GetDataSet();
    return storage == gdcm::MediaStorage::RTDoseStorage && data.FindDataElement(gdcm::Tag(0x3004, 0x000c)) &&
           !data.FindDataElement(gdcm::Tag(0x0028, 0x0008));
}

// Lets the calling process use at most `bytes` more address space than it has now. GDCM sizes
// its buffers by the lengths a file declares: a damaged 7 kB file can make it allocate and
// clear gigabytes for a minute before it fails. Under the limit that allocation fails at once.
// Only the soft limit is set, so that a later call can raise it again.
void limitAddressSpace(int64_t bytes) {
    long pages = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
        std::fclose(statm);
    }
    if (pages <= 0) return;
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0) return;
    const rlim_t wanted = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE)) + rlim_t(bytes);
    if (limit.rlim_max != RLIM_INFINITY && wanted > limit.rlim_max) return;
    limit.rlim_cur = wanted;
    ::setrlimit(RLIMIT_AS, &limit);
}

constexpr int64_t kHeadroom = int64_t(256) << 20;

// Parses and decodes the file with GDCM. False when the file is not an image GDCM can read,
// has more than one sample per pixel, holds 16-bit floats, or its pixels cannot be produced.
// No buffer is sized before the dimensions have passed the 32-bit checks. With `bounded`
// (in the decoding child only) the memory GDCM may take is tied to the file's real size while
// parsing, and to the size of the checked pixel block while decoding.
bool decodeDicom(const std::string& path, DecodedHeader& header, std::vector<unsigned char>& pixels, bool bounded) {
    quietGdcm();
    if (bounded) {
        struct stat info;
        if (::stat(path.c_str(), &info) != 0) return false;
        limitAddressSpace(2 * int64_t(info.st_size) + kHeadroom);
    } else if (knownToAbort(path)) {
        // Without a child process to absorb it, an abort would end the program.
        return false;
    }
    gdcm::ImageReader reader;
    reader.SetFileName(path.c_str());
    if (!reader.Read()) return false;
    const gdcm::Image& image = reader.GetImage();
    const unsigned int* dims = image.GetDimensions();
    if (!dims) return false;
    for (int i = 0; i < 3; ++i) {
        // A two-dimensional image reports only two dimensions.
        header.dims[i] = i < int(image.GetNumberOfDimensions()) ? int64_t(dims[i]) : 1;
        header.spacing[i] = image.GetSpacing(i);
    }
    const gdcm::PixelFormat& format = image.GetPixelFormat();
    if (format.GetSamplesPerPixel() != 1) return false;
    const std::string scalar = format.GetScalarTypeAsString();
    if (scalar == "FLOAT16") return false;
    ElementType type;
    if (!readScalarType(scalar, type)) {
        header.outcome = DecodedHeader::NoPixels;
        return dimensionsAcceptable(header.dims[0], header.dims[1], header.dims[2], 1);
    }
    if (!dimensionsAcceptable(header.dims[0], header.dims[1], header.dims[2], elementSize(type))) return false;
    const int64_t bytes = header.dims[0] * header.dims[1] * header.dims[2] * elementSize(type);
    // GetBuffer writes GetBufferLength bytes whatever the buffer holds: they must agree.
    if (int64_t(image.GetBufferLength()) != bytes) return false;
    // The pixel block, and as much again for a codec's working copy.
    if (bounded) limitAddressSpace(2 * bytes + kHeadroom);
    pixels.resize(size_t(bytes));
    if (!image.GetBuffer(reinterpret_cast<char*>(pixels.data()))) return false;
    header.outcome = DecodedHeader::Pixels;
    header.elementType = int32_t(type);
    header.pixelBytes = bytes;
    return true;
}

bool writeAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

// Longest wait for the decoder's next bytes. The pixels come only after the whole file is
// decoded, so this must allow for a large compressed series; it exists so that a decoder that
// never finishes cannot freeze the program.
constexpr int kSilenceLimitMs = 300 * 1000;

// False at end of file, on an error, or when nothing arrives within kSilenceLimitMs.
bool readAll(int fd, void* data, size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        pollfd wait{fd, POLLIN, 0};
        const int ready = ::poll(&wait, 1, kSilenceLimitMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        const ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

// The child: decode, send the header and the pixels, and leave without running any of the
// parent's exit handlers or flushing its buffered output.
[[noreturn]] void decodeInChild(const std::string& path, int out) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
        // GDCM and its codecs print to the standard streams; the abort message would too.
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
    }
    DecodedHeader header;
    std::vector<unsigned char> pixels;
    if (decodeDicom(path, header, pixels, /*bounded=*/true) && writeAll(out, &header, sizeof header) &&
        writeAll(out, pixels.data(), pixels.size()))
        ::_exit(0);
    ::_exit(1);
}

// Decodes in a child process. False when the child failed or died, or sent less than it announced.
bool decodeIsolated(const std::string& path, DecodedHeader& header, std::vector<unsigned char>& pixels, bool& started) {
    int fds[2];
    started = false;
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    if (child == 0) {
        ::close(fds[0]);
        decodeInChild(path, fds[1]);
    }
    started = true;
    ::close(fds[1]);
    ::fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);  // fewer round trips for large volumes; best effort

    // The child has already decoded and checked what it announces, but the announcement is
    // checked again here before it sizes anything.
    bool ok = readAll(fds[0], &header, sizeof header);
    if (ok) {
        if (header.outcome == DecodedHeader::Pixels) {
            const bool validType = header.elementType >= int32_t(ElementType::UInt8) &&
                                   header.elementType <= int32_t(ElementType::Float64);
            const int size = validType ? elementSize(ElementType(header.elementType)) : 0;
            ok = validType && dimensionsAcceptable(header.dims[0], header.dims[1], header.dims[2], size) &&
                 header.pixelBytes == header.dims[0] * header.dims[1] * header.dims[2] * size;
        } else {
            ok = header.outcome == DecodedHeader::NoPixels && header.pixelBytes == 0 &&
                 dimensionsAcceptable(header.dims[0], header.dims[1], header.dims[2], 1);
        }
    }
    if (ok) {
        pixels.resize(size_t(header.pixelBytes));
        ok = readAll(fds[0], pixels.data(), pixels.size());
    }
    ::close(fds[0]);
    if (!ok) ::kill(child, SIGKILL);  // it may still be running when it fell silent
    int status = 0;
    pid_t waited;
    do waited = ::waitpid(child, &status, 0);
    while (waited < 0 && errno == EINTR);
    // The child exits only after sending everything, so a complete message is the success
    // signal; the exit status adds a check wherever it can still be collected.
    if (waited == child && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) ok = false;
    return ok;
}

}  // namespace

bool VoxelVolume::readDicom(const std::string& path) {
    DecodedHeader header;
    std::vector<unsigned char> pixels;
    bool started = false;
    bool ok = decodeIsolated(path, header, pixels, started);
    if (!started) {
        // No child could be made (out of processes or memory): decode here, still guarded
        // against the files known to abort.
        header = DecodedHeader();
        pixels.clear();
        ok = decodeDicom(path, header, pixels, /*bounded=*/false);
    }
    if (!ok) return false;

    allocate(int(header.dims[0]), int(header.dims[1]), int(header.dims[2]), header.spacing[0], header.spacing[1],
             header.spacing[2]);
    if (header.outcome == DecodedHeader::Pixels) {
        const ElementType type = ElementType(header.elementType);
        // GDCM hands out values in the machine's byte order.
        adoptElements(*this, pixels, type, /*bigEndianData=*/!hostIsLittleEndian());
    }
    return true;
}
