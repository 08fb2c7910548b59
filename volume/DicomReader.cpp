// The DICOM reader: GDCM parses and decodes one file; a multi-frame file gives one slice per frame.
//
// Debian's GDCM keeps its assertions, and some malformed files make it call abort() (pydicom's
// rtdose_1frame.dcm: an RT Dose with a Grid Frame Offset Vector but no Number of Frames). The
// file is therefore decoded in a forked child process, straight into memory shared with this
// one: whatever GDCM does to the child, the program survives and the read fails.
#include "ElementData.h"
#include "VoxelVolume.h"

#include <gdcmImageReader.h>
#include <gdcmTrace.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// What the decoder found. Sent through a pipe as raw bytes between two copies of the same
// program, so layout and byte order agree on both ends.
struct DecodedHeader {
    enum Outcome : int32_t { Pixels, NoPixels };  // NoPixels: a scalar type that is not read
    int32_t outcome = NoPixels;
    int32_t elementType = 0;  // an ElementType when outcome is Pixels
    int64_t dims[3] = {0, 0, 0};
    double spacing[3] = {1, 1, 1};
    int64_t pixelBytes = 0;  // size of the decoded pixel block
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

// Gives a buffer of the requested size for the decoded pixels, or nullptr.
using PixelSink = std::function<unsigned char*(size_t bytes)>;

// Parses and decodes the file with GDCM; run in the decoding child only. False when the file is
// not an image GDCM can read, has more than one sample per pixel, holds 16-bit floats, or its
// pixels cannot be produced. The pixels go into the buffer that `sink` gives, which is asked
// for only once the dimensions have passed the 32-bit checks. The memory GDCM may take is tied
// to the file's real size while parsing, and to the size of the checked pixel block while decoding.
bool decodeDicom(const std::string& path, DecodedHeader& header, const PixelSink& sink) {
    quietGdcm();
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return false;
    limitAddressSpace(2 * int64_t(info.st_size) + kHeadroom);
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
    limitAddressSpace(2 * bytes + kHeadroom);
    unsigned char* target = sink(size_t(bytes));
    if (!target || !image.GetBuffer(reinterpret_cast<char*>(target))) return false;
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

// Longest wait for the decoder's answer. It comes only after the whole file is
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

// The pixels the child decoded, in its shared memory mapped read-only here; unmapped with the object.
class PixelBlock {
public:
    PixelBlock() = default;
    PixelBlock(const PixelBlock&) = delete;
    PixelBlock& operator=(const PixelBlock&) = delete;
    ~PixelBlock() {
        if (mapped) ::munmap(mapped, mappedBytes);
    }
    bool map(int fd, size_t bytes) {
        void* p = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) return false;
        mapped = p;
        mappedBytes = bytes;
        return true;
    }
    const unsigned char* data() const { return static_cast<const unsigned char*>(mapped); }

private:
    void* mapped = nullptr;
    size_t mappedBytes = 0;
};

// The child: decode straight into the shared memory `pixels`, send the header, and leave
// without running any of the parent's exit handlers or flushing its buffered output.
[[noreturn]] void decodeInChild(const std::string& path, int out, int pixels) {
    // A decoder that aborts or faults should end the child plainly: the parent's own handlers
    // for these signals (a crash reporter, a fuzzer recording a "crash") must not act for it.
    for (int s : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) std::signal(s, SIG_DFL);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
        // GDCM and its codecs print to the standard streams; the abort message would too.
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
    }
    const PixelSink shared = [pixels](size_t bytes) -> unsigned char* {
        if (::ftruncate(pixels, off_t(bytes)) != 0) return nullptr;
        void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, pixels, 0);
        return p == MAP_FAILED ? nullptr : static_cast<unsigned char*>(p);
    };
    DecodedHeader header;
    if (decodeDicom(path, header, shared) && writeAll(out, &header, sizeof header)) ::_exit(0);
    ::_exit(1);
}

// The child has already checked what it announces; it is checked again here before it sizes anything.
bool plausible(const DecodedHeader& header) {
    if (header.outcome == DecodedHeader::NoPixels)
        return header.pixelBytes == 0 && dimensionsAcceptable(header.dims[0], header.dims[1], header.dims[2], 1);
    if (header.outcome != DecodedHeader::Pixels || header.elementType < int32_t(ElementType::UInt8) ||
        header.elementType > int32_t(ElementType::Float64))
        return false;
    const int size = elementSize(ElementType(header.elementType));
    return dimensionsAcceptable(header.dims[0], header.dims[1], header.dims[2], size) &&
           header.pixelBytes == header.dims[0] * header.dims[1] * header.dims[2] * size;
}

// Decodes in a child process. False when no child can be made, or the child failed, died or
// fell silent, or its pixels are not all there. There is deliberately no decoding in this
// process instead: a file that makes GDCM abort would take the unsaved segmentation with it.
bool decodeIsolated(const std::string& path, DecodedHeader& header, PixelBlock& pixels) {
    const int memory = ::memfd_create("carvell-dicom", MFD_CLOEXEC);
    if (memory < 0) return false;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        ::close(memory);
        return false;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        ::close(memory);
        return false;
    }
    if (child == 0) {
        ::close(fds[0]);
        decodeInChild(path, fds[1], memory);
    }
    ::close(fds[1]);
    bool ok = readAll(fds[0], &header, sizeof header) && plausible(header);
    ::close(fds[0]);
    if (!ok) ::kill(child, SIGKILL);  // it may still be running when it fell silent
    int status = 0;
    pid_t waited;
    do waited = ::waitpid(child, &status, 0);
    while (waited < 0 && errno == EINTR);
    // The child sends the header only after the pixels are in place, so a complete header is the
    // success signal; the exit status adds a check wherever it can still be collected.
    if (waited == child && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) ok = false;
    if (ok && header.outcome == DecodedHeader::Pixels) {
        // The child is gone, so the size can no longer change under the mapping.
        struct stat info;
        ok = ::fstat(memory, &info) == 0 && int64_t(info.st_size) == header.pixelBytes &&
             pixels.map(memory, size_t(header.pixelBytes));
    }
    ::close(memory);
    return ok;
}

}  // namespace

bool VoxelVolume::readDicom(const std::string& path, std::string* why) {
    DecodedHeader header;
    PixelBlock pixels;
    if (!decodeIsolated(path, header, pixels)) return false;

    allocate(int(header.dims[0]), int(header.dims[1]), int(header.dims[2]), header.spacing[0], header.spacing[1],
             header.spacing[2]);
    if (header.outcome == DecodedHeader::Pixels) {
        const ElementType type = ElementType(header.elementType);
        // GDCM hands out values in the machine's byte order.
        convertElements(pixels.data(), voxels.size(), type, /*swapBytes=*/false, data());
        meta.setString(ORIGINAL_TYPE, originalTypeName(type));
    }
    return true;
}
