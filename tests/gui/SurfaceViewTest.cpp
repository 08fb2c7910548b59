// The 3-D view in the real main window: a stroke painted with the real pointer in a slice view
// shows in the surface's rendered pixels, in the label's colour, from the front and after a
// turn with the left button; an undo takes it away again; a double-click on the surface moves
// the slices there; Ctrl-5 shows the view alone and Reset 3D view turns it back.
#include "GuiTestSupport.h"

#include "SurfaceModel.h"
#include "SurfaceView.h"
#include "ViewArea.h"

#include <wx/eventfilter.h>
#include <wx/uiaction.h>

#include <cmath>

namespace {

// More than one block of the surface along every axis, with a z spacing of its own.
const Point3i kDims(48, 40, 36);
const Point3d kSpacing(1.0, 1.0, 1.5);

class Buttons : public wxEventFilter {
public:
    int presses = 0, releases = 0, doubles = 0;
    int FilterEvent(wxEvent& event) override {
        const wxEventType t = event.GetEventType();
        if (t == wxEVT_LEFT_DOWN || t == wxEVT_MIDDLE_DOWN) ++presses;
        if (t == wxEVT_LEFT_DCLICK) ++doubles;
        if (t == wxEVT_LEFT_UP || t == wxEVT_MIDDLE_UP) ++releases;
        return Event_Skip;
    }
};

// The overlay's default colour is yellow: lit, it keeps red and green high above blue.
bool LabelColoured(const guitest::Rgb& c) { return c.r > 60 && c.g > 60 && c.b < c.r / 2 && std::abs(c.r - c.g) < 40; }

class SurfaceViewTest : public guitest::MainWindowTest {
protected:
    void SetUp() override {
        wxEvtHandler::AddFilter(&buttons);
        guitest::MainWindowTest::SetUp();
        guitest::FillScreen(window);
        pointer.MouseMove(window->GetScreenPosition() + window->GetClientAreaOrigin() + wxPoint(600, 20));
        guitest::Pump(30);
        // Even grey: the brush paints its whole ball.
        ASSERT_TRUE(LoadVolume(guitest::MakeVolume(kDims, kSpacing, [](int, int, int) { return 100.0f; })));
        window->GetClientArea()->SetLayout(ViewArea::Layout::Grid);
        window->FitViewsToVolume();
        guitest::Pump(50);
        surface = window->GetSurfaceView();
        ASSERT_TRUE(surface->IsShownOnScreen());
        ASSERT_TRUE(guitest::WaitFor([&] { return surface->SurfaceUpToDate(); }, 5000));
    }
    void TearDown() override {
        guitest::MainWindowTest::TearDown();
        wxEvtHandler::RemoveFilter(&buttons);
    }

    void MoveTo(wxWindow* target, const wxPoint& client) {
        pointer.MouseMove(target->ClientToScreen(client));
        guitest::WaitFor([&] { return wxGetMouseState().GetPosition() == target->ClientToScreen(client); }, 500);
        guitest::Pump(25);
    }
    void Press(int button = wxMOUSE_BTN_LEFT) {
        const int before = buttons.presses;
        pointer.MouseDown(button);
        ASSERT_TRUE(guitest::WaitFor([&] { return buttons.presses > before; })) << "press not delivered";
        guitest::Pump(20);
    }
    void Release(int button = wxMOUSE_BTN_LEFT) {
        const int before = buttons.releases;
        pointer.MouseUp(button);
        ASSERT_TRUE(guitest::WaitFor([&] { return buttons.releases > before; })) << "release not delivered";
        guitest::Pump(20);
    }
    // The client pixel of the XY view that shows voxel (x, y) of its slice.
    wxPoint XYPixel(int x, int y) {
        ImageWindow* view = window->ViewOfPlane(1);
        for (int py = 0; py < view->GetClientSize().y; ++py)
            for (int px = 0; px < view->GetClientSize().x; ++px) {
                const Point3d v = view->ViewToVolume(px, py);
                if (std::lround(v.x) == x && std::lround(v.y) == y) return wxPoint(px + 1, py + 1);
            }
        ADD_FAILURE() << "voxel " << x << ", " << y << " not in the XY view";
        return wxPoint();
    }
    // A stroke with the real pointer along row y of the XY view's slice, back and forth: each
    // dab moves a voxel a twentieth of the way, so the middle passes 0.5 after a few passes.
    void Stroke(int y, int x0, int x1, int passes) {
        ImageWindow* view = window->ViewOfPlane(1);
        MoveTo(view, XYPixel(x0, y));
        Press();
        for (int pass = 0; pass < passes; ++pass)
            for (int i = 1; i <= x1 - x0; ++i) MoveTo(view, XYPixel(pass % 2 == 0 ? x0 + i : x1 - i, y));
        Release();
    }
    guitest::Rgb ShownAt(const wxImage& image, const Point3d& voxel) {
        const wxPoint p = surface->PixelOfVoxel(voxel);
        EXPECT_TRUE(p.x >= 0 && p.y >= 0 && p.x < image.GetWidth() && p.y < image.GetHeight()) << p.x << ", " << p.y;
        if (!(p.x >= 0 && p.y >= 0 && p.x < image.GetWidth() && p.y < image.GetHeight())) return guitest::Rgb();
        return guitest::PixelAt(image, p.x, p.y);
    }
    bool Settled() { return guitest::WaitFor([&] { return surface->SurfaceUpToDate(); }, 3000); }

    SurfaceView* surface = nullptr;
    wxUIActionSimulator pointer;
    Buttons buttons;
};

}  // namespace

TEST_F(SurfaceViewTest, AStrokeShowsInTheLabelsColourFromTheFrontAndAfterATurn) {
    Document& doc = window->GetDocument();
    window->GetTools().paintbrushTool.SetRadius(5);
    const int slice = doc.Slice(2);
    // Points of the stroke a little above its slice, off the slice's outline drawn through it.
    const Point3d middle(24, 20, slice + 1), end(31, 20, slice + 1), away(8, 20, 4);
    const wxImage before = surface->Capture();
    ASSERT_TRUE(before.IsOk());
    EXPECT_FALSE(LabelColoured(ShownAt(before, middle)));

    Stroke(20, 12, 36, 4);
    ASSERT_GT(doc.Segmentation().at(24, 20, slice), 0.5f);
    ASSERT_TRUE(Settled());
    EXPECT_GT(surface->Model().TriangleCount(), 100u);
    const wxImage front = surface->Capture();
    EXPECT_TRUE(LabelColoured(ShownAt(front, middle))) << ShownAt(front, middle);
    EXPECT_TRUE(LabelColoured(ShownAt(front, end))) << ShownAt(front, end);
    EXPECT_FALSE(LabelColoured(ShownAt(front, away))) << ShownAt(front, away);
    // From the front the patient's left (+x) is on the screen's right, superior (+z) up.
    EXPECT_GT(surface->PixelOfVoxel(end).x, surface->PixelOfVoxel(middle).x);
    EXPECT_LT(surface->PixelOfVoxel(Point3d(24, 20, slice + 5)).y, surface->PixelOfVoxel(middle).y);

    // A left drag in the 3-D view turns it: the grid's front edge moves on the screen, and the
    // stroke still shows where it now is.
    const Point3d frontEdge(24, 0, slice);
    const wxPoint edgeBefore = surface->PixelOfVoxel(frontEdge), endBefore = surface->PixelOfVoxel(end);
    const wxPoint from(surface->GetClientSize().x / 2, surface->GetClientSize().y / 2);
    MoveTo(surface, from);
    Press();
    for (int step = 1; step <= 6; ++step) MoveTo(surface, from + wxPoint(12 * step, 6 * step));
    Release();
    const wxPoint edgeAfter = surface->PixelOfVoxel(frontEdge);
    EXPECT_GT(std::hypot(edgeAfter.x - edgeBefore.x, edgeAfter.y - edgeBefore.y), 30.0);
    const wxImage turned = surface->Capture();
    EXPECT_TRUE(LabelColoured(ShownAt(turned, middle))) << ShownAt(turned, middle);
    EXPECT_FALSE(LabelColoured(ShownAt(turned, away))) << ShownAt(turned, away);

    // Toggle segmentation hides the surface too, and brings it back.
    wxCommandEvent toggle(wxEVT_MENU, ID_TOGGLE_SEGMENTATION);
    window->GetEventHandler()->ProcessEvent(toggle);
    guitest::Pump();
    EXPECT_FALSE(LabelColoured(ShownAt(surface->Capture(), middle))) << "hidden with the segmentation";
    window->GetEventHandler()->ProcessEvent(toggle);
    guitest::Pump();
    EXPECT_TRUE(LabelColoured(ShownAt(surface->Capture(), middle))) << "shown again";

    // Undo: the surface follows, and the stroke's place shows the background again.
    doc.Undo();
    ASSERT_TRUE(Settled());
    EXPECT_EQ(surface->Model().TriangleCount(), 0u);
    EXPECT_FALSE(LabelColoured(ShownAt(surface->Capture(), middle)));

    // Reset 3D view: the anterior view again.
    wxCommandEvent reset(wxEVT_MENU, ID_RESET_SURFACE_VIEW);
    window->GetEventHandler()->ProcessEvent(reset);
    EXPECT_EQ(surface->PixelOfVoxel(end), endBefore);
}

TEST_F(SurfaceViewTest, DoubleClickOnTheSurfaceMovesTheSlicesThere) {
    Document& doc = window->GetDocument();
    // A ball at (30, 22, 12), radius 6 voxels, written as an edit (as an import would be).
    const Point3d centre(30, 22, 12);
    doc.BeginEdit("ball");
    doc.MarkChanged({0, kDims.x, 0, kDims.y, 0, kDims.z});
    VoxelVolume& seg = doc.EditableSegmentation();
    for (int z = 0; z < kDims.z; ++z)
        for (int y = 0; y < kDims.y; ++y)
            for (int x = 0; x < kDims.x; ++x) {
                const double d = std::sqrt((x - centre.x) * (x - centre.x) + (y - centre.y) * (y - centre.y) +
                                           (z - centre.z) * (z - centre.z) * 2.25);
                seg.at(x, y, z) = float(std::fmin(1.0, std::fmax(0.0, 0.5 - (d - 6))));
            }
    doc.EndEdit();
    ASSERT_TRUE(Settled());
    EXPECT_TRUE(LabelColoured(ShownAt(surface->Capture(), centre)));

    // From the front the pointer meets the ball's anterior side, at y = 22 - 6.
    MoveTo(surface, surface->PixelOfVoxel(centre));
    const int before = buttons.doubles;
    pointer.MouseDblClick();
    ASSERT_TRUE(guitest::WaitFor([&] { return buttons.doubles > before; })) << "double-click not delivered";
    guitest::Pump(30);
    EXPECT_NEAR(doc.Slice(0), centre.x, 1);
    EXPECT_NEAR(doc.Slice(1), centre.y - 6, 1);
    EXPECT_NEAR(doc.Slice(2), centre.z, 1);
    EXPECT_EQ(window->ViewOfPlane(1)->GetSlice(), doc.Slice(2));

    // Beside the ball nothing is hit and the slices stay.
    const int x = doc.Slice(0), y = doc.Slice(1), z = doc.Slice(2);
    MoveTo(surface, surface->PixelOfVoxel(Point3d(5, 22, 30)));
    const int again = buttons.doubles;
    pointer.MouseDblClick();
    ASSERT_TRUE(guitest::WaitFor([&] { return buttons.doubles > again; }));
    guitest::Pump(30);
    EXPECT_EQ(doc.Slice(0), x);
    EXPECT_EQ(doc.Slice(1), y);
    EXPECT_EQ(doc.Slice(2), z);
}

TEST_F(SurfaceViewTest, CtrlFiveShowsTheViewAloneAndBack) {
    ViewArea* area = window->GetClientArea();
    const wxRect pane = surface->GetRect();
    wxCommandEvent alone(wxEVT_MENU, ID_SURFACE_VIEW);
    window->GetEventHandler()->ProcessEvent(alone);
    guitest::Pump(30);
    EXPECT_EQ(area->Shown(), ViewArea::Arrangement::Single);
    EXPECT_TRUE(surface->IsShown());
    for (int plane = 1; plane <= 3; ++plane) EXPECT_FALSE(window->ViewOfPlane(plane)->IsShown()) << plane;
    EXPECT_GT(surface->GetRect().width, pane.width);
    EXPECT_GT(surface->GetRect().height, pane.height);
    const wxImage image = surface->Capture();
    EXPECT_EQ(image.GetSize(), surface->GetClientSize());

    window->GetEventHandler()->ProcessEvent(alone);
    guitest::Pump(30);
    EXPECT_EQ(area->Shown(), ViewArea::Arrangement::Grid);
    EXPECT_EQ(surface->GetRect(), pane);
    for (int plane = 1; plane <= 3; ++plane) EXPECT_TRUE(window->ViewOfPlane(plane)->IsShown()) << plane;
}
