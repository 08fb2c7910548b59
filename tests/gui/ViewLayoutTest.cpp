// The arrangement of the views (row, 2 x 2 grid, one alone) and magnification past the window:
// sizes and places of the real views, scrolling, and where pixels and paint clicks land.
#include "GuiTestSupport.h"

#include "ReadoutPane.h"
#include "SliceRenderKernel.h"
#include "ViewArea.h"

#include <wx/uiaction.h>

#include <cmath>

namespace {

// Counts the button events the toolkit hands out, so that a test waits for a press or a
// release to be handled rather than sleeping.
class ButtonEvents : public wxEventFilter {
public:
    int presses = 0, releases = 0, doubleClicks = 0;
    int FilterEvent(wxEvent& event) override {
        const wxEventType type = event.GetEventType();
        if (type == wxEVT_LEFT_DOWN || type == wxEVT_MIDDLE_DOWN) ++presses;
        else if (type == wxEVT_LEFT_UP || type == wxEVT_MIDDLE_UP) ++releases;
        else if (type == wxEVT_LEFT_DCLICK) ++doubleClicks;
        return Event_Skip;
    }
};

class ViewLayoutTest : public guitest::MainWindowTest {
protected:
    void SetUp() override {
        wxEvtHandler::AddFilter(&buttons);
        guitest::MainWindowTest::SetUp();
        guitest::FillScreen(window);
        // Away from the views: a view under the pointer would draw the tool's cursor.
        pointer.MouseMove(window->GetScreenPosition() + window->GetClientAreaOrigin() + wxPoint(600, 20));
        guitest::Pump(30);
    }
    void TearDown() override {
        guitest::MainWindowTest::TearDown();
        wxEvtHandler::RemoveFilter(&buttons);
    }

    void Command(int id) {
        wxCommandEvent event(wxEVT_MENU, id);
        window->ProcessWindowEvent(event);
        guitest::Pump();
    }
    ImageWindow* View(int plane) const { return window->ViewOfPlane(plane); }
    ViewArea* Area() const { return window->GetClientArea(); }
    bool Shown(int plane) const { return View(plane)->IsShown(); }

    // Moves the real pointer to a client pixel of a view and waits until the view has seen it.
    void MoveTo(ImageWindow* view, const wxPoint& client) {
        pointer.MouseMove(view->ClientToScreen(client));
        ASSERT_TRUE(guitest::WaitFor([&] { return view->mouseInside && view->mousePos == client; }))
            << "pointer did not reach " << client.x << ", " << client.y;
        guitest::Pump(20);
    }
    void Press(int button) {
        const int before = buttons.presses;
        pointer.MouseDown(button);
        ASSERT_TRUE(guitest::WaitFor([&] { return buttons.presses > before; })) << "press not delivered";
        guitest::Pump(20);
    }
    void Release(int button) {
        const int before = buttons.releases;
        pointer.MouseUp(button);
        ASSERT_TRUE(guitest::WaitFor([&] { return buttons.releases > before; })) << "release not delivered";
        guitest::Pump(20);
    }
    void DoubleClickCaption(int plane) {
        // Long enough after any earlier click that the toolkit does not pair them.
        guitest::Pump(500);
        const wxRect caption = Area()->CaptionRect(View(plane));
        pointer.MouseMove(Area()->ClientToScreen(caption.GetPosition() + wxPoint(caption.width / 2, 8)));
        guitest::Pump(30);
        const int before = buttons.doubleClicks;
        pointer.MouseDblClick();
        ASSERT_TRUE(guitest::WaitFor([&] { return buttons.doubleClicks > before; })) << "double-click not delivered";
        guitest::Pump(30);
    }

    // The client pixel at which the view shows the middle of voxel (x, y, z): its two axes only.
    static wxPoint PixelOf(ImageWindow* view, const Point3d& voxel) {
        double px = 0, py = 0;
        VolumeToViewPixel(view->Geometry(), voxel, px, py);
        return wxPoint(int(std::floor(px)), int(std::floor(py)));
    }

    wxUIActionSimulator pointer;
    ButtonEvents buttons;
};

bool Inside(const wxRect& outer, const wxRect& inner) {
    return outer.Contains(inner.GetTopLeft()) && outer.Contains(inner.GetBottomRight());
}

}  // namespace

TEST_F(ViewLayoutTest, RowGridAndOneViewAloneSizeAndPlaceTheViews) {
    ASSERT_TRUE(LoadVolume(guitest::MakeVolume({60, 40, 20}, {1, 1, 1}, [](int, int, int) { return 0.0f; })));
    const wxRect area(wxPoint(0, 0), Area()->GetClientSize());
    ReadoutPane* readouts = Area()->Readouts();
    // The grid's fourth pane holds the 3-D view; the readouts stay in the status bar.
    wxWindow* surface = Area()->GetSurfaceView();
    ASSERT_NE(surface, nullptr);

    Command(ID_LAYOUT_ROW);
    ASSERT_EQ(Area()->Shown(), ViewArea::Arrangement::Row);
    const wxRect xy = View(1)->GetRect(), xz = View(2)->GetRect(), yz = View(3)->GetRect();
    EXPECT_LT(xy.GetRight(), xz.GetLeft());
    EXPECT_LT(xz.GetRight(), yz.GetLeft());
    EXPECT_EQ(xy.y, xz.y);
    EXPECT_EQ(xz.y, yz.y);
    EXPECT_EQ(xy.width, xz.width);
    EXPECT_EQ(xy.height, yz.width);
    for (const wxRect& r : {xy, xz, yz}) EXPECT_TRUE(Inside(area, r));
    EXPECT_FALSE(readouts->IsShown());
    EXPECT_FALSE(surface->IsShown());
    EXPECT_DOUBLE_EQ(window->GetDocument().Zoom(), Area()->MaxFitScale());
    const int rowWidth = xy.width;

    Command(ID_LAYOUT_GRID);
    ASSERT_EQ(Area()->Shown(), ViewArea::Arrangement::Grid);
    const wxRect gxy = View(1)->GetRect(), gxz = View(2)->GetRect(), gyz = View(3)->GetRect();
    // XY above XZ on one column (x across both), YZ beside XZ on one row (z up both).
    EXPECT_EQ(gxy.x, gxz.x);
    EXPECT_LT(gxy.GetBottom(), gxz.GetTop());
    EXPECT_EQ(gxz.y, gyz.y);
    EXPECT_LT(gxz.GetRight(), gyz.GetLeft());
    EXPECT_EQ(gxy.width, gxz.width);
    EXPECT_EQ(gxy.height, gyz.width);
    EXPECT_FALSE(readouts->IsShown());
    ASSERT_TRUE(surface->IsShown());
    const wxRect pane = surface->GetRect();
    EXPECT_GE(pane.x, gyz.x);
    EXPECT_LT(pane.GetBottom(), gyz.GetTop());
    EXPECT_GT(pane.width, 100);
    EXPECT_GT(pane.height, 100);
    for (const wxRect& r : {gxy, gxz, gyz, pane}) EXPECT_TRUE(Inside(area, r));
    // On this squarish screen the grid shows the views larger than the row.
    EXPECT_GT(gxy.width, rowWidth);
    readouts->SetLines({"first line", "second line"});
    EXPECT_EQ(readouts->Lines().size(), 2u);

    // The key shows the view the pointer was last in alone, as large as the area allows.
    window->GetDocument().SetActivePlane(3);
    Command(ID_VIEW_ALONE);
    ASSERT_EQ(Area()->Shown(), ViewArea::Arrangement::Single);
    EXPECT_TRUE(Shown(3));
    EXPECT_FALSE(Shown(1));
    EXPECT_FALSE(Shown(2));
    EXPECT_FALSE(readouts->IsShown());
    EXPECT_FALSE(surface->IsShown());
    const wxRect alone = View(3)->GetRect();
    EXPECT_TRUE(Inside(area, alone));
    EXPECT_TRUE(alone.width > area.width - 20 || alone.height > area.height - 40) << alone.width << "x" << alone.height;
    EXPECT_NEAR(double(alone.width) / alone.height, 2.0, 0.01);
    // Again: back to the grid.
    Command(ID_VIEW_ALONE);
    EXPECT_EQ(Area()->Shown(), ViewArea::Arrangement::Grid);
    EXPECT_TRUE(Shown(1) && Shown(2) && Shown(3) && surface->IsShown());
    EXPECT_EQ(View(1)->GetRect(), gxy);

    // A double-click on a caption does the same for that view.
    DoubleClickCaption(2);
    ASSERT_EQ(Area()->Shown(), ViewArea::Arrangement::Single);
    EXPECT_TRUE(Shown(2));
    EXPECT_FALSE(Shown(1) || Shown(3));
    EXPECT_GT(View(2)->GetSize().x, gxz.width);
    DoubleClickCaption(2);
    EXPECT_EQ(Area()->Shown(), ViewArea::Arrangement::Grid);
    EXPECT_TRUE(Shown(1) && Shown(2) && Shown(3));
}

TEST_F(ViewLayoutTest, WithoutAChoiceTheLayoutFollowsTheWindowsShape) {
    ASSERT_TRUE(LoadVolume(guitest::MakeVolume({64, 64, 64}, {1, 1, 1}, [](int, int, int) { return 0.0f; })));
    ASSERT_EQ(Area()->GetLayout(), ViewArea::Layout::Automatic);
    struct Row { const char* name; wxSize frame; ViewArea::Arrangement expected; };
    const Row rows[] = {
        {"wide", wxSize(1500, 450), ViewArea::Arrangement::Row},
        {"squarish", wxSize(900, 850), ViewArea::Arrangement::Grid},
        {"wide again", wxSize(1400, 420), ViewArea::Arrangement::Row},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        window->SetSize(row.frame);
        ASSERT_TRUE(guitest::WaitFor([&] { return window->GetSize() == row.frame; }));
        guitest::Pump(30);
        EXPECT_EQ(Area()->Shown(), row.expected);
        EXPECT_EQ(Area()->GetSurfaceView()->IsShown(), row.expected == ViewArea::Arrangement::Grid);
        EXPECT_FALSE(Area()->Readouts()->IsShown());
        // Fitted views follow the window: they fill it whatever its size.
        EXPECT_DOUBLE_EQ(window->GetDocument().Zoom(), Area()->MaxFitScale());
        EXPECT_EQ(View(1)->ScrollOffset(), wxPoint(0, 0));
    }
}

TEST_F(ViewLayoutTest, ZoomPastTheWindowKeepsTheVoxelUnderThePointerAndTheViewsOnOneCentre) {
    // One bright voxel in a dark volume, shown blocky so that its pixels have sharp edges.
    const Point3i bright(31, 9, 12);
    ASSERT_TRUE(LoadVolume(guitest::MakeVolume({40, 30, 20}, {1, 1, 1}, [&](int x, int y, int z) {
        return Point3i(x, y, z) == bright ? 255.0f : 0.0f;
    })));
    guitest::SetDisplay(window, [](DisplaySettings& d) { d.linear = false; });
    Command(ID_LAYOUT_ROW);
    window->GetDocument().SetSlice(2, bright.z);
    ImageWindow* xy = View(1);
    const wxSize fitted = xy->GetClientSize();
    ASSERT_EQ(xy->ContentSize(), fitted);

    // Pointer on the bright voxel's middle; the zoom key pressed there, until far past the window.
    const Point3d middle(bright.x, bright.y, bright.z);
    MoveTo(xy, PixelOf(xy, middle));
    const wxPoint at = xy->mousePos;
    for (int i = 0; i < 8; ++i) {
        pointer.Char('=', wxMOD_CONTROL);
        guitest::Pump(20);
    }
    ASSERT_TRUE(guitest::WaitFor([&] { return xy->ContentSize().x > 2 * fitted.x; }))
        << "zoom " << window->GetDocument().Zoom();
    EXPECT_FALSE(Area()->IsFitted());
    // The view keeps its room; its slice is larger and scrolled, with bars to show it.
    EXPECT_LE(xy->GetSize().x, fitted.x + 1);
    EXPECT_GT(xy->ScrollOffset().x, 0);
    EXPECT_GT(xy->ScrollOffset().y, 0);
    EXPECT_EQ(xy->GetScrollRange(wxHORIZONTAL), xy->ContentSize().x);
    EXPECT_EQ(xy->GetScrollThumb(wxHORIZONTAL), xy->GetClientSize().x);
    EXPECT_EQ(xy->GetScrollPos(wxHORIZONTAL), xy->ScrollOffset().x);

    // The voxel under the pointer is still the bright one, and the rendered pixels say so:
    // bright across the voxel's square, dark one voxel further on each side.
    const Point3d under = xy->ViewToVolume(at.x, at.y);
    EXPECT_EQ(int(std::lround(under.x)), bright.x);
    EXPECT_EQ(int(std::lround(under.y)), bright.y);
    const double pixelsPerVoxel = double(xy->ContentSize().x) / 40;
    ASSERT_GT(pixelsPerVoxel, 8);
    const int step = int(std::lround(pixelsPerVoxel));
    pointer.MouseMove(window->GetScreenPosition() + window->GetClientAreaOrigin() + wxPoint(600, 20));
    ASSERT_TRUE(guitest::WaitFor([&] { return !xy->mouseInside; }));
    window->InvalidateAllViews();
    const wxImage shown = guitest::RenderedImage(xy);
    const wxPoint centre = PixelOf(xy, middle);
    for (const wxPoint& d : {wxPoint(0, 0), wxPoint(step / 3, step / 3), wxPoint(-step / 3, -step / 3)})
        EXPECT_EQ(guitest::PixelAt(shown, centre.x + d.x, centre.y + d.y), guitest::Rgb(255)) << d.x << "," << d.y;
    for (const wxPoint& d : {wxPoint(step, 0), wxPoint(-step, 0), wxPoint(0, step), wxPoint(0, -step)})
        EXPECT_EQ(guitest::PixelAt(shown, centre.x + d.x, centre.y + d.y), guitest::Rgb(0)) << d.x << "," << d.y;

    // The other two views are centred on the voxel at the XY view's centre.
    const Point3d c = xy->CentreVoxel();
    const double voxel = 1.0 / pixelsPerVoxel;
    EXPECT_NEAR(View(2)->CentreVoxel().x, c.x, voxel);
    EXPECT_NEAR(View(3)->CentreVoxel().y, c.y, voxel);
    EXPECT_GT(View(2)->ScrollOffset().x, 0);

    // Fit views to window goes back to the whole slice, unscrolled.
    Command(ID_FIT_VIEWS);
    EXPECT_EQ(xy->ScrollOffset(), wxPoint(0, 0));
    EXPECT_EQ(xy->ContentSize(), xy->GetClientSize());
    EXPECT_TRUE(Area()->IsFitted());
}

TEST_F(ViewLayoutTest, MiddleDragAndScrollBarsPanAndAPaintClickLandsOnTheVoxelUnderThePointer) {
    ASSERT_TRUE(LoadVolume(guitest::MakeVolume({40, 30, 20}, {1, 1, 1}, [](int, int, int) { return 100.0f; })));
    Command(ID_LAYOUT_ROW);
    ImageWindow* xy = View(1);
    ImageWindow* xz = View(2);
    const double zoom = 6 * window->GetDocument().Zoom();
    window->GetDocument().SetZoom(zoom);
    Area()->LayoutViews(zoom);
    Area()->CentreOn(Point3d(20, 15, 10));
    guitest::Pump();
    ASSERT_GT(xy->ContentSize().x, 3 * xy->GetClientSize().x);
    const wxPoint start = xy->ScrollOffset();
    ASSERT_GT(start.x, 60);
    ASSERT_GT(start.y, 40);
    // In the row XY and XZ are equally wide and show x alike: they scroll together along x.
    ASSERT_EQ(xz->ScrollOffset().x, start.x);

    // A middle-button drag moves the slice with the pointer, and XZ follows along x.
    const wxPoint from(xy->GetClientSize().x / 2, xy->GetClientSize().y / 2);
    MoveTo(xy, from);
    Press(wxMOUSE_BTN_MIDDLE);
    for (int i = 1; i <= 4; ++i) {
        pointer.MouseMove(xy->ClientToScreen(from + wxPoint(-10 * i, -8 * i)));
        guitest::Pump(30);
    }
    Release(wxMOUSE_BTN_MIDDLE);
    EXPECT_EQ(xy->ScrollOffset(), start + wxPoint(40, 32));
    EXPECT_EQ(xz->ScrollOffset().x, start.x + 40);
    EXPECT_EQ(window->GetDocument().Segmentation().voxels, std::vector<float>(40 * 30 * 20, 0.0f))
        << "a pan paints nothing";

    // The scroll bar moves the view too, and the other views follow.
    wxScrollWinEvent bar(wxEVT_SCROLLWIN_THUMBTRACK, 400, wxHORIZONTAL);
    bar.SetEventObject(xy);
    xy->ProcessWindowEvent(bar);
    guitest::Pump();
    EXPECT_EQ(xy->ScrollOffset().x, 400);
    EXPECT_EQ(xz->ScrollOffset().x, 400);
    EXPECT_EQ(xy->GetScrollPos(wxHORIZONTAL), 400);

    // A click in the scrolled, magnified view paints the voxel under the pointer, not the one
    // the same pixel would show unscrolled.
    window->GetTools().paintbrushTool.SetRadius(1);
    const int slice = xy->GetSlice();
    // The voxel three quarters across and a third down the client, and the pixel just past its
    // middle, worked out from the zoom and the scroll alone.
    const double pixelsPerVoxel = double(xy->ContentSize().x) / 40;
    ASSERT_NEAR(double(xy->ContentSize().y) / 30, pixelsPerVoxel, 0.1);
    const wxPoint offset = xy->ScrollOffset();
    const int tx = int((offset.x + xy->GetClientSize().x * 3 / 4) / pixelsPerVoxel);
    const int ty = int((offset.y + xy->GetClientSize().y / 3) / pixelsPerVoxel);
    const wxPoint click(int(tx * pixelsPerVoxel) - offset.x + 1, int(ty * pixelsPerVoxel) - offset.y + 1);
    // Where the same pixel lies in the slice unscrolled: far from the target.
    const Point3d wrong(click.x / pixelsPerVoxel, click.y / pixelsPerVoxel, 0);
    ASSERT_GT(std::abs(tx - int(std::lround(wrong.x))), 3);
    ASSERT_GT(std::abs(ty - int(std::lround(wrong.y))), 3);
    MoveTo(xy, click);
    Press(wxMOUSE_BTN_LEFT);
    Release(wxMOUSE_BTN_LEFT);
    const VoxelVolume& seg = window->GetDocument().Segmentation();
    EXPECT_GT(seg.at(tx, ty, slice), 0.0f) << tx << " " << ty;
    EXPECT_EQ(seg.at(int(std::lround(wrong.x)), int(std::lround(wrong.y)), slice), 0.0f);
    // The paint shows where it was made.
    pointer.MouseMove(window->GetScreenPosition() + window->GetClientAreaOrigin() + wxPoint(600, 20));
    ASSERT_TRUE(guitest::WaitFor([&] { return !xy->mouseInside; }));
    guitest::RenderedImage(xy);
    EXPECT_GT(xy->maskImage.GetRed(click.x, click.y), 0);
}
