#pragma once
// Autosaves of the segmentation, so that a crash or a killed session loses at most a few minutes
// of painting. No toolkit here: the program's timers decide when to write and its dialogs
// whether to recover; this file only writes, finds, reads and removes autosaves.
//
// One file per volume in the autosave folder, named by a hash of the volume's path. A whole
// autosave is written to a temporary file beside it and renamed over it only once complete and
// synced; the journal (version 3, AutosaveJournal.h) then grows by appended commits, of which a
// reader takes only the whole ones. Either way the file under the final name always holds a
// whole autosave (the older one if a write is cut short). It holds medical data: the folder is
// made 0700 and every file 0600.
//
// File layout, all little-endian: "CARVELL-AUTOSAVE", u32 version, u32 path length, u64 volume
// size, i64 volume mtime (ns), i32 dims x y z, i64 savedAt (s), u64 value bytes, u64 compressed
// bytes, u32 CRC32 of the value bytes, u32 CRC32 of the compressed bytes, the path, u32 CRC32
// of all that; then the values as a zlib stream of little-endian floats. That is version 1, the
// one label of a single-label document. Version 2, written when the document has several labels,
// has the same header with "value bytes" the length of a .cseg file (SegmentationFile.h), and
// that file's bytes as the zlib stream: every label and the table, bit for bit. Both are still
// read; the program writes version 3, the journal of changed blocks (AutosaveJournal.h), whose
// header has the value and compressed byte counts and their checksums 0.
//
// Nothing here throws for a bad file or a failed write: a function says false (with `why`) or
// nothing found.

#include "LabelTable.h"
#include "VoxelVolume.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The volume an autosave belongs to, as its file was when it was read. An autosave applies only
// to the very same file: a volume replaced or rewritten since (another size or modification
// time) gets no offer, because its voxels may no longer match the painting.
struct VolumeIdentity {
    std::string path;   // absolute, symbolic links resolved
    uint64_t size = 0;  // bytes; for a folder (a DICOM series) the sum of the files in it
    int64_t mtime = 0;  // nanoseconds since the epoch; for a folder the newest of it and its files
    Point3i dims;

    // Takes the identity of the file or folder at `path` as it is now; false with `why` when
    // it cannot be examined.
    static bool Of(const std::string& path, const Point3i& dims, VolumeIdentity& out,
                   std::string* why = nullptr);

    bool operator==(const VolumeIdentity& o) const {
        return path == o.path && size == o.size && mtime == o.mtime && dims == o.dims;
    }
    bool operator!=(const VolumeIdentity& o) const { return !(*this == o); }
};

struct AutosaveInfo {
    std::string file;       // the autosave file
    VolumeIdentity volume;  // as recorded in it
    int64_t savedAt = 0;    // seconds since the epoch
    bool labels = false;    // a table of labels (WriteLabels, or a journal): read it with ReadLabels
};

struct JournalRow {
    std::uint32_t id = 0;  // the document's id of the label: stable across edits
    LabelInfo info;
};

struct JournalBlock {
    std::uint32_t id = 0;
    std::int64_t block = 0;
    // Empty: zeros only; one value: that value everywhere; else SparseLayer::kBlockVoxels values.
    std::vector<float> values;
};

// One hand-over of an autosave to the worker (AutosaveJournal.h describes the file it goes to).
// An autosave is one or more batches: the first carries the table (and says whether the journal
// starts anew), the last closes the commit.
struct JournalBatch {
    bool first = false, last = false;
    // The journal starts anew with this commit, which then holds every non-zero block.
    bool whole = false;
    std::vector<JournalRow> table;
    std::vector<JournalBlock> blocks;
    std::int64_t savedAt = 0;  // on the last batch
};

class AutosaveStore {
public:
    // The folder need not exist; the first write creates it.
    explicit AutosaveStore(std::string folder);
    // The user's data folder: $XDG_DATA_HOME/Carvell/autosave, else ~/.local/share/Carvell/autosave
    // (from $HOME or else the user database); empty when neither gives one.
    static std::string DefaultFolder();
    const std::string& Folder() const { return folder; }

    // The autosave file of a volume, whether or not it exists.
    std::string FileFor(const VolumeIdentity& volume) const;

    // Writes `values` (dims.x * dims.y * dims.z of them) as a version 1 autosave of `volume`, replacing
    // any earlier one only when every byte is on disk. False with `why` when it could not, or
    // when `cancel` became true on the way; either way an earlier autosave is left as it was
    // and no temporary file remains.
    bool Write(const VolumeIdentity& volume, const VoxelBuffer& values, std::string* why,
               const std::atomic<bool>* cancel = nullptr) const;

    // The same as version 2, for a document of several labels: the table and every label's values.
    bool WriteLabels(const VolumeIdentity& volume, const LabelLayers& labels, std::string* why,
                     const std::atomic<bool>* cancel = nullptr) const;

    // The autosave of `volume` when there is one, it is whole (header, length and checksums),
    // it was made for this very identity, and it was saved after `notBefore` (seconds since
    // the epoch, such as the time of the last save); otherwise nothing. Reads the compressed
    // data once but does not inflate them.
    std::optional<AutosaveInfo> Find(const VolumeIdentity& volume, int64_t notBefore = 0) const;

    // Reads the values of an autosave that Find returned, checking it again in full (the
    // inflated length and the values' checksum). On false `values` is unchanged; false too for
    // an autosave of several labels (info.labels).
    bool Read(const AutosaveInfo& info, VoxelBuffer& values, std::string* why) const;
    // Reads an autosave of several labels, checked as Read checks, then as a .cseg file, or a
    // journal replayed to its last whole commit; false for a single-label one. On false `labels`
    // is unchanged.
    bool ReadLabels(const AutosaveInfo& info, LabelLayers& labels, std::string* why) const;

    // Deletes the autosave of `volume`, unless the file under its name belongs to another path
    // (two paths of one hash). Having no autosave is not an error.
    void Remove(const VolumeIdentity& volume) const;

    // Deletes the autosaves that cannot be recovered any more: unreadable ones, those older
    // than `maxAgeDays`, those whose volume is gone or has changed, and temporary files older
    // than an hour (younger ones may be another instance's write under way). Files of other
    // names are left alone. `now` (seconds since the epoch) is for tests.
    void CleanUp(int maxAgeDays = 30, int64_t now = -1) const;

private:
    bool WriteRaw(const VolumeIdentity& volume, const unsigned char* bytes, uint64_t count, uint32_t version,
                  std::string* why, const std::atomic<bool>* cancel) const;
    std::string folder;
};

// Writes autosaves on one worker thread, so that painting never waits for compression or the
// disk. Submissions are carried out in order, except that a newer submission for a volume
// replaces one of that volume still waiting. The thread runs at a lower priority than the
// program's own.
class JournalWriter;

class AutosaveWorker {
public:
    explicit AutosaveWorker(AutosaveStore store);
    // Cancels the write under way (the earlier autosave stays as it was), drops waiting writes,
    // carries out waiting removals, then joins the thread.
    ~AutosaveWorker();
    AutosaveWorker(const AutosaveWorker&) = delete;
    AutosaveWorker& operator=(const AutosaveWorker&) = delete;

    // Hands over a copy of the segmentation; see TakeBuffer for where to make it.
    void Submit(VolumeIdentity volume, VoxelBuffer values);
    // Copies `values` into a buffer from TakeBuffer and submits that: the way to call it from
    // the painting thread. For a 512 x 512 x 300 segmentation the copy takes tens of
    // milliseconds into a recycled buffer but about a second into fresh memory.
    void SubmitCopy(VolumeIdentity volume, const VoxelBuffer& values);
    // Hands over a snapshot of every label (Document::Labels(), which copies only the painted
    // blocks), written as WriteLabels writes; it replaces a waiting write of either kind.
    void SubmitLabels(VolumeIdentity volume, LabelLayers labels);
    // Removes the autosave of `volume` after any write of it already under way, and drops one
    // still waiting; use it, not AutosaveStore::Remove, after a save while the worker lives,
    // or a write finishing late would bring the autosave back.
    void Remove(VolumeIdentity volume);
    // Has the worker fill a buffer of `count` values so that the first SubmitCopy (after a
    // volume is loaded, say) finds one ready; nothing when the worker already holds one.
    void Warm(size_t count);
    // A buffer a finished write gave back (empty when there is none), to copy the next
    // submission into with assign(): memory touched before is much quicker to fill than fresh.
    // The worker keeps one such buffer between writes, the size of the segmentation.
    VoxelBuffer TakeBuffer();
    // Hands over the next batch of an incremental autosave (AutosaveTracker::Step): batches are
    // written in order into the volume's journal, and the last one commits them.
    void SubmitBatch(VolumeIdentity volume, JournalBatch batch);
    // Batches handed over and not yet written.
    std::size_t WaitingBatches() const;
    // True, once, after a batch could not be written (or was dropped): the journal keeps its last
    // whole commit, and the next autosave must be whole.
    bool TakeJournalFailure();
    // For tests: the journal's rewrite threshold (JournalWriter::SetCompaction).
    void SetCompaction(double factor, std::uint64_t minimum);
    // Blocks until everything submitted so far is done.
    void Wait();
    // Why the last write failed; empty when it succeeded.
    std::string LastError() const;

private:
    struct Task {
        enum Kind { Write, Remove, Warm, Batch } kind = Write;
        VolumeIdentity volume;
        VoxelBuffer values;
        size_t count = 0;  // of the buffer to warm
        bool hasLabels = false;
        LabelLayers labels;
        JournalBatch batch;
    };
    void Run();
    // Drops waiting whole writes of `path`; with `batches`, its journal's batches too.
    void DropWaitingWritesOf(const std::string& path, bool batches = false);

    const AutosaveStore store;
    mutable std::mutex mutex;
    std::condition_variable wake, idle;
    std::deque<Task> queue;
    bool busy = false, stopping = false;
    std::atomic<bool> cancel{false};
    VoxelBuffer spare;
    std::string lastError;
    bool journalFailed = false;
    std::size_t waitingBatches = 0;
    double compactFactor = 4.0;
    std::uint64_t compactMinimum = 16u << 20;
    std::unique_ptr<JournalWriter> journal;  // the worker thread's alone
    std::thread thread;  // last, so that it starts after everything it uses
};
