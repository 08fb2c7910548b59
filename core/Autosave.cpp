/*
 * Keeps the segmentation of a volume on disk between sessions, one file per volume path, and
 * writes it from a background thread. AutosaveStore does the file work: Write and WriteLabels both
 * end in WriteRaw, which compresses into a temporary and renames it over the old autosave, while
 * Find, Read and ReadLabels check header and data before giving anything back. AutosaveWorker
 * queues tasks under one mutex, and its single thread runs them in order against the store or the
 * journal. The mutex also guards the spare buffer, the batch count and the error state that
 * callers poll.
 */
#include "Autosave.h"

#include "AutosaveJournal.h"
#include "SegmentationFile.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <new>
#include <utility>

#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Sixteen characters with no terminating null, so it is compared with memcmp and never as a C
// string.
constexpr char kMagic[16] = {'C', 'A', 'R', 'V', 'E', 'L', 'L', '-', 'A', 'U', 'T', 'O', 'S', 'A', 'V', 'E'};
// Version 1 holds the active label's values as dense floats; version 2 holds a whole label
// table with every label's values: the bytes of a .cseg file (SegmentationFile.h).
constexpr uint32_t kVersion = 1;
constexpr uint32_t kLabelsVersion = 2;
// The bytes before the path, in EncodeHeader's order, 84 in all. The path and a 4-byte checksum
// follow, so a 20-byte path makes a header of 84 + 20 + 4 = 108 bytes. A field added to
// EncodeHeader must be added here and in ReadHeader too.
constexpr size_t kFixedHeader = 16 + 4 + 4 + 8 + 8 + 12 + 8 + 8 + 8 + 4 + 4;
// Also bounds what ReadHeader allocates for the path, which it does before the header's checksum
// has been tested.
constexpr uint32_t kMaxPath = 1 << 16;
constexpr const char* kSuffix = ".autosave";
// CleanUp looks for this mark anywhere in a name, and must do so before it looks for kSuffix at
// the end.
constexpr const char* kTempMark = ".autosave-tmp-";
// A multiple of 4, so a chunk of floats never splits a value; the byte swapping in WriteRaw relies
// on it.
constexpr size_t kChunk = 1 << 20;
constexpr int64_t kStaleTempSeconds = 3600;

constexpr bool LittleEndianHost() { return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__; }

void SetWhy(std::string* why, const std::string& text) {
    if (why) *why = text;
}

// Reads errno, so it must be called before anything else that could change it.
std::string ErrnoText(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// Closes the descriptor on every way out; an uncommitted temporary is deleted.
class FileGuard {
public:
    // With no unlinkPath the guard only closes; with one, it also deletes the file unless Commit
    // is called.
    FileGuard(int fd, std::string unlinkPath = {}) : fd(fd), unlinkPath(std::move(unlinkPath)) {}
    ~FileGuard() {
        if (fd >= 0) ::close(fd);
        if (!unlinkPath.empty()) ::unlink(unlinkPath.c_str());
    }
    FileGuard(const FileGuard&) = delete;
    FileGuard& operator=(const FileGuard&) = delete;
    int get() const { return fd; }
    // Closes now, for the close's own error (a deferred write failure on some file systems).
    bool Close() {
        // The member becomes -1 first, so the destructor does not close the same number again; by
        // then it could belong to another file.
        const int f = std::exchange(fd, -1);
        return ::close(f) == 0;
    }
    // Called once the temporary has been renamed, when there is nothing left under its old name to
    // delete.
    void Commit() { unlinkPath.clear(); }

private:
    int fd;
    std::string unlinkPath;
};

// write may take fewer bytes than asked or be interrupted by a signal, so it goes on from where it
// stopped. On failure errno is left for the caller's ErrnoText.
bool WriteAll(int fd, const unsigned char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= size_t(w);
    }
    return true;
}

// Writes at a given offset without moving the descriptor's own position; WriteRaw uses it to go
// back and fill in the header.
bool PWriteAll(int fd, const unsigned char* p, size_t n, off_t at) {
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, p, n, at);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= size_t(w);
        at += w;
    }
    return true;
}

// Reads exactly `n` bytes unless the file ends or fails first; returns how many were read.
size_t ReadUpTo(int fd, unsigned char* p, size_t n) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, p + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        // Zero is the end of the file and a negative value a failure; both leave a count below n,
        // which callers treat as an error.
        if (r <= 0) break;
        got += size_t(r);
    }
    return got;
}

uint32_t Crc(uint32_t crc, const unsigned char* p, size_t n) {
    while (n > 0) {
        // zlib takes the length as a 32-bit uInt, so larger inputs go in steps of 1 GiB. The
        // running value is passed in, so a checksum over several pieces equals one over all of
        // them joined.
        const uInt step = uInt(std::min<size_t>(n, 1u << 30));
        crc = uint32_t(crc32(crc, p, step));
        p += step;
        n -= step;
    }
    return crc;
}

struct Header {
    uint32_t version = kVersion;
    VolumeIdentity volume;
    int64_t savedAt = 0;
    // valueBytes counts the data before compression and compressedBytes the zlib stream in the
    // file; each has its own checksum, so the stream can be checked without inflating it.
    uint64_t valueBytes = 0, compressedBytes = 0;
    uint32_t valuesCrc = 0, compressedCrc = 0;
    size_t length = 0;  // of the header itself
};

// Collects header bytes with the lowest byte first whatever the host's order: 0x01020304 becomes
// 04 03 02 01. In reads them back the same way.
class Out {
public:
    std::vector<unsigned char> bytes;
    void Raw(const void* p, size_t n) {
        const auto* b = static_cast<const unsigned char*>(p);
        bytes.insert(bytes.end(), b, b + n);
    }
    void U32(uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(v >> (8 * i)));
    }
    void U64(uint64_t v) {
        for (int i = 0; i < 8; ++i) bytes.push_back(uint8_t(v >> (8 * i)));
    }
};

class In {
public:
    In(const unsigned char* p, size_t n) : p(p), n(n) {}
    uint32_t U32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= uint32_t(Byte()) << (8 * i);
        return v;
    }
    uint64_t U64() {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= uint64_t(Byte()) << (8 * i);
        return v;
    }
    size_t Offset() const { return at; }

private:
    // Past the end it gives zeros instead of reading beyond the buffer, so callers must have
    // checked the length themselves.
    unsigned char Byte() { return at < n ? p[at++] : 0; }
    const unsigned char* p;
    size_t n, at = 0;
};

// The order here is the file format. The length depends on the path alone, so a header encoded
// before the sizes and checksums are known is as long as the final one. The last four bytes are
// the checksum of everything before them.
std::vector<unsigned char> EncodeHeader(const Header& h) {
    Out o;
    o.Raw(kMagic, sizeof kMagic);
    o.U32(h.version);
    o.U32(uint32_t(h.volume.path.size()));
    o.U64(h.volume.size);
    o.U64(uint64_t(h.volume.mtime));
    o.U32(uint32_t(h.volume.dims.x));
    o.U32(uint32_t(h.volume.dims.y));
    o.U32(uint32_t(h.volume.dims.z));
    o.U64(uint64_t(h.savedAt));
    o.U64(h.valueBytes);
    o.U64(h.compressedBytes);
    o.U32(h.valuesCrc);
    o.U32(h.compressedCrc);
    o.Raw(h.volume.path.data(), h.volume.path.size());
    o.U32(Crc(0, o.bytes.data(), o.bytes.size()));
    return o.bytes;
}

}  // namespace

// The sizes and data checksums stay zero. ReadHeader accepts that for the journal version alone;
// the other two need a value size above zero.
std::vector<unsigned char> autosaveHeader(const VolumeIdentity& volume, std::uint32_t version, std::int64_t savedAt) {
    Header h;
    h.version = version;
    h.volume = volume;
    h.savedAt = savedAt;
    return EncodeHeader(h);
}

namespace {

// The number of values the dims describe, or 0 when they describe none or too many to address.
uint64_t ValueCount(const Point3i& d) {
    if (d.x < 1 || d.y < 1 || d.z < 1) return 0;
    // Widened before multiplying: 2048 x 2048 x 1024 is 4,294,967,296, which would wrap to 0 in 32
    // bits.
    const uint64_t count = uint64_t(d.x) * uint64_t(d.y) * uint64_t(d.z);
    // The bound is on bytes, so count * sizeof(float) still fits in a size_t.
    if (count > std::numeric_limits<size_t>::max() / sizeof(float)) return 0;
    return count;
}

// Reads and checks the header from the start of `fd`: magic, version, its own checksum, dims
// that agree with the value bytes, and a file exactly as long as the header says. A file cut
// short anywhere fails here.
bool ReadHeader(int fd, Header& h, std::string* why) {
    // On success the descriptor stands at the first byte after the header, and CompressedIntact
    // and Inflate read on from there without seeking.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        SetWhy(why, std::string("Cannot examine the autosave: ") + std::strerror(errno));
        return false;
    }
    unsigned char fixed[kFixedHeader];
    if (ReadUpTo(fd, fixed, sizeof fixed) != sizeof fixed) {
        SetWhy(why, "The autosave is cut short.");
        return false;
    }
    if (std::memcmp(fixed, kMagic, sizeof kMagic) != 0) {
        SetWhy(why, "The file is not an autosave.");
        return false;
    }
    In in(fixed + sizeof kMagic, sizeof fixed - sizeof kMagic);
    const uint32_t version = in.U32();
    if (version != kVersion && version != kLabelsVersion && version != kJournalVersion) {
        SetWhy(why, "The autosave was written by another version of the program.");
        return false;
    }
    h.version = version;
    const uint32_t pathBytes = in.U32();
    // The length is checked before it sizes a buffer, as the checksum that covers it comes only
    // after the path.
    if (pathBytes == 0 || pathBytes > kMaxPath) {
        SetWhy(why, "The autosave's header is damaged.");
        return false;
    }
    h.volume.size = in.U64();
    h.volume.mtime = int64_t(in.U64());
    h.volume.dims.x = int32_t(in.U32());
    h.volume.dims.y = int32_t(in.U32());
    h.volume.dims.z = int32_t(in.U32());
    h.savedAt = int64_t(in.U64());
    h.valueBytes = in.U64();
    h.compressedBytes = in.U64();
    h.valuesCrc = in.U32();
    h.compressedCrc = in.U32();

    std::vector<unsigned char> rest(pathBytes + 4);
    if (ReadUpTo(fd, rest.data(), rest.size()) != rest.size()) {
        SetWhy(why, "The autosave is cut short.");
        return false;
    }
    // Covers the fixed part and the path but not the stored checksum itself, just as EncodeHeader
    // computed it.
    uint32_t crc = Crc(Crc(0, fixed, sizeof fixed), rest.data(), pathBytes);
    In tail(rest.data() + pathBytes, 4);
    if (tail.U32() != crc) {
        SetWhy(why, "The autosave's header is damaged.");
        return false;
    }
    h.volume.path.assign(reinterpret_cast<const char*>(rest.data()), pathBytes);
    // Not stored in the file: it is the fixed part, the path and the checksum together, and tells
    // readJournal where the data begin.
    h.length = sizeof fixed + rest.size();

    const uint64_t count = ValueCount(h.volume.dims);
    // A journal's length is its commits', which readJournal checks.
    if (h.version == kJournalVersion) {
        if (count == 0) {
            SetWhy(why, "The autosave's size does not fit its dimensions.");
            return false;
        }
        return true;
    }
    // A label file is stored, not deflated again, so its zlib stream is a little longer than
    // it; the bound (deflate's own largest ratio, with room) keeps a crafted length from asking
    // for more memory than the file's data could fill.
    const bool sizeFits = h.version == kVersion
                              ? h.valueBytes == count * sizeof(float)
                              : h.valueBytes > 0 && h.valueBytes / 1100 <= h.compressedBytes;
    // For floats the size must match exactly. For labels, 1,000 compressed bytes allow up to
    // 1,100,999 value bytes, since the division rounds down; 1,101,000 is refused.
    if (count == 0 || !sizeFits) {
        SetWhy(why, "The autosave's size does not fit its dimensions.");
        return false;
    }
    // The first test keeps the unsigned subtraction from wrapping. With a 108-byte header and 500
    // compressed bytes the file must be exactly 608 bytes long.
    if (uint64_t(st.st_size) < h.length || uint64_t(st.st_size) - h.length != h.compressedBytes) {
        SetWhy(why, "The autosave is cut short or has extra bytes.");
        return false;
    }
    return true;
}

// Opens an autosave and reads its header; -1 (with `why`) when either fails.
int OpenAutosave(const std::string& file, Header& h, std::string* why) {
    // On success the caller owns the descriptor and must close it.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        SetWhy(why, ErrnoText("Cannot open", file));
        return -1;
    }
    if (!ReadHeader(fd, h, why)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads the compressed bytes following the header and checks their checksum.
bool CompressedIntact(int fd, const Header& h) {
    // At most one chunk, so a large autosave is checked without being held in memory, and at least
    // one byte. Nothing is inflated, so this costs less than a full read.
    std::vector<unsigned char> buffer(std::min<uint64_t>(kChunk, std::max<uint64_t>(h.compressedBytes, 1)));
    uint64_t left = h.compressedBytes;
    uint32_t crc = 0;
    while (left > 0) {
        const size_t want = size_t(std::min<uint64_t>(left, buffer.size()));
        if (ReadUpTo(fd, buffer.data(), want) != want) return false;
        crc = Crc(crc, buffer.data(), want);
        left -= want;
    }
    return crc == h.compressedCrc;
}

int64_t Seconds(const struct timespec& t) { return int64_t(t.tv_sec); }
// Nanoseconds tell apart two writes within the same second. An int64_t holds them until the year
// 2262.
int64_t Nanoseconds(const struct timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

bool EndsWith(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// FNV-1a, 64 bits, in 16 hex digits: a name that any path maps to and no path can escape from.
std::string HashName(const std::string& path) {
    // Two paths could give the same name, so the path in the header decides whose autosave a file
    // is: Find compares the whole identity, and Remove the path, before acting on it.
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : path) {
        h ^= c;
        h *= 1099511628211ull;
    }
    static const char digits[] = "0123456789abcdef";
    std::string name(16, '0');
    // Fills from the last digit, taking the low four bits each time, so a small value keeps its
    // leading zeros: 0x2f ends in 2f after fourteen zeros.
    for (int i = 15; i >= 0; --i, h >>= 4) name[size_t(i)] = digits[h & 15];
    return name;
}

}  // namespace

// Describes the volume as it is now. A later call that gives a different size, time or dims means
// the data changed, and Find then no longer offers the old autosave. `out` is written only on
// success.
bool VolumeIdentity::Of(const std::string& path, const Point3i& dims, VolumeIdentity& out,
                        std::string* why) {
    std::error_code ec;
    // Resolves links and relative parts, so the same file reached in two ways has one path and
    // therefore one autosave.
    const fs::path canonical = fs::canonical(path, ec);
    if (ec) {
        SetWhy(why, "Cannot find " + path + ": " + ec.message());
        return false;
    }
    VolumeIdentity id;
    id.path = canonical.string();
    id.dims = dims;
    struct stat st {};
    if (::stat(id.path.c_str(), &st) != 0) {
        SetWhy(why, ErrnoText("Cannot examine", id.path));
        return false;
    }
    if (S_ISREG(st.st_mode)) {
        id.size = uint64_t(st.st_size);
        id.mtime = Nanoseconds(st.st_mtim);
    } else if (S_ISDIR(st.st_mode)) {
        // A series folder: a slice rewritten in place changes neither the folder's size nor
        // its modification time, so its files' are taken too.
        id.mtime = Nanoseconds(st.st_mtim);
        // Sizes are added up and the latest time wins, so slices of 100 and 200 bytes add 300.
        // Subfolders and entries that cannot be examined are skipped. Iterating with an error code
        // keeps a failure from throwing.
        for (fs::directory_iterator it(canonical, ec), end; !ec && it != end; it.increment(ec)) {
            struct stat entry {};
            if (::stat(it->path().c_str(), &entry) != 0 || !S_ISREG(entry.st_mode)) continue;
            id.size += uint64_t(entry.st_size);
            id.mtime = std::max(id.mtime, Nanoseconds(entry.st_mtim));
        }
        // A failed increment also ends the loop, so the error must be tested here, or a partial
        // listing would pass for the whole folder.
        if (ec) {
            SetWhy(why, "Cannot list " + id.path + ": " + ec.message());
            return false;
        }
    } else {
        SetWhy(why, id.path + " is neither a file nor a folder.");
        return false;
    }
    out = std::move(id);
    return true;
}

AutosaveStore::AutosaveStore(std::string folder) : folder(std::move(folder)) {}

std::string AutosaveStore::DefaultFolder() {
    // ~/.Carvell is the preferences file, so the autosaves live in the user's data folder.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data && data[0] == '/')
        return (fs::path(data) / "Carvell" / "autosave").string();
    std::string home;
    if (const char* env = std::getenv("HOME"); env && *env) {
        home = env;
    } else {
        std::vector<char> buffer(16384);
        // found->pw_dir points into `buffer`, so it has to be copied into `home` before the buffer
        // goes out of scope.
        struct passwd pw {};
        struct passwd* found = nullptr;
        if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found &&
            found->pw_dir)
            home = found->pw_dir;
    }
    // An empty folder is a valid state: the store's writes then fail with a reason, while Find,
    // Remove and CleanUp return without doing anything.
    if (home.empty()) return {};
    return (fs::path(home) / ".local" / "share" / "Carvell" / "autosave").string();
}

// The name depends on the path alone, not on size, time or dims, so a new autosave of a changed
// volume replaces the old one instead of piling up beside it.
std::string AutosaveStore::FileFor(const VolumeIdentity& volume) const {
    return (fs::path(folder) / (HashName(volume.path) + kSuffix)).string();
}

bool AutosaveStore::Write(const VolumeIdentity& volume, const VoxelBuffer& values,
                          std::string* why, const std::atomic<bool>* cancel) const {
    if (folder.empty()) {
        SetWhy(why, "There is no folder for autosaves.");
        return false;
    }
    if (volume.path.empty() || volume.path.size() > kMaxPath) {
        SetWhy(why, "The volume has no usable path.");
        return false;
    }
    // A count of 0 is refused before the comparison, so an empty buffer cannot match dims that
    // describe nothing.
    const uint64_t count = ValueCount(volume.dims);
    if (count == 0 || count != values.size()) {
        SetWhy(why, "The segmentation does not fit the volume's dimensions.");
        return false;
    }
    return WriteRaw(volume, reinterpret_cast<const unsigned char*>(values.data()), count * sizeof(float), kVersion,
                    why, cancel);
}

// The labels pass through a .cseg temporary and then through memory, and WriteRaw stores those
// bytes under a header like any other data. The checks come first, so a refused call leaves no
// file behind.
bool AutosaveStore::WriteLabels(const VolumeIdentity& volume, const LabelLayers& labels, std::string* why,
                                const std::atomic<bool>* cancel) const {
    if (folder.empty()) {
        SetWhy(why, "There is no folder for autosaves.");
        return false;
    }
    if (volume.path.empty() || volume.path.size() > kMaxPath) {
        SetWhy(why, "The volume has no usable path.");
        return false;
    }
    if (ValueCount(volume.dims) == 0 || labels.nx != volume.dims.x || labels.ny != volume.dims.y ||
        labels.nz != volume.dims.z) {
        SetWhy(why, "The segmentation does not fit the volume's dimensions.");
        return false;
    }
    std::error_code ec;
    // WriteRaw does this as well, but the temporary for the label file needs the folder before
    // that.
    fs::create_directories(folder, ec);
    if (ec) {
        SetWhy(why, "Cannot create " + folder + ": " + ec.message());
        return false;
    }
    ::chmod(folder.c_str(), 0700);
    // The label file is made by the one writer of .cseg files, in the private folder under a
    // temporary's name (so CleanUp sweeps it if the program dies here), then carried whole.
    std::string temp = (fs::path(folder) / (HashName(volume.path) + kTempMark + "XXXXXX")).string();
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        SetWhy(why, ErrnoText("Cannot create a file in", folder));
        return false;
    }
    // Never committed: this temporary is only a stage on the way, so it is deleted on every
    // return, success included.
    FileGuard guard(fd, temp);
    if (!writeSegmentationFile(labels, temp, why)) return false;
    std::vector<unsigned char> bytes;
    {
        // Opened again by name, since writeSegmentationFile was given the path and not the
        // descriptor held by `guard`.
        const int in = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) {
            SetWhy(why, ErrnoText("Cannot open", temp));
            return false;
        }
        FileGuard reading(in);
        struct stat st {};
        if (::fstat(in, &st) != 0 || st.st_size <= 0) {
            SetWhy(why, ErrnoText("Cannot examine", temp));
            return false;
        }
        bytes.resize(size_t(st.st_size));
        if (ReadUpTo(in, bytes.data(), bytes.size()) != bytes.size()) {
            SetWhy(why, ErrnoText("Cannot read", temp));
            return false;
        }
    }
    return WriteRaw(volume, bytes.data(), bytes.size(), kLabelsVersion, why, cancel);
}

// Makes a complete file beside the old autosave and then renames it into place. Until the rename
// the earlier autosave is untouched, so a failure or a cancel loses only the new one.
bool AutosaveStore::WriteRaw(const VolumeIdentity& volume, const unsigned char* bytes, uint64_t total,
                             uint32_t version, std::string* why, const std::atomic<bool>* cancel) const {
    const bool floats = version == kVersion;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        SetWhy(why, "Cannot create " + folder + ": " + ec.message());
        return false;
    }
    ::chmod(folder.c_str(), 0700);

    // The temporary is made in the same folder as the target, which keeps the rename within one
    // file system, where it replaces the old file in a single step.
    const std::string target = FileFor(volume);
    std::string temp = (fs::path(folder) / (HashName(volume.path) + kTempMark + "XXXXXX")).string();
    // mkostemp makes the file 0600 and never opens an existing one.
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        SetWhy(why, ErrnoText("Cannot create a file in", folder));
        return false;
    }
    FileGuard file(fd, temp);

    Header h;
    h.version = version;
    h.volume = volume;
    h.savedAt = int64_t(std::time(nullptr));
    h.valueBytes = total;
    // The real header goes in at the end; until then the file has a placeholder of its length
    // that no reader accepts, so a write cut short is never taken for an autosave.
    const size_t headerLength = EncodeHeader(h).size();
    // These zeros fail the comparison with kMagic, and they reserve exactly the room the real
    // header needs, so the data never have to move.
    if (!WriteAll(fd, std::vector<unsigned char>(headerLength, 0).data(), headerLength)) {
        SetWhy(why, ErrnoText("Cannot write", temp));
        return false;
    }

    z_stream z{};
    // The fastest level: a segmentation is mostly runs of equal values, which it packs well. A
    // label file's blocks are compressed already, and deflating them again would only cost time.
    if (deflateInit(&z, floats ? Z_BEST_SPEED : Z_NO_COMPRESSION) != Z_OK) {
        SetWhy(why, "Cannot start compressing the segmentation.");
        return false;
    }
    // Frees zlib's state on each return from here on, the error and cancel paths among them.
    struct DeflateEnd {
        z_stream& z;
        ~DeflateEnd() { deflateEnd(&z); }
    } deflateEnd{z};

    std::vector<unsigned char> outBuffer(kChunk);
    // Needed only for floats on a big-endian host. A label file is already a sequence of bytes and
    // must not be swapped.
    std::vector<unsigned char> swapped(LittleEndianHost() || !floats ? 0 : kChunk);
    uint64_t fed = 0;
    bool finished = false;
    while (!finished) {
        // Looked at once per chunk, so a cancel waits for at most about 1 MiB of work; FileGuard
        // then deletes the temporary.
        if (cancel && cancel->load(std::memory_order_relaxed)) {
            SetWhy(why, "The autosave was cancelled.");
            return false;
        }
        // The last step may be shorter: 2,500,000 bytes go in as 1,048,576, 1,048,576 and 402,848,
        // and the third brings `fed` to `total`, which asks for Z_FINISH.
        const size_t step = size_t(std::min<uint64_t>(kChunk, total - fed));
        const unsigned char* input = bytes + fed;
        if (!LittleEndianHost() && floats) {
            for (size_t i = 0; i < step; i += 4)
                for (size_t k = 0; k < 4; ++k) swapped[i + k] = input[i + 3 - k];
            input = swapped.data();
        }
        // Taken over the little-endian bytes as stored, so Inflate can check it on any host before
        // Read swaps them back.
        h.valuesCrc = Crc(h.valuesCrc, input, step);
        fed += step;
        const int flush = fed == total ? Z_FINISH : Z_NO_FLUSH;
        z.next_in = const_cast<unsigned char*>(input);
        z.avail_in = uInt(step);
        do {
            z.next_out = outBuffer.data();
            z.avail_out = uInt(outBuffer.size());
            const int rc = deflate(&z, flush);
            // Z_BUF_ERROR is not a failure here: it comes back when the previous call filled the
            // buffer exactly and nothing was left to write.
            if (rc == Z_STREAM_ERROR) {
                SetWhy(why, "Compressing the segmentation failed.");
                return false;
            }
            const size_t produced = outBuffer.size() - z.avail_out;
            h.compressedCrc = Crc(h.compressedCrc, outBuffer.data(), produced);
            h.compressedBytes += produced;
            if (!WriteAll(fd, outBuffer.data(), produced)) {
                SetWhy(why, ErrnoText("Cannot write", temp));
                return false;
            }
            // A full output buffer can mean that more is pending, and after Z_FINISH deflate must
            // be called until it reports the end of the stream. Leaving the inner loop sooner
            // would cut the data short.
            finished = rc == Z_STREAM_END;
        } while (z.avail_out == 0 || (flush == Z_FINISH && !finished));
    }

    const std::vector<unsigned char> header = EncodeHeader(h);
    // The data must reach the disk before the rename; otherwise a crash could leave the autosave's
    // name on a file whose contents never arrived.
    if (!PWriteAll(fd, header.data(), header.size(), 0) || ::fsync(fd) != 0) {
        SetWhy(why, ErrnoText("Cannot write", temp));
        return false;
    }
    // Closed before the rename, so that a write error reported only on closing still leaves the
    // old autosave in place.
    if (!file.Close()) {
        SetWhy(why, ErrnoText("Cannot write", temp));
        return false;
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        SetWhy(why, ErrnoText("Cannot rename the autosave to", target));
        return false;
    }
    file.Commit();
    // The rename itself is on disk only once the folder is synced.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The autosave is already in place by now, so failing to open or sync the folder does not turn
    // the result into an error.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

// Offers an autosave only if it belongs to the same unchanged volume, is newer than notBefore and
// has intact data. Saved at exactly notBefore does not count: with 1000, a save at 1000 is passed
// over and one at 1001 is offered.
std::optional<AutosaveInfo> AutosaveStore::Find(const VolumeIdentity& volume, int64_t notBefore) const {
    if (folder.empty() || volume.path.empty()) return std::nullopt;
    const std::string file = FileFor(volume);
    Header h;
    const int fd = OpenAutosave(file, h, nullptr);
    if (fd < 0) return std::nullopt;
    FileGuard guard(fd);
    // Compared before any data are read, so a changed volume costs no more than reading a header.
    if (h.volume != volume) return std::nullopt;
    if (h.version == kJournalVersion) {
        int64_t savedAt = 0;
        // A journal's time of saving comes from readJournal and not from the header. No labels are
        // asked for here, so null is passed for them.
        if (!readJournal(fd, h.length, h.volume.dims, nullptr, savedAt, nullptr) || savedAt <= notBefore)
            return std::nullopt;
        return AutosaveInfo{file, h.volume, savedAt, true};
    }
    if (h.savedAt <= notBefore || !CompressedIntact(fd, h)) return std::nullopt;
    // The last field tells the caller which reader to use: true for ReadLabels, as for a journal
    // above, false for Read.
    return AutosaveInfo{file, h.volume, h.savedAt, h.version == kLabelsVersion};
}

namespace {

// Inflates the data after the header of `fd` into `out` (h.valueBytes of them), checking the
// lengths and both checksums.
bool Inflate(int fd, const Header& h, unsigned char* out, std::string* why) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) {
        SetWhy(why, "Cannot start reading the autosave.");
        return false;
    }
    struct InflateEnd {
        z_stream& z;
        ~InflateEnd() { inflateEnd(&z); }
    } inflateEnd{z};

    // `out` must have room for h.valueBytes; both callers size their buffers from the same header.
    uint64_t produced = 0;
    uint64_t left = h.compressedBytes;
    uint32_t compressedCrc = 0;
    std::vector<unsigned char> inBuffer(kChunk);
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        // Running out of input before the stream ends is left to the test after the loop.
        if (left == 0) break;
        const size_t want = size_t(std::min<uint64_t>(left, inBuffer.size()));
        if (ReadUpTo(fd, inBuffer.data(), want) != want) {
            SetWhy(why, "The autosave is cut short.");
            return false;
        }
        left -= want;
        compressedCrc = Crc(compressedCrc, inBuffer.data(), want);
        z.next_in = inBuffer.data();
        z.avail_in = uInt(want);
        while (z.avail_in > 0 && rc != Z_STREAM_END) {
            const uint64_t room = h.valueBytes - produced;
            // A stream that would inflate to more than the header says has no room to go to.
            unsigned char overflow;
            // Even when `out` is full, inflate may still have to take in the stream's closing
            // bytes, so it gets one spare byte. If the header says 12 bytes and the stream holds
            // 16, the 13th lands in `overflow` and the autosave is refused.
            z.next_out = room > 0 ? out + produced : &overflow;
            z.avail_out = room > 0 ? uInt(std::min<uint64_t>(room, 1u << 30)) : 1;
            const uInt before = z.avail_out;
            rc = inflate(&z, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END) {
                SetWhy(why, "The autosave's data are damaged.");
                return false;
            }
            if (room == 0 && z.avail_out == 0) {
                SetWhy(why, "The autosave holds more data than its header says.");
                return false;
            }
            if (room > 0) produced += before - z.avail_out;
        }
    }
    // left and avail_in catch bytes after the end of the stream, `produced` a stream that holds
    // too little, and rc one that never ended.
    if (rc != Z_STREAM_END || left != 0 || z.avail_in != 0 || produced != h.valueBytes) {
        SetWhy(why, "The autosave's data do not match its header.");
        return false;
    }
    if (compressedCrc != h.compressedCrc || Crc(0, out, produced) != h.valuesCrc) {
        SetWhy(why, "The autosave's checksum does not match.");
        return false;
    }
    return true;
}

}  // namespace

// The file may have been replaced since Find, so header and identity are checked again. `values`
// is changed only after every check has passed.
bool AutosaveStore::Read(const AutosaveInfo& info, VoxelBuffer& values, std::string* why) const {
    Header h;
    const int fd = OpenAutosave(info.file, h, why);
    if (fd < 0) return false;
    FileGuard guard(fd);
    if (h.volume != info.volume) {
        SetWhy(why, "The autosave was replaced by one of another volume.");
        return false;
    }
    if (h.version != kVersion) {
        SetWhy(why, "The autosave holds several labels; read it with ReadLabels.");
        return false;
    }
    // ReadHeader has made sure that valueBytes is exactly four bytes for each voxel, so the
    // division leaves no remainder.
    VoxelBuffer result(size_t(h.valueBytes / sizeof(float)));
    auto* out = reinterpret_cast<unsigned char*>(result.data());
    const uint64_t produced = h.valueBytes;
    if (!Inflate(fd, h, out, why)) return false;
    // Comes after Inflate, whose checksum is over the bytes in file order.
    if (!LittleEndianHost()) {
        for (size_t i = 0; i < produced; i += 4) {
            std::swap(out[i], out[i + 3]);
            std::swap(out[i + 1], out[i + 2]);
        }
    }
    values.swap(result);
    return true;
}

// Reads both forms that hold several labels, the journal and the stored .cseg file. Everything
// goes into `read` first, so `labels` keeps its old contents on failure.
bool AutosaveStore::ReadLabels(const AutosaveInfo& info, LabelLayers& labels, std::string* why) const {
    Header h;
    const int fd = OpenAutosave(info.file, h, why);
    if (fd < 0) return false;
    FileGuard guard(fd);
    if (h.volume != info.volume) {
        SetWhy(why, "The autosave was replaced by one of another volume.");
        return false;
    }
    LabelLayers read;
    if (h.version == kJournalVersion) {
        int64_t savedAt = 0;
        if (!readJournal(fd, h.length, h.volume.dims, &read, savedAt, why)) return false;
        labels = std::move(read);
        return true;
    }
    if (h.version != kLabelsVersion) {
        SetWhy(why, "The autosave holds one label; read it with Read.");
        return false;
    }
    {
        std::vector<unsigned char> bytes;
        // The size comes from the file, so running out of memory here becomes an ordinary error
        // with a reason.
        try {
            bytes.resize(size_t(h.valueBytes));
        } catch (const std::bad_alloc&) {
            SetWhy(why, "There is not enough memory to read the autosave.");
            return false;
        }
        if (!Inflate(fd, h, bytes.data(), why)) return false;
        // readSegmentationFile takes a path, so the inflated bytes go back into a file first. The
        // marked name lets CleanUp remove it if the program dies meanwhile.
        std::string temp = (fs::path(folder) / (HashName(h.volume.path) + kTempMark + "XXXXXX")).string();
        const int out = ::mkostemp(temp.data(), O_CLOEXEC);
        if (out < 0) {
            SetWhy(why, ErrnoText("Cannot create a file in", folder));
            return false;
        }
        FileGuard writing(out, temp);
        // Closed before it is read back, so a late write error is noticed; `writing` still deletes
        // the file on return.
        if (!WriteAll(out, bytes.data(), bytes.size()) || !writing.Close()) {
            SetWhy(why, ErrnoText("Cannot write", temp));
            return false;
        }
        if (!readSegmentationFile(temp, read, why)) return false;
        // The .cseg data carry dims of their own, and these must agree with the header's.
        if (read.nx != h.volume.dims.x || read.ny != h.volume.dims.y || read.nz != h.volume.dims.z) {
            SetWhy(why, "The autosave's labels do not fit its volume.");
            return false;
        }
    }
    labels = std::move(read);
    return true;
}

// Only the path has to match, so an autosave made before the volume changed is removed too. A file
// that cannot be opened as an autosave is deleted under this name as well.
void AutosaveStore::Remove(const VolumeIdentity& volume) const {
    if (folder.empty() || volume.path.empty()) return;
    const std::string file = FileFor(volume);
    Header h;
    const int fd = OpenAutosave(file, h, nullptr);
    if (fd >= 0) {
        ::close(fd);
        // Another path with the same hashed name: the autosave is not this volume's and stays.
        if (h.volume.path != volume.path) return;
    }
    ::unlink(file.c_str());
}

// Deletes old temporaries and the autosaves that can no longer be used. A negative `now` means the
// current time, and a negative age counts as 0 days; 30 days are 2,592,000 seconds.
void AutosaveStore::CleanUp(int maxAgeDays, int64_t now) const {
    if (folder.empty()) return;
    if (now < 0) now = int64_t(std::time(nullptr));
    const int64_t maxAge = int64_t(std::max(maxAgeDays, 0)) * 86400;
    std::error_code ec;
    // Names are gathered first and deleted after the loop, as removing entries while a folder is
    // being listed can affect what the listing returns.
    std::vector<std::string> doomed;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const std::string file = it->path().string();
        struct stat st {};
        // lstat does not follow links, so a symbolic link in the folder is left alone along with
        // anything else that is not a regular file.
        if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (name.find(kTempMark) != std::string::npos) {
            // A younger temporary may still be in use by a write in progress, perhaps in another
            // running instance, so it gets an hour.
            if (now - Seconds(st.st_mtim) > kStaleTempSeconds) doomed.push_back(file);
            continue;
        }
        if (!EndsWith(name, kSuffix)) continue;
        Header h;
        const int fd = OpenAutosave(file, h, nullptr);
        if (fd < 0) {
            doomed.push_back(file);
            continue;
        }
        int64_t savedAt = h.savedAt;
        // readJournal puts the journal's own time into savedAt, and the age test below must use
        // that one.
        const bool intact = h.version == kJournalVersion ? readJournal(fd, h.length, h.volume.dims, nullptr, savedAt, nullptr)
                                                         : CompressedIntact(fd, h);
        h.savedAt = savedAt;
        ::close(fd);
        VolumeIdentity current;
        // The tests run from left to right, so the volume is examined only for an intact autosave
        // that is young enough. One whose volume is gone or has changed goes too, as Find would no
        // longer offer it.
        if (!intact || now - h.savedAt > maxAge || !VolumeIdentity::Of(h.volume.path, h.volume.dims, current) ||
            current != h.volume)
            doomed.push_back(file);
    }
    for (const std::string& file : doomed) ::unlink(file.c_str());
}

// The thread enters Run() while the object is still being constructed, and members are initialised
// in the order the class declares them, so whatever Run() uses must be declared before `thread`.
AutosaveWorker::AutosaveWorker(AutosaveStore store)
    : store(std::move(store)), journal(std::make_unique<JournalWriter>()), thread([this] { Run(); }) {}

// Waiting writes, batches and warming are dropped, but removals are still carried out, in their
// order. The running write is told to cancel, and join waits until the thread has emptied the
// queue.
AutosaveWorker::~AutosaveWorker() {
    std::deque<Task> writes;  // and buffers to warm; freed after the lock is let go
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
        std::deque<Task> removals;
        // A commit left unfinished is ignored by every reader: the journal stays at its last.
        for (Task& t : queue) (t.kind == Task::Remove ? removals : writes).push_back(std::move(t));
        waitingBatches = 0;
        queue.swap(removals);
        cancel = true;
    }
    wake.notify_all();
    thread.join();
}

// The caller must hold the mutex. It touches only tasks still in the queue; the one being run has
// already left it.
void AutosaveWorker::DropWaitingWritesOf(const std::string& path, bool batches) {
    for (auto it = queue.begin(); it != queue.end();) {
        if (batches && it->kind == Task::Batch && it->volume.path == path) {
            // Dropping a batch counts as a journal failure, so that TakeJournalFailure reports
            // that it never reached the file.
            --waitingBatches;
            journalFailed = true;
            it = queue.erase(it);
        } else if (it->kind == Task::Write && it->volume.path == path) {
            // Keeps the larger of the two buffers for the next TakeBuffer instead of freeing it.
            if (spare.capacity() < it->values.capacity()) spare = std::move(it->values);
            it = queue.erase(it);
        } else {
            ++it;
        }
    }
}

// A newer write replaces a waiting one of the same volume. With one write running, three more
// calls leave only the last in the queue, so a slow disk does not pile up copies. After shutdown
// has begun the call does nothing.
void AutosaveWorker::Submit(VolumeIdentity volume, VoxelBuffer values) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping) return;
        DropWaitingWritesOf(volume.path);
        // The values are given by position: kind, volume, values, count, hasLabels, labels, batch.
        // Reordering the fields of Task would break each of these lists.
        queue.push_back(Task{Task::Write, std::move(volume), std::move(values), 0, false, {}, {}});
    }
    wake.notify_one();
}

void AutosaveWorker::SubmitLabels(VolumeIdentity volume, LabelLayers labels) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping) return;
        DropWaitingWritesOf(volume.path);
        queue.push_back(Task{Task::Write, std::move(volume), {}, 0, true, std::move(labels), {}});
    }
    wake.notify_one();
}

// Copies on the calling thread, so the caller may go on changing `values` at once. With a large
// enough spare buffer the copy needs no allocation; the worker hands the buffer back after the
// write.
void AutosaveWorker::SubmitCopy(VolumeIdentity volume, const VoxelBuffer& values) {
    VoxelBuffer copy = TakeBuffer();
    copy.assign(values.begin(), values.end());
    Submit(std::move(volume), std::move(copy));
}

// Also drops the waiting batches of the volume. A write of it that is already running finishes
// first, as one thread does all tasks in turn, and its file is then deleted.
void AutosaveWorker::Remove(VolumeIdentity volume) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping) return;
        DropWaitingWritesOf(volume.path, true);
        queue.push_back(Task{Task::Remove, std::move(volume), {}, 0, false, {}, {}});
    }
    wake.notify_one();
}

// Unlike a whole write, a batch replaces nothing: all of them stay queued and are written in the
// order they came.
void AutosaveWorker::SubmitBatch(VolumeIdentity volume, JournalBatch batch) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping) return;
        // Counted down only when Run has finished with the batch, so WaitingBatches includes the
        // one being written.
        ++waitingBatches;
        Task task;
        task.kind = Task::Batch;
        task.volume = std::move(volume);
        task.batch = std::move(batch);
        queue.push_back(std::move(task));
    }
    wake.notify_one();
}

std::size_t AutosaveWorker::WaitingBatches() const {
    std::lock_guard<std::mutex> lock(mutex);
    return waitingBatches;
}

bool AutosaveWorker::TakeJournalFailure() {
    std::lock_guard<std::mutex> lock(mutex);
    // Reading clears the flag, so each failure is reported to one caller, and several failures
    // between two calls are reported as one.
    return std::exchange(journalFailed, false);
}

// Run hands these to the journal before each batch, so a change takes effect with the next batch
// to start.
void AutosaveWorker::SetCompaction(double factor, std::uint64_t minimum) {
    std::lock_guard<std::mutex> lock(mutex);
    compactFactor = factor;
    compactMinimum = minimum;
}

// Has the worker allocate and fill a buffer of `count` values ahead of time, so that a later
// SubmitCopy need not pay for it.
void AutosaveWorker::Warm(size_t count) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping || spare.capacity() >= count) return;
        queue.push_back(Task{Task::Warm, {}, {}, count, false, {}, {}});
    }
    wake.notify_one();
}

VoxelBuffer AutosaveWorker::TakeBuffer() {
    std::lock_guard<std::mutex> lock(mutex);
    // May be empty, or still hold the values of an earlier write, so the caller must fill it; only
    // its capacity is of use.
    return std::exchange(spare, {});
}

void AutosaveWorker::Wait() {
    std::unique_lock<std::mutex> lock(mutex);
    // Both parts are needed: a task being run is no longer in the queue, and `busy` stands for it.
    idle.wait(lock, [this] { return queue.empty() && !busy; });
}

std::string AutosaveWorker::LastError() const {
    std::lock_guard<std::mutex> lock(mutex);
    return lastError;
}

// On Linux the nice value belongs to the thread, so passing the thread's id lowers this one and
// leaves the rest of the program as it is.
void AutosaveWorker::Run() {
    // Below the painting threads, so that compressing never takes a core from a stroke.
    ::setpriority(PRIO_PROCESS, pid_t(::syscall(SYS_gettid)), 10);
    for (;;) {
        // Declared outside the locked blocks, so whatever memory the task still holds is freed
        // after the mutex is let go.
        Task task;
        {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, [this] { return stopping || !queue.empty(); });
            // Woken with an empty queue means stopping. While removals remain the loop goes on,
            // even after stopping has been set.
            if (queue.empty()) break;
            task = std::move(queue.front());
            queue.pop_front();
            // Set under the same lock that takes the task out, so Wait cannot see an empty queue
            // while the task is yet to run.
            busy = true;
        }
        std::string why;
        bool ok = true;
        // An exception leaving the thread's function would end the whole program.
        try {
            switch (task.kind) {
            case Task::Write:
                ok = task.hasLabels ? store.WriteLabels(task.volume, task.labels, &why, &cancel)
                                    : store.Write(task.volume, task.values, &why, &cancel);
                break;
            case Task::Remove:
                journal->Forget();
                store.Remove(task.volume);
                break;
            case Task::Batch: {
                {
                    // Held only to read the two settings; held during the write, it would block
                    // every Submit until the disk was done.
                    std::lock_guard<std::mutex> lock(mutex);
                    journal->SetCompaction(compactFactor, compactMinimum);
                }
                ok = journal->Write(store.Folder(), store.FileFor(task.volume), task.volume, task.batch, &why, &cancel);
                break;
            }
            // Writing zeros touches the whole buffer, so its memory is really there before a
            // caller copies into it. The buffer becomes the spare below.
            case Task::Warm: task.values.assign(task.count, 0.0f); break;
            }
        } catch (const std::exception& e) {
            // Out of memory for the buffers: the next submission may fare better.
            ok = false;
            why = std::string("The autosave failed: ") + e.what();
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Removing and warming leave the last error as it was, so it tells about the latest
            // write or batch; success clears it.
            if (task.kind == Task::Write || task.kind == Task::Batch) lastError = ok ? std::string() : why;
            if (task.kind == Task::Batch) {
                --waitingBatches;
                if (!ok) journalFailed = true;
            }
            if (spare.capacity() < task.values.capacity()) spare = std::move(task.values);
            busy = false;
            if (queue.empty()) idle.notify_all();
        }
    }
    // Lets go of anyone still in Wait when the thread ends.
    std::lock_guard<std::mutex> lock(mutex);
    busy = false;
    idle.notify_all();
}
