// The window the intensity-aware tools weigh over, in the real main window on the program's CT
// phantom: the soft-tissue preset picked in the Brightness-Contrast dialog reaches the tools and
// the tool panel's text, a fill clicked with the real pointer in the aorta stays in it, and the
// panel's "Whole range" choice brings back the old weighting and is remembered.
#include "CommandsTestSupport.h"
#include "GuiTestSupport.h"

#include "BrightnessContrastDialog.h"
#include "Preferences.h"
#include "ToolActions.h"
#include "ToolButton.h"
#include "ToolPanel.h"
#include "WindowLevel.h"

#include <wx/choice.h>
#include <wx/stattext.h>
#include <wx/uiaction.h>

#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kAorta = 6;

class ToolWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        phantom = temp.path("phantom.vtk");
        const std::string command =
            "/usr/bin/python3 '" CARVELL_SOURCE_DIR "/scripts/make-phantom.py' '" + phantom + "' 2>/dev/null";
        const int status = ::access("/usr/bin/python3", X_OK) == 0 ? std::system(command.c_str()) : -1;
        if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            GTEST_SKIP() << "numpy is not available to /usr/bin/python3";
        std::string name, why;
        ASSERT_TRUE(Document::ReadVolume(temp.path("phantom-truth.vtk"), truth, name, &why)) << why;
        truth = truth.asFloat();  // read as an image, in its file's width
        window = guitest::MakeMainWindow();
        guitest::FillScreen(window);
        Park();
        ASSERT_TRUE(window->LoadVolumeFile(phantom));
        guitest::Pump();
    }
    void TearDown() override { guitest::DestroyMainWindow(window); }

    void Park() {
        pointer.MouseMove(window->GetScreenPosition() + window->GetClientAreaOrigin() + wxPoint(2, 2));
        guitest::Pump(30);
    }

    // Opens Brightness-Contrast from the menu and picks the preset, as a user does.
    void PickPreset(const wxString& name) {
        BrightnessContrastDialog* dialog = window->GetBrightnessContrastDialog();
        bool picked = false;
        window->CallAfter([&] {
            wxChoice* choice = dialog->presetChoice;
            const int item = choice->FindString(name);
            if (item > 0) {
                choice->SetSelection(item);
                wxCommandEvent chosen(wxEVT_CHOICE, BrightnessContrastDialog::ID_PRESET);
                chosen.SetEventObject(choice);
                chosen.SetInt(item);
                choice->ProcessWindowEvent(chosen);
                picked = true;
            }
            dialog->EndModal(wxID_OK);
        });
        wxCommandEvent open(wxEVT_MENU, ID_BRIGHTNESS_CONTRAST);
        open.SetEventObject(window);
        window->ProcessWindowEvent(open);
        guitest::Pump();
        ASSERT_TRUE(picked) << "no preset " << name;
    }

    void Choose(int item) {
        wxChoice* choice = window->GetToolPanel()->windowChoice;
        choice->SetSelection(item);
        wxCommandEvent chosen(wxEVT_CHOICE, ToolPanel::kWindowChoiceId);
        chosen.SetEventObject(choice);
        chosen.SetInt(item);
        choice->ProcessWindowEvent(chosen);
        guitest::Pump();
    }

    // A left click with the real pointer on a tool button, then on voxel (x, y) of the XY view.
    void ClickButton(int index) {
        ToolButton* button = window->GetToolPanel()->buttons[index];
        pointer.MouseMove(button->ClientToScreen(wxPoint(20, 20)));
        guitest::Pump(30);
        pointer.MouseClick(wxMOUSE_BTN_LEFT);
        ASSERT_TRUE(guitest::WaitFor([&] { return button->selected; }));
        guitest::Pump(30);
    }
    void ClickVoxel(int x, int y) {
        ImageWindow* view = window->ViewOfPlane(1);
        const wxSize size = view->GetClientSize();
        const wxPoint pixel(int((x + 0.5) * size.x / view->voxelsAcross), int((y + 0.5) * size.y / view->voxelsDown));
        pointer.MouseMove(view->ClientToScreen(pixel));
        ASSERT_TRUE(guitest::WaitFor([&] { return view->mouseInside && view->mousePos == pixel; }));
        guitest::Pump(30);
        const long long before = window->GetDocument().SegmentedVoxelCount();
        pointer.MouseClick(wxMOUSE_BTN_LEFT);
        ASSERT_TRUE(guitest::WaitFor([&] { return window->GetDocument().SegmentedVoxelCount() != before; }))
            << "the fill did not happen";
        guitest::Pump(30);
    }

    long long Segmented(bool inAorta) const {
        long long n = 0;
        const VoxelVolume& s = window->GetDocument().Segmentation();
        for (size_t i = 0; i < s.voxels.size(); ++i) n += s.voxels[i] > 0.5f && (int(truth.voxels[i]) == kAorta) == inAorta;
        return n;
    }

    guitest::TemporaryHome home;  // before the window: it reads the preferences
    guitest::TempDir temp;
    std::string phantom;
    VoxelVolume truth;
    MainWindow* window = nullptr;
    wxUIActionSimulator pointer;
};

}  // namespace

TEST_F(ToolWindowTest, SoftTissuePresetReachesTheToolsAndWholeRangeIsRemembered) {
    Document& doc = window->GetDocument();
    ToolPanel* panel = window->GetToolPanel();
    EXPECT_EQ(panel->windowText->GetLabel(), "Tools weigh -1024 to 1034 (window shown)");
    EXPECT_EQ(panel->windowChoice->GetStringSelection(), "Window shown");

    PickPreset("Soft tissue");
    EXPECT_EQ(panel->windowText->GetLabel(), "Tools weigh -160 to 240 (window shown)");
    const IntensityWindow soft = ToolWindow(doc);
    EXPECT_NEAR(soft.bottom, -160, 1e-9);
    EXPECT_NEAR(soft.top, 240, 1e-9);

    // The fill, clicked in the aorta on the slice through its middle (z 60 mm).
    ClickButton(2);
    ASSERT_EQ(window->GetTools().Current(), &window->GetTools().bucketTool);
    doc.SetSlice(2, 40);
    guitest::Pump();
    ClickVoxel(72, 72);
    EXPECT_GT(Segmented(true), 500);
    EXPECT_EQ(Segmented(false), 0) << "the fill left the aorta";

    // "Whole range": the old weighting, which spreads from the aorta into the tissue around it.
    Choose(ToolPanel::kWholeRange);
    EXPECT_TRUE(doc.ToolsUseWholeRange());
    EXPECT_EQ(panel->windowText->GetLabel(), "Tools weigh -1024 to 1034 (whole range)");
    EXPECT_EQ(ToolWindow(doc).bottom, doc.IntensityMin());
    doc.ClearSegmentation();
    ClickVoxel(72, 72);
    EXPECT_GT(Segmented(false), 1000);

    // Remembered for the next start.
    EXPECT_TRUE(LoadToolsWholeRange());
    guitest::DestroyMainWindow(window);
    window = guitest::MakeMainWindow();
    EXPECT_TRUE(window->GetDocument().ToolsUseWholeRange());
    EXPECT_EQ(window->GetToolPanel()->windowChoice->GetStringSelection(), "Whole range");
    Choose(ToolPanel::kWindowShown);
    EXPECT_FALSE(LoadToolsWholeRange());
}
