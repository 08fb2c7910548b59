// The tool strip in the real main window: its buttons, what a press and a release there
// select, and how a button draws its states.
#include "DenseSnapshot.h"
#include "GuiTestSupport.h"

#include "ToolButton.h"
#include "ToolPanel.h"

#include <wx/uiaction.h>

namespace {

// Drives the tool strip with simulated pointer input and reads back the buttons' flags and the
// main window's current tool. Setup takes the panel from the fixture's window, then parks the
// pointer off the buttons so that no test starts with a hover. Simulated input arrives through the
// event loop, so a move, press or release is followed by a wait for its effect or by a pump. The
// tests of deferred selection and of drawing bypass the pointer: they send an event or set the
// flags themselves.
class ToolPanelTest : public guitest::MainWindowTest {
protected:
    void SetUp() override {
        guitest::MainWindowTest::SetUp();
        panel = window->GetToolPanel();
        ASSERT_NE(panel, nullptr);
        Away();
    }

    // Puts the pointer over the empty end of the strip.
    void Away() {
        pointer.MouseMove(panel->ClientToScreen(wxPoint(panel->GetClientSize().x - 10, 20)));
        guitest::Pump(30);
    }
    wxPoint Centre(int index) const { return panel->buttons[index]->ClientToScreen(wxPoint(20, 20)); }
    // The wait proves the button has seen the pointer before a test presses on it. A failed
    // assertion here leaves only this helper; the calling test runs on.
    void MoveOnto(int index) {
        pointer.MouseMove(Centre(index));
        ASSERT_TRUE(guitest::WaitFor([&] { return panel->buttons[index]->hovered; })) << "button " << index;
    }
    // The tool the main window has for the button at `index`, in panel order.
    Tool* ToolOf(int index) const {
        Tool* tools[] = {&window->GetTools().paintbrushTool, &window->GetTools().clonebrushTool, &window->GetTools().bucketTool,
                         &window->GetTools().smoothTool, &window->GetTools().targetTool};
        return tools[index];
    }
    int SelectedCount() const {
        int count = 0;
        for (ToolButton* b : panel->buttons) count += b->selected;
        return count;
    }

    ToolPanel* panel = nullptr;
    wxUIActionSimulator pointer;
};

}  // namespace

TEST_F(ToolPanelTest, StartsWithFiveButtonsAndThePaintBrushSelected) {
    EXPECT_EQ(panel->GetSize().y, kToolPanelHeight);
    EXPECT_EQ(panel->GetPosition(), wxPoint(0, 0));
    EXPECT_EQ(panel->GetName(), "panel");
    for (int i = 0; i < ToolPanel::kButtonCount; ++i) {
        SCOPED_TRACE(i);
        ToolButton* button = panel->buttons[i];
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->GetId(), 1000 + i);
        EXPECT_EQ(button->buttonId, 1000 + i);
        EXPECT_EQ(button->GetSize(), wxSize(40, 40));
        // The 3 spare pixels (43 - 40) halve to 1 in whole numbers, hence y = 1.
        EXPECT_EQ(button->GetPosition(), wxPoint(40 * i, 1));  // side by side, centred in 43
        EXPECT_TRUE(button->icon.IsOk());
        EXPECT_EQ(button->selected, i == 0);
        EXPECT_FALSE(button->pressed);
    }
    EXPECT_EQ(window->GetTools().Current(), ToolOf(0));
}

TEST_F(ToolPanelTest, ReleaseSelectsTheButtonUnderThePointerWithEitherButton) {
    struct Row { const char* name; int pressOn; int releaseOn; int mouseButton; };
    // The rows share one window and build on each other: the selection goes 0, 2, 4, 3, 0. Each
    // row must end on a different tool than the one before, or the wait for Current() would pass
    // before the release is handled.
    const Row rows[] = {
        {"click with the left button", 2, 2, wxMOUSE_BTN_LEFT},
        {"press on one, release over another", 1, 4, wxMOUSE_BTN_LEFT},
        {"right button", 3, 3, wxMOUSE_BTN_RIGHT},
        {"right button, press and release apart", 4, 0, wxMOUSE_BTN_RIGHT},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        MoveOnto(r.pressOn);
        pointer.MouseDown(r.mouseButton);
        ASSERT_TRUE(guitest::WaitFor([&] { return panel->buttons[r.pressOn]->pressed; }));
        pointer.MouseMove(Centre(r.releaseOn));
        // Lets the move be handled before the release follows.
        guitest::Pump(40);
        pointer.MouseUp(r.mouseButton);
        EXPECT_TRUE(guitest::WaitFor([&] { return window->GetTools().Current() == ToolOf(r.releaseOn); }));
        EXPECT_TRUE(panel->buttons[r.releaseOn]->selected);
        EXPECT_EQ(SelectedCount(), 1);
        // The button that took the press must drop its pressed look even when the release lands on
        // another one.
        EXPECT_FALSE(panel->buttons[r.pressOn]->pressed);
        Away();
    }
}

TEST_F(ToolPanelTest, ReleaseOverNoButtonKeepsTheTool) {
    MoveOnto(2);
    pointer.MouseDown();
    ASSERT_TRUE(guitest::WaitFor([&] { return panel->buttons[2]->pressed; }));
    Away();
    pointer.MouseUp();
    // The cleared flag shows that the release has arrived; without this wait the unchanged tool
    // below would prove nothing.
    EXPECT_TRUE(guitest::WaitFor([&] { return !panel->buttons[2]->pressed; }));
    guitest::Pump(50);  // a posted selection would be handled by now
    EXPECT_EQ(window->GetTools().Current(), ToolOf(0));
    EXPECT_TRUE(panel->buttons[0]->selected);
}

TEST_F(ToolPanelTest, TheToolChangesOnALaterTurnOfTheEventLoop) {
    ToolButton* bucket = panel->buttons[2];
    // A release alone, with no press before it, is handed straight to the button. The call returns
    // without running the event loop, so the old selection can still be observed.
    wxMouseEvent release(wxEVT_LEFT_UP);
    release.m_x = 20;
    release.m_y = 20;
    bucket->ProcessWindowEvent(release);
    EXPECT_EQ(window->GetTools().Current(), ToolOf(0));  // posted, not handled yet
    EXPECT_TRUE(panel->buttons[0]->selected);
    wxTheApp->ProcessPendingEvents();
    EXPECT_EQ(window->GetTools().Current(), ToolOf(2));
    EXPECT_TRUE(bucket->selected);
    EXPECT_FALSE(panel->buttons[0]->selected);
}

TEST_F(ToolPanelTest, ClickingTheSelectedSmoothingBrushTakesAFreshCopy) {
    MoveOnto(3);
    pointer.MouseClick();
    ASSERT_TRUE(guitest::WaitFor([&] { return window->GetTools().Current() == ToolOf(3); }));
    const SmoothTool& smooth = window->GetTools().smoothTool;
    ASSERT_NE(smooth.Reference(), nullptr);
    // An edit after the choice: the reference keeps the value from when the tool was chosen.
    Document& doc = window->GetDocument();
    doc.BeginEdit("test");
    doc.MarkChanged(VoxelBox{0, 1, 0, 1, 0, 1});
    doc.EditableSegmentation().at(0, 0, 0) = 0.5f;
    doc.EndEdit();
    // Still 0 after the edit, so the reference is a copy and not a view of the segmentation. That
    // makes 0.5 below proof of a new copy.
    EXPECT_EQ(smooth.Reference()->ValueAt(0, 0, 0), 0.0f);
    guitest::Pump(600);  // a second click at once would be a double click
    pointer.MouseClick();
    // The tool is the same before and after this click, so the reference is the only sign that it
    // was handled. It is fetched anew on each poll and may be null.
    EXPECT_TRUE(guitest::WaitFor([&] { return smooth.Reference() && smooth.Reference()->ValueAt(0, 0, 0) == 0.5f; }));
    EXPECT_EQ(window->GetTools().Current(), ToolOf(3));
}

TEST_F(ToolPanelTest, ButtonsDrawHoverSelectionAndPress) {
    ToolButton* button = panel->buttons[1];
    // Sets all three flags on every call, so no state leaks from one sample to the next. Row 20 is
    // the middle of the 40-pixel button, which is why the gradients are expected at their half-way
    // colour.
    auto tile = [&](bool hovered, bool selected, bool pressed) {
        button->hovered = hovered;
        button->selected = selected;
        button->pressed = pressed;
        return guitest::PixelAt(button->RenderToImage(), 2, 20);  // inside the tile, left of the icon
    };
    const guitest::Rgb background = tile(false, false, false);
    EXPECT_EQ(tile(false, false, true), background);  // pressed but not under the pointer
    EXPECT_EQ(tile(true, false, false), guitest::Rgb(230, 230, 230));
    const guitest::Rgb selected = tile(false, true, false);
    EXPECT_NEAR(selected.r, 210, 3);  // half way down the grey gradient
    EXPECT_EQ(selected.r, selected.b);
    const guitest::Rgb pressed = tile(true, true, true);
    EXPECT_NEAR(pressed.r, 200, 3);   // half way down the blue gradient
    EXPECT_NEAR(pressed.b, 230, 3);
    // Drawn with the flags of the last tile() call, all three true.
    EXPECT_EQ(guitest::PixelAt(button->RenderToImage(), 1, 20), guitest::Rgb(150, 150, 150));  // the frame
    button->hovered = button->selected = button->pressed = false;
}

TEST_F(ToolPanelTest, AButtonWithoutItsIconShowsTheToolsName) {
    // The two buttons differ only in the name, so any differing pixel comes from its text.
    auto* named = new ToolButton(panel, wxID_ANY, wxNullBitmap, "Fill");
    auto* blank = new ToolButton(panel, wxID_ANY, wxNullBitmap);
    const wxImage withName = named->RenderToImage();
    const wxImage without = blank->RenderToImage();
    int differing = 0;
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x) differing += guitest::PixelAt(withName, x, y) != guitest::PixelAt(without, x, y);
    EXPECT_GT(differing, 10);
    named->Destroy();
    blank->Destroy();
    guitest::Pump();
}
