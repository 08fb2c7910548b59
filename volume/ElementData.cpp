/*
 * Turns the element bytes of volume files into voxels, as floats or, when a volume keeps its
 * file's width, as the 8- or 16-bit integers stored. Data takes one of two paths: adoptElements
 * works from bytes already in memory, while readElementsInto reads chunks of the file in parallel.
 * Both choose between compact and float storage through readsCompact, as storedBytesFor does, so
 * its answer agrees with what they store. Both settle byte order once per volume and set
 * ORIGINAL_TYPE only after every voxel has arrived.
 */
#include "ElementData.h"

#include "VoxelVolume.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <locale>
#include <sys/stat.h>
#include <unistd.h>

#ifdef _OPENMP
#include <omp.h>
#else
// Built without OpenMP (the fuzz targets), every loop here runs on one thread.
static int omp_get_num_threads() { return 1; }
// Thread 0 of 1, so the hand-made split in convertElements gives its one thread the whole range.
static int omp_get_thread_num() { return 0; }
static int omp_get_max_threads() { return 1; }
#endif

int elementSize(ElementType type) {
    switch (type) {
    case ElementType::UInt8: case ElementType::Int8: return 1;
    case ElementType::UInt16: case ElementType::Int16: return 2;
    case ElementType::UInt32: case ElementType::Int32: case ElementType::Float32: return 4;
    case ElementType::Float64: return 8;
    }
    // Reached only by a value outside the enum; a nonzero size keeps the divisions by element size
    // below defined.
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

// Looks at the byte of a 16-bit 1 that has the lowest address: it is 1 on a little-endian host and
// 0 on a big-endian one.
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
    // Dividing the limit instead of multiplying by nz avoids overflow. With a limit of 2^40, a
    // plane of 2^20 by 2^20 leaves limit / plane = 1, so nz = 1 passes and nz = 2 does not.
    return plane <= limit && nz <= limit / plane;
}

// Measures what is left by seeking to the end and back, so a stream that cannot seek yields an
// empty buffer. On success the file position ends up after the bytes read.
std::vector<unsigned char> readAvailable(std::FILE* file, int64_t bytes) {
    std::vector<unsigned char> buffer;
    if (!file || bytes <= 0) return buffer;
    const long here = std::ftell(file);
    if (here < 0 || std::fseek(file, 0, SEEK_END) != 0) return buffer;
    const long end = std::ftell(file);
    std::fseek(file, here, SEEK_SET);
    const int64_t available = std::max<int64_t>(0, int64_t(end) - here);
    buffer.resize(size_t(std::min(bytes, available)));
    // The second resize trims the buffer to what fread delivered, so its size is the true byte
    // count.
    if (!buffer.empty()) buffer.resize(std::fread(buffer.data(), 1, buffer.size(), file));
    return buffer;
}

namespace {

// Left undefined in general, so swapping an element size without a specialisation fails to
// compile.
template <size_t N> struct BitsOf;
template <> struct BitsOf<2> { using type = uint16_t; static type swap(type v) { return __builtin_bswap16(v); } };
template <> struct BitsOf<4> { using type = uint32_t; static type swap(type v) { return __builtin_bswap32(v); } };
template <> struct BitsOf<8> { using type = uint64_t; static type swap(type v) { return __builtin_bswap64(v); } };

template <typename T, bool Swap>
inline float element(const unsigned char* p) {
    // Copied with memcpy because p may have any alignment: header lengths decide where elements
    // start.
    T value;
    if constexpr (Swap && sizeof(T) > 1) {
        using B = BitsOf<sizeof(T)>;
        typename B::type bits;
        std::memcpy(&bits, p, sizeof bits);
        // The swap is done on an unsigned integer, so bytes in the wrong order are never handled
        // as a float or double value.
        bits = B::swap(bits);
        std::memcpy(&value, &bits, sizeof value);
    } else {
        std::memcpy(&value, p, sizeof value);
    }
    // Float holds whole numbers exactly only up to 2^24, so larger 32-bit integers may be rounded:
    // 16777217 becomes 16777216.
    return static_cast<float>(value);
}

// Written for the vectoriser: -O2 alone leaves a loop of unknown length scalar.
template <typename T, bool Swap>
void convertRun(const unsigned char* src, size_t count, float* dst) {
#pragma omp simd
    for (size_t i = 0; i < count; ++i) dst[i] = element<T, Swap>(src + i * sizeof(T));
}

template <typename T>
void convertTyped(const unsigned char* src, size_t count, bool swapBytes, float* dst) {
    // The choice is made once per run and becomes a template argument, which leaves the inner loop
    // free of a branch.
    if (swapBytes) convertRun<T, true>(src, count, dst);
    else convertRun<T, false>(src, count, dst);
}

}  // namespace

void convertElementsSerial(const unsigned char* src, size_t count, ElementType type, bool swapBytes, float* dst) {
    switch (type) {
    // One-byte elements have no byte order, so the caller's swapBytes is ignored for both 8-bit
    // types.
    case ElementType::UInt8: convertTyped<uint8_t>(src, count, false, dst); break;
    case ElementType::Int8: convertTyped<int8_t>(src, count, false, dst); break;
    case ElementType::UInt16: convertTyped<uint16_t>(src, count, swapBytes, dst); break;
    case ElementType::Int16: convertTyped<int16_t>(src, count, swapBytes, dst); break;
    case ElementType::UInt32: convertTyped<uint32_t>(src, count, swapBytes, dst); break;
    case ElementType::Int32: convertTyped<int32_t>(src, count, swapBytes, dst); break;
    case ElementType::Float32: convertTyped<float>(src, count, swapBytes, dst); break;
    case ElementType::Float64: convertTyped<double>(src, count, swapBytes, dst); break;
    }
}

void convertElements(const unsigned char* src, size_t count, ElementType type, bool swapBytes, float* dst) {
    const size_t size = size_t(elementSize(type));
    // The split of a static OpenMP loop over the same elements.
#pragma omp parallel
    {
        const size_t threads = size_t(omp_get_num_threads()), t = size_t(omp_get_thread_num());
        // The first `extra` threads take one element more. For 10 elements on 4 threads, share is
        // 2 and extra is 2: the lengths are 3, 3, 2, 2 and the runs begin at 0, 3, 6, 8. The runs
        // touch without overlapping, so no two threads write the same float.
        const size_t share = count / threads, extra = count % threads;
        const size_t begin = t * share + std::min(t, extra);
        const size_t length = share + (t < extra ? 1 : 0);
        convertElementsSerial(src + begin * size, length, type, swapBytes, dst + begin);
    }
}

std::string shortDataReason(int64_t present, int64_t promised) {
    return "The file ends after " + std::to_string(present) + " of " + std::to_string(promised) +
           " bytes of voxel data.";
}

// Compares sizes only and reads no data, so the file position stays put. A file cut short
// afterwards is still caught by the count the read functions return.
bool dataComplete(std::FILE* file, int64_t offset, int64_t bytes, std::string* why) {
    const int64_t present = bytesAvailable(file, offset);
    if (present >= bytes) return true;
    if (why) *why = shortDataReason(present, bytes);
    return false;
}

// On false `storage` is left unwritten, so callers must test the result before they use it.
bool compactStorageOf(ElementType type, VoxelStorage& storage) {
    switch (type) {
    case ElementType::UInt8: storage = VoxelStorage::UInt8; return true;
    case ElementType::Int8: storage = VoxelStorage::Int8; return true;
    case ElementType::UInt16: storage = VoxelStorage::UInt16; return true;
    case ElementType::Int16: storage = VoxelStorage::Int16; return true;
    default: return false;
    }
}

namespace {

// The storage the volume's voxels of `type` are read into: compact when the volume asks for
// its file's width and the type has one.
bool readsCompact(const VoxelVolume& volume, ElementType type, VoxelStorage& storage) {
    // With keepFileWidth off the second test is skipped and `storage` stays unset.
    return volume.keepFileWidth && compactStorageOf(type, storage);
}

// Reverses the bytes of each of `count` 16-bit elements at `data`, in parallel.
void swapPairs(unsigned char* data, size_t count) {
    const long n = long(count);
#pragma omp parallel for schedule(static)
    // Element i owns bytes 2i and 2i + 1 alone, so the threads never share a byte. `count` is in
    // elements, not bytes.
    for (long i = 0; i < n; ++i) std::swap(data[2 * i], data[2 * i + 1]);
}

}  // namespace

// For Int16 this gives 2 with keepFileWidth and 4 without; Float64 gives 4 either way, since it is
// narrowed to float.
int storedBytesFor(const VoxelVolume& volume, ElementType type) {
    VoxelStorage storage;
    return readsCompact(volume, type, storage) ? elementSize(type) : int(sizeof(float));
}

bool adoptElements(VoxelVolume& volume, const std::vector<unsigned char>& raw, ElementType type,
                   bool bigEndianData, std::string* why) {
    const size_t size = size_t(elementSize(type));
    const size_t count = size_t(volume.voxelCount());
    // Checked before the volume is touched, so a short buffer leaves it unchanged. The division
    // drops a partial last element: 7 bytes of a 2-byte type count as 3. Bytes beyond the last
    // voxel are ignored.
    if (raw.size() / size < count) {
        if (why) *why = shortDataReason(int64_t(raw.size()), int64_t(count * size));
        return false;
    }
    // Two equal flags mean the orders differ: big-endian data on a little-endian host gives true
    // == true, and little-endian data on a big-endian host gives false == false. Both need the
    // swap.
    const bool swap = bigEndianData == hostIsLittleEndian();
    VoxelStorage storage;
    if (readsCompact(volume, type, storage)) {
        volume.makeCompact(storage);
        std::memcpy(volume.stored.data(), raw.data(), count * size);
        // Compact storage keeps the file's width but must hold the host's byte order, so the
        // copied pairs are reversed in place.
        if (swap && size == 2) swapPairs(volume.stored.data(), count);
    } else {
        convertElements(raw.data(), count, type, swap, volume.data());
    }
    volume.meta.setString(ORIGINAL_TYPE, originalTypeName(type));
    return true;
}

// Asks the descriptor for the size instead of seeking, so the FILE's position does not move.
int64_t bytesAvailable(std::FILE* file, int64_t offset) {
    struct stat info;
    if (!file || offset < 0 || ::fstat(fileno(file), &info) != 0) return 0;
    return std::max<int64_t>(0, int64_t(info.st_size) - offset);
}

namespace {
// Up to `want` bytes from byte `at` of `fd` into `to`: fewer only where the file ends or a read
// fails.
size_t readAt(int fd, unsigned char* to, size_t want, int64_t at) {
    size_t have = 0;
    while (have < want) {
        // pread carries its own offset and leaves the shared file position alone, which lets
        // several threads read through one descriptor. It may return less than asked, so the loop
        // requests the remainder.
        const ssize_t r = ::pread(fd, to + have, want - have, off_t(at + int64_t(have)));
        // A signal that interrupts the call is no read error; the same range is asked for again.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        have += size_t(r);
    }
    return have;
}
}  // namespace

// Splits the elements into chunks that threads read and convert independently, then counts how
// many arrived without a gap from the start. It goes through the descriptor, so the FILE's own
// position is neither used nor moved.
size_t readConvertedElements(std::FILE* file, int64_t offset, size_t count, ElementType type, bool swapBytes,
                             float* dst, size_t chunkBytes) {
    const size_t size = size_t(elementSize(type));
    const size_t n = std::min(count, size_t(bytesAvailable(file, offset)) / size);
    if (n == 0) return 0;
    const int fd = fileno(file);
    // At least one element, or a chunkBytes below the element size would make the next line divide
    // by zero.
    const size_t chunk = std::max<size_t>(1, chunkBytes / size);  // elements per read
    // Rounds up so that a partial chunk is counted. By default a 2-byte type has 262144 elements
    // per chunk, so 600000 elements make 3 chunks, the last with 75712.
    const long chunks = long((n + chunk - 1) / chunk);
    // One buffer per thread, made before the loop: nothing inside it allocates or throws.
    const int threads = std::max(1, omp_get_max_threads());
    std::vector<std::vector<unsigned char>> buffers(size_t(threads), std::vector<unsigned char>(chunk * size));
    // Elements each chunk really got; a read error or a file cut short meanwhile ends the data there.
    std::vector<size_t> got(size_t(chunks), 0);
#pragma omp parallel for schedule(static)
    for (long c = 0; c < chunks; ++c) {
        const int thread = omp_get_thread_num();
        unsigned char* buffer = buffers[size_t(thread < threads ? thread : 0)].data();
        const size_t first = size_t(c) * chunk;
        const size_t want = std::min(chunk, n - first) * size;
        const size_t have = readAt(fd, buffer, want, offset + int64_t(first * size));
        // Only whole elements count; the bytes of one cut in the middle are dropped.
        got[size_t(c)] = have / size;
        convertElementsSerial(buffer, have / size, type, swapBytes, dst + first);
    }
    size_t converted = 0;
    // Stops at the first chunk that came up short and leaves out that chunk too. If the second of
    // three gets 100 elements, only the first chunk is counted, and the fill below clears the 100
    // along with the third chunk.
    for (long c = 0; c < chunks && got[size_t(c)] == std::min(chunk, n - size_t(c) * chunk); ++c) converted += got[size_t(c)];
    if (converted < n) {
        // Whatever a later chunk wrote past the break is cleared, so the volume ends where the data did.
        std::fill(dst + converted, dst + n, 0.0f);
    }
    return converted;
}

// Needs no buffer per thread, since the bytes land in `dst` unchanged. Byte order is left to the
// caller; readElementsInto swaps afterwards.
size_t readStoredElements(std::FILE* file, int64_t offset, size_t count, size_t size, unsigned char* dst,
                          size_t chunkBytes) {
    const size_t n = std::min(count, size_t(bytesAvailable(file, offset)) / size);
    if (n == 0) return 0;
    const int fd = fileno(file);
    const size_t chunk = std::max<size_t>(1, chunkBytes / size);
    const long chunks = long((n + chunk - 1) / chunk);
    std::vector<size_t> got(size_t(chunks), 0);
#pragma omp parallel for schedule(static)
    for (long c = 0; c < chunks; ++c) {
        const size_t first = size_t(c) * chunk;
        const size_t want = std::min(chunk, n - first) * size;
        unsigned char* target = dst + first * size;
        // Chunks map to separate ranges of `dst`, so the threads write without locking.
        const size_t have = readAt(fd, target, want, offset + int64_t(first * size));
        got[size_t(c)] = have / size;
    }
    size_t done = 0;
    for (long c = 0; c < chunks && got[size_t(c)] == std::min(chunk, n - size_t(c) * chunk); ++c) done += got[size_t(c)];
    // Clears everything after the last unbroken chunk, as readConvertedElements does, but counted
    // in bytes.
    if (done < n) std::fill(dst + done * size, dst + n * size, 0);
    return done;
}

bool readElementsInto(VoxelVolume& volume, std::FILE* file, int64_t offset, ElementType type, bool bigEndianData,
                      std::string* why) {
    const bool swap = bigEndianData == hostIsLittleEndian();
    const size_t count = size_t(volume.voxelCount());
    VoxelStorage storage;
    size_t n;
    if (readsCompact(volume, type, storage)) {
        volume.makeCompact(storage);
        const size_t size = size_t(elementSize(type));
        n = readStoredElements(file, offset, count, size, volume.stored.data());
        // Only the n elements that arrived are swapped; whatever follows them is not file data.
        if (swap && size == 2) swapPairs(volume.stored.data(), n);
    } else {
        n = readConvertedElements(file, offset, count, type, swap, volume.data());
    }
    // By now the volume may already be compact and partly filled, unlike after a failed
    // adoptElements, so the caller must not take its voxels as complete.
    if (n < count) {
        const int64_t size = elementSize(type);
        if (why) *why = shortDataReason(int64_t(n) * size, int64_t(count) * size);
        return false;
    }
    // Comes last, so a failed read does not record a type.
    volume.meta.setString(ORIGINAL_TYPE, originalTypeName(type));
    return true;
}

// Tells an empty line (true, `line` empty) from the end of the file (false). A last line without a
// line feed still counts. A carriage return is kept, so "abc\r\n" yields "abc\r".
bool readHeaderLine(std::FILE* file, std::string& line) {
    line.clear();
    // An int, not a char, so that byte 0xFF stays distinct from EOF.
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
    // A new stream takes the global C++ locale, so this must happen before any number is read from
    // it.
    in.imbue(std::locale::classic());
    return in;
}
