// The segmentation, edit, display and information commands on a real main window: each
// operation directly, and the handlers with their dialogs answered by a script.
#include "CommandsTestSupport.h"
#include "GuiTestSupport.h"
#include "LabelFiles.h"
#include "MainWindow.h"

#include <gtest/gtest.h>
#include <wx/clipbrd.h>
#include <wx/statusbr.h>
#include <wx/weakref.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <cctype>
#include <sstream>

using guitest::ScriptedDialogs;

namespace {

// Reads through stream-buffer iterators, so whitespace, zero bytes and line ends come back exactly
// as stored; the tests compare files byte for byte with it. A file that cannot be opened gives an
// empty string, not an error.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Asks only whether stat succeeds, so a folder counts as existing as well as a file.
bool Exists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

// A legacy VTK file of nx x 1 x 1 elements of the given scalar type, each element's bytes
// given in file (big-endian) order: written by hand, not by the program's own writer.
std::string WriteVtkFile(const std::string& path, const std::string& type, int nx, const std::string& data) {
    // Binary mode keeps the raw bytes after the header as given. `data` must hold exactly nx
    // elements of `type`, since nothing here checks its length against DIMENSIONS.
    std::ofstream out(path, std::ios::binary);
    // The spacing of 3 3 3 matches no volume the tests use, so a test that then finds the volume's
    // spacing on the segmentation knows it was not taken from the file.
    out << "# vtk DataFile Version 3.0\nhand-made\nBINARY\nDATASET STRUCTURED_POINTS\n"
        << "DIMENSIONS " << nx << " 1 1\nSPACING 3 3 3\nPOINT_DATA " << nx << "\n"
        << "SCALARS mask " << type << "\nLOOKUP_TABLE default\n"
        << data;
    return path;
}

// Copies the value's bytes in memory order and reverses them when the machine is little-endian,
// which shows in the first byte of a 16-bit 1 being 1. The short 1000 is 0x03E8: it lies in memory
// as E8 03 and comes out as 03 E8.
std::string BigEndian(const void* value, size_t size) {
    std::string bytes(static_cast<const char*>(value), size);
    const uint16_t probe = 1;
    if (*reinterpret_cast<const unsigned char*>(&probe) == 1) std::reverse(bytes.begin(), bytes.end());
    return bytes;
}
// Two bytes a value, in list order: {0, 1000, -3, 1} becomes 00 00 03 E8 FF FD 00 01.
std::string Shorts(std::initializer_list<int16_t> values) {
    std::string out;
    for (int16_t v : values) out += BigEndian(&v, 2);
    return out;
}
// Four bytes a value. The bit pattern is copied without conversion, so a NaN reaches the file as a
// NaN.
std::string Floats(std::initializer_list<float> values) {
    std::string out;
    for (float v : values) out += BigEndian(&v, 4);
    return out;
}

// Makes every write beyond a few bytes fail for its lifetime, as a full disk does.
class FileSizeLimit {
public:
    // The limit holds for the whole process, not for one file, so an instance should live no
    // longer than the save it is meant to break.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved);
        // Crossing the limit raises SIGXFSZ, whose default action ends the process. With the
        // signal ignored the write fails with an error instead, which is what the code under test
        // must handle; so this comes before the limit is lowered.
        previous = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved;
        // Only the soft limit is lowered. An unprivileged process may raise it again up to the
        // hard limit, which the destructor relies on.
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Undoes the constructor in reverse: the limit is lifted while the signal is still ignored, so
    // there is no moment with the low limit in force and the default action back in place.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous);
    }

private:
    rlimit saved{};
    void (*previous)(int) = nullptr;
};

// Field 0 carries the paint mode and the progress texts that these tests check.
wxString StatusText(MainWindow* window) { return window->GetStatusBar()->GetStatusText(0); }

// Fixture for the command tests. A test that lets the window close itself calls Watch() first,
// then sends the command, then calls ClosedAndGone(); the weak reference tells when the frame is
// really deleted, and `window` is set to null so that nothing destroys it a second time.
class Commands : public guitest::MainWindowTest {
protected:
    // A 4 x 3 x 2 volume with spacing (0.5, 0.5, 2), loaded through the real volume load.
    void LoadSmallVolume() {
        // Each voxel's value spells its position: (3, 2, 1) holds 3 + 20 + 100 = 123. The ASSERT
        // macros return from this helper only, so the calling test runs on after a failure here.
        ASSERT_TRUE(LoadVolume(guitest::MakeVolume({4, 3, 2}, {0.5, 0.5, 2},
                                                   [](int x, int y, int z) { return float(x + 10 * y + 100 * z); })));
        ASSERT_TRUE(window->GetDocument().VolumeLoaded());
    }

    // What a tool does: one named edit that reports its box, then changes the segmentation.
    void Stroke(float value) {
        // BeginEdit and EndEdit bracket the change into one undo step, and the name given here is
        // the one that UndoName() and the Edit menu show.
        Document& doc = window->GetDocument();
        doc.BeginEdit("paint stroke");
        const Point3i d = doc.Segmentation().dims;
        // Box bounds are half-open, so 0 to d.x covers all columns. The box is reported before the
        // voxels are written, while the old values are still there.
        doc.MarkChanged(VoxelBox{0, d.x, 0, d.y, 0, d.z});
        // Writes every second voxel, 12 of the 24 in the small volume, so a painted segmentation
        // differs both from an empty one and from one filled with the same value.
        for (size_t i = 0; i < doc.SegmentationForTest().voxels.size(); i += 2) doc.SegmentationForTest().voxels[i] = value;
        doc.EndEdit();
    }

    // Runs the command's handler synchronously: its dialogs have been shown and answered when this
    // returns, so the script of answers must be ready beforehand. The event goes to the frame and
    // not through the menu item, so a command can be sent even while its item is disabled.
    void Send(int id) {
        wxCommandEvent event(wxEVT_MENU, id);
        event.SetEventObject(window);
        window->ProcessWindowEvent(event);
    }

    // Once the frame has closed itself the fixture has nothing left to destroy.
    bool ClosedAndGone() {
        // A closed frame is deleted later, from the event loop, hence the wait. Watch() must have
        // been called: a weak reference that was never set is null too and would pass at once.
        const bool gone = guitest::WaitFor([&] { return !watch; });
        if (gone) window = nullptr;
        return gone;
    }

    // `watching` separates a frame that was watched and has gone from one that was never watched,
    // as `watch` is null in both cases.
    void Watch() {
        watch = window;
        watching = true;
    }

    void TearDown() override {
        // Covers a test that ended before it reached ClosedAndGone(), for example at a failed
        // assertion, when `window` would still point to the deleted frame.
        if (watching && !watch) window = nullptr;  // closed by the test, already deleted
        guitest::MainWindowTest::TearDown();
    }

    guitest::TemporaryHome home;  // before the window: the constructor reads the preferences
    // Becomes null by itself when the frame is destroyed, which a plain pointer would not do.
    wxWeakRef<MainWindow> watch;
    bool watching = false;
};

// ---- Load and save ----

TEST_F(Commands, SavedSegmentationLoadsBackWithTheSameValuesAndTheVolumesSpacing) {
    LoadSmallVolume();
    // 24 values for 4 x 3 x 2 voxels. Fractions such as 0.123456789f and 1e-7f are there because
    // they survive only if the file keeps full single precision; the comparison after loading is
    // exact.
    const VoxelBuffer painted = {0, 1, 0.25f, 0.5f, 0.123456789f, 1e-7f, 0.999999f, 1,
                                        0, 0,  0.75f, 0.3f, 0,            1,     0.5f,      0,
                                        1, 1,  0,     0.01f, 0.99f,       0.6f,  0.4f,      0};
    window->GetDocument().SegmentationForTest().voxels = painted;
    // Given a name without an extension, the save path gets .vtk appended.
    const std::string path = window->SegmentationSavePath(temp.path("painted"));
    EXPECT_EQ(path, temp.path("painted.vtk"));
    ASSERT_TRUE(window->SaveSegmentationFile(path));

    // The values and the spacing are both spoiled before loading, so a load that did nothing, or
    // restored only one of them, could not pass.
    window->GetDocument().ClearSegmentation();
    window->GetDocument().SegmentationForTest().spacing = Point3d(1, 1, 1);
    ASSERT_EQ(window->LoadSegmentationFile(path), MainWindow::SegmentationLoad::Loaded);
    EXPECT_EQ(window->GetDocument().SegmentationForTest().voxels, painted);
    EXPECT_EQ(window->GetDocument().SegmentationForTest().getSpacing(), Point3d(0.5, 0.5, 2));
    EXPECT_EQ(window->GetDocument().SegmentationForTest().getDims(), Point3i(4, 3, 2));
}

TEST_F(Commands, LoadedValuesAreScaledForEightBitFilesAndClampedToZeroToOne) {
    // Three spacings are in play: 0.5, 0.5, 2 on the volume, 1 on the segmentation and 3 in the
    // files. After each load the segmentation must have the volume's.
    window->GetDocument().VolumeForTest().allocate(4, 1, 1, 0.5, 0.5, 2);
    window->GetDocument().SegmentationForTest() = VoxelVolume({4, 1, 1}, {1, 1, 1});
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Row {
        const char* name;
        const char* type;
        // File bytes with an explicit length where they contain zeros, since a plain C string
        // would end at the first \x00.
        std::string data;
        VoxelBuffer expected;
    } rows[] = {
        {"8-bit mask of 0 and 255", "unsigned_char", std::string("\x00\xff\xff\x00", 4), {0, 1, 1, 0}},
        {"8-bit mask of 0 and 1 stays far below one half", "unsigned_char", std::string("\x00\x01\x01\x00", 4),
         {0, 1.0f / 255.0f, 1.0f / 255.0f, 0}},
        {"16-bit 0 and 1 are not scaled", "short", Shorts({0, 1, 1, 0}), {0, 1, 1, 0}},
        {"16-bit 1000 is clamped", "short", Shorts({0, 1000, -3, 1}), {0, 1, 0, 1}},
        {"float below zero, inside, above one and NaN", "float", Floats({-0.5f, 0.25f, 7, nan}), {0, 0.25f, 1, 0}},
    };
    // Bytes are divided by 255, so 255 becomes 1 and 1 becomes about 0.0039. Shorts and floats
    // keep their values and are then clamped: 1000 gives 1, -3 gives 0, and NaN gives 0. Each row
    // overwrites the same file, so it must be loaded before the next one is written.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = WriteVtkFile(temp.path("mask.vtk"), row.type, 4, row.data);
        ASSERT_EQ(window->LoadSegmentationFile(path), MainWindow::SegmentationLoad::Loaded);
        EXPECT_EQ(window->GetDocument().SegmentationForTest().voxels, row.expected);
        EXPECT_EQ(window->GetDocument().SegmentationForTest().getSpacing(), Point3d(0.5, 0.5, 2));
    }
    // 1/255 is below the segmented threshold: an 8-bit 0/1 mask counts nothing.
    window->LoadSegmentationFile(WriteVtkFile(temp.path("mask.vtk"), "unsigned_char", 4, std::string("\x01\x01\x01\x01", 4)));
    EXPECT_EQ(window->GetDocument().SegmentedVoxelCount(), 0);
}

TEST_F(Commands, RefusedFilesLeaveTheSegmentationAsItWas) {
    LoadSmallVolume();
    // Painted first, so that there are values and an undo step a refused load could disturb.
    Stroke(0.75f);
    const VoxelVolume before = window->GetDocument().SegmentationForTest();
    ASSERT_EQ(window->GetDocument().UndoName(), "paint stroke");
    // The temporary streams are closed at the end of their statements, so both files are complete
    // on disk before any load tries them.
    std::ofstream(temp.path("mask.txt")) << "0 1 0 1";
    std::ofstream(temp.path("bad.vtk")) << "not a header at all\n";
    // The exchanged case has 3 x 4 x 2 = 24 voxels, as many as the volume, so a check of the voxel
    // count alone would let it through; each axis has to be compared.
    struct Row {
        const char* name;
        std::string path;
        MainWindow::SegmentationLoad result;
        const char* message;
    } rows[] = {
        {"one slice too many", guitest::WriteVolume(temp, "thick.vtk", VoxelVolume({4, 3, 3}, {0.5, 0.5, 2})),
         MainWindow::SegmentationLoad::WrongDimensions,
         "The segmentation must have the same dimensions as the currently loaded volume."},
        {"x and y exchanged", guitest::WriteVolume(temp, "turned.vtk", VoxelVolume({3, 4, 2}, {0.5, 0.5, 2})),
         MainWindow::SegmentationLoad::WrongDimensions,
         "The segmentation must have the same dimensions as the currently loaded volume."},
        {"missing file", temp.path("missing.vtk"), MainWindow::SegmentationLoad::Unreadable, "Could not load file."},
        {"no reader for the name", temp.path("mask.txt"), MainWindow::SegmentationLoad::Unreadable,
         "Could not load file."},
        {"not a VTK file", temp.path("bad.vtk"), MainWindow::SegmentationLoad::Unreadable, "Could not load file."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_FALSE(row.path.empty());
        // The result is kept because two things are checked on it: the kind of refusal, and the
        // text the user would see for that kind.
        const MainWindow::SegmentationLoad result = window->LoadSegmentationFile(row.path);
        EXPECT_EQ(result, row.result);
        EXPECT_EQ(MainWindow::SegmentationLoadMessage(result), row.message);
        EXPECT_EQ(window->GetDocument().SegmentationForTest().voxels, before.voxels);
        EXPECT_EQ(window->GetDocument().SegmentationForTest().getSpacing(), before.getSpacing());
        EXPECT_EQ(window->GetDocument().UndoName(), "paint stroke") << "a refused file is no step";
    }
}

TEST_F(Commands, LoadCommandReportsRefusalsAndLeavesThePaintModeInTheStatus) {
    LoadSmallVolume();
    // 2-D mode, so that a status text that only ever says "3D paint mode" cannot pass.
    window->Toggle3D();
    // Same grid as the volume, but with another spacing, which is no reason for a refusal.
    const std::string good = guitest::WriteVolume(temp, "good.vtk", VoxelVolume({4, 3, 2}, {1, 1, 1}));
    const std::string wrong = guitest::WriteVolume(temp, "wrong.vtk", VoxelVolume({4, 3, 1}, {1, 1, 1}));
    {
        // Each block has its own script, so the list of shown dialogs starts empty every time.
        // Nothing is unsaved here, so the file dialog comes first, without a question about
        // discarding work.
        ScriptedDialogs user;
        user.Choose(wrong);
        Send(ID_LOAD_SEGMENTATION);
        ASSERT_EQ(user.shown.size(), 2u);
        EXPECT_EQ(user.shown[0].kind, "file");
        EXPECT_EQ(user.shown[0].message, "Select segmentation");
        // For a file dialog the record's `caption` holds the wildcard. `status` holds the status
        // text at the moment the dialog was up, which is how the progress text can be checked
        // although it is gone afterwards.
        EXPECT_EQ(user.shown[0].caption, window->VolumeWildcard().utf8_string());
        EXPECT_EQ(user.shown[0].status, "Loading segmentation...");
        EXPECT_EQ(user.shown[1].message, "The segmentation must have the same dimensions as the currently loaded volume.");
        EXPECT_EQ(user.shown[1].caption, "Message");
        EXPECT_EQ(StatusText(window), "2D paint mode") << "a failed load is no longer loading";
    }
    {
        ScriptedDialogs user;
        user.Cancel();
        Send(ID_LOAD_SEGMENTATION);
        EXPECT_EQ(user.shown.size(), 1u);
        EXPECT_EQ(StatusText(window), "2D paint mode");
    }
    {
        ScriptedDialogs user;
        user.Choose(good);
        Send(ID_LOAD_SEGMENTATION);
        // Only the file dialog: a successful load shows no message.
        EXPECT_EQ(user.shown.size(), 1u);
        EXPECT_EQ(StatusText(window), "2D paint mode");
        EXPECT_FALSE(window->GetDocument().PaintMode3D());
    }
    // A volume that cannot be opened: the progress text goes with the failure.
    {
        std::ofstream(temp.path("broken.nii")) << "not a volume";
        ScriptedDialogs user;
        EXPECT_FALSE(window->OpenPath(temp.path("broken.nii")));
        ASSERT_EQ(user.shown.size(), 1u);
        // rfind with position 0 can match only at the start, so this tests a prefix and leaves the
        // reason that follows open.
        EXPECT_EQ(user.shown[0].message.rfind("Could not load volume.", 0), 0u);
        EXPECT_EQ(StatusText(window), "2D paint mode");
    }
}

TEST_F(Commands, SaveCommandProposesANameAddsTheExtensionAndLeavesThePaintModeInTheStatus) {
    LoadSmallVolume();
    // Leaves the initial 3-D mode, so the status text has to follow the real mode to match.
    window->Toggle3D();
    window->GetDocument().SegmentationForTest().voxels[5] = 1;
    const std::string volumeFolder = std::filesystem::path(temp.path("volume.vtk")).parent_path().string();
    {
        ScriptedDialogs user;
        user.Cancel();
        Send(ID_SAVE_SEGMENTATION);
        ASSERT_EQ(user.shown.size(), 1u);
        EXPECT_EQ(user.shown[0].message, "Save segmentation");
        EXPECT_EQ(user.shown[0].caption, "Carvell segmentation (*.cseg)|*.cseg|VTK files (*.vtk)|*.vtk");
        EXPECT_EQ(user.shown[0].status, "Saving segmentation...");
        // Named after the volume, in the volume's folder: no segmentation file yet.
        EXPECT_EQ(user.shown[0].fileName, "volume-seg.vtk");
        EXPECT_EQ(user.shown[0].directory, volumeFolder);
        EXPECT_EQ(StatusText(window), "2D paint mode") << "a cancelled save is no longer saving";
    }
    const std::string elsewhere = temp.path("results");
    std::filesystem::create_directories(elsewhere);
    {
        ScriptedDialogs user;
        // Chosen without an extension; the file is looked for below as result.vtk.
        user.Choose(elsewhere + "/result");
        Send(ID_SAVE_SEGMENTATION);
        EXPECT_EQ(user.shown.size(), 1u);  // no message on success
        EXPECT_EQ(StatusText(window), "2D paint mode");
    }
    // Read back by a separate volume object, so the check rests on the file and not on what the
    // window holds in memory.
    VoxelVolume saved;
    ASSERT_TRUE(saved.load(elsewhere + "/result.vtk"));
    EXPECT_EQ(saved.voxels, window->GetDocument().SegmentationForTest().voxels);
    EXPECT_EQ(saved.getSpacing(), Point3d(0.5, 0.5, 2));
    // The next save and the export open where the last segmentation went.
    {
        ScriptedDialogs user;
        // One cancel for each of the two commands below. Cancelling still records the folder and
        // the name that each dialog proposed.
        user.Cancel();
        user.Cancel();
        Send(ID_SAVE_SEGMENTATION);
        Send(ID_EXPORT_SEGMENTATION);
        ASSERT_EQ(user.shown.size(), 2u);
        EXPECT_EQ(user.shown[0].directory, elsewhere);
        EXPECT_EQ(user.shown[1].directory, elsewhere);
        // The exported name is built from the volume's name, not from "result", although the
        // folder is that of the last saved segmentation.
        EXPECT_EQ(user.shown[1].fileName, "volume-label.nii.gz");
    }
}

TEST_F(Commands, FailedSaveSaysSoAndLeavesTheEarlierFileIntact) {
    LoadSmallVolume();
    // The earlier file is all ones, while the segmentation is cleared before the failing saves. A
    // save that wrote even part of its data over the target would therefore change the bytes
    // compared at the end.
    std::fill(window->GetDocument().SegmentationForTest().voxels.begin(), window->GetDocument().SegmentationForTest().voxels.end(), 1.0f);
    const std::string earlier = temp.path("earlier.vtk");
    ASSERT_TRUE(window->SaveSegmentationFile(earlier));
    const std::string earlierBytes = ReadFile(earlier);
    window->GetDocument().ClearSegmentation();

    // The file is put in this folder while it can still be written to. Mode 0555 then forbids
    // creating or renaming entries there, but not writing into a file that already exists, so the
    // expected failure belongs to a save that goes through a new file beside the target.
    const std::string readOnly = temp.path("locked");
    ::mkdir(readOnly.c_str(), 0755);
    ASSERT_TRUE(window->SaveSegmentationFile(readOnly + "/earlier.vtk"));
    const std::string lockedBytes = ReadFile(readOnly + "/earlier.vtk");
    ::chmod(readOnly.c_str(), 0555);

    struct Row {
        const char* name;
        std::string target;
        std::string before;
        bool diskFull;
    } rows[] = {
        {"disk full while writing over an earlier file", earlier, earlierBytes, true},
        {"folder that cannot be written", readOnly + "/earlier.vtk", lockedBytes, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Permissions do not stop root; the full-disk row covers that case.
        if (std::string(row.name) == "folder that cannot be written" && ::geteuid() == 0) continue;
        ScriptedDialogs user;
        user.Choose(row.target);
        MainWindow::SegmentationSave result;
        {
            // Nothing is reported inside: the limit would also cut a log written to a file.
            std::unique_ptr<FileSizeLimit> full;
            // 64 bytes is less than the file needs, so writing fails part way. The limit ends with
            // the enclosing block, before the assertions; `result` is declared outside so that it
            // outlives it.
            if (row.diskFull) full = std::make_unique<FileSizeLimit>(64);
            result = window->SaveSegmentation();
        }
        EXPECT_EQ(result, MainWindow::SegmentationSave::Failed);
        // First the file dialog, then the message about the failure.
        ASSERT_EQ(user.shown.size(), 2u);
        EXPECT_EQ(user.shown[1].message, "Could not save segmentation.");
        EXPECT_EQ(user.shown[1].caption, "Message");
        EXPECT_EQ(user.shown[1].style & (wxOK | wxCENTRE), wxOK | wxCENTRE);
        EXPECT_EQ(StatusText(window), "3D paint mode");
        EXPECT_EQ(ReadFile(row.target), row.before);
    }
    ::chmod(readOnly.c_str(), 0755);
    // The file dialog cannot pick a folder that does not exist, but the operation says so too.
    EXPECT_FALSE(window->SaveSegmentationFile(temp.path("no/such/folder/seg.vtk")));
}

// ---- Leaving the program ----

TEST_F(Commands, QuitBeforeAnyVolumeClosesWithoutAsking) {
    // Must come before the command, because the frame may be deleted as soon as events are
    // processed.
    Watch();
    ScriptedDialogs user;
    Send(ID_QUIT);
    EXPECT_TRUE(ClosedAndGone());
    EXPECT_TRUE(user.shown.empty());
}

TEST_F(Commands, QuitWithNothingUnsavedClosesWithoutAsking) {
    struct Row { const char* name; bool paint, save; };
    for (const Row& row : {Row{"just loaded", false, false}, Row{"painted, then saved", true, true}}) {
        SCOPED_TRACE(row.name);
        // The first pass ends with its window gone and the pointer null, so the second needs a new
        // one.
        if (!window) window = guitest::MakeMainWindow();
        LoadSmallVolume();
        if (row.paint) Stroke(0.75f);
        if (row.save) {
            ASSERT_TRUE(window->SaveSegmentationFile(temp.path("saved.vtk")));
        }
        Watch();
        ScriptedDialogs user;
        Send(ID_QUIT);
        EXPECT_TRUE(ClosedAndGone());
        EXPECT_TRUE(user.shown.empty());
    }
}

TEST_F(Commands, QuitWithUnsavedChangesAsksOnceAndNoClosesWithoutSaving) {
    LoadSmallVolume();
    Stroke(0.75f);
    Watch();
    ScriptedDialogs user;
    // One scripted answer and one recorded dialog: the question is not repeated while the frame
    // closes.
    user.Answer(wxID_NO);
    Send(ID_QUIT);
    EXPECT_TRUE(ClosedAndGone());
    ASSERT_EQ(user.shown.size(), 1u);
    EXPECT_EQ(user.shown[0].message, "Save segmentation before exit?");
    EXPECT_EQ(user.shown[0].caption, "Save");
    EXPECT_TRUE(user.shown[0].style & wxYES_NO);
    EXPECT_FALSE(user.shown[0].style & wxCANCEL);
}

TEST_F(Commands, QuitYesSavesThroughTheDialogThenCloses) {
    LoadSmallVolume();
    window->GetDocument().SegmentationForTest().voxels[3] = 1;
    // Voxel 3 is (3, 0, 0) in this volume, and the half-open box 3 to 4, 0 to 1, 0 to 1 holds just
    // that voxel.
    window->GetDocument().MarkChanged(VoxelBox{3, 4, 0, 1, 0, 1});
    Watch();
    ScriptedDialogs user;
    user.Answer(wxID_YES);
    user.Choose(temp.path("before-exit"));
    Send(ID_QUIT);
    EXPECT_TRUE(ClosedAndGone());
    // The question and the file dialog; a save that works adds no message.
    EXPECT_EQ(user.shown.size(), 2u);
    VoxelVolume saved;
    ASSERT_TRUE(saved.load(temp.path("before-exit.vtk")));
    EXPECT_EQ(saved.voxels[3], 1.0f);
}

// A cancelled file dialog and a failed save are treated differently: here the exit goes ahead,
// while a failed save keeps the window open so that the painting is not lost.
TEST_F(Commands, QuitYesThenCancellingTheSaveClosesWithoutSaving) {
    LoadSmallVolume();
    Stroke(0.75f);
    Watch();
    ScriptedDialogs user;
    user.Answer(wxID_YES);
    user.Cancel();
    Send(ID_QUIT);
    EXPECT_TRUE(ClosedAndGone());
    EXPECT_EQ(user.shown.size(), 2u);
}

TEST_F(Commands, QuitStaysOpenWhenTheSaveBeforeExitFails) {
    LoadSmallVolume();
    Stroke(0.75f);
    Watch();
    {
        ScriptedDialogs user;
        user.Answer(wxID_YES);
        user.Choose(temp.path("seg.vtk"));
        {
            // Covers only the command, so the file size limit is gone before anything is checked
            // or logged.
            FileSizeLimit full(64);
            Send(ID_QUIT);
        }
        // Deletion of a closed frame is deferred, so events are processed first; otherwise the
        // frame would still exist at the check even if it had been closed.
        guitest::Pump();
        ASSERT_TRUE(watch);  // still open, with the painting
        // The question, the file dialog and the error message, in that order.
        ASSERT_EQ(user.shown.size(), 3u);
        EXPECT_EQ(user.shown[2].message, "Could not save segmentation.");
    }
    // Asking again is right: the user has not yet decided about this exit.
    ScriptedDialogs user;
    user.Answer(wxID_NO);
    Send(ID_QUIT);
    EXPECT_TRUE(ClosedAndGone());
    EXPECT_EQ(user.shown.size(), 1u);
}

TEST_F(Commands, DismissingTheExitQuestionKeepsTheProgramOpen) {
    LoadSmallVolume();
    Stroke(0.75f);
    Watch();
    {
        ScriptedDialogs user;
        user.Answer(wxID_CANCEL);  // what Escape gives
        Send(ID_QUIT);
        guitest::Pump();
        EXPECT_TRUE(watch);
        user.Answer(wxID_CANCEL);
        // Close() returns false when the close is vetoed. This is the second route to the same
        // question, after the Quit command, so two dialogs are recorded in all.
        EXPECT_FALSE(window->Close());
        guitest::Pump();
        EXPECT_TRUE(watch);
        EXPECT_EQ(user.shown.size(), 2u);
    }
}

TEST_F(Commands, ClosingTheFrameAsksLikeQuit) {
    {
        SCOPED_TRACE("before any volume: no question");
        Watch();
        ScriptedDialogs user;
        window->Close();
        EXPECT_TRUE(ClosedAndGone());
        EXPECT_TRUE(user.shown.empty());
    }
    // ClosedAndGone() has set the old pointer to null, so a new window can take its place without
    // one being lost.
    window = guitest::MakeMainWindow();
    LoadSmallVolume();
    Stroke(0.75f);
    Watch();
    {
        SCOPED_TRACE("with unsaved changes: the question, then Yes saves");
        ScriptedDialogs user;
        user.Answer(wxID_YES);
        user.Choose(temp.path("closed.vtk"));
        window->Close();
        EXPECT_TRUE(ClosedAndGone());
        ASSERT_EQ(user.shown.size(), 2u);
        EXPECT_EQ(user.shown[0].message, "Save segmentation before exit?");
        EXPECT_TRUE(Exists(temp.path("closed.vtk")));
    }
}

TEST_F(Commands, ClosingTheFrameStaysOpenWhenTheSaveFails) {
    LoadSmallVolume();
    Stroke(0.75f);
    Watch();
    ScriptedDialogs user;
    user.Answer(wxID_YES);
    user.Choose(temp.path("seg.vtk"));
    {
        FileSizeLimit full(64);
        // The limit must be in force during Close() itself, as the question, the save and the veto
        // all happen inside that call.
        EXPECT_FALSE(window->Close());
    }
    guitest::Pump();
    EXPECT_TRUE(watch);
    EXPECT_EQ(user.shown.size(), 3u);
}

// ---- Undo, clear, paint mode ----

TEST_F(Commands, UndoAndRedoStepThroughTheEditsByMenuAndKeys) {
    LoadSmallVolume();
    // 4 x 3 x 2 = 24 zeros: the segmentation as it is before the first stroke.
    const VoxelBuffer zeros(24, 0.0f);
    wxMenuItem* undo = window->GetMenuBar()->FindItem(ID_UNDO);
    wxMenuItem* redo = window->GetMenuBar()->FindItem(ID_REDO);
    ASSERT_NE(undo, nullptr);
    ASSERT_NE(redo, nullptr);
    // Sums up both menu items in one string, such as "Undo clear all | Redo | on off". Labels and
    // enabled states are refreshed by update events, so these are forced first; the label text
    // leaves out the mnemonic and the shortcut.
    auto menus = [&] {
        window->UpdateWindowUI(wxUPDATE_UI_RECURSE);
        wxTheApp->ProcessPendingEvents();
        return undo->GetItemLabelText().ToStdString() + " | " + redo->GetItemLabelText().ToStdString() + " | " +
               (undo->IsEnabled() ? "on" : "off") + " " + (redo->IsEnabled() ? "on" : "off");
    };
    EXPECT_EQ(menus(), "Undo | Redo | off off");
    Stroke(0.25f);
    const VoxelBuffer first = window->GetDocument().Segmentation().voxels;
    Stroke(0.9f);
    const VoxelBuffer second = window->GetDocument().Segmentation().voxels;
    Send(ID_CLEAR_ALL);
    EXPECT_EQ(menus(), "Undo clear all | Redo | on off");
    // `expected` points to one of the snapshots above, which must outlive the steps.
    struct Step { const char* name; int command; const VoxelBuffer* expected; const char* menus; };
    const Step steps[] = {
        {"undo the clear", ID_UNDO, &second, "Undo paint stroke | Redo clear all | on on"},
        {"undo the second stroke", ID_UNDO, &first, "Undo paint stroke | Redo paint stroke | on on"},
        {"undo the first stroke", ID_UNDO, &zeros, "Undo | Redo paint stroke | off on"},
        {"nothing left to undo", ID_UNDO, &zeros, "Undo | Redo paint stroke | off on"},
        {"redo the first", ID_REDO, &first, "Undo paint stroke | Redo paint stroke | on on"},
        {"redo the second", ID_REDO, &second, "Undo paint stroke | Redo clear all | on on"},
    };
    // Three edits lie on the stack: stroke, stroke, clear. Undo names the edit it would take back
    // and Redo the one it would bring back, so after the first undo they read "paint stroke" and
    // "clear all". The fourth undo finds nothing and must change neither the voxels nor the menus.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        Send(step.command);
        EXPECT_EQ(window->GetDocument().Segmentation().voxels, *step.expected);
        EXPECT_EQ(menus(), step.menus);
    }
    // A new edit drops the clear that was undone.
    const VoxelVolume loaded = guitest::MakeVolume({4, 3, 2}, {9, 9, 9}, [](int x, int, int) { return x * 0.25f; });
    // Its values are 0, 0.25, 0.5 and 0.75, all inside 0 to 1, so loading does not clamp them and
    // they can be compared exactly later. The file's spacing of 9 must not reach the segmentation.
    ASSERT_EQ(window->LoadSegmentationFile(guitest::WriteVolume(temp, "loaded.vtk", loaded)),
              MainWindow::SegmentationLoad::Loaded);
    EXPECT_EQ(menus(), "Undo load segmentation | Redo | on off");
    Send(ID_UNDO);
    EXPECT_EQ(window->GetDocument().Segmentation().voxels, second);
    // Ctrl-Shift-Z redoes as Ctrl-Y does.
    wxKeyEvent key(wxEVT_CHAR_HOOK);
    // The event is filled in by hand and sent to the frame, so no focus or real keyboard is
    // involved. What it redoes is the load undone just before.
    key.m_keyCode = 'Z';
    key.SetControlDown(true);
    key.SetShiftDown(true);
    window->ProcessWindowEvent(key);
    EXPECT_EQ(window->GetDocument().Segmentation().voxels, loaded.voxels);
    EXPECT_EQ(window->GetDocument().Segmentation().getSpacing(), Point3d(0.5, 0.5, 2));
}

TEST_F(Commands, Toggle3DSwitchesModeAndStatusAndBackAgain) {
    // A new window starts in 3-D mode, so the first toggle leads to 2-D.
    Send(ID_TOGGLE_3D);
    EXPECT_FALSE(window->GetDocument().PaintMode3D());
    EXPECT_EQ(StatusText(window), "2D paint mode");
    Send(ID_TOGGLE_3D);
    EXPECT_TRUE(window->GetDocument().PaintMode3D());
    EXPECT_EQ(StatusText(window), "3D paint mode");
}

// ---- Display and information ----

TEST_F(Commands, DisplayTogglesSwitchAndSwitchBack) {
    // The two settings are switched in turn and back, so each is also seen to keep its state while
    // the other changes.
    Send(ID_TOGGLE_SEGMENTATION);
    EXPECT_FALSE(window->GetDocument().Display().segmentationVisible);
    Send(ID_TOGGLE_INTERPOLATION);
    EXPECT_EQ(window->GetDocument().Display().linear, 0);
    Send(ID_TOGGLE_SEGMENTATION);
    EXPECT_TRUE(window->GetDocument().Display().segmentationVisible);
    Send(ID_TOGGLE_INTERPOLATION);
    EXPECT_EQ(window->GetDocument().Display().linear, 1);
}

TEST_F(Commands, StatisticsReportVoxelSizeCountAndVolume) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The rows fix the edge of the count: 0.5 is left out but a NaN is counted, which a plain
    // `value > 0.5` would not give. The volume is the count times the voxel's size, so 1000 voxels
    // of 0.5 x 0.5 x 2 = 0.5 mm³ make 500 mm³. The last row has 2^24 + 1 voxels, a number single
    // precision cannot hold, so the clipboard text ends on 16777216 while the shown count stays
    // exact.
    struct Row {
        const char* name;
        Point3i dims;
        Point3d spacing;
        long long segmented;  // the first voxels get `value`, the rest 0
        float value;
        const char* text;
        const char* clipboard;
    } rows[] = {
        {"1000 voxels of 0.5 x 0.5 x 2", {10, 10, 20}, {0.5, 0.5, 2}, 1000, 1.0f,
         "Voxel size: 0.5 0.5 2 mm\nSegmented voxels: 1000\nSegmented volume: 500 mm³\n", "500.000000"},
        {"a third is shown with six digits", {3, 1, 1}, {1.0 / 3, 1, 1}, 3, 0.75f,
         "Voxel size: 0.333333 1 1 mm\nSegmented voxels: 3\nSegmented volume: 1 mm³\n", "1.000000"},
        {"large volumes in exponent form", {1500, 1000, 1}, {1, 1, 1}, 1500000, 0.51f,
         "Voxel size: 1 1 1 mm\nSegmented voxels: 1500000\nSegmented volume: 1.5e+06 mm³\n", "1500000.000000"},
        {"exactly one half is not segmented", {5, 2, 1}, {2, 2, 2}, 10, 0.5f,
         "Voxel size: 2 2 2 mm\nSegmented voxels: 0\nSegmented volume: 0 mm³\n", "0.000000"},
        {"a NaN counts", {2, 1, 1}, {1, 1, 1}, 1, nan,
         "Voxel size: 1 1 1 mm\nSegmented voxels: 1\nSegmented volume: 1 mm³\n", "1.000000"},
        {"the clipboard rounds the count to single precision", {16777217, 1, 1}, {1, 1, 1}, 16777217, 1.0f,
         "Voxel size: 1 1 1 mm\nSegmented voxels: 16777217\nSegmented volume: 1.67772e+07 mm³\n", "16777216.000000"},
    };
    {
        SCOPED_TRACE("before any volume");
        EXPECT_EQ(window->StatisticsText().utf8_string(), "Voxel size: 1 1 1 mm\nSegmented voxels: 0\nSegmented volume: 0 mm³\n");
        EXPECT_EQ(window->ClipboardVolumeText(), "0.000000");
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Volume and segmentation are replaced together, so that they agree in dimensions and
        // spacing.
        window->GetDocument().VolumeForTest() = VoxelVolume(row.dims, row.spacing);
        window->GetDocument().SegmentationForTest() = VoxelVolume(row.dims, row.spacing);
        std::fill_n(window->GetDocument().SegmentationForTest().voxels.begin(), row.segmented, row.value);
        EXPECT_EQ(window->StatisticsText().utf8_string(), row.text);
        EXPECT_EQ(window->ClipboardVolumeText(), row.clipboard);
    }
    // Replaces the pair of 16777217 voxels each with single voxels, so the large buffers are not
    // kept until the window is destroyed.
    window->GetDocument().VolumeForTest() = VoxelVolume({1, 1, 1}, {1, 1, 1});
    window->GetDocument().SegmentationForTest() = VoxelVolume({1, 1, 1}, {1, 1, 1});
}

TEST_F(Commands, StatisticsCommandShowsTheFiguresAndPutsTheVolumeOnTheClipboard) {
    LoadSmallVolume();
    std::fill_n(window->GetDocument().SegmentationForTest().voxels.begin(), 5, 1.0f);
    ScriptedDialogs user;
    Send(ID_STATISTICS);
    ASSERT_EQ(user.shown.size(), 1u);
    // Five voxels of 0.5 mm³ each: 2.5 mm³, with six significant digits at most in the message and
    // six decimals on the clipboard.
    EXPECT_EQ(user.shown[0].message, "Voxel size: 0.5 0.5 2 mm\nSegmented voxels: 5\nSegmented volume: 2.5 mm³\n");
    EXPECT_EQ(user.shown[0].caption, "Statistics");
    EXPECT_EQ(user.shown[0].style & (wxOK | wxCENTRE), wxOK | wxCENTRE);

    ASSERT_TRUE(wxTheClipboard->Open());
    wxTextDataObject text;
    // EXPECT and not ASSERT, so that a failure still reaches Close() and the clipboard is not left
    // open.
    EXPECT_TRUE(wxTheClipboard->GetData(text));
    wxTheClipboard->Close();
    EXPECT_EQ(text.GetText(), "2.500000");
}

TEST_F(Commands, AboutNamesTheProgramItsAuthorsAndTheBuild) {
    ScriptedDialogs user;
    Send(ID_ABOUT);
    ASSERT_EQ(user.shown.size(), 1u);
    EXPECT_EQ(user.shown[0].caption, "About");
    const std::string text = user.shown[0].message;
    const std::string head = "Carvell 1.5.1\nWritten by The Carvell developers\n\nBuilt on ";
    ASSERT_EQ(text.substr(0, head.size()), head);
    // The build moment, as in "Apr  5 2018 at 13:05:12", then a full stop.
    const std::string when = text.substr(head.size());
    // A pattern for the build moment: 9 stands for a digit, A for a capital, a for a small letter
    // and _ for a blank or a digit, since a day below ten is padded with a blank. Other characters
    // stand for themselves.
    const std::string shape = "Aaa _9 9999 at 99:99:99.\n";
    // Stops the test on a different length, because the loop below uses the pattern's index in
    // both strings.
    ASSERT_EQ(when.size(), shape.size()) << when;
    for (size_t i = 0; i < shape.size(); ++i) {
        // The character functions are undefined for negative values, which a plain char may have,
        // hence the casts to unsigned char.
        const char c = when[i];
        const bool fits = shape[i] == '9'   ? std::isdigit(static_cast<unsigned char>(c)) != 0
                          : shape[i] == '_' ? (c == ' ' || std::isdigit(static_cast<unsigned char>(c)))
                          : shape[i] == 'A' ? std::isupper(static_cast<unsigned char>(c)) != 0
                          : shape[i] == 'a' ? std::islower(static_cast<unsigned char>(c)) != 0
                                            : c == shape[i];
        EXPECT_TRUE(fits) << "at " << i << " in " << when;
    }
}

}  // namespace

TEST_F(Commands, TitleMarksUnsavedChangesUntilSaved) {
    LoadSmallVolume();
    EXPECT_EQ(window->GetTitle(), "Carvell - volume");
    Stroke(0.75f);
    EXPECT_EQ(window->GetTitle(), "Carvell - volume *");
    // Undone through the Edit menu back to the volume as loaded, and redone away from it.
    Send(ID_UNDO);
    EXPECT_EQ(window->GetTitle(), "Carvell - volume");
    Send(ID_REDO);
    EXPECT_EQ(window->GetTitle(), "Carvell - volume *");
    // From here on the clean state is the one after the first stroke, no longer the volume as
    // loaded. The marker follows the position in the undo history relative to that step, not
    // whether something was done since.
    ASSERT_TRUE(window->SaveSegmentationFile(temp.path("saved.vtk")));
    EXPECT_EQ(window->GetTitle(), "Carvell - volume");
    // Across the save: back at the saved step the marker goes, on either side it comes back.
    Stroke(0.25f);
    EXPECT_EQ(window->GetTitle(), "Carvell - volume *");
    Send(ID_UNDO);
    EXPECT_EQ(window->GetTitle(), "Carvell - volume");
    // One step before the saved one: the segmentation is as loaded again, yet it differs from the
    // saved file, so the marker shows.
    Send(ID_UNDO);
    EXPECT_EQ(window->GetTitle(), "Carvell - volume *");
    Send(ID_REDO);
    EXPECT_EQ(window->GetTitle(), "Carvell - volume");
    Send(ID_REDO);
    EXPECT_EQ(window->GetTitle(), "Carvell - volume *");
    Send(ID_UNDO);
    EXPECT_EQ(window->GetTitle(), "Carvell - volume");
    // Clearing counts as unsaved work, and loading the saved file afterwards makes the document
    // clean again, because it then equals a file on disk.
    window->GetDocument().ClearSegmentation();
    EXPECT_EQ(window->GetTitle(), "Carvell - volume *");
    ASSERT_EQ(window->LoadSegmentationFile(temp.path("saved.vtk")), MainWindow::SegmentationLoad::Loaded);
    EXPECT_EQ(window->GetTitle(), "Carvell - volume");
}

// Loading another volume or a segmentation over unsaved work asks first; each answer does
// what it says, and Cancel (or Save with the file dialog cancelled) keeps everything.
TEST_F(Commands, LoadingOverUnsavedWorkAsksSaveDontSaveOrCancel) {
    // Both files differ from the painted values: 125 ones for the volume, 24 zeros for the
    // segmentation. A replacement can therefore be recognised from the voxels alone.
    const std::string other = guitest::WriteVolume(temp, "other.vtk", guitest::MakeVolume({5, 5, 5}, {1, 1, 1},
                                                   [](int, int, int) { return 1.0f; }));
    const std::string seg = guitest::WriteVolume(temp, "seg.vtk", VoxelVolume({4, 3, 2}, {1, 1, 1}));
    // `answers` holds dialog results in the order of the dialogs. `replaced` says whether the load
    // went through, and `saved` whether the painting was written first.
    struct Row { const char* name; int command; std::vector<int> answers; bool replaced; bool saved; };
    const Row rows[] = {
        {"volume, cancel", ID_LOAD_VOLUME, {wxID_CANCEL}, false, false},
        {"volume, don't save", ID_LOAD_VOLUME, {wxID_NO, wxID_OK}, true, false},
        {"volume, save", ID_LOAD_VOLUME, {wxID_YES, wxID_OK, wxID_OK}, true, true},
        {"volume, save but cancel the file dialog", ID_LOAD_VOLUME, {wxID_YES, wxID_CANCEL}, false, false},
        {"segmentation, cancel", ID_LOAD_SEGMENTATION, {wxID_CANCEL}, false, false},
        {"segmentation, don't save", ID_LOAD_SEGMENTATION, {wxID_NO, wxID_OK}, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LoadSmallVolume();
        Stroke(0.75f);
        const VoxelBuffer painted = window->GetDocument().Segmentation().voxels;
        // Removes what an earlier row saved, so that a file found at the end can only come from
        // this one.
        std::remove(temp.path("kept.vtk").c_str());
        ScriptedDialogs user;
        // The answers, in order: the question, then the file dialogs (save first, then load).
        for (size_t i = 0; i < row.answers.size(); ++i) {
            // For "volume, save" the answers Yes, OK, OK become Yes to the question, kept.vtk for
            // the save dialog and other.vtk for the load dialog. With "don't save" there is no
            // save dialog, so the second answer already picks the file to load.
            const int id = row.answers[i];
            if (i == 0) user.Answer(id);
            else if (id == wxID_CANCEL) user.Cancel();
            else if (row.saved && i == 1) user.Choose(temp.path("kept.vtk"));
            else user.Choose(row.command == ID_LOAD_VOLUME ? other : seg);
        }
        Send(row.command);
        ASSERT_GE(user.shown.size(), 1u);
        EXPECT_EQ(user.shown[0].message, MainWindow::kDiscardQuestion);
        EXPECT_TRUE(user.shown[0].style & wxCANCEL);
        // An answer left over would mean that an expected dialog never appeared.
        EXPECT_TRUE(user.AllAnswersUsed());
        const VoxelBuffer& now = window->GetDocument().Segmentation().voxels;
        EXPECT_EQ(now != painted, row.replaced);
        // A finished load leaves nothing unsaved, and a cancelled one leaves the painting unsaved
        // as it was.
        EXPECT_EQ(window->GetDocument().Modified(), !row.replaced);
        VoxelVolume kept;
        // A missing file fails to load and gives false, so one comparison covers both the rows
        // that save and those that must not.
        EXPECT_EQ(kept.load(temp.path("kept.vtk")) && kept.voxels == painted, row.saved);
    }
}

TEST_F(Commands, ClearAndLoadSegmentationCanBeUndone) {
    LoadSmallVolume();
    Stroke(0.75f);
    const VoxelBuffer painted = window->GetDocument().Segmentation().voxels;
    Send(ID_CLEAR_ALL);
    // Clearing is a step of its own, so a single undo brings the stroke back and does not remove
    // it as well.
    EXPECT_EQ(window->GetDocument().Segmentation().voxels, VoxelBuffer(24, 0.0f));
    Send(ID_UNDO);
    EXPECT_EQ(window->GetDocument().Segmentation().voxels, painted);

    VoxelVolume ones({4, 3, 2}, {1, 1, 1});
    ones.fill(1.0f);
    const std::string path = guitest::WriteVolume(temp, "ones.vtk", ones);
    ASSERT_EQ(window->LoadSegmentationFile(path), MainWindow::SegmentationLoad::Loaded);
    EXPECT_EQ(window->GetDocument().Segmentation().voxels, ones.voxels);
    // The load is likewise one step on top of the restored stroke.
    Send(ID_UNDO);
    EXPECT_EQ(window->GetDocument().Segmentation().voxels, painted);
}

// ---- Autosave and recovery ----

// Painting, an autosave, then the program ends without saving or asking (as a crash would end
// it): the next start offers the autosave for that volume, and Yes brings back its values as
// unsaved changes. A save removes it; a torn autosave is never offered.
TEST_F(Commands, AnAutosaveIsOfferedAfterACrashAndRecoversWhatWasPainted) {
    // Kept in one variable because each restart must open the same file: the autosave is offered
    // for the volume it was made on.
    const std::string path = guitest::WriteVolume(temp, "head.vtk", guitest::MakeVolume({4, 3, 2}, {1, 1, 1},
                                                  [](int x, int, int) { return float(x); }));
    {
        ScriptedDialogs user;
        ASSERT_TRUE(window->OpenPath(path));
        EXPECT_TRUE(user.shown.empty()) << "nothing to recover yet";
    }
    EXPECT_FALSE(window->AutosaveNow()) << "nothing unsaved, nothing to write";
    Stroke(0.75f);
    const VoxelBuffer painted = window->GetDocument().Segmentation().voxels;
    // Starting the autosave and finishing it are separate, so the test waits before destroying the
    // window; only then is the file sure to be complete.
    ASSERT_TRUE(window->AutosaveNow());
    window->WaitForAutosave();
    guitest::DestroyMainWindow(window);  // no question, no save: as if the process died

    // The new window uses the same temporary home, which is where the autosave is found.
    window = guitest::MakeMainWindow();
    {
        ScriptedDialogs user;
        user.Answer(wxID_YES);
        ASSERT_TRUE(window->OpenPath(path));
        ASSERT_EQ(user.shown.size(), 1u);
        EXPECT_EQ(user.shown[0].message.rfind("Recover the unsaved segmentation from ", 0), 0u) << user.shown[0].message;
    }
    EXPECT_EQ(window->GetDocument().Segmentation().voxels, painted);
    // The recovered values exist only in the autosave, not in a file the user chose, so they count
    // as unsaved.
    EXPECT_TRUE(window->GetDocument().Modified());
    EXPECT_EQ(window->GetTitle(), "Carvell - head *");

    // Saved: the autosave goes, and the next start asks nothing.
    {
        ScriptedDialogs user;
        user.Choose(temp.path("saved.vtk"));
        ASSERT_EQ(window->SaveSegmentation(), MainWindow::SegmentationSave::Saved);
    }
    // Lets pending autosave work finish, so that the next start sees the folder in its final
    // state.
    window->WaitForAutosave();
    guitest::DestroyMainWindow(window);
    window = guitest::MakeMainWindow();
    {
        ScriptedDialogs user;
        ASSERT_TRUE(window->OpenPath(path));
        EXPECT_TRUE(user.shown.empty());
    }

    // A torn autosave (the write cut short) is not offered.
    Stroke(0.5f);
    ASSERT_TRUE(window->AutosaveNow());
    window->WaitForAutosave();
    guitest::DestroyMainWindow(window);
    // Inside the fixture's temporary home, so the real user's autosaves are not touched.
    const std::string folder = home.path(".local/share/Carvell/autosave");
    int torn = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        // Seven bytes are cut from the end; the beginning of the file stays as it was written.
        std::filesystem::resize_file(entry.path(), std::filesystem::file_size(entry.path()) - 7);
        ++torn;
    }
    // Exactly one file also shows that the first autosave was really removed by the save, and that
    // the loop had something to cut.
    ASSERT_EQ(torn, 1);
    window = guitest::MakeMainWindow();
    ScriptedDialogs user;
    ASSERT_TRUE(window->OpenPath(path));
    EXPECT_TRUE(user.shown.empty());
    EXPECT_EQ(window->GetDocument().Segmentation().voxels, VoxelBuffer(24, 0.0f));
}

// Files of labels through the real Load and Import commands, on a grid of more than one 16³
// block: each replaces the table or says why and changes nothing.
TEST_F(Commands, LabelFilesThroughLoadAndImportReplaceTheTableOrSayWhy) {
    // Each side is a little over 16, so along every axis the grid needs a second, partly filled
    // block.
    const Point3i dims(20, 18, 17);
    ASSERT_TRUE(LoadVolume(guitest::MakeVolume(dims, {1, 1, 1}, [](int x, int, int) { return float(x); })));
    Document& doc = window->GetDocument();
    LabelLayers two;
    two.nx = dims.x;
    two.ny = dims.y;
    two.nz = dims.z;
    // The ids 3 and 9 are neither consecutive nor start at 1, and the second label is locked, so
    // lost ids or flags would be noticed.
    two.table = {LabelInfo{3, "Liver", {200, 0, 0}, true, false}, LabelInfo{9, "Tumour", {0, 0, 200}, true, true}};
    std::vector<float> a(size_t(dims.x) * dims.y * dims.z, 0.0f), b = a;
    // The index is x + 20 * (y + 18 * z) with y = 17 and z = 16, the last row of the grid: voxels
    // 6100 to 6119 of 6120.
    for (int x = 0; x < 20; ++x) a[size_t(x) + 20 * (17 + 18 * 16)] = 1.0f;  // a row in the last blocks
    for (int x = 10; x < 20; ++x) b[size_t(x) + 20 * (17 + 18 * 16)] = 1.0f;  // overlapping half of it
    // A soft value away from the overlap, to tell a format that keeps fractions from one that
    // stores segments as on or off.
    b[0] = 0.25f;
    two.layers = {sparseLayer(a.data(), dims.x, dims.y, dims.z), sparseLayer(b.data(), dims.x, dims.y, dims.z)};
    std::string why;
    ASSERT_TRUE(saveLabels(two, doc.Volume(), temp.path("overlap.seg.nrrd"), {}, &why)) << why;
    // Removes the overlap for the program's own file: at most 1 - b is left to the first label. At
    // x = 15 that is min(1, 0) = 0, at x = 5 it stays 1. The overlapping file has to be saved
    // before this.
    for (size_t i = 0; i < a.size(); ++i) a[i] = std::min(a[i], 1.0f - b[i]);
    // Rebuilt from the changed array, because the layer made earlier still holds the old values.
    two.layers[0] = sparseLayer(a.data(), dims.x, dims.y, dims.z);
    ASSERT_TRUE(saveLabels(two, doc.Volume(), temp.path("two.cseg"), {}, &why)) << why;
    const std::string whole = [&] {
        std::ifstream in(temp.path("two.cseg"), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    // Keeps the first third, so the file begins like a real one and breaks off inside.
    std::ofstream(temp.path("cut.cseg"), std::ios::binary) << whole.substr(0, whole.size() / 3);
    // The same two labels on a grid one slice thinner, with empty layers: a valid file that is
    // refused only for its size.
    LabelLayers small = two;
    small.nz = 16;
    small.layers = {SparseLayer{}, SparseLayer{}};
    ASSERT_TRUE(saveLabels(small, VoxelVolume(Point3i(20, 18, 16), Point3d(1, 1, 1)), temp.path("small.cseg"), {}, &why));

    struct Row {
        const char* name;
        int command;
        std::string file;
        const char* message;  // the start of the message shown after the file dialog; "" for none
        size_t rows;          // of the table afterwards
        bool modified;
    } rows[] = {
        {"load own file", ID_LOAD_SEGMENTATION, temp.path("two.cseg"), "", 2, false},
        {"import overlapping Slicer segments", ID_IMPORT_SEGMENTATION, temp.path("overlap.seg.nrrd"),
         "10 voxels where segments overlapped are shared between them", 2, true},
        {"load own file cut short", ID_LOAD_SEGMENTATION, temp.path("cut.cseg"), "Could not load segmentation.\n", 1, false},
        {"import own file of another grid", ID_IMPORT_SEGMENTATION, temp.path("small.cseg"),
         "Could not import segmentation.\n", 1, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh one-label document, unmodified, so that Load asks nothing first.
        ASSERT_TRUE(window->LoadVolumeFile(temp.path("volume.vtk")));
        // The table may still hold two labels from the row before, and the refused rows expect
        // exactly one afterwards.
        if (doc.LabelRows().size() > 1) {
            ASSERT_TRUE(doc.ReplaceLabels(singleLabel(doc.Segmentation(), LabelInfo{})));
        }
        doc.MarkSaved();
        // Taken after the reset, as replacing the labels may itself be a step.
        const std::string undoBefore = doc.UndoName();
        guitest::ScriptedDialogs user;
        user.Choose(row.file);
        Send(row.command);
        // The file dialog alone, or the file dialog and one message. The overlap message comes
        // with an import that succeeds, so a second dialog does not by itself mean a refusal.
        ASSERT_EQ(user.shown.size(), std::string(row.message).empty() ? 1u : 2u);
        if (user.shown.size() == 2) {
            EXPECT_EQ(user.shown[1].message.rfind(row.message, 0), 0u) << user.shown[1].message;
            EXPECT_GT(user.shown[1].message.size(), std::string(row.message).size()) << "with the reason";
        }
        ASSERT_EQ(doc.LabelRows().size(), row.rows);
        EXPECT_EQ(doc.Modified(), row.modified);
        if (row.rows == 2) {
            EXPECT_EQ(doc.LabelRows()[1].info.name, "Tumour");
            // The own file keeps the lock and the soft values; a Slicer segment is binary.
            const bool own = !row.modified;
            EXPECT_EQ(doc.LabelRows()[1].info.locked, own);
            // The ids are read from the table, so the test does not depend on whether an import
            // keeps 3 and 9.
            const std::uint32_t liver = doc.LabelRows()[0].id, tumour = doc.LabelRows()[1].id;
            // At x = 15 both Slicer segments are 1 and share the voxel, 0.5 each. In the own file
            // the first label was already reduced to 0 there, and the second keeps its 1.
            const float liverAt = row.modified ? 0.5f : 0.0f;
            EXPECT_EQ(doc.LabelValueAt(liver, 15, 17, 16), liverAt);
            EXPECT_EQ(doc.LabelValueAt(tumour, 15, 17, 16), row.modified ? 0.5f : 1.0f);
            // Only the first label covers x = 5, so it has its full value in both files.
            EXPECT_EQ(doc.LabelValueAt(liver, 5, 17, 16), 1.0f);
            EXPECT_EQ(doc.LabelValueAt(tumour, 0, 0, 0), own ? 0.25f : 0.0f);
        } else {
            // A refused file adds no undo step and paints nothing; the table was checked above to
            // have its single row still.
            EXPECT_EQ(doc.UndoName(), undoBefore);
            EXPECT_EQ(doc.SegmentedVoxelCount(), 0);
        }
    }
}
