// The main frame as a desktop window: where it comes back after a restart, what field 0 of the
// status bar says once a command is over, and the cursor labels after the keyboard was elsewhere.
#include "CommandsTestSupport.h"
#include "GuiTestSupport.h"
#include "ImageWindow.h"
#include "Preferences.h"
#include "ViewArea.h"

#include <gtest/gtest.h>
#include <wx/uiaction.h>
#include <wx/weakref.h>

#include <algorithm>
#include <fstream>

namespace {

class FramePlacement : public ::testing::Test {
protected:
    // Each test has a preferences file of its own: the other suites quit windows, which keeps
    // their placement in the shared one.
    guitest::TemporaryHome home;
    MainWindow* window = nullptr;
    void TearDown() override { guitest::DestroyMainWindow(window); }
};

}  // namespace

TEST(PlaceOnDisplays, KeepsWhatFitsAndBringsBackWhatDoesNot) {
    const std::vector<wxRect> two = {wxRect(0, 0, 1600, 1200), wxRect(1600, 0, 1280, 1024)};
    struct Row {
        const char* name;
        wxRect saved;
        std::vector<wxRect> displays;
        wxRect expected;
    } rows[] = {
        {"inside the primary display", wxRect(100, 80, 900, 700), two, wxRect(100, 80, 900, 700)},
        {"inside the second display", wxRect(1700, 50, 800, 600), two, wxRect(1700, 50, 800, 600)},
        {"mostly on the second display", wxRect(1500, 100, 800, 600), two, wxRect(1600, 100, 800, 600)},
        {"on a display unplugged since", wxRect(3000, 200, 800, 600), two, wxRect(800, 200, 800, 600)},
        {"above and left of every display", wxRect(-500, -400, 600, 500), two, wxRect(0, 0, 600, 500)},
        {"larger than the screen", wxRect(50, 50, 2000, 1500), {wxRect(0, 0, 1600, 1200)}, wxRect(0, 0, 1600, 1200)},
        {"work area below a top panel", wxRect(10, 0, 400, 300), {wxRect(0, 30, 1600, 1170)}, wxRect(10, 30, 400, 300)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(MainWindow::PlaceOnDisplays(row.saved, row.displays), row.expected);
    }
}

TEST_F(FramePlacement, ComesBackWhereItWasClosed) {
    // A size and position other than the frame's first ones, on the 1600 x 1200 test screen.
    const wxRect where(120, 90, 1000, 700);
    {
        // Without a window manager only a frame not yet shown can leave the maximised state.
        window = new MainWindow("Carvell");
        window->Maximize(false);
        window->SetSize(where);
        window->Show();
        ASSERT_TRUE(guitest::WaitFor([&] { return window->GetRect() == where; })) << window->GetRect().x;
        wxWeakRef<MainWindow> alive(window);
        window->Close();  // nothing unsaved: no question
        ASSERT_TRUE(guitest::WaitFor([&] { return !alive; }));
        window = nullptr;
    }
    WindowPlacement saved;
    ASSERT_TRUE(LoadWindowPlacement(saved));
    EXPECT_EQ(wxRect(saved.x, saved.y, saved.width, saved.height), where);
    EXPECT_FALSE(saved.maximized);

    window = new MainWindow("Carvell");
    window->ShowAtLastPlacement();
    ASSERT_TRUE(guitest::WaitFor([&] { return window->GetRect() == where; })) << window->GetRect().width;
    EXPECT_FALSE(window->IsMaximized());
    // The views' area follows the frame's size.
    EXPECT_EQ(window->GetClientArea()->GetSize().x, window->GetClientSize().x);
}

// (That the window manager maximises it is seen by the end-to-end test under openbox.)
TEST_F(FramePlacement, AMaximisedWindowKeepsItsSizeForWhenItIsRestored) {
    WindowPlacement stored;
    stored.x = 200;
    stored.y = 150;
    stored.width = 700;
    stored.height = 500;
    stored.maximized = true;
    SaveWindowPlacement(stored);
    window = new MainWindow("Carvell");
    window->ShowAtLastPlacement();
    ASSERT_TRUE(guitest::WaitFor([&] { return window->GetRect() == wxRect(200, 150, 700, 500); }));
    const WindowPlacement now = window->CurrentPlacement();
    EXPECT_EQ(wxRect(now.x, now.y, now.width, now.height), wxRect(200, 150, 700, 500));
}

TEST(WindowPlacementFile, DamagedEntriesAreIgnored) {
    guitest::TemporaryHome home;
    struct Row {
        const char* name;
        const char* text;
        bool accepted;
    } rows[] = {
        {"complete", "[Window]\nX=5\nY=6\nWidth=700\nHeight=500\nMaximized=0\n", true},
        {"no height", "[Window]\nX=5\nY=6\nWidth=700\nMaximized=0\n", false},
        {"zero width", "[Window]\nX=5\nY=6\nWidth=0\nHeight=500\nMaximized=0\n", false},
        {"absurd size", "[Window]\nX=5\nY=6\nWidth=9999999\nHeight=500\nMaximized=0\n", false},
        {"not a number", "[Window]\nX=left\nY=6\nWidth=700\nHeight=500\nMaximized=0\n", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        {
            std::ofstream out(home.path(".Carvell"));
            out << row.text;
        }
        WindowPlacement p;
        EXPECT_EQ(LoadWindowPlacement(p), row.accepted);
        if (row.accepted) {
            EXPECT_EQ(wxRect(p.x, p.y, p.width, p.height), wxRect(5, 6, 700, 500));
        }
    }
}

// ---- The cursor label after the keyboard was elsewhere ----

class ModifierKeys : public guitest::MainWindowTest {
protected:
    wxUIActionSimulator input;
};

TEST_F(ModifierKeys, ActivatingTheFrameTakesTheRealStateOfCtrlAndShift) {
    guitest::FillScreen(window);
    ASSERT_TRUE(LoadVolume(guitest::MakeVolume({40, 30, 20}, {1, 1, 1}, [](int x, int, int) { return float(x); })));
    // A small brush, so that its label above the ellipse lies inside the view.
    window->GetTools().paintbrushTool.SetRadius(2);
    ImageWindow* view = window->ViewOfPlane(1);
    input.MouseMove(view->ClientToScreen(wxPoint(view->GetClientSize().x / 2, view->GetClientSize().y / 2)));
    ASSERT_TRUE(guitest::WaitFor([&] { return view->mouseInside && view->HasFocus(); }));
    guitest::Pump(30);
    const wxImage plain = guitest::RenderedImage(view);

    auto activate = [&] {
        wxActivateEvent event(wxEVT_ACTIVATE, true, window->GetId());
        event.SetEventObject(window);
        window->ProcessWindowEvent(event);
    };
    // Ctrl went down in the view, then a shortcut's dialog took the keyboard and saw it go up.
    view->controlDown = true;
    const wxImage stale = guitest::RenderedImage(view);
    ASSERT_NE(stale.GetData(), nullptr);
    ASSERT_FALSE(std::equal(stale.GetData(), stale.GetData() + stale.GetWidth() * stale.GetHeight() * 3, plain.GetData()))
        << "the Ctrl label must show in the picture for this test to mean anything";
    activate();
    EXPECT_FALSE(view->controlDown);
    const wxImage after = guitest::RenderedImage(view);
    EXPECT_TRUE(std::equal(after.GetData(), after.GetData() + after.GetWidth() * after.GetHeight() * 3, plain.GetData()));

    // Shift pressed while another window had the keyboard: held when the frame comes back.
    input.KeyDown(WXK_SHIFT);
    guitest::Pump(50);
    view->shiftDown = false;
    activate();
    EXPECT_TRUE(view->shiftDown);
    EXPECT_FALSE(view->controlDown);
    input.KeyUp(WXK_SHIFT);
    guitest::Pump(50);
    activate();
    EXPECT_FALSE(view->shiftDown);

    // A view that gets the keyboard back reads the keys too.
    input.KeyDown(WXK_CONTROL);
    guitest::Pump(50);
    view->controlDown = false;
    wxFocusEvent focus(wxEVT_SET_FOCUS, view->GetId());
    focus.SetEventObject(view);
    view->ProcessWindowEvent(focus);
    EXPECT_TRUE(view->controlDown);
    input.KeyUp(WXK_CONTROL);
    guitest::Pump(50);
}
