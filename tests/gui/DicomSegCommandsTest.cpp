// File > Export segmentation as a DICOM SEG and File > Load segmentation of one, on a real main
// window: refused with the reason for a volume from no DICOM series, written and read back for
// a series made by pydicom.
#include "CommandsTestSupport.h"
#include "DicomSeg.h"
#include "GuiTestSupport.h"
#include "MainWindow.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using guitest::ScriptedDialogs;

class DicomSegCommands : public guitest::MainWindowTest {
protected:
    // The File menu's DICOM SEG item as the menu shows it after its update.
    wxMenuItem* SegItem() {
        window->UpdateWindowUI(wxUPDATE_UI_RECURSE);
        wxMenuBar* bar = window->GetMenuBar();
        bar->GetMenu(0)->UpdateUI();
        return bar->FindItem(ID_EXPORT_DICOM_SEG);
    }
    void Send(int id) {
        wxCommandEvent event(wxEVT_MENU, id);
        event.SetEventObject(window);
        window->ProcessWindowEvent(event);
    }
};

TEST_F(DicomSegCommands, ExportAsDicomSegIsRefusedWithTheReasonForAVolumeFromNoSeries) {
    ASSERT_TRUE(LoadVolume(guitest::MakeVolume({5, 6, 3}, {0.5, 0.5, 2}, [](int x, int, int) { return float(x); })));
    std::fill(window->GetDocument().SegmentationForTest().voxels.begin(),
              window->GetDocument().SegmentationForTest().voxels.end(), 1.0f);
    const std::string path = temp.path("refused.dcm");
    ScriptedDialogs user;
    user.Choose(path);
    Send(ID_EXPORT_SEGMENTATION);
    ASSERT_EQ(user.shown.size(), 2u);  // the file dialog, then the refusal: no question of the SEG's type
    EXPECT_EQ(user.shown[0].kind, "file");
    EXPECT_NE(user.shown[0].caption.find("DICOM SEG (*.dcm)|*.dcm"), std::string::npos);
    EXPECT_EQ(user.shown[1].kind, "message");
    EXPECT_EQ(user.shown[1].message,
              "Could not export segmentation.\nA DICOM SEG is made only for a volume loaded from a DICOM series of "
              "single-frame images.");
    EXPECT_FALSE(std::filesystem::exists(path));
    // File > Export DICOM SEG is greyed, and its help, shown in the status bar, says why.
    wxMenuItem* item = SegItem();
    ASSERT_NE(item, nullptr);
    EXPECT_FALSE(item->IsEnabled());
    EXPECT_EQ(item->GetHelp(),
              "Not available: A DICOM SEG is made only for a volume loaded from a DICOM series of single-frame images.");
}

TEST_F(DicomSegCommands, SegOfTheLoadedSeriesIsWrittenAndLoadedBack) {
    const std::string cases = temp.path("series");
    const std::string command =
        "/usr/bin/python3 '" CARVELL_SOURCE_DIR "/tests/tools/make_dicom_series.py' '" + cases + "' >/dev/null 2>&1";
    const int status = ::access("/usr/bin/python3", X_OK) == 0 ? std::system(command.c_str()) : -1;
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        GTEST_SKIP() << "pydicom and numpy are not available to /usr/bin/python3";
    ASSERT_TRUE(window->OpenPath(cases + "/twelve"));
    Document& doc = window->GetDocument();
    ASSERT_EQ(doc.DicomSegUnavailable(), "");
    wxMenuItem* item = SegItem();
    ASSERT_NE(item, nullptr);
    EXPECT_TRUE(item->IsEnabled());
    EXPECT_EQ(item->GetHelp(), kDicomSegHelp);
    VoxelBuffer& voxels = doc.SegmentationForTest().voxels;
    const Point3i d = doc.Segmentation().getDims();
    doc.MarkChanged(VoxelBox{0, d.x, 0, d.y, 0, d.z});  // as a tool reports what it writes
    for (size_t i = 0; i < voxels.size(); ++i) voxels[i] = i % 3 == 0 ? 0.9f : (i % 3 == 1 ? 0.2f : 0.0f);
    const VoxelBuffer painted = voxels;

    const std::string path = temp.path("twelve-seg.dcm");
    {
        ScriptedDialogs user;
        user.Choose(path);
        user.Answer(wxID_OK);
        Send(ID_EXPORT_SEGMENTATION);
        ASSERT_EQ(user.shown.size(), 2u) << "the type asked, and no message on success";
        EXPECT_EQ(user.shown[1].kind, "dialog");
    }
    ASSERT_TRUE(isDicomSegFile(path));

    doc.ClearSegmentation();
    doc.MarkSaved();
    {
        ScriptedDialogs user;
        user.Choose(path);
        Send(ID_LOAD_SEGMENTATION);
        EXPECT_EQ(user.shown.size(), 1u) << "no message on success";
    }
    ASSERT_EQ(voxels.size(), painted.size());
    size_t wrong = 0;
    for (size_t i = 0; i < voxels.size(); ++i) wrong += voxels[i] != (painted[i] > 0.5f ? 1.0f : 0.0f);
    EXPECT_EQ(wrong, 0u);
    EXPECT_GT(doc.SegmentedVoxelCount(), 0);
}

}  // namespace
