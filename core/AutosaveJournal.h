#pragma once
// Version 3 of the autosave: a journal that takes only the blocks changed since its last write.
//
// After the header every autosave has (Autosave.h; its value and compressed byte counts and
// their checksums 0) the file is a run of commits, each a run of records closed by a commit
// record, all little-endian:
//   'T' u32 rows, per row: u32 id, u16 value, u8 r g b, u8 visible, u8 locked,
//       u32 name bytes, name, u32 property bytes, property        the table, first in a commit
//   'B' u32 label id, i64 block, u8 kind, u32 payload bytes, payload
//       kind 0: the block holds zeros only (no payload); 1: one float for all its voxels;
//       2: a zlib stream of the block's 16³ floats, x fastest (voxels beyond the grid 0)
//   'C' i64 savedAt (s), u32 CRC32 of every byte of the commit before this field's CRC
// A commit makes the labels what they were when the autosave began: its table, and per label
// of it the latest block record of every block (absent blocks hold zeros). A reader replays
// commits up to the last whole one and ignores anything after it, so a write cut short at any
// byte leaves the previous autosave as it was. A commit never depends on bytes after it.
//
// The writer appends to the file it made itself in this session; otherwise (a new volume, a
// failure, a removal) it writes a whole journal to a temporary file and renames it over the
// old one. When the journal has grown to a few times the bytes its live records take, it is
// rewritten the same way with only those.

#include "Autosave.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

// The header of every autosave version, as Autosave.cpp writes it.
std::vector<unsigned char> autosaveHeader(const VolumeIdentity& volume, std::uint32_t version, std::int64_t savedAt);
constexpr std::uint32_t kJournalVersion = 3;

// Writes journals; used by one thread (the autosave worker). Holds the open journal between
// commits, with an index of its live records.
class JournalWriter {
public:
    JournalWriter() = default;
    ~JournalWriter();
    JournalWriter(const JournalWriter&) = delete;
    JournalWriter& operator=(const JournalWriter&) = delete;

    // Carries out one batch of an autosave of `volume` into `file` (in `folder`). False with `why`
    // when it could not: the commit under way is dropped, the file keeps its last whole commit,
    // and the next autosave must be whole (the worker says so through TakeJournalFailure). A
    // batch that is not whole but finds no journal of its own to append to fails the same way.
    bool Write(const std::string& folder, const std::string& file, const VolumeIdentity& volume,
               const JournalBatch& batch, std::string* why, const std::atomic<bool>* cancel = nullptr);
    // The journal is forgotten (removed by the caller, or given up): the next autosave is whole.
    void Forget();
    // Drops the commit under way, if any; the file keeps its last whole commit.
    void Abort();
    // Bytes of the journal file after its last commit, and of its live records.
    std::uint64_t FileBytes() const { return committed; }
    std::uint64_t LiveBytes() const;
    // Rewrites the journal when it is larger than `factor` times its live bytes and than
    // `minimum` bytes; for tests, which set them low.
    void SetCompaction(double factor, std::uint64_t minimum) {
        compactFactor = factor;
        compactMinimum = minimum;
    }
    int Compactions() const { return compactions; }

private:
    struct Record {
        std::uint64_t offset = 0;  // of the record's first byte
        std::uint32_t bytes = 0;   // of the whole record
        bool zero = false;
    };
    using Key = std::pair<std::uint32_t, std::int64_t>;
    bool Begin(const std::string& folder, const std::string& file, const VolumeIdentity& volume, const JournalBatch& batch,
               std::string* why);
    bool Append(const std::vector<unsigned char>& bytes, std::string* why);
    bool Flush(std::string* why);
    bool Commit(std::int64_t savedAt, std::string* why);
    bool Compact(std::string* why);
    void Close();

    int fd = -1;
    std::string folder, target, temp;  // temp: the whole journal being written, renamed at commit
    VolumeIdentity volume;
    std::uint64_t committed = 0;  // bytes of the file up to its last commit
    std::uint64_t written = 0;    // bytes of the file including the commit under way
    bool open = false;            // a commit is under way
    std::uint32_t crc = 0;        // of the commit under way
    std::vector<unsigned char> pending;
    std::map<Key, Record> index;                 // the last commit's records
    std::vector<std::pair<Key, Record>> added;   // the commit under way's
    std::vector<JournalRow> table, newTable;
    std::uint32_t tableBytes = 0, newTableBytes = 0;
    std::int64_t lastSavedAt = 0;
    double compactFactor = 4.0;
    std::uint64_t compactMinimum = 16u << 20;
    int compactions = 0;
};

// Replays the journal after the header (of `headerBytes`) of the open file `fd` for a volume
// of `dims`: every whole commit in order. With `labels` the result as a label file holds it
// (table order, each layer's blocks in block order), else only the checks. False with `why`
// when not one commit is whole; `savedAt` receives the last whole commit's time.
bool readJournal(int fd, std::uint64_t headerBytes, const Point3i& dims, LabelLayers* labels, std::int64_t& savedAt,
                 std::string* why);
