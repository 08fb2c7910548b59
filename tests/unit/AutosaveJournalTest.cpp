// The incremental autosave: after random edits of every kind, with more edits between the batches
// of an autosave, a recovery into a fresh document equals the labels as they were when the
// autosave began, bit for bit; a journal cut at any byte, or its writer killed, still recovers
// the previous autosave whole; and an autosave after a small edit writes only what it changed.

#include "AutosaveJournal.h"
#include "AutosaveTracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <zlib.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr int NX = 37, NY = 29, NZ = 21;  // several blocks, partial ones at the far edges

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void Spit(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void Load(Document& doc, const Point3i& d = {NX, NY, NZ}) {
    VoxelVolume v;
    v.allocate(d.x, d.y, d.z, 1.0, 1.0, 1.0);
    for (size_t i = 0; i < v.voxels.size(); ++i) v.voxels[i] = float(i % 97);
    ASSERT_TRUE(doc.AdoptVolume(std::move(v), "grid"));
}

// Empty when both hold the same table and, label by label, the same bits at every voxel of the
// grid; else what differs.
std::string Difference(const LabelLayers& a, const LabelLayers& b) {
    if (a.nx != b.nx || a.ny != b.ny || a.nz != b.nz) return "dims";
    if (a.table.size() != b.table.size() || a.layers.size() != b.layers.size()) return "row count";
    for (size_t i = 0; i < a.table.size(); ++i) {
        const LabelInfo &x = a.table[i], &y = b.table[i];
        if (x.value != y.value || x.name != y.name || x.colour != y.colour || x.visible != y.visible ||
            x.locked != y.locked || x.property != y.property)
            return "row " + std::to_string(i) + "'s table entry";
        const std::vector<float> p = denseLayer(a, i), q = denseLayer(b, i);
        if (p.size() != q.size() || std::memcmp(p.data(), q.data(), p.size() * sizeof(float)) != 0)
            return "row " + std::to_string(i) + "'s values";
    }
    return {};
}

VoxelBox RandomBox(std::mt19937& rng, int most) {
    auto span = [&](int n, int& a, int& b) {
        a = int(rng() % unsigned(n));
        b = std::min(n, a + 1 + int(rng() % unsigned(most)));
    };
    VoxelBox b;
    span(NX, b.x0, b.x1);
    span(NY, b.y0, b.y1);
    span(NZ, b.z0, b.z1);
    return b;
}

// A stroke of soft values (a gradient, so blocks are neither empty nor one value), or with
// `fill` a large box of one value.
void Paint(Document& doc, std::mt19937& rng, bool fill) {
    const VoxelBox box = RandomBox(rng, fill ? 30 : 12);
    const float value = float(1 + rng() % 1000) / 1000.0f;
    doc.BeginEdit(fill ? "fill" : "paint stroke");
    doc.WriteActive(box, [&](VoxelVolume& values) {
        for (int z = box.z0; z < box.z1; ++z)
            for (int y = box.y0; y < box.y1; ++y)
                for (int x = box.x0; x < box.x1; ++x)
                    values.at(x, y, z) = fill ? value : value * float(1 + (x + y + z) % 7) / 7.0f;
        return box;
    });
    doc.EndEdit();
}

void RandomEdit(Document& doc, std::mt19937& rng) {
    switch (rng() % 12) {
        case 0: case 1: case 2: Paint(doc, rng, false); break;
        case 3: Paint(doc, rng, true); break;
        case 4: doc.Undo(); break;
        case 5: doc.Redo(); break;
        case 6: {
            const auto& rows = doc.LabelRows();
            if (rows.size() < 4 && rng() % 2) doc.NewLabel();
            else doc.SetActiveLabel(rows[rng() % rows.size()].id);
            break;
        }
        case 7:
            if (doc.LabelRows().size() > 2 && rng() % 3 == 0) doc.DeleteLabel(doc.LabelRows()[rng() % doc.LabelRows().size()].id);
            else Paint(doc, rng, false);
            break;
        case 8:
            if (rng() % 3 == 0) {
                LabelLayers layers = doc.Labels();
                std::reverse(layers.table.begin(), layers.table.end());
                std::reverse(layers.layers.begin(), layers.layers.end());
                ASSERT_TRUE(doc.ReplaceLabels(std::move(layers)));
            }
            break;
        case 9: {
            LabelInfo info = doc.LabelRows()[0].info;
            info.name = "Renamed " + std::to_string(rng() % 100);
            info.locked = rng() % 4 == 0;
            doc.SetLabelInfo(doc.LabelRows()[0].id, info);
            break;
        }
        case 10:
            if (rng() % 5 == 0) doc.ClearSegmentation();
            else Paint(doc, rng, false);
            break;
        default: doc.SetPaintOverMode(rng() % 2 ? PaintOver::AllLabels : PaintOver::EmptyVoxelsOnly); break;
    }
}

class AutosaveJournal : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("carvell-journal-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "volumes");
        store = std::make_unique<AutosaveStore>((root / "store").string());
        const std::string path = (root / "volumes" / "grid.nii").string();
        Spit(path, "the volume's bytes");
        ASSERT_TRUE(VolumeIdentity::Of(path, {NX, NY, NZ}, id));
    }
    void TearDown() override { fs::remove_all(root); }

    // The autosave as the program recovers it: found, read, and put into a fresh document.
    std::string RecoveredDifference(const LabelLayers& expected) {
        const std::optional<AutosaveInfo> found = store->Find(id);
        if (!found) return "no autosave found";
        if (!found->labels) return "not offered as labels";
        LabelLayers read;
        std::string why;
        if (!store->ReadLabels(*found, read, &why)) return "unreadable: " + why;
        const std::string direct = Difference(read, expected);
        if (!direct.empty()) return "as read, " + direct;
        Document fresh;
        Load(fresh, dims);
        if (!fresh.ReplaceLabels(std::move(read), &why)) return "refused: " + why;
        const std::string recovered = Difference(fresh.Labels(), expected);
        return recovered.empty() ? recovered : "recovered, " + recovered;
    }

    // One whole autosave through the writer, edits between its batches when `rng` is given.
    void Autosave(AutosaveTracker& tracker, JournalWriter& writer, bool whole, Document* doc = nullptr,
                  std::mt19937* rng = nullptr, size_t maxBlocks = 3) {
        ASSERT_TRUE(tracker.Begin(whole));
        static int64_t clock = 1000;
        for (;;) {
            JournalBatch batch = tracker.Step(std::chrono::microseconds(0), maxBlocks, ++clock);
            ASSERT_TRUE(batch.first || batch.last || !batch.blocks.empty() || tracker.Active());
            std::string why;
            ASSERT_TRUE(writer.Write(store->Folder(), store->FileFor(id), id, batch, &why)) << why;
            if (batch.last) break;
            if (doc && rng)
                for (unsigned k = (*rng)() % 3; k > 0; --k) RandomEdit(*doc, *rng);
        }
    }

    fs::path root;
    std::unique_ptr<AutosaveStore> store;
    VolumeIdentity id;
    Point3i dims{NX, NY, NZ};
};

}  // namespace

TEST_F(AutosaveJournal, ARecoveryEqualsTheLabelsAsTheAutosaveBeganAfterRandomEdits) {
    int compactions = 0;
    for (unsigned seed = 1; seed <= 10; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        fs::remove_all(root / "store");
        Document doc;
        Load(doc);
        AutosaveTracker tracker(doc);
        JournalWriter writer;
        writer.SetCompaction(2.0, 0);  // rewritten often, so that the rewrite is tested too
        for (int round = 0; round < 14; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            for (unsigned k = 1 + rng() % 6; k > 0; --k) RandomEdit(doc, rng);
            const LabelLayers expected = doc.Labels();
            // The edits made while the autosave's batches are copied belong to the next one.
            Autosave(tracker, writer, rng() % 6 == 0, &doc, &rng);
            ASSERT_EQ(RecoveredDifference(expected), "");
        }
        // Whatever happened since the last one is in the next.
        const LabelLayers last = doc.Labels();
        Autosave(tracker, writer, false);
        ASSERT_EQ(RecoveredDifference(last), "");
        compactions += writer.Compactions();
    }
    EXPECT_GT(compactions, 0) << "the rewrite of a grown journal never ran";
}

// An autosave after one small stroke writes the stroke's blocks and the table, no more.
TEST_F(AutosaveJournal, AnAutosaveAfterAStrokeWritesOnlyTheBlocksItChanged) {
    Document doc;
    Load(doc);
    AutosaveTracker tracker(doc);
    JournalWriter writer;
    std::mt19937 rng(5);
    for (int i = 0; i < 20; ++i) Paint(doc, rng, true);
    Autosave(tracker, writer, false);
    const uint64_t before = writer.FileBytes();

    doc.NewLabel();
    doc.BeginEdit("paint stroke");
    const VoxelBox box{14, 18, 3, 5, 2, 4};  // two blocks along x
    doc.WriteActive(box, [&](VoxelVolume& v) {
        for (int z = box.z0; z < box.z1; ++z)
            for (int y = box.y0; y < box.y1; ++y)
                for (int x = box.x0; x < box.x1; ++x) v.at(x, y, z) = 1.0f;
        return box;
    });
    doc.EndEdit();
    ASSERT_TRUE(tracker.Begin(false));
    size_t blocks = 0;
    std::vector<std::uint32_t> labels;
    for (bool last = false; !last;) {
        JournalBatch batch = tracker.Step(std::chrono::microseconds(1000), 100, 1);
        for (const JournalBlock& b : batch.blocks) {
            ++blocks;
            labels.push_back(b.id);
        }
        last = batch.last;
        ASSERT_TRUE(writer.Write(store->Folder(), store->FileFor(id), id, batch, nullptr));
    }
    // The two blocks of the new label, and the blocks of the first label it took value from.
    EXPECT_LE(blocks, 4u);
    EXPECT_GE(blocks, 2u);
    EXPECT_LT(writer.FileBytes() - before, 4u * 16384u) << "the autosave rewrote more than the stroke";
    EXPECT_EQ(RecoveredDifference(doc.Labels()), "");
}

// The journal cut at every few bytes of its second commit, as a crash mid-write leaves it: the
// first commit comes back whole each time, the second once it is complete.
TEST_F(AutosaveJournal, AJournalCutAnywhereRecoversThePreviousAutosaveWhole) {
    Document doc;
    Load(doc);
    AutosaveTracker tracker(doc);
    JournalWriter writer;
    std::mt19937 rng(9);
    for (int i = 0; i < 6; ++i) RandomEdit(doc, rng);
    Paint(doc, rng, false);
    const LabelLayers first = doc.Labels();
    Autosave(tracker, writer, false);
    const std::string file = store->FileFor(id);
    const size_t firstBytes = Slurp(file).size();
    doc.NewLabel();
    for (int i = 0; i < 8; ++i) Paint(doc, rng, false);
    const LabelLayers second = doc.Labels();
    Autosave(tracker, writer, false);
    const std::string both = Slurp(file);
    ASSERT_GT(both.size(), firstBytes + 1000);
    ASSERT_NE(Difference(first, second), "");

    int cuts = 0;
    for (size_t cut = firstBytes; cut < both.size(); cut += (cut - firstBytes < 64 || both.size() - cut < 64) ? 1 : 97) {
        Spit(file, both.substr(0, cut));
        ASSERT_EQ(RecoveredDifference(first), "") << "cut at " << cut << " of " << both.size();
        ++cuts;
    }
    EXPECT_GT(cuts, 100);
    Spit(file, both);
    EXPECT_EQ(RecoveredDifference(second), "");
    // Cut inside the first commit: nothing whole is left, so nothing is offered.
    Spit(file, both.substr(0, firstBytes - 1));
    EXPECT_FALSE(store->Find(id));
    // A changed byte in the second commit: its checksum fails, and the first is what remains.
    std::string damaged = both;
    damaged[firstBytes + (both.size() - firstBytes) / 2] ^= 0x10;
    Spit(file, damaged);
    EXPECT_EQ(RecoveredDifference(first), "");
}

// A journal made by hand, one commit whose checksum holds over a block whose compressed values
// inflate to less than a block: Find must not offer what ReadLabels cannot read.
TEST_F(AutosaveJournal, AWholeCommitOverDamagedValuesIsNotOffered) {
    auto put = [](std::string& out, std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
    };
    auto text = [&](std::string& out, const std::string& t) {
        put(out, t.size(), 4);
        out += t;
    };
    auto journal = [&](bool damaged) {
        std::string body = "T";
        put(body, 1, 4);  // one row
        put(body, 1, 4);  // its id
        put(body, 1, 2);  // value 1
        body += std::string("\xff\xff\x00", 3);
        body += std::string("\x01\x00", 2);  // shown, not locked
        text(body, "Label 1");
        text(body, "Tissue");
        std::vector<float> values(size_t(SparseLayer::kBlockVoxels), 0.25f);
        // Damaged: the stream holds a hundred values fewer than a block.
        const uLong raw = uLong((values.size() - (damaged ? 100 : 0)) * sizeof(float));
        std::vector<unsigned char> packed(compressBound(raw));
        uLongf packedBytes = uLongf(packed.size());
        EXPECT_EQ(compress(packed.data(), &packedBytes, reinterpret_cast<const Bytef*>(values.data()), raw), Z_OK);
        body += "B";
        put(body, 1, 4);
        put(body, 0, 8);  // block 0
        put(body, 2, 1);  // deflated
        put(body, packedBytes, 4);
        body.append(reinterpret_cast<const char*>(packed.data()), packedBytes);
        body += "C";
        put(body, 5000, 8);  // saved at
        put(body, crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size())), 4);
        const std::vector<unsigned char> header = autosaveHeader(id, kJournalVersion, 5000);
        return std::string(header.begin(), header.end()) + body;
    };
    fs::create_directories(store->Folder());
    Spit(store->FileFor(id), journal(false));
    ASSERT_TRUE(store->Find(id));
    LabelLayers read;
    std::string why;
    ASSERT_TRUE(store->ReadLabels(*store->Find(id), read, &why)) << why;
    ASSERT_EQ(read.layers.size(), 1u);
    ASSERT_EQ(read.layers[0].blocks.size(), 1u);
    EXPECT_EQ(read.layers[0].blocks[0].second[4095], 0.25f);
    Spit(store->FileFor(id), journal(true));
    EXPECT_FALSE(store->Find(id));
}

// A child process writes a large autosave (an append to the journal, or a whole rewrite of it)
// and is killed with SIGKILL at a random moment of it: the autosave found afterwards is whole,
// and is either the one before or the new one.
TEST_F(AutosaveJournal, AWriterKilledDuringAnAutosaveLeavesThePreviousOneRecoverable) {
    dims = {96, 96, 96};
    ASSERT_TRUE(VolumeIdentity::Of(id.path, dims, id));
    Document doc;
    Load(doc, dims);
    AutosaveTracker tracker(doc);
    auto take = [&](bool whole) {
        std::vector<JournalBatch> batches;
        EXPECT_TRUE(tracker.Begin(whole));
        for (bool last = false; !last;) {
            batches.push_back(tracker.Step(std::chrono::microseconds(0), 16, 2000));
            last = batches.back().last;
        }
        return batches;
    };
    std::mt19937 rng(17);
    for (int i = 0; i < 5; ++i) Paint(doc, rng, false);
    const LabelLayers previous = doc.Labels();
    const std::vector<JournalBatch> previousBatches = take(true);

    // The next autosave: every block of a second label holding noise, slow to compress.
    doc.NewLabel();
    doc.BeginEdit("noise");
    const VoxelBox all{0, dims.x, 0, dims.y, 0, dims.z};
    doc.WriteActive(all, [&](VoxelVolume& v) {
        std::mt19937 noise(3);
        for (float& f : v.voxels) f = std::uniform_real_distribution<float>(0.0f, 0.01f)(noise);
        return all;
    });
    doc.EndEdit();
    const LabelLayers next = doc.Labels();
    const std::vector<JournalBatch> appended = take(false), rewritten = take(true);

    int killed = 0, previousFound = 0, nextFound = 0;
    for (int attempt = 0; attempt < 24; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            JournalWriter w;
            for (const JournalBatch& p : previousBatches)
                if (!w.Write(store->Folder(), store->FileFor(id), id, p, nullptr)) ::_exit(2);
            if (::write(ready[1], "x", 1) != 1) ::_exit(3);
            for (const JournalBatch& p : attempt % 2 ? rewritten : appended)
                if (!w.Write(store->Folder(), store->FileFor(id), id, p, nullptr)) ::_exit(4);
            ::_exit(0);
        }
        ::close(ready[1]);
        char c = 0;
        const bool started = ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
        if (started) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 60000));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(started) << "the child failed before its autosave, status " << status;
        if (WIFSIGNALED(status)) ++killed;
        const std::string withPrevious = RecoveredDifference(previous);
        const std::string withNext = withPrevious.empty() ? "" : RecoveredDifference(next);
        ASSERT_TRUE(withPrevious.empty() || withNext.empty()) << withPrevious << " / " << withNext;
        (withPrevious.empty() ? previousFound : nextFound)++;
    }
    EXPECT_GT(killed, 8) << "the kills came after the writes ended";
    EXPECT_GT(previousFound, 0) << "no kill fell inside a write";
}

// The worker: batches handed over while the user paints on, a failure that makes the next
// autosave whole, and a removal after which the next is whole too.
TEST_F(AutosaveJournal, TheWorkerWritesBatchesInOrderAndAFailureMakesTheNextAutosaveWhole) {
    Document doc;
    Load(doc);
    AutosaveTracker tracker(doc);
    std::mt19937 rng(23);
    AutosaveWorker worker(*store);
    auto autosave = [&](bool whole) {
        ASSERT_TRUE(tracker.Begin(whole || worker.TakeJournalFailure()));
        for (bool last = false; !last;) {
            JournalBatch batch = tracker.Step(std::chrono::microseconds(200), 4, 77);
            last = batch.last;
            worker.SubmitBatch(id, std::move(batch));
            Paint(doc, rng, false);
        }
    };
    for (int i = 0; i < 4; ++i) Paint(doc, rng, false);
    LabelLayers expected = doc.Labels();
    autosave(false);
    worker.Wait();
    EXPECT_EQ(worker.WaitingBatches(), 0u);
    EXPECT_EQ(worker.LastError(), "");
    EXPECT_EQ(RecoveredDifference(expected), "");

    // The file replaced behind the worker's back: the append fails, the journal stays whole, and
    // the next autosave (whole) brings everything.
    const std::string file = store->FileFor(id);
    const std::string kept = Slurp(file);
    fs::remove(file);
    Spit(file, kept);
    expected = doc.Labels();
    autosave(false);
    worker.Wait();
    EXPECT_NE(worker.LastError(), "");
    expected = doc.Labels();
    autosave(false);  // TakeJournalFailure makes it whole
    worker.Wait();
    EXPECT_EQ(worker.LastError(), "");
    EXPECT_EQ(RecoveredDifference(expected), "");

    // Removed: nothing is offered, and after Abandon the next autosave is whole again.
    worker.Remove(id);
    worker.Wait();
    EXPECT_FALSE(store->Find(id));
    tracker.Abandon();
    Paint(doc, rng, false);
    expected = doc.Labels();
    autosave(false);
    worker.Wait();
    EXPECT_EQ(RecoveredDifference(expected), "");
}

// A new volume while an autosave is under way ends it; the next one is whole, of the new grid.
TEST_F(AutosaveJournal, ANewVolumeEndsTheAutosaveUnderWay) {
    Document doc;
    Load(doc);
    AutosaveTracker tracker(doc);
    JournalWriter writer;
    std::mt19937 rng(31);
    for (int i = 0; i < 5; ++i) Paint(doc, rng, false);
    ASSERT_TRUE(tracker.Begin(false));
    JournalBatch batch = tracker.Step(std::chrono::microseconds(0), 1, 1);
    ASSERT_TRUE(batch.first);
    ASSERT_FALSE(batch.last);
    Load(doc);
    batch = tracker.Step(std::chrono::microseconds(0), 1, 1);
    EXPECT_FALSE(batch.first || batch.last);
    EXPECT_FALSE(tracker.Active());
    Paint(doc, rng, false);
    Autosave(tracker, writer, false);
    EXPECT_EQ(RecoveredDifference(doc.Labels()), "");
}

// Clean-up reads a journal as recovery does: a whole one of a volume still there stays, one with
// no whole commit goes, and age counts from the last commit's time.
TEST_F(AutosaveJournal, CleanUpKeepsAWholeJournalAndRemovesOneWithNoWholeCommit) {
    Document doc;
    Load(doc);
    AutosaveTracker tracker(doc);
    JournalWriter writer;
    std::mt19937 rng(41);
    Paint(doc, rng, false);
    Autosave(tracker, writer, false);
    const std::string file = store->FileFor(id);
    const std::int64_t savedAt = store->Find(id)->savedAt;
    store->CleanUp(30, savedAt + 29 * 86400);
    ASSERT_TRUE(fs::exists(file)) << "a whole journal of a volume that is still there";
    store->CleanUp(30, savedAt + 31 * 86400);
    EXPECT_FALSE(fs::exists(file)) << "older than the days kept, counted from its last commit";

    JournalWriter again;
    Paint(doc, rng, false);
    Autosave(tracker, again, true);
    const std::string bytes = Slurp(file);
    Spit(file, bytes.substr(0, bytes.size() - 3));
    store->CleanUp(30, savedAt);
    EXPECT_FALSE(fs::exists(file)) << "no whole commit: nothing to recover";
}
