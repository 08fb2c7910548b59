/*
 * Writes and replays the journal form of an autosave: a header, then commits, each made of a table
 * record, block records and a closing record with a checksum. JournalWriter::Write takes batches
 * in order. The first goes through Begin, blocks are encoded and appended through a memory buffer,
 * and the last one goes through Commit, which syncs and may then rewrite the file with Compact.
 * Offsets of committed blocks live in an index that changes only once a commit is on disk.
 * readJournal walks the same records, keeps the newest committed version of each block and
 * inflates those the final table refers to.
 */
#include "AutosaveJournal.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <set>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr int kBlockVoxels = SparseLayer::kBlockVoxels;
constexpr size_t kBlockBytes = size_t(kBlockVoxels) * sizeof(float);
// Records gather in memory up to this size, so that many small blocks cost one write call rather
// than one each.
constexpr size_t kFlushBytes = 1 << 20;
// Limits the reader puts on a table: one with no rows, with more rows than this, or with a text
// longer than kMaxText ends the replay.
constexpr uint32_t kMaxRows = 65535;
constexpr uint32_t kMaxText = 1 << 16;
// Type byte, label id, block number, kind and payload length: 18 bytes. A zero block is exactly
// this long, a constant one 22.
constexpr size_t kBlockRecordHead = 1 + 4 + 8 + 1 + 4;
constexpr size_t kCommitRecord = 1 + 8 + 4;
constexpr const char* kSuffix = ".autosave";
constexpr const char* kTempMark = ".autosave-tmp-";
// These numbers are stored in the file. The reader rejects a kind above kDeflated, so a new kind
// has to move that bound as well.
enum Kind : uint8_t { kZero = 0, kConstant = 1, kDeflated = 2 };

constexpr bool LittleEndianHost() { return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__; }

void SetWhy(std::string* why, const std::string& text) {
    if (why) *why = text;
}

std::string ErrnoText(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// Emits the low `bytes` bytes of `v`, lowest first, whatever the host's byte order: Put(o, 0x0102,
// 4) appends 02 01 00 00.
void Put(std::vector<unsigned char>& o, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) o.push_back(uint8_t(v >> (8 * i)));
}

void PutFloat(std::vector<unsigned char>& o, float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    Put(o, bits, 4);
}

// A longer text is cut at kMaxText because the reader refuses a longer one, and with it the whole
// commit.
void PutText(std::vector<unsigned char>& o, const std::string& s) {
    const size_t n = std::min<size_t>(s.size(), kMaxText);
    Put(o, n, 4);
    o.insert(o.end(), s.begin(), s.begin() + std::ptrdiff_t(n));
}

// Layout per row: id (4 bytes), value (2), three colour bytes, visible, locked, then the two texts
// with their lengths. readJournal parses exactly this order, so both must change together.
std::vector<unsigned char> TableRecord(const std::vector<JournalRow>& table) {
    std::vector<unsigned char> o;
    o.push_back('T');
    Put(o, table.size(), 4);
    for (const JournalRow& r : table) {
        Put(o, r.id, 4);
        Put(o, r.info.value, 2);
        for (uint8_t c : r.info.colour) o.push_back(c);
        o.push_back(r.info.visible ? 1 : 0);
        o.push_back(r.info.locked ? 1 : 0);
        PutText(o, r.info.name);
        PutText(o, r.info.property);
    }
    return o;
}

// Compares bits, not numbers, so that equal NaNs count as the same and 0.0 and -0.0 as different.
// `n` must be at least 1 for the answer to mean anything.
bool SameBits(const float* v, size_t n) {
    for (size_t i = 1; i < n; ++i)
        if (std::memcmp(&v[i], &v[0], sizeof(float)) != 0) return false;
    return true;
}

// True for +0.0 alone. A block of -0.0 is therefore stored as a constant and comes back bit for
// bit.
bool ZeroBits(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return bits == 0;
}

// A block record; false when the block is not of a size a block has.
bool BlockRecord(const JournalBlock& b, std::vector<unsigned char>& o, bool& zero) {
    o.clear();
    o.push_back('B');
    Put(o, b.id, 4);
    Put(o, uint64_t(b.block), 8);
    const std::vector<float>& v = b.values;
    if (v.size() != 0 && v.size() != 1 && v.size() != size_t(kBlockVoxels)) return false;
    // An empty block is tested first, since v[0] does not exist there. A full block of zeros is
    // found here too and costs no payload.
    zero = v.empty() || (SameBits(v.data(), v.size()) && ZeroBits(v[0]));
    if (zero) {
        o.push_back(kZero);
        Put(o, 0, 4);
    } else if (SameBits(v.data(), v.size())) {
        o.push_back(kConstant);
        Put(o, 4, 4);
        PutFloat(o, v[0]);
    } else {
        const unsigned char* raw = reinterpret_cast<const unsigned char*>(v.data());
        std::vector<unsigned char> swapped;
        if (!LittleEndianHost()) {
            swapped.resize(kBlockBytes);
            for (size_t i = 0; i < kBlockBytes; i += 4)
                for (size_t k = 0; k < 4; ++k) swapped[i + k] = raw[i + 3 - k];
            raw = swapped.data();
        }
        // zlib needs room for its worst case, so the record is grown to that bound and cut to the
        // real length after compression.
        uLongf bound = compressBound(uLong(kBlockBytes));
        // The payload starts after the kind and length, which are filled in once the length is
        // known. With 13 bytes already written, `at` is 18, the kind goes to byte 13 and the
        // length to bytes 14 to 17.
        const size_t at = o.size() + 1 + 4;
        o.resize(at + bound);
        if (compress2(&o[at], &bound, raw, uLong(kBlockBytes), Z_BEST_SPEED) != Z_OK) return false;
        o.resize(at + bound);
        o[at - 5] = kDeflated;
        for (int i = 0; i < 4; ++i) o[at - 4 + size_t(i)] = uint8_t(uint32_t(bound) >> (8 * i));
    }
    return true;
}

// pwrite may write less than asked or be interrupted by a signal, so it loops until all is out. On
// false errno still tells the reason, which callers put in their message.
bool PWriteAll(int fd, const unsigned char* p, size_t n, uint64_t at) {
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, p, n, off_t(at));
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= size_t(w);
        at += uint64_t(w);
    }
    return true;
}

// Makes a rename durable: syncing the file alone does not guarantee that its new directory entry
// survives a power loss. Done as best effort, with no failure reported.
void SyncFolder(const std::string& folder) {
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

// A new temporary beside `target` (its name without the suffix, then the temporary mark), 0600.
int MakeTemp(const std::string& folder, const std::string& target, std::string& temp, std::string* why) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        SetWhy(why, "Cannot create " + folder + ": " + ec.message());
        return -1;
    }
    ::chmod(folder.c_str(), 0700);
    // "ab.autosave" gives "ab.autosave-tmp-" and six characters chosen by mkostemp. Staying in the
    // target's folder keeps both on one file system, which an atomic rename requires.
    std::string stem = target;
    if (stem.size() >= std::strlen(kSuffix)) stem.resize(stem.size() - std::strlen(kSuffix));
    temp = stem + kTempMark + "XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        SetWhy(why, ErrnoText("Cannot create a file in", folder));
        temp.clear();
        return -1;
    }
    ::fchmod(fd, 0600);
    return fd;
}

}  // namespace

// Abort comes first because cutting an unfinished commit off the file needs the descriptor still
// open.
JournalWriter::~JournalWriter() {
    Abort();
    Close();
}

void JournalWriter::Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Drops all knowledge of the journal but leaves the committed file on disk. With `target` empty,
// Begin refuses to append, so the next autosave has to be whole.
void JournalWriter::Forget() {
    Abort();
    Close();
    index.clear();
    table.clear();
    target.clear();
    committed = written = 0;
}

// Returns to the last commit. An unfinished whole journal loses its temporary file and leaves
// nothing to append to; an unfinished append is truncated away and the index stays valid. Should
// the truncation fail, Forget is called; `open` is already false by then, so its own call of Abort
// returns at once.
void JournalWriter::Abort() {
    if (!open) return;
    open = false;
    pending.clear();
    added.clear();
    if (!temp.empty()) {
        // A whole journal that never committed: the old file under the name stays as it was.
        ::unlink(temp.c_str());
        temp.clear();
        Close();
        index.clear();
        target.clear();
        committed = 0;
    } else if (fd >= 0) {
        // The bytes after the last commit are ignored by a reader; cutting them keeps the file lean.
        if (::ftruncate(fd, off_t(committed)) != 0) Forget();
    }
    written = committed;
}

// Estimates the file's size after a rewrite: only non-zero blocks of labels still in the table
// count. Superseded records are absent because the index holds one record per block.
std::uint64_t JournalWriter::LiveBytes() const {
    std::set<std::uint32_t> ids;
    for (const JournalRow& r : table) ids.insert(r.id);
    std::uint64_t bytes = autosaveHeader(volume, kJournalVersion, 0).size() + tableBytes + kCommitRecord + 4;
    for (const auto& [key, record] : index)
        if (!record.zero && ids.count(key.first)) bytes += record.bytes;
    return bytes;
}

// `written` is the logical end of the file, including bytes still in `pending`; Write relies on
// this for the offsets it records. The checksum is updated here, so whatever belongs under it must
// pass through this method.
bool JournalWriter::Append(const std::vector<unsigned char>& bytes, std::string* why) {
    crc = uint32_t(crc32(crc, bytes.data(), uInt(bytes.size())));
    pending.insert(pending.end(), bytes.begin(), bytes.end());
    written += bytes.size();
    return pending.size() < kFlushBytes || Flush(why);
}

bool JournalWriter::Flush(std::string* why) {
    if (pending.empty()) return true;
    // The buffered bytes are the last ones counted in `written`, so they start at the difference:
    // with 5000 written and 1200 pending, at offset 3800.
    if (!PWriteAll(fd, pending.data(), pending.size(), written - pending.size())) {
        SetWhy(why, ErrnoText("Cannot write", temp.empty() ? target : temp));
        return false;
    }
    pending.clear();
    return true;
}

// Opens a commit, either in a new temporary file or at the end of the journal already held, and
// appends its table. Nothing under the final name is replaced here; a whole journal takes that
// name in Commit.
bool JournalWriter::Begin(const std::string& dir, const std::string& file, const VolumeIdentity& id,
                          const JournalBatch& batch, std::string* why) {
    if (batch.whole) {
        Close();
        index.clear();
        table.clear();
        committed = 0;
        folder = dir;
        target = file;
        volume = id;
        fd = MakeTemp(folder, target, temp, why);
        if (fd < 0) return false;
        const std::vector<unsigned char> header = autosaveHeader(volume, kJournalVersion, std::int64_t(std::time(nullptr)));
        if (!PWriteAll(fd, header.data(), header.size(), 0)) {
            SetWhy(why, ErrnoText("Cannot write", temp));
            return false;
        }
        written = header.size();
    } else {
        // An append makes sense only to the journal whose block offsets are in the index, for the
        // same file and the same volume identity.
        if (fd < 0 || target != file || volume != id) {
            SetWhy(why, "There is no autosave of this session to add to.");
            return false;
        }
        // Only the file this writer made: one replaced or removed since gets a whole journal.
        struct stat mine {}, named {};
        // Device and inode show whether the name still leads to the open file. A file shorter than
        // `committed` has lost committed data and cannot be extended either.
        if (::fstat(fd, &mine) != 0 || ::stat(target.c_str(), &named) != 0 || mine.st_dev != named.st_dev ||
            mine.st_ino != named.st_ino || uint64_t(mine.st_size) < committed) {
            SetWhy(why, "The autosave file changed outside the program.");
            return false;
        }
        // Bytes after the last commit would sit between it and the new table, and the reader,
        // which stops at the first bad record, would never reach the new commit.
        if (::ftruncate(fd, off_t(committed)) != 0) {
            SetWhy(why, ErrnoText("Cannot write", target));
            return false;
        }
        written = committed;
    }
    open = true;
    // Each commit has its own checksum, starting at its table record. The file header is not part
    // of it.
    crc = 0;
    pending.clear();
    added.clear();
    // Kept apart from `table` until the commit succeeds, as `added` is from `index`, so that the
    // committed state never describes unwritten data.
    newTable = batch.table;
    const std::vector<unsigned char> record = TableRecord(newTable);
    newTableBytes = uint32_t(record.size());
    return Append(record, why);
}

// Batches of one commit must arrive in order with the same file and volume: a first one, any
// number between, a last one. Any failure, cancelling included, discards the open commit and
// forgets the journal, so later batches are refused until a first batch marked whole arrives.
bool JournalWriter::Write(const std::string& dir, const std::string& file, const VolumeIdentity& id,
                          const JournalBatch& batch, std::string* why, const std::atomic<bool>* cancel) {
    auto fail = [&] {
        Abort();
        Forget();
        return false;
    };
    if (batch.first) {
        // A first batch arriving while a commit is open abandons that commit. If it was a whole
        // one, the journal is gone with it and only another whole batch can follow.
        Abort();
        if (!Begin(dir, file, id, batch, why)) return fail();
    } else if (!open || target != file || volume != id) {
        SetWhy(why, "The autosave's first batch is missing.");
        return fail();
    }
    std::vector<unsigned char> record;
    for (const JournalBlock& b : batch.blocks) {
        if (cancel && cancel->load(std::memory_order_relaxed)) {
            SetWhy(why, "The autosave was cancelled.");
            return fail();
        }
        bool zero = false;
        if (!BlockRecord(b, record, zero)) {
            SetWhy(why, "A block of the segmentation could not be written.");
            return fail();
        }
        // The offset must be taken before Append, which moves `written` past the record.
        added.push_back({Key(b.id, b.block), Record{written, uint32_t(record.size()), zero}});
        if (!Append(record, why)) return fail();
    }
    if (batch.last && !Commit(batch.savedAt, why)) return fail();
    return true;
}

// Order matters: data are flushed and synced before a rename gives them the final name, and the
// index and table change only after both. For an append there is no rename; the matching checksum
// is what makes the commit count.
bool JournalWriter::Commit(std::int64_t savedAt, std::string* why) {
    std::vector<unsigned char> record;
    record.push_back('C');
    Put(record, uint64_t(savedAt), 8);
    if (!Append(record, why)) return false;
    std::vector<unsigned char> sum;
    Put(sum, crc, 4);
    // Put in directly rather than through Append, since a checksum cannot cover itself.
    pending.insert(pending.end(), sum.begin(), sum.end());
    written += sum.size();
    const std::string& name = temp.empty() ? target : temp;
    if (!Flush(why) || ::fdatasync(fd) != 0) {
        SetWhy(why, ErrnoText("Cannot write", name));
        return false;
    }
    if (!temp.empty()) {
        if (::rename(temp.c_str(), target.c_str()) != 0) {
            SetWhy(why, ErrnoText("Cannot rename the autosave to", target));
            return false;
        }
        temp.clear();
        SyncFolder(folder);
    }
    open = false;
    committed = written;
    // A block written twice in one commit ends with its later record, the same choice the replay
    // makes.
    for (auto& [key, r] : added) index[key] = r;
    added.clear();
    table = std::move(newTable);
    tableBytes = newTableBytes;
    lastSavedAt = savedAt;
    // Both limits must be passed. With a factor of 4 and a minimum of 16 MiB, 5 MiB of live data
    // are rewritten once the file exceeds 20 MiB, and 1 MiB of live data only beyond 16 MiB.
    if (committed > compactMinimum && double(committed) > compactFactor * double(LiveBytes())) {
        std::string ignored;
        // A failed rewrite leaves the journal as it was, which is still whole.
        Compact(&ignored);
    }
    return true;
}

// Rewrites the journal as a single commit holding only live blocks. Records are copied as they
// are, without inflating them. The current file and index stay in use until the new file has been
// synced and renamed, so an early return changes nothing. It must run between commits, when the
// index matches the file.
bool JournalWriter::Compact(std::string* why) {
    std::string newTemp;
    const int out = MakeTemp(folder, target, newTemp, why);
    if (out < 0) return false;
    struct Guard {
        int fd;
        std::string path;
        ~Guard() {
            if (fd >= 0) ::close(fd);
            if (!path.empty()) ::unlink(path.c_str());
        }
    } guard{out, newTemp};

    std::set<std::uint32_t> ids;
    for (const JournalRow& r : table) ids.insert(r.id);
    // The header enters the buffer without passing through `add`, which keeps it out of the
    // commit's checksum.
    std::vector<unsigned char> buffer = autosaveHeader(volume, kJournalVersion, std::int64_t(std::time(nullptr)));
    uint64_t at = 0;
    uint32_t sum = 0;
    auto flush = [&](bool all) {
        if (!all && buffer.size() < kFlushBytes) return true;
        if (!PWriteAll(out, buffer.data(), buffer.size(), at)) return false;
        at += buffer.size();
        buffer.clear();
        return true;
    };
    auto add = [&](const unsigned char* p, size_t n) {
        sum = uint32_t(crc32(sum, p, uInt(n)));
        buffer.insert(buffer.end(), p, p + n);
    };
    const std::vector<unsigned char> tableRecord = TableRecord(table);
    add(tableRecord.data(), tableRecord.size());
    std::map<Key, Record> moved;
    std::vector<unsigned char> record;
    for (const auto& [key, r] : index) {
        // Left out, because the reader takes a block without a record as zeros and ignores blocks
        // of labels not in the table.
        if (r.zero || !ids.count(key.first)) continue;
        record.resize(r.bytes);
        size_t got = 0;
        while (got < record.size()) {
            const ssize_t n = ::pread(fd, record.data() + got, record.size() - got, off_t(r.offset + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                SetWhy(why, ErrnoText("Cannot read", target));
                return false;
            }
            got += size_t(n);
        }
        // `at` counts bytes already written to the new file, and the buffer holds those that
        // follow, so their sum is where this record will lie.
        moved[key] = Record{at + buffer.size(), r.bytes, false};
        add(record.data(), record.size());
        if (!flush(false)) {
            SetWhy(why, ErrnoText("Cannot write", newTemp));
            return false;
        }
    }
    std::vector<unsigned char> commit;
    commit.push_back('C');
    // Keeps the time of the commit being rewritten: compaction is not a newer autosave.
    Put(commit, uint64_t(lastSavedAt), 8);
    add(commit.data(), commit.size());
    std::vector<unsigned char> tail;
    Put(tail, sum, 4);
    buffer.insert(buffer.end(), tail.begin(), tail.end());
    if (!flush(true) || ::fdatasync(out) != 0) {
        SetWhy(why, ErrnoText("Cannot write", newTemp));
        return false;
    }
    if (::rename(newTemp.c_str(), target.c_str()) != 0) {
        SetWhy(why, ErrnoText("Cannot rename the autosave to", target));
        return false;
    }
    // The path now belongs to nothing that should be deleted. The descriptor is taken from the
    // guard below for the same reason: it becomes the journal's own, and later appends go to the
    // new file.
    guard.path.clear();
    SyncFolder(folder);
    Close();
    fd = std::exchange(guard.fd, -1);
    index = std::move(moved);
    committed = written = at;
    ++compactions;
    return true;
}

namespace {

// Reads little-endian fields from the mapped file. Get and Skip do not check bounds, so the caller
// asks Has first; Text checks for itself.
class Cursor {
public:
    Cursor(const unsigned char* p, uint64_t n, uint64_t at) : p(p), n(n), at(at) {}
    // Subtracting rather than adding `k` to `at` keeps a huge length from the file from wrapping
    // round and passing.
    bool Has(uint64_t k) const { return at <= n && n - at >= k; }
    uint64_t Get(int bytes) {
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v |= uint64_t(p[at++]) << (8 * i);
        return v;
    }
    bool Text(std::string& s) {
        if (!Has(4)) return false;
        const uint64_t len = Get(4);
        if (len > kMaxText || !Has(len)) return false;
        s.assign(reinterpret_cast<const char*>(p + at), size_t(len));
        at += len;
        return true;
    }
    uint64_t at_() const { return at; }
    void Skip(uint64_t k) { at += k; }

private:
    const unsigned char* p;
    uint64_t n, at;
};

// Where a block's payload lies in the mapping. Nothing is inflated during the replay, so
// superseded versions cost only their parsing.
struct Located {
    uint64_t payload = 0;
    uint32_t bytes = 0;
    uint8_t kind = kZero;
};

}  // namespace

// Replays the commits in order, then builds the layers from what is left. A damaged end still
// gives the last whole commit, but a block of that state which does not inflate fails the call.
// `labels` is assigned only at the very end and may be null to check the journal alone.
bool readJournal(int fd, std::uint64_t headerBytes, const Point3i& dims, LabelLayers* labels, std::int64_t& savedAt,
                 std::string* why) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        SetWhy(why, std::string("Cannot examine the autosave: ") + std::strerror(errno));
        return false;
    }
    const uint64_t size = uint64_t(st.st_size);
    if (size <= headerBytes) {
        SetWhy(why, "The autosave is cut short.");
        return false;
    }
    if (dims.x < 1 || dims.y < 1 || dims.z < 1) {
        SetWhy(why, "The autosave's size does not fit its dimensions.");
        return false;
    }
    const int64_t E = SparseLayer::kBlock;
    // Rounded up on each axis, since a partly filled block at the edge is still a block: with an
    // edge of 32, 100 voxels need 4. Records with a block number outside this range are refused.
    const int64_t blockCount = ((dims.x + E - 1) / E) * ((dims.y + E - 1) / E) * ((dims.z + E - 1) / E);
    void* mapped = ::mmap(nullptr, size_t(size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) {
        SetWhy(why, std::string("Cannot read the autosave: ") + std::strerror(errno));
        return false;
    }
    struct Unmap {
        void* p;
        size_t n;
        ~Unmap() { ::munmap(p, n); }
    } unmap{mapped, size_t(size)};
    const auto* bytes = static_cast<const unsigned char*>(mapped);

    using Key = std::pair<std::uint32_t, std::int64_t>;
    // The segment variables collect the commit being read and reach `table` and `index` only when
    // its checksum matches.
    std::vector<JournalRow> table, segmentTable;
    std::map<Key, Located> index;
    std::vector<std::pair<Key, Located>> segment;
    int commits = 0;
    Cursor c(bytes, size, headerBytes);
    uint64_t segmentStart = headerBytes;
    bool hasTable = false;
    // Any record that does not parse ends the replay: it is a write cut short or damage.
    while (c.Has(1)) {
        const uint8_t type = uint8_t(c.Get(1));
        if (type == 'T') {
            if (hasTable || !c.Has(4)) break;
            const uint64_t rows = c.Get(4);
            if (rows == 0 || rows > kMaxRows) break;
            segmentTable.clear();
            std::set<std::uint32_t> ids;
            bool ok = true;
            for (uint64_t i = 0; i < rows && ok; ++i) {
                JournalRow r;
                if (!c.Has(4 + 2 + 3 + 2)) {
                    ok = false;
                    break;
                }
                r.id = uint32_t(c.Get(4));
                r.info.value = uint16_t(c.Get(2));
                for (auto& ch : r.info.colour) ch = uint8_t(c.Get(1));
                r.info.visible = c.Get(1) != 0;
                r.info.locked = c.Get(1) != 0;
                // A repeated id ends the replay, as two rows would otherwise claim the same
                // blocks.
                ok = ids.insert(r.id).second && c.Text(r.info.name) && c.Text(r.info.property);
                segmentTable.push_back(std::move(r));
            }
            if (!ok) break;
            hasTable = true;
        } else if (type == 'B') {
            if (!hasTable || !c.Has(kBlockRecordHead - 1)) break;
            const uint32_t id = uint32_t(c.Get(4));
            const int64_t block = int64_t(c.Get(8));
            const uint8_t kind = uint8_t(c.Get(1));
            const uint64_t len = c.Get(4);
            if (block < 0 || block >= blockCount || kind > kDeflated) break;
            // The length must suit the kind and lie inside the file before Skip relies on it.
            if ((kind == kZero && len != 0) || (kind == kConstant && len != 4) ||
                (kind == kDeflated && (len == 0 || len > compressBound(uLong(kBlockBytes)))) || !c.Has(len))
                break;
            segment.push_back({Key(id, block), Located{c.at_(), uint32_t(len), kind}});
            c.Skip(len);
        } else if (type == 'C') {
            if (!hasTable || !c.Has(12)) break;
            const int64_t when = int64_t(c.Get(8));
            // The checksum runs from the table record through the saved time, stopping before its
            // own four bytes, just as the writer computes it.
            const uint64_t end = c.at_();
            const uint32_t stored = uint32_t(c.Get(4));
            uint32_t sum = 0;
            for (uint64_t from = segmentStart; from < end;) {
                // crc32 takes a 32-bit length, so a large commit is summed in pieces of at most 1
                // GiB.
                const uInt step = uInt(std::min<uint64_t>(end - from, 1u << 30));
                sum = uint32_t(crc32(sum, bytes + from, step));
                from += step;
            }
            if (sum != stored) break;
            table = std::move(segmentTable);
            // Later commits overwrite earlier records of the same block. Kind zero is kept as
            // well, since it has to hide an older non-zero version.
            for (auto& [key, at] : segment) index[key] = at;
            segment.clear();
            segmentTable.clear();
            hasTable = false;
            savedAt = when;
            ++commits;
            segmentStart = c.at_();
        } else {
            break;
        }
    }
    if (commits == 0) {
        SetWhy(why, "The autosave is cut short.");
        return false;
    }
    // Without `labels` the blocks are still inflated, into one buffer, so that a journal Find
    // offers is one ReadLabels reads.
    std::vector<float> scratch;
    LabelLayers out;
    out.nx = dims.x;
    out.ny = dims.y;
    out.nz = dims.z;
    for (const JournalRow& r : table) {
        out.table.push_back(r.info);
        SparseLayer layer;
        // Keys sort by id, then block, so a label's blocks are adjacent and come out in ascending
        // order. Those of labels missing from the final table are never visited.
        for (auto it = index.lower_bound(Key(r.id, 0)); it != index.end() && it->first.first == r.id; ++it) {
            const Located& at = it->second;
            if (at.kind == kZero) continue;
            std::vector<float> own;
            std::vector<float>& values = labels ? own : scratch;
            values.resize(static_cast<size_t>(kBlockVoxels));
            if (at.kind == kConstant) {
                uint32_t bits = 0;
                for (int i = 0; i < 4; ++i) bits |= uint32_t(bytes[at.payload + uint64_t(i)]) << (8 * i);
                float v;
                std::memcpy(&v, &bits, 4);
                std::fill(values.begin(), values.end(), v);
            } else {
                uLongf produced = uLongf(kBlockBytes);
                auto* raw = reinterpret_cast<unsigned char*>(values.data());
                // A stream that inflates to fewer bytes than a block is damage too, even when zlib
                // reports success.
                if (uncompress(raw, &produced, bytes + at.payload, uLong(at.bytes)) != Z_OK || produced != kBlockBytes) {
                    SetWhy(why, "The autosave's data are damaged.");
                    return false;
                }
                if (!LittleEndianHost())
                    for (size_t i = 0; i < kBlockBytes; i += 4) {
                        std::swap(raw[i], raw[i + 3]);
                        std::swap(raw[i + 1], raw[i + 2]);
                    }
            }
            if (labels) layer.blocks.emplace_back(it->first.second, std::move(own));
        }
        if (labels) out.layers.push_back(std::move(layer));
    }
    if (labels) *labels = std::move(out);
    return true;
}
