// Autosaves: what is written comes back bit for bit, only to the very volume it was made for,
// and never when the file is torn or damaged; clean-up and the worker thread.
#include "Autosave.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string rather
// than a failure, so callers that need content check it themselves.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncates and rewrites the file in place. The stream is a temporary, so it is flushed and closed
// at the end of the statement, and a following stat or Find sees all the bytes. A failed write is
// not reported here.
void Spit(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Moves a file's modification time by `seconds` (negative: into the past).
void ShiftMtime(const std::string& path, int64_t seconds) {
    // utimensat sets both times at once, so the access time is read first and handed back
    // unchanged; only entry 1, the modification time, moves. Setting the time directly spares the
    // tests from sleeping until the clock has visibly advanced. A failing ASSERT here leaves this
    // helper only, not the test that called it.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    times[1].tv_sec += seconds;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Compares the bytes, not the floats: with == a NaN would differ from itself and -0.0f would equal
// 0.0f, so neither a preserved NaN nor a lost sign could be judged correctly.
bool SameBits(const VoxelBuffer& a, const VoxelBuffer& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// The parentheses matter: they ask for n copies of v, while braces, as in VoxelBuffer{42.0f}, list
// the elements themselves.
VoxelBuffer Filled(size_t n, float v) { return VoxelBuffer(n, v); }

// Gives each test its own folder tree with a "volumes" folder for the source files and a store
// beside it. Tests obtain an identity from MakeVolume, pass it to the store, and then look at the
// store's folder directly to see what was really left on disk.
class AutosaveTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep test processes running side by side out of each
        // other's folders. A leftover folder of the same name is cleared before use.
        root = fs::temp_directory_path() /
               ("carvell-autosave-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "volumes");
        // The store's folder is deliberately not created along with "volumes": it has to come from
        // the store itself, which is what makes the check of its 0700 mode meaningful.
        store = std::make_unique<AutosaveStore>((root / "store").string());
    }
    void TearDown() override { fs::remove_all(root); }

    // A volume file of some bytes and its identity; its content does not matter here.
    VolumeIdentity MakeVolume(const std::string& name, const Point3i& dims = {5, 4, 3}) {
        // The dims are the caller's claim and are not read from the file, so a few bytes of text
        // can stand for a volume of any size. Calling this twice with one name rewrites the file
        // and may change its modification time, which can leave the earlier identity out of date.
        const std::string path = (root / "volumes" / name).string();
        Spit(path, "voxels of " + name);
        VolumeIdentity id;
        // EXPECT and not ASSERT, because ASSERT returns without a value and so does not compile in
        // a function that returns one.
        EXPECT_TRUE(VolumeIdentity::Of(path, dims, id));
        return id;
    }
    static size_t Count(const VolumeIdentity& id) {
        // Each factor is widened before multiplying, so the product is not formed in int.
        return size_t(id.dims.x) * size_t(id.dims.y) * size_t(id.dims.z);
    }
    std::vector<std::string> StoreFiles() const {
        std::vector<std::string> names;
        // A store that has written nothing may have no folder yet, and directory_iterator would
        // throw on a missing one.
        if (!fs::exists(root / "store")) return names;
        for (const auto& e : fs::directory_iterator(root / "store")) names.push_back(e.path().filename().string());
        // Directory order is unspecified; sorting lets a test compare the result with a sorted
        // list of expected names.
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path root;
    std::unique_ptr<AutosaveStore> store;
};

TEST_F(AutosaveTest, RoundTripIsBitExactAndPrivate) {
    // 17 × 9 × 5 gives 765 values, enough for the special values at the front and for the run of
    // zeros from 100 to 599. The fixed seed gives the same generator sequence in each run.
    const VolumeIdentity id = MakeVolume("head.nii", {17, 9, 5});
    VoxelBuffer values(Count(id));
    std::mt19937 rng(7);
    for (float& v : values) v = std::uniform_real_distribution<float>(0, 1)(rng);
    // Values a float-to-text or a lossy path would change.
    values[0] = -0.0f;
    values[1] = std::numeric_limits<float>::denorm_min();
    values[2] = std::numeric_limits<float>::infinity();
    uint32_t payload = 0x7fc01234u;  // a NaN with a payload
    std::memcpy(&values[3], &payload, 4);
    for (size_t i = 100; i < 600; ++i) values[i] = 0;  // a run, as painting leaves

    // Taken before the write so that savedAt, which counts whole seconds, can be bracketed: it
    // must lie between this time and the time of the check, even if a second boundary passes in
    // between.
    const int64_t before = int64_t(std::time(nullptr));
    std::string why;
    ASSERT_TRUE(store->Write(id, values, &why)) << why;
    const std::optional<AutosaveInfo> found = store->Find(id);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->volume, id);
    EXPECT_GE(found->savedAt, before);
    EXPECT_LE(found->savedAt, int64_t(std::time(nullptr)));

    VoxelBuffer back;
    ASSERT_TRUE(store->Read(*found, back, &why)) << why;
    EXPECT_TRUE(SameBits(back, values));

    // A second write replaces the first under the same name and leaves no temporary.
    values[5] = 0.25f;
    ASSERT_TRUE(store->Write(id, values, &why)) << why;
    ASSERT_TRUE(store->Read(*store->Find(id), back, &why)) << why;
    EXPECT_TRUE(SameBits(back, values));
    ASSERT_EQ(StoreFiles().size(), 1u);

    struct stat st {};
    ASSERT_EQ(::stat(found->file.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions. This runs after the second
    // write, so it also shows that replacing the file did not loosen its mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((root / "store").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(AutosaveTest, TheStreamIsPlainZlibOfLittleEndianFloats) {
    // Read back with zlib alone: what the header's lengths and checksums promise is there.
    const VolumeIdentity id = MakeVolume("a.nii", {3, 2, 1});
    const VoxelBuffer values = {0.0f, 1.0f, 0.5f, -2.0f, 0.125f, 3.0f};
    ASSERT_TRUE(store->Write(id, values, nullptr));
    const std::string bytes = Slurp(store->FileFor(id));
    ASSERT_EQ(bytes.compare(0, 16, "CARVELL-AUTOSAVE"), 0);
    // The header is a fixed part of 84 bytes, then the volume's path without a terminator, then a
    // 4-byte checksum. A path of 40 bytes would put the compressed stream at offset 128. Other
    // tests here repeat this sum, so a change of the format has to be carried to them too.
    const size_t headerLength = 84 + id.path.size() + 4;
    ASSERT_GT(bytes.size(), headerLength);
    std::vector<unsigned char> out(values.size() * 4);
    uLongf outLength = uLongf(out.size());
    // uncompress returns Z_OK only for a complete stream that fits the output, so passing all the
    // bytes after the header shows that a whole stream starts right there. Six floats must come
    // out as 24 bytes.
    ASSERT_EQ(uncompress(out.data(), &outLength, reinterpret_cast<const Bytef*>(bytes.data() + headerLength),
                         uLong(bytes.size() - headerLength)),
              Z_OK);
    ASSERT_EQ(outLength, out.size());
    // 1.0f and -2.0f little-endian.
    EXPECT_EQ(out[4], 0x00);
    // 1.0f is 0x3f800000 and is value 1, so it fills bytes 4 to 7 as 00 00 80 3f. -2.0f is
    // 0xc0000000 and is value 3, so its high byte c0 is byte 15.
    EXPECT_EQ(out[7], 0x3f);
    EXPECT_EQ(out[15], 0xc0);
}

TEST_F(AutosaveTest, FindOffersNothingForAnotherOrAChangedVolume) {
    const VolumeIdentity id = MakeVolume("head.nii");
    ASSERT_TRUE(store->Write(id, Filled(Count(id), 0.5f), nullptr));
    // The control for the cases below: the autosave is found for the unchanged volume, so a later
    // refusal comes from what the case changed.
    ASSERT_TRUE(store->Find(id));

    struct Case {
        const char* name;
        // A function rather than a ready identity, because some cases alter the file on disk. The
        // alteration then happens when the case's turn comes, not while the table is being built.
        // The cases run in order on the same file.
        std::function<VolumeIdentity()> asked;
        int64_t notBefore;
    };
    const Case cases[] = {
        {"another volume", [&] { return MakeVolume("other.nii"); }, 0},
        {"other dims", [&] { VolumeIdentity o = id; o.dims = {5, 3, 4}; return o; }, 0},
        {"file grew",
         [&] {
             std::ofstream(id.path, std::ios::binary | std::ios::app) << 'x';
             VolumeIdentity now;
             EXPECT_TRUE(VolumeIdentity::Of(id.path, id.dims, now));
             EXPECT_NE(now.size, id.size);
             return now;
         },
         0},
        {"same size, rewritten later",
         [&] {
             Spit(id.path, Slurp(id.path).replace(0, 1, "V"));
             ShiftMtime(id.path, 5);
             VolumeIdentity now;
             EXPECT_TRUE(VolumeIdentity::Of(id.path, id.dims, now));
             EXPECT_NE(now.mtime, id.mtime);
             return now;
         },
         0},
        {"saved since the autosave", [&] { return id; }, int64_t(std::time(nullptr)) + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(store->Find(c.asked(), c.notBefore));
    }
}

TEST_F(AutosaveTest, ASymbolicLinkFindsTheAutosaveOfItsTarget) {
    const VolumeIdentity id = MakeVolume("head.nii");
    ASSERT_TRUE(store->Write(id, Filled(Count(id), 1.0f), nullptr));
    fs::create_symlink(id.path, root / "link.nii");
    VolumeIdentity viaLink;
    // The path goes into "volumes", back out through ".." and then through the link. Equality with
    // id holds only if the identity records the resolved path, not the spelling it was given.
    ASSERT_TRUE(VolumeIdentity::Of((root / "volumes" / ".." / "link.nii").string(), id.dims, viaLink));
    EXPECT_EQ(viaLink, id);
    EXPECT_TRUE(store->Find(viaLink));

    std::string why;
    EXPECT_FALSE(VolumeIdentity::Of((root / "missing.nii").string(), id.dims, viaLink, &why));
    EXPECT_NE(why, "");
}

TEST_F(AutosaveTest, ASeriesFolderChangesWhenASliceIsRewrittenInPlace) {
    fs::create_directories(root / "series");
    Spit((root / "series" / "1.dcm").string(), "slice one");
    Spit((root / "series" / "2.dcm").string(), "slice two");
    VolumeIdentity before, after;
    ASSERT_TRUE(VolumeIdentity::Of((root / "series").string(), {4, 4, 2}, before));
    // For a folder the size is the sum of its files: two slices of 9 bytes each make 18.
    EXPECT_EQ(before.size, 18u);
    // The size stays 18 and no entry is added or removed, so the slice's own modification time is
    // the only thing that can tell the two identities apart.
    ShiftMtime((root / "series" / "2.dcm").string(), 10);  // the folder's own mtime stays
    ASSERT_TRUE(VolumeIdentity::Of((root / "series").string(), {4, 4, 2}, after));
    EXPECT_NE(after, before);
}

TEST_F(AutosaveTest, ATornAutosaveIsNeverOffered) {
    const VolumeIdentity id = MakeVolume("head.nii", {32, 32, 8});
    VoxelBuffer values(Count(id));
    for (size_t i = 0; i < values.size(); ++i) values[i] = float(i % 97) / 97;
    ASSERT_TRUE(store->Write(id, values, nullptr));
    const std::string file = store->FileFor(id);
    const std::string whole = Slurp(file);
    // Kept from the intact file, so that Read can be called on the torn ones below, where Find no
    // longer returns anything to pass on.
    const AutosaveInfo info = *store->Find(id);
    const size_t header = 84 + id.path.size() + 4;

    // The cuts sit on the borders of the format: nothing, inside and just after the 16-byte magic,
    // one short of the fixed 84 bytes and exactly there, around the end of the header, in the
    // middle of the stream and one byte before its end.
    for (size_t length : {size_t(0), size_t(1), size_t(16), size_t(83), size_t(84), header - 1, header,
                          header + 1, (header + whole.size()) / 2, whole.size() - 1}) {
        SCOPED_TRACE("cut at " + std::to_string(length) + " of " + std::to_string(whole.size()));
        Spit(file, whole.substr(0, length));
        EXPECT_FALSE(store->Find(id));
        // A file torn after it was found is still refused when read.
        VoxelBuffer back = {42.0f};
        std::string why;
        EXPECT_FALSE(store->Read(info, back, &why));
        EXPECT_NE(why, "");
        // The output keeps its old content on refusal, so a caller does not end up with half an
        // autosave in its buffer.
        EXPECT_EQ(back, VoxelBuffer{42.0f});
    }
    // A trailing byte is no more acceptable than a missing one.
    Spit(file, whole + '\0');
    EXPECT_FALSE(store->Find(id));
}

TEST_F(AutosaveTest, AWriteKilledHalfwayLeavesTheEarlierAutosaveOffered) {
    const VolumeIdentity id = MakeVolume("head.nii");
    ASSERT_TRUE(store->Write(id, Filled(Count(id), 0.25f), nullptr));
    const std::string whole = Slurp(store->FileFor(id));
    // What a kill mid-write leaves: a temporary beside the file, cut short.
    const std::string temp = store->FileFor(id) + "-tmp-Ab12Cd";
    Spit(temp, whole.substr(0, whole.size() / 2));

    VoxelBuffer back;
    const std::optional<AutosaveInfo> found = store->Find(id);
    ASSERT_TRUE(found);
    ASSERT_TRUE(store->Read(*found, back, nullptr));
    EXPECT_TRUE(SameBits(back, Filled(Count(id), 0.25f)));

    // With only the temporary left (the first write killed), nothing is offered.
    fs::remove(store->FileFor(id));
    EXPECT_FALSE(store->Find(id));
}

TEST_F(AutosaveTest, AWriteThatFailsOrIsCancelledLeavesTheEarlierAutosaveAndNoTemporary) {
    const VolumeIdentity id = MakeVolume("head.nii");
    ASSERT_TRUE(store->Write(id, Filled(Count(id), 0.25f), nullptr));
    const std::string before = Slurp(store->FileFor(id));

    std::string why;
    // 59 values for dims of 5 × 4 × 3 = 60.
    EXPECT_FALSE(store->Write(id, Filled(Count(id) - 1, 1.0f), &why));  // does not fit the dims
    EXPECT_NE(why, "");
    // The flag is already set when Write is called, so this covers cancellation without depending
    // on timing.
    const std::atomic<bool> cancelled{true};
    why.clear();
    EXPECT_FALSE(store->Write(id, Filled(Count(id), 1.0f), &why, &cancelled));
    EXPECT_NE(why, "");
    // Comparing the file's bytes, not just asking Find, shows that neither failed call touched the
    // earlier autosave.
    EXPECT_EQ(Slurp(store->FileFor(id)), before);
    EXPECT_EQ(StoreFiles().size(), 1u);

    // "head.nii" is a regular file, so no folder can be created beneath it and the write fails
    // before there is a place for its data.
    AutosaveStore nowhere((root / "volumes" / "head.nii" / "sub").string());  // a file in the way
    EXPECT_FALSE(nowhere.Write(id, Filled(Count(id), 1.0f), &why));
    EXPECT_NE(why, "");
}

TEST_F(AutosaveTest, AChangedByteIsRejected) {
    const VolumeIdentity id = MakeVolume("head.nii", {16, 16, 4});
    VoxelBuffer values(Count(id));
    for (size_t i = 0; i < values.size(); ++i) values[i] = float(i % 13) / 13;
    ASSERT_TRUE(store->Write(id, values, nullptr));
    const std::string file = store->FileFor(id);
    const std::string whole = Slurp(file);
    const size_t header = 84 + id.path.size() + 4;
    // Offsets lie inside the named field, not always at its start: the 8-byte stream length begins
    // at 68 and the stream's checksum at 80, so 77 is the second byte of the value checksum in 76
    // to 79. The path starts at 84, and the header checksum is the last 4 bytes of the header.
    const struct {
        const char* name;
        size_t at;
    } cases[] = {{"magic", 3},           {"version", 16},          {"volume size", 24},
                 {"dims", 44},           {"saved time", 56},       {"value checksum", 77},
                 {"path", 90},           {"header checksum", header - 2},
                 {"first data byte", header}, {"middle of the data", (header + whole.size()) / 2},
                 {"last data byte", whole.size() - 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bad = whole;
        // XOR with a non-zero mask always changes the byte, whatever it was. Each case starts from
        // the intact copy, so one bit is wrong at a time.
        bad[c.at] = char(bad[c.at] ^ 0x10);
        Spit(file, bad);
        EXPECT_FALSE(store->Find(id));
    }
    Spit(file, whole);
    // The intact bytes are accepted again, so the refusals above were due to the flipped bits and
    // not to the file having been rewritten.
    EXPECT_TRUE(store->Find(id));
}

TEST_F(AutosaveTest, ReadChecksTheValuesEvenWhenEveryOtherChecksumIsRight) {
    // A stream that inflates cleanly to the wrong values, with header and compressed
    // checksums made to match: only the values' checksum can tell.
    const VolumeIdentity id = MakeVolume("head.nii", {4, 4, 4});
    ASSERT_TRUE(store->Write(id, Filled(Count(id), 0.5f), nullptr));
    const std::string file = store->FileFor(id);
    std::string bytes = Slurp(file);
    const size_t header = 84 + id.path.size() + 4;

    // The same number of values as were written, so the inflated length of 256 bytes still agrees
    // with the header and no length check can catch the swap first.
    const VoxelBuffer other = Filled(Count(id), 0.75f);
    std::vector<unsigned char> packed(compressBound(uLong(other.size() * 4)));
    uLongf packedLength = uLongf(packed.size());
    ASSERT_EQ(compress(packed.data(), &packedLength, reinterpret_cast<const Bytef*>(other.data()),
                       uLong(other.size() * 4)),
              Z_OK);
    // Stores little-endian whatever the host's byte order: 0x01020304 is laid down as 04 03 02 01.
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes[at + size_t(i)] = char(v >> (8 * i));
    };
    auto put64 = [&](size_t at, uint64_t v) {
        for (int i = 0; i < 8; ++i) bytes[at + size_t(i)] = char(v >> (8 * i));
    };
    bytes.resize(header);
    bytes.append(reinterpret_cast<const char*>(packed.data()), packedLength);
    put64(68, packedLength);
    // Bytes 76 to 79, the checksum of the values, are left alone on purpose. They still describe
    // the 0.5f values and are the one thing that disagrees with the new stream.
    put32(80, uint32_t(crc32(0, packed.data(), uInt(packedLength))));
    // Must come last: this checksum covers the header bytes before it, including the length and
    // the stream checksum just patched. Computed earlier, it would be stale and Find would refuse
    // the file for the wrong reason.
    put32(header - 4, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), uInt(header - 4))));
    Spit(file, bytes);

    const std::optional<AutosaveInfo> found = store->Find(id);
    ASSERT_TRUE(found);  // Find does not inflate
    VoxelBuffer back;
    std::string why;
    EXPECT_FALSE(store->Read(*found, back, &why));
    EXPECT_NE(why, "");
    EXPECT_TRUE(back.empty());
}

TEST_F(AutosaveTest, RemoveDeletesOnlyThatVolumesAutosave) {
    const VolumeIdentity a = MakeVolume("a.nii"), b = MakeVolume("b.nii");
    ASSERT_TRUE(store->Write(a, Filled(Count(a), 1.0f), nullptr));
    ASSERT_TRUE(store->Write(b, Filled(Count(b), 1.0f), nullptr));
    store->Remove(a);
    EXPECT_FALSE(store->Find(a));
    EXPECT_FALSE(fs::exists(store->FileFor(a)));
    EXPECT_TRUE(store->Find(b));
    store->Remove(a);  // nothing left to remove: harmless

    // A file under b's name that records another path (a hash collision) is not b's to remove.
    VolumeIdentity twin = b;
    twin.path += "-twin";
    const std::string twinFile = store->FileFor(twin);
    ASSERT_TRUE(store->Write(twin, Filled(Count(twin), 1.0f), nullptr));
    // The rename replaces b's own autosave, so b's file name now holds a header that records the
    // twin's path. Remove must therefore look at the recorded path and not trust the name alone.
    fs::rename(twinFile, store->FileFor(b));
    store->Remove(b);
    EXPECT_TRUE(fs::exists(store->FileFor(b)));
}

TEST_F(AutosaveTest, CleanUpRemovesWhatCanNoLongerBeRecoveredAndKeepsTheRest) {
    const VolumeIdentity kept = MakeVolume("kept.nii"), gone = MakeVolume("gone.nii"),
                         changed = MakeVolume("changed.nii");
    for (const VolumeIdentity& id : {kept, gone, changed})
        ASSERT_TRUE(store->Write(id, Filled(Count(id), 0.5f), nullptr));
    fs::remove(gone.path);
    // Appending changes the size, so the volume no longer matches its autosave even if both writes
    // fall within one tick of the file clock.
    std::ofstream(changed.path, std::ios::app) << "more";
    const fs::path folder = root / "store";
    Spit((folder / "0123456789abcdef.autosave").string(), "CARVELL-AUTOSAVE but torn");
    Spit((folder / "0123456789abcdef.autosave-tmp-old000").string(), "left by a crash");
    // Two hours old against one just made: age is what separates a temporary abandoned by a crash
    // from one that another process may still be writing.
    ShiftMtime((folder / "0123456789abcdef.autosave-tmp-old000").string(), -2 * 3600);
    Spit((folder / "0123456789abcdef.autosave-tmp-new000").string(), "another instance writing");
    Spit((folder / "notes.txt").string(), "not ours");

    store->CleanUp(30);
    const fs::path keptName = fs::path(store->FileFor(kept)).filename();
    // What must stay is the autosave of the unchanged volume, the fresh temporary and the foreign
    // file. The autosaves of the missing and the changed volume, the torn one and the old
    // temporary are gone.
    std::vector<std::string> expected = {"0123456789abcdef.autosave-tmp-new000", keptName.string(), "notes.txt"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(StoreFiles(), expected);
    EXPECT_TRUE(store->Find(kept));

    // Age counts from when the autosave was made, not from the file's time.
    const int64_t now = int64_t(std::time(nullptr));
    // Passing the time lets the test age the autosave without touching it: with a limit of 30
    // days, day 29 keeps it and day 31 removes it, although its volume is still there and
    // unchanged.
    store->CleanUp(30, now + 29 * 86400);
    EXPECT_TRUE(store->Find(kept));
    store->CleanUp(30, now + 31 * 86400);
    EXPECT_FALSE(fs::exists(store->FileFor(kept)));
    EXPECT_TRUE(fs::exists(folder / "notes.txt"));

    AutosaveStore((root / "never-made").string()).CleanUp();  // no folder yet: nothing to do
}

TEST_F(AutosaveTest, TheWorkerWritesTheLastSubmission) {
    const VolumeIdentity id = MakeVolume("head.nii", {64, 64, 16});
    AutosaveWorker worker(*store);
    // Warm prepares a buffer on the worker ahead of the first save. After Wait, TakeBuffer must
    // hand over one of the full 65536 values, all zero.
    worker.Warm(Count(id));
    worker.Wait();
    const VoxelBuffer warmed = worker.TakeBuffer();
    EXPECT_EQ(warmed.size(), Count(id));
    EXPECT_EQ(std::count(warmed.begin(), warmed.end(), 0.0f), std::ptrdiff_t(Count(id)));
    // Alternates the two ways of submitting: SubmitCopy with a buffer of the caller's, and
    // TakeBuffer followed by Submit, which moves a recycled one. Earlier submissions may be
    // overtaken by later ones; only number 40, a SubmitCopy, is required on disk.
    for (int i = 1; i <= 40; ++i) {
        if (i % 2 == 0) {
            worker.SubmitCopy(id, Filled(Count(id), float(i)));
        } else {
            VoxelBuffer copy = worker.TakeBuffer();
            // assign sets both size and content, because a recycled buffer may come back with
            // another size or with old values.
            copy.assign(Count(id), float(i));
            worker.Submit(id, std::move(copy));
        }
    }
    worker.Wait();
    EXPECT_EQ(worker.LastError(), "");
    VoxelBuffer back;
    const std::optional<AutosaveInfo> found = store->Find(id);
    ASSERT_TRUE(found);
    ASSERT_TRUE(store->Read(*found, back, nullptr));
    EXPECT_TRUE(SameBits(back, Filled(Count(id), 40.0f)));
    // The finished write hands its buffer back for the next copy.
    EXPECT_GE(worker.TakeBuffer().capacity(), Count(id));

    // A failed write is reported.
    VolumeIdentity misfit = id;
    // Two values for a 1 × 1 × 1 volume make the store refuse the write on the worker's thread,
    // where the caller has no return value to look at; LastError is how it learns of it.
    misfit.dims = {1, 1, 1};
    worker.Submit(misfit, Filled(2, 1.0f));
    worker.Wait();
    EXPECT_NE(worker.LastError(), "");
}

TEST_F(AutosaveTest, TheWorkersRemovalComesAfterItsWrites) {
    const VolumeIdentity a = MakeVolume("a.nii", {256, 256, 64}), b = MakeVolume("b.nii");
    // 256 × 256 × 64 random floats are 16 MiB that hardly compress, which keeps the worker busy
    // long enough for Remove to meet a write in progress.
    VoxelBuffer noise(Count(a));
    std::mt19937 rng(5);
    for (float& v : noise) v = std::uniform_real_distribution<float>(0, 1)(rng);  // slow to compress
    {
        AutosaveWorker worker(*store);
        worker.Submit(a, noise);
        worker.Submit(b, Filled(Count(b), 0.5f));
        // A save while the autosave is being written: the pause lets the write get under way,
        // where dropping it from the queue is no longer enough.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        // The outcome must be the same whether the write of a is still queued, running or already
        // finished, so a slow or fast machine changes which path is exercised but not what is
        // expected.
        worker.Remove(a);
        worker.Wait();
        EXPECT_FALSE(fs::exists(store->FileFor(a)));
        EXPECT_TRUE(store->Find(b));

        worker.Submit(b, Filled(Count(b), 0.75f));
        // No Wait here: the scope ends with the removal possibly still queued, so the destructor
        // has to finish it before it returns.
        worker.Remove(b);
    }  // the destructor still carries out the removal
    EXPECT_FALSE(fs::exists(store->FileFor(b)));
    // An empty folder also shows that an interrupted write of a took its temporary with it.
    EXPECT_EQ(StoreFiles(), std::vector<std::string>{});
}

TEST_F(AutosaveTest, DestroyingTheWorkerMidWriteLeavesAWholeAutosaveOrNone) {
    const VolumeIdentity id = MakeVolume("big.nii", {256, 256, 64});
    VoxelBuffer noise(Count(id));
    std::mt19937 rng(3);
    for (float& v : noise) v = std::uniform_real_distribution<float>(0, 1)(rng);  // slow to compress
    // Gives the store a complete autosave to fall back on. Its constant values are easily told
    // from the noise, so the final check can see which of the two survived whole.
    ASSERT_TRUE(store->Write(id, Filled(Count(id), 0.5f), nullptr));
    {
        AutosaveWorker worker(*store);
        worker.Submit(id, noise);
        worker.Submit(id, noise);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Either the earlier autosave (the write was cancelled) or the new one, whole; no temporary.
    ASSERT_EQ(StoreFiles().size(), 1u);
    VoxelBuffer back;
    const std::optional<AutosaveInfo> found = store->Find(id);
    ASSERT_TRUE(found);
    ASSERT_TRUE(store->Read(*found, back, nullptr));
    EXPECT_TRUE(SameBits(back, Filled(Count(id), 0.5f)) || SameBits(back, noise));
}

}  // namespace

namespace {

// Two labels over a grid of several 16³ blocks, every stored block holding values (a block of
// zeros is not stored by the label file), one of them a value a lossy path would change.
LabelLayers TwoLabels(const Point3i& dims) {
    LabelLayers l;
    l.nx = dims.x;
    l.ny = dims.y;
    l.nz = dims.z;
    l.table = {LabelInfo{1, "Liver", {200, 30, 10}, true, false}, LabelInfo{7, "Tumour", {10, 30, 200}, false, true}};
    std::mt19937 rng(11);
    l.layers.resize(2);
    // 40 × 36 × 20 voxels take 3 × 3 × 2 = 18 blocks, so these indices exist and leave gaps
    // between stored blocks. The first label gets blocks 0, 1 and 5, the second only 0 and 5, so
    // the layers also differ in length.
    for (std::int64_t b : {0, 1, 5}) {
        std::vector<float> block(4096);
        for (float& v : block) v = std::uniform_real_distribution<float>(0.01f, 0.49f)(rng);
        l.layers[0].blocks.push_back({b, block});
        if (b != 1) {
            // The block was copied into the first layer already, so it can be reused here. With v
            // between 0.01 and 0.49 the difference stays above zero, as a stored block needs.
            for (float& v : block) v = 0.5f - v;
            l.layers[1].blocks.push_back({b, block});
        }
    }
    l.layers[1].blocks[0].second[0] = std::numeric_limits<float>::denorm_min();
    return l;
}

// Compares the table field by field and the values by their bits. Blocks are matched by position,
// so their order counts too. The loop runs over the table and uses the same index for the layers,
// so both must have one layer per table entry.
bool SameLabels(const LabelLayers& a, const LabelLayers& b) {
    if (a.nx != b.nx || a.ny != b.ny || a.nz != b.nz || a.table.size() != b.table.size() ||
        a.layers.size() != b.layers.size())
        return false;
    for (size_t i = 0; i < a.table.size(); ++i) {
        const LabelInfo &x = a.table[i], &y = b.table[i];
        if (x.value != y.value || x.name != y.name || x.colour != y.colour || x.visible != y.visible || x.locked != y.locked)
            return false;
        if (a.layers[i].blocks.size() != b.layers[i].blocks.size()) return false;
        for (size_t k = 0; k < a.layers[i].blocks.size(); ++k) {
            const auto &p = a.layers[i].blocks[k], &q = b.layers[i].blocks[k];
            if (p.first != q.first || p.second.size() != q.second.size() ||
                std::memcmp(p.second.data(), q.second.data(), p.second.size() * sizeof(float)) != 0)
                return false;
        }
    }
    return true;
}

}  // namespace

TEST_F(AutosaveTest, SeveralLabelsComeBackBitForBitAndOnlyThroughReadLabels) {
    const VolumeIdentity id = MakeVolume("head.nii", {40, 36, 20});
    const LabelLayers labels = TwoLabels(id.dims);
    std::string why;
    ASSERT_TRUE(store->WriteLabels(id, labels, &why)) << why;
    const std::optional<AutosaveInfo> found = store->Find(id);
    ASSERT_TRUE(found);
    // Find serves both kinds under one file name; this flag tells the caller whether Read or
    // ReadLabels applies.
    EXPECT_TRUE(found->labels);
    LabelLayers back;
    ASSERT_TRUE(store->ReadLabels(*found, back, &why)) << why;
    EXPECT_TRUE(SameLabels(back, labels));
    // Private, and nothing but the autosave is left in the folder (the label file made on the
    // way and the one read back are temporaries).
    EXPECT_EQ(StoreFiles().size(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(found->file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Each kind is read by its own function only, leaving the output as it was.
    VoxelBuffer values = {42.0f};
    EXPECT_FALSE(store->Read(*found, values, &why));
    EXPECT_EQ(values, VoxelBuffer{42.0f});
    // Written for the same volume, so it replaces the autosave of labels. ReadLabels must now
    // refuse, and back still holds the labels read earlier.
    ASSERT_TRUE(store->Write(id, Filled(Count(id), 0.5f), &why)) << why;
    const std::optional<AutosaveInfo> single = store->Find(id);
    ASSERT_TRUE(single);
    EXPECT_FALSE(single->labels);
    EXPECT_FALSE(store->ReadLabels(*single, back, &why));
    EXPECT_TRUE(SameLabels(back, labels));

    // Labels of another grid than the volume's are not written.
    LabelLayers misfit = labels;
    // 19 layers of voxels against the volume's 20: the grid must match exactly, not merely fit
    // inside.
    misfit.nz = 19;
    EXPECT_FALSE(store->WriteLabels(id, misfit, &why));
    EXPECT_NE(why, "");
    // Clean-up keeps an autosave of labels of a volume that is still there.
    ASSERT_TRUE(store->WriteLabels(id, labels, &why)) << why;
    store->CleanUp();
    EXPECT_TRUE(store->Find(id));
}

TEST_F(AutosaveTest, ADamagedAutosaveOfLabelsIsRefused) {
    const VolumeIdentity id = MakeVolume("head.nii", {40, 36, 20});
    ASSERT_TRUE(store->WriteLabels(id, TwoLabels(id.dims), nullptr));
    const std::string file = store->FileFor(id);
    const std::string whole = Slurp(file);
    const AutosaveInfo info = *store->Find(id);
    const size_t header = 84 + id.path.size() + 4;
    // One byte each from the version, the start, the middle and the end of the stream. ReadLabels
    // gets the info found before the damage, so it has to check the file again itself.
    for (size_t at : {size_t(16), header, (header + whole.size()) / 2, whole.size() - 1}) {
        SCOPED_TRACE("byte " + std::to_string(at));
        std::string changed = whole;
        changed[at] = char(changed[at] ^ 0x20);
        Spit(file, changed);
        EXPECT_FALSE(store->Find(id));
        LabelLayers back;
        std::string why;
        EXPECT_FALSE(store->ReadLabels(info, back, &why));
        EXPECT_NE(why, "");
        EXPECT_TRUE(back.table.empty());
    }
    Spit(file, whole.substr(0, whole.size() - 1));
    EXPECT_FALSE(store->Find(id));
}

TEST_F(AutosaveTest, TheWorkersLastSubmissionWinsWhicheverKind) {
    const VolumeIdentity id = MakeVolume("head.nii", {40, 36, 20});
    const LabelLayers labels = TwoLabels(id.dims);
    AutosaveWorker worker(*store);
    // Labels added, then all but one deleted: the one label's autosave replaces the table's.
    worker.SubmitLabels(id, labels);
    worker.SubmitCopy(id, Filled(Count(id), 0.25f));
    worker.Wait();
    std::optional<AutosaveInfo> found = store->Find(id);
    ASSERT_TRUE(found);
    EXPECT_FALSE(found->labels);
    worker.SubmitCopy(id, Filled(Count(id), 0.5f));
    worker.SubmitLabels(id, labels);
    worker.Wait();
    EXPECT_EQ(worker.LastError(), "");
    found = store->Find(id);
    ASSERT_TRUE(found);
    ASSERT_TRUE(found->labels);
    LabelLayers back;
    ASSERT_TRUE(store->ReadLabels(*found, back, nullptr));
    EXPECT_TRUE(SameLabels(back, labels));
}

TEST_F(AutosaveTest, ALabelsAutosaveClaimingMoreThanItsDataCanHoldIsRefusedBeforeAllocating) {
    // A header with a right checksum whose length of the label file no stream of its size could
    // inflate to: refused as a damaged file instead of asking for that much memory.
    const VolumeIdentity id = MakeVolume("head.nii", {40, 36, 20});
    ASSERT_TRUE(store->WriteLabels(id, TwoLabels(id.dims), nullptr));
    const std::string file = store->FileFor(id);
    const std::string whole = Slurp(file);
    const AutosaveInfo info = *store->Find(id);
    const size_t header = 84 + id.path.size() + 4;
    // 2^40 bytes is 1 TiB, while deflate expands by roughly 1032 to 1 at most, so a small file
    // cannot hold it. 2^62 tries a length near the top of the 64-bit range.
    for (uint64_t claimed : {uint64_t(1) << 40, uint64_t(1) << 62}) {
        SCOPED_TRACE(claimed);
        std::string bytes = whole;
        // The claimed length sits little-endian in bytes 60 to 67: 2^40 becomes a 1 in byte 65,
        // and 2^62 becomes 0x40 in byte 67.
        for (int i = 0; i < 8; ++i) bytes[60 + size_t(i)] = char(claimed >> (8 * i));
        // Recomputed after the patch, so the header passes its checksum and the length itself has
        // to be judged.
        const uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), uInt(header - 4)));
        for (int i = 0; i < 4; ++i) bytes[header - 4 + size_t(i)] = char(crc >> (8 * i));
        Spit(file, bytes);
        EXPECT_FALSE(store->Find(id));
        LabelLayers back;
        std::string why;
        EXPECT_FALSE(store->ReadLabels(info, back, &why));
        // The exact message is checked because it shows which test refused the file: the size
        // check, and not a failed allocation or inflation.
        EXPECT_EQ(why, "The autosave's size does not fit its dimensions.");
    }
}
