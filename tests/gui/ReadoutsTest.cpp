// What the real main window tells about the data: the status bar fields that follow the real
// pointer over real files, the soft display of values below one half, and the window presets
// of the Brightness-Contrast dialog.
#include "ReadoutPane.h"
#include "ViewArea.h"
#include "CommandsTestSupport.h"
#include "GuiTestSupport.h"

#include "BrightnessContrastDialog.h"
#include "SliceRenderKernel.h"
#include "WindowLevel.h"

#include <wx/choice.h>
#include <wx/menu.h>
#include <wx/slider.h>
#include <wx/statusbr.h>
#include <wx/uiaction.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

const std::string kAnatomical = "/usr/lib/python3/dist-packages/nibabel/tests/data/anatomical.nii";
const std::string kCtSmall = "/usr/lib/python3/dist-packages/pydicom/data/test_files/CT_small.dcm";

class Readouts : public guitest::MainWindowTest {
protected:
    void SetUp() override {
        guitest::MainWindowTest::SetUp();
        guitest::FillScreen(window);
        ParkPointer();
    }

    // Over the tool strip, away from every view.
    void ParkPointer() {
        wxUIActionSimulator().MouseMove(window->GetClientAreaOrigin() + window->GetScreenPosition() + wxPoint(2, 2));
        guitest::Pump(30);
    }

    // The real pointer to the pixel of `view` at which voxel coordinates (u across, v down,
    // counted as the view counts them) lie.
    void PointAt(ImageWindow* view, double u, double v) {
        const wxSize size = view->GetClientSize();
        const int across = view->voxelsAcross, down = view->voxelsDown;
        const wxPoint pixel(int(u * size.x / across), int(v * size.y / down));
        wxUIActionSimulator().MouseMove(view->ClientToScreen(pixel));
        guitest::Pump(30);
    }

    std::string Field(int i) const { return window->GetStatusBar()->GetStatusText(i).ToStdString(); }

    void Command(int id) {
        wxCommandEvent event(wxEVT_MENU, id);
        event.SetEventObject(window);
        window->ProcessWindowEvent(event);
        guitest::Pump();
    }
};

}  // namespace

// nibabel's anatomical.nii: 33 x 41 x 25 voxels of 2 mm, big-endian int16, sform and qform
// [[-2 0 0 32] [0 2 0 -40] [0 0 2 -16]] in RAS. nibabel gives 8577 at (10, 20, 5) and 9828 at
// (3, 20, 20); its affine with the x and y rows negated puts them at LPS (-12, 0, -6) and
// (-26, 0, 24).
TEST_F(Readouts, StatusFieldsReadTheVoxelUnderTheRealPointer) {
    if (!std::filesystem::exists(kAnatomical)) GTEST_SKIP() << "python3-nibabel is not installed";
    ASSERT_TRUE(window->LoadVolumeFile(kAnatomical));
    Document& doc = window->GetDocument();
    doc.SetSlices(Point3i(10, 20, 5));
    guitest::Pump();
    ASSERT_EQ(window->GetStatusBar()->GetFieldsCount(), 5);
    for (int i = 1; i < 5; ++i) EXPECT_EQ(Field(i), "") << i;

    ImageWindow* xy = window->ViewOfPlane(1);
    PointAt(xy, 10.2, 20.2);
    ASSERT_TRUE(guitest::WaitFor([&] { return Field(1) == "Voxel 10, 20, 5"; })) << Field(1);
    EXPECT_EQ(xy->CounterText(), "5/24");  // the voxel's z counted as the slice counter counts
    EXPECT_EQ(Field(2), "LPS -12.00, 0.00, -6.00 mm");
    EXPECT_EQ(Field(3), "Grey 8577");
    EXPECT_EQ(Field(4), "Segmentation 0.000");
    // The grid's fourth pane shows the same lines.
    const std::vector<wxString>& pane = window->GetClientArea()->Readouts()->Lines();
    ASSERT_EQ(pane.size(), 4u);
    EXPECT_EQ(pane[0], "Voxel 10, 20, 5");
    EXPECT_EQ(pane[3], "Segmentation 0.000");

    // An edit under a still pointer: the field follows without a motion.
    doc.BeginEdit("test");
    doc.MarkChanged(VoxelBox{10, 11, 20, 21, 5, 6});
    doc.EditableSegmentation().at(10, 20, 5) = 0.25f;
    doc.EndEdit();
    EXPECT_TRUE(guitest::WaitFor([&] { return Field(4) == "Segmentation 0.250"; })) << Field(4);

    // The XZ view counts z upwards: row 4.2 from the top of 25 is z 19.8, voxel 20.
    PointAt(window->ViewOfPlane(2), 3.2, 4.2);
    ASSERT_TRUE(guitest::WaitFor([&] { return Field(1) == "Voxel 3, 20, 20"; })) << Field(1);
    EXPECT_EQ(Field(2), "LPS -26.00, 0.00, 24.00 mm");
    EXPECT_EQ(Field(3), "Grey 9828");

    ParkPointer();
    EXPECT_TRUE(guitest::WaitFor([&] { return Field(1).empty(); })) << Field(1);
    for (int i = 1; i < 5; ++i) EXPECT_EQ(Field(i), "") << i;
    EXPECT_EQ(window->GetClientArea()->Readouts()->Lines(), std::vector<wxString>{"Readouts"});
    EXPECT_EQ(Field(0), "3D paint mode");  // the message field is left alone
}

// A stripe of 0.25 and one of 0.75 on a grey ramp, shown through the real window's Display
// menu: on at the start (the 0.25 stripe tinted), plain grey under 0.25 once off, the 0.75
// stripe the same either way, and the choice kept for the next start.
TEST_F(Readouts, SoftValuesShowThroughTheDisplayMenuAndAreKept) {
    guitest::TemporaryHome home;
    guitest::DestroyMainWindow(window);
    window = guitest::MakeMainWindow();
    ASSERT_TRUE(window->GetDocument().Display().softValues);
    ASSERT_TRUE(LoadVolume(guitest::MakeVolume({20, 10, 4}, {1, 1, 1}, [](int x, int, int) { return float(x); })));
    Document& doc = window->GetDocument();
    for (int z = 0; z < 4; ++z)
        for (int y = 0; y < 10; ++y) {
            for (int x = 4; x < 8; ++x) doc.SegmentationForTest().at(x, y, z) = 0.25f;
            for (int x = 12; x < 16; ++x) doc.SegmentationForTest().at(x, y, z) = 0.75f;
        }
    ImageWindow* xy = window->ViewOfPlane(1);
    const wxSize size = xy->GetClientSize();
    const int row = size.y / 2;
    const int faint = int(5.5 * size.x / 20), solid = int(13.5 * size.x / 20), clear = int(1.5 * size.x / 20);
    auto pixels = [&] {
        window->InvalidateAllViews();
        guitest::RenderedImage(xy);
        return std::vector<guitest::Rgb>{guitest::PixelAt(xy->displayImage, faint, row),
                                         guitest::PixelAt(xy->displayImage, solid, row),
                                         guitest::PixelAt(xy->displayImage, clear, row)};
    };
    const std::vector<guitest::Rgb> shown = pixels();
    EXPECT_NE(shown[1].r, shown[1].b);  // the yellow blend over 0.75

    wxMenuItem* item = window->GetMenuBar()->FindItem(ID_SHOW_SOFT_VALUES);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->GetItemLabelText(), "Show soft values");
    window->UpdateWindowUI(wxUPDATE_UI_RECURSE);
    EXPECT_TRUE(item->IsChecked());
    Command(ID_SHOW_SOFT_VALUES);
    const std::vector<guitest::Rgb> hidden = pixels();
    EXPECT_EQ(hidden[0].r, hidden[0].b);  // plain grey under 0.25 once off
    EXPECT_GT(shown[0].r, hidden[0].r);   // yellow over grey: red and green up, blue down
    EXPECT_GT(shown[0].g, hidden[0].g);
    EXPECT_LT(shown[0].b, hidden[0].b);
    EXPECT_EQ(hidden[1], shown[1]);
    EXPECT_EQ(hidden[2], shown[2]);
    window->UpdateWindowUI(wxUPDATE_UI_RECURSE);
    EXPECT_FALSE(item->IsChecked());

    std::ifstream store(home.path(".Carvell"));
    const std::string text((std::istreambuf_iterator<char>(store)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("ShowSoftValues=0"), std::string::npos) << text;
    guitest::DestroyMainWindow(window);
    window = guitest::MakeMainWindow();
    EXPECT_FALSE(window->GetDocument().Display().softValues);
    Command(ID_SHOW_SOFT_VALUES);
    EXPECT_TRUE(window->GetDocument().Display().softValues);
    guitest::DestroyMainWindow(window);
    window = guitest::MakeMainWindow();
    EXPECT_TRUE(window->GetDocument().Display().softValues);
}

// pydicom's CT_small.dcm holds stored values 128..2191 with a rescale intercept of -1024: the
// brain window (W 80, L 40 HU) is stored 1024..1104, narrower and brighter than the sliders
// reach, and the views show it exactly.
TEST_F(Readouts, BrainPresetShowsItsWindowOnARealCt) {
    if (!std::filesystem::exists(kCtSmall)) GTEST_SKIP() << "python3-pydicom is not installed";
    ASSERT_TRUE(window->LoadVolumeFile(kCtSmall));
    BrightnessContrastDialog* dialog = window->GetBrightnessContrastDialog();
    wxChoice* choice = dialog->presetChoice;
    EXPECT_EQ(choice->GetCount(), 1u);  // the presets are worked out when the dialog opens
    // Opened from the Display menu as a user does, and closed from inside its modal loop.
    unsigned offered = 0;
    window->CallAfter([&] {
        offered = choice->GetCount();
        dialog->EndModal(wxID_OK);
    });
    Command(ID_BRIGHTNESS_CONTRAST);
    EXPECT_EQ(offered, 7u);  // the prompt, full range, automatic and the four CT windows
    EXPECT_EQ(dialog->WindowLevelLabel(), "Window 2063, level 135.5 (stored: 2063, 1159.5)");

    const int brain = choice->FindString("Brain");
    ASSERT_GT(brain, 0);
    choice->SetSelection(brain);
    wxCommandEvent chosen(wxEVT_CHOICE, BrightnessContrastDialog::ID_PRESET);
    chosen.SetEventObject(choice);
    chosen.SetInt(brain);
    choice->ProcessWindowEvent(chosen);
    EXPECT_EQ(dialog->WindowLevelLabel(), "Window 80, level 40 (stored: 80, 1064)");
    EXPECT_EQ(dialog->brightnessSlider->GetValue(), 200);  // beyond its end
    EXPECT_GT(window->GetDocument().Display().brightness, 1);

    // Voxel by voxel on the nearest-voxel display: black below 1024, white above 1104, and
    // the ramp between them.
    guitest::SetDisplay(window, [](DisplaySettings& d) { d.linear = false; });
    ImageWindow* xy = window->ViewOfPlane(1);
    window->InvalidateAllViews();
    guitest::RenderedImage(xy);
    const VoxelVolume& volume = window->GetDocument().Volume();
    const wxSize size = xy->GetClientSize();
    int ramp = 0, black = 0, white = 0;
    for (int y = 0; y < 128; y += 3)
        for (int x = 0; x < 128; x += 3) {
            const float v = volume.value(x, y, 0);
            const int grey = xy->greyImage.GetRed(int((x + 0.4) * size.x / 128), int((y + 0.4) * size.y / 128));
            const double expected = std::clamp((v - 1024.0) / 80 * 255, 0.0, 255.0);
            EXPECT_NEAR(grey, expected, 1.5) << x << "," << y << " " << v;
            black += expected == 0;
            white += expected == 255;
            ramp += expected > 0 && expected < 255;
        }
    EXPECT_GT(black, 0);
    EXPECT_GT(white, 0);
    EXPECT_GT(ramp, 0);

    // A slider moved afterwards takes the value it shows.
    dialog->contrastSlider->SetValue(0);
    wxCommandEvent moved(wxEVT_SLIDER, BrightnessContrastDialog::ID_CONTRAST_SLIDER);
    dialog->contrastSlider->ProcessWindowEvent(moved);
    EXPECT_EQ(window->GetDocument().Display().brightness, 1.0);
    EXPECT_EQ(dialog->WindowLevelLabel(), "Window 2063, level -1927.5 (stored: 2063, -903.5)");
}

// The preset list shows the preset whose window the views show, however that window came
// about: at the opening, after a choice, after a slider moved off it, after Reset and at the
// next opening.
TEST_F(Readouts, PresetListShowsThePresetInUse) {
    if (!std::filesystem::exists(kCtSmall)) GTEST_SKIP() << "python3-pydicom is not installed";
    ASSERT_TRUE(window->LoadVolumeFile(kCtSmall));
    BrightnessContrastDialog* dialog = window->GetBrightnessContrastDialog();
    wxChoice* choice = dialog->presetChoice;
    const auto open = [&] {
        std::string shown;
        window->CallAfter([&] {
            shown = choice->GetStringSelection().utf8_string();
            dialog->EndModal(wxID_OK);
        });
        Command(ID_BRIGHTNESS_CONTRAST);
        return shown;
    };
    const auto selected = [&] { return choice->GetStringSelection().utf8_string(); };
    const auto choose = [&](const std::string& name) {
        const int item = choice->FindString(name);
        ASSERT_GT(item, 0) << name;
        choice->SetSelection(item);
        wxCommandEvent chosen(wxEVT_CHOICE, BrightnessContrastDialog::ID_PRESET);
        chosen.SetEventObject(choice);
        chosen.SetInt(item);
        choice->ProcessWindowEvent(chosen);
    };
    // Brightness and contrast 0 show the whole range.
    EXPECT_EQ(open(), "Full range");
    for (const char* name : {"Brain", "Lung", "Automatic (1st to 99th percentile)", "Bone"}) {
        SCOPED_TRACE(name);
        choose(name);
        EXPECT_EQ(selected(), name);
        EXPECT_EQ(dialog->PresetInUse(), choice->GetSelection() - 1);
    }
    EXPECT_EQ(open(), "Bone") << "the window in use when the dialog opens again";

    dialog->contrastSlider->SetValue(dialog->contrastSlider->GetValue() - 1);
    wxCommandEvent moved(wxEVT_SLIDER, BrightnessContrastDialog::ID_CONTRAST_SLIDER);
    dialog->contrastSlider->ProcessWindowEvent(moved);
    EXPECT_EQ(choice->GetSelection(), 0) << "a window no preset gives shows the prompt";
    EXPECT_EQ(dialog->PresetInUse(), -1);
    // Choosing the preset it came from works again.
    choose("Bone");
    EXPECT_EQ(selected(), "Bone");

    wxCommandEvent reset(wxEVT_BUTTON, BrightnessContrastDialog::ID_RESET);
    dialog->ProcessWindowEvent(reset);
    EXPECT_EQ(selected(), "Full range");
}
