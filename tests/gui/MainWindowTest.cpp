/*
 * Starts the main window with no volume loaded and checks what it then holds: the one-voxel
 * document, the hidden views, the menus with their accelerators, and the place of the tool strip
 * above the view area. The fixture makes a new window before each test and destroys it after, so
 * nothing one test does to its window reaches the next. The first two tests only read the window's
 * state; the last resizes it and sends the size event itself.
 */
#include "ImageWindow.h"
#include "MainWindow.h"
#include "ToolPanel.h"
#include "ViewArea.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/menu.h>
#include <wx/statusbr.h>

namespace {

class MainWindowStart : public ::testing::Test {
protected:
    void SetUp() override {
        window = new MainWindow("Carvell");
        window->Show(true);
        wxYield();
    }
    // Destroy() on a top-level window only queues the deletion, so events are processed here to
    // let it happen before the next test makes its own window.
    void TearDown() override {
        window->Destroy();
        wxTheApp->ProcessPendingEvents();
        wxYield();
    }
    MainWindow* window = nullptr;
};

}  // namespace

TEST_F(MainWindowStart, ShowsTheEmptyDocument) {
    EXPECT_EQ(window->GetTitle(), "Carvell - None");
    EXPECT_EQ(window->GetStatusBar()->GetFieldsCount(), 5);  // the message, then the readouts
    EXPECT_EQ(window->GetStatusBar()->GetStatusText(0), "3D paint mode");
    EXPECT_TRUE(window->IsMaximized());
    EXPECT_FALSE(window->GetDocument().VolumeLoaded());
    // The empty document still has a 1 x 1 x 1 volume and a segmentation of the same dims. A
    // loaded volume can have those dims too, so VolumeLoaded() is what tells the two apart.
    EXPECT_EQ(window->GetDocument().Volume().getDims(), Point3i(1, 1, 1));
    EXPECT_EQ(window->GetDocument().Volume().voxels, std::vector<float>{0});
    EXPECT_EQ(window->GetDocument().SegmentationForTest().getDims(), Point3i(1, 1, 1));
    EXPECT_FALSE(window->GetDocument().CanUndo());
    EXPECT_EQ(window->GetTools().Current(), static_cast<Tool*>(&window->GetTools().paintbrushTool));
    // The views exist before there is anything to show. The ASSERT ends the test at a null view,
    // before IsShown() would be called on it.
    for (ImageWindow* view : {window->ViewOfPlane(1), window->ViewOfPlane(2), window->ViewOfPlane(3)}) {
        ASSERT_NE(view, nullptr);
        EXPECT_FALSE(view->IsShown());
    }
    EXPECT_EQ(window->ViewOfPlane(1)->GetPlane(), 1);
    EXPECT_EQ(window->ViewOfPlane(2)->GetPlane(), 2);
    EXPECT_EQ(window->ViewOfPlane(3)->GetPlane(), 3);
    EXPECT_EQ(window->GetDocument().PlaneSlice(0), 0);
}

TEST_F(MainWindowStart, MenusCarryTheirLabelsAndAccelerators) {
    wxMenuBar* bar = window->GetMenuBar();
    ASSERT_NE(bar, nullptr);
    // The five menus as they have always been, Labels after Display, and Help last.
    const char* titles[] = {"&File", "&Edit", "&Display", "&Labels", "&Statistics", "&About", "&Help"};
    ASSERT_EQ(bar->GetMenuCount(), 7u);
    for (size_t i = 0; i < 7; ++i) EXPECT_EQ(bar->GetMenuLabel(i), titles[i]);

    // A key of 0 marks an item without an accelerator; its flags are then not compared.
    struct Item { int id; const char* label; const char* help; int flags; int key; };
    const Item items[] = {
        {ID_LOAD_VOLUME, "L&oad volume", "Open a new volume", wxACCEL_CTRL, 'O'},
        {ID_SAVE_SEGMENTATION, "S&ave segmentation", "Save segmentation results", wxACCEL_CTRL, 'S'},
        {ID_LOAD_SEGMENTATION, "L&oad segmentation", "Load segmentation", wxACCEL_CTRL, 'L'},
        {ID_PREFERENCES, "P&references", "Edit preferences", wxACCEL_CTRL, 'P'},
        {ID_QUIT, "Q&uit", "Quit the program", wxACCEL_CTRL, 'Q'},
        {ID_UNDO, "U&ndo", "Undo", wxACCEL_CTRL, 'Z'},
        {ID_CLEAR_ALL, "C&lear all", "", wxACCEL_CTRL, WXK_BACK},
        {ID_TOGGLE_3D, "T&oggle 3D paint mode", "", wxACCEL_CTRL, 'M'},
        {ID_BRIGHTNESS_CONTRAST, "B&rightness-Contrast", "", wxACCEL_CTRL, 'B'},
        {ID_TOGGLE_INTERPOLATION, "C&hange display interpolation", "", wxACCEL_CTRL, 'I'},
        {ID_TOGGLE_SEGMENTATION, "T&oggle segmentation", "", wxACCEL_NORMAL, WXK_SPACE},
        {ID_STATISTICS, "S&how statistics", "", 0, 0},
        {ID_ABOUT, "A&bout Carvell", "", 0, 0},
        {ID_KEYS_AND_MOUSE, "&Keys and mouse", "Every key and mouse action the program knows", wxACCEL_NORMAL, WXK_F1},
        {ID_NEW_LABEL, "&New label", "A label of the next free value and a colour of its own, made active", wxACCEL_CTRL, 'N'},
    };
    for (const Item& item : items) {
        SCOPED_TRACE(item.label);
        // The lookup by id searches the whole bar, so the rows may stand in any order and do not
        // check which menu holds an item.
        wxMenuItem* menuItem = bar->FindItem(item.id);
        ASSERT_NE(menuItem, nullptr);
        // The item label also carries the accelerator text after a tab, which is cut off here; the
        // & stays and is compared.
        EXPECT_EQ(menuItem->GetItemLabel().BeforeFirst('\t'), item.label);
        EXPECT_EQ(menuItem->GetHelp(), item.help);
        EXPECT_FALSE(menuItem->IsCheckable());
        // GetAccel() hands over a new entry that the caller must delete. The unique_ptr does so on
        // the continue and on a failed ASSERT as well.
        std::unique_ptr<wxAcceleratorEntry> accel(menuItem->GetAccel());
        if (item.key == 0) {
            EXPECT_EQ(accel, nullptr);
            continue;
        }
        ASSERT_NE(accel, nullptr);
        EXPECT_EQ(accel->GetFlags(), item.flags);
        EXPECT_EQ(accel->GetKeyCode(), item.key);
    }
}

TEST_F(MainWindowStart, ToolStripStaysFortyThreePixelsHighAcrossTheClientWidth) {
    // The window starts maximized and must leave that state before SetSize() can give it a size of
    // its own.
    window->Restore();
    wxYield();
    for (wxSize size : {wxSize(900, 700), wxSize(1200, 500)}) {
        window->SetSize(size);
        // Sent by hand so that the layout runs now, without waiting for the window system to
        // report the new size.
        wxSizeEvent event(size, window->GetId());
        window->ProcessWindowEvent(event);
        // Read after the resize: the client area is smaller than the size asked for, and the
        // expected widths and heights are counted from it.
        const wxSize client = window->GetClientSize();
        EXPECT_EQ(window->GetToolPanel()->GetPosition(), wxPoint(0, 0));
        EXPECT_EQ(window->GetToolPanel()->GetSize(), wxSize(client.x, kToolPanelHeight));
        EXPECT_EQ(window->GetClientArea()->GetPosition(), wxPoint(0, kToolPanelHeight));
        EXPECT_EQ(window->GetClientArea()->GetSize(), wxSize(client.x, client.y - kToolPanelHeight));
    }
}
