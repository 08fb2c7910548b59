// The 3-D view in the real main window: a stroke painted with the real pointer in a slice view
// shows in the surface's rendered pixels, in the label's colour, from the front and after a
// turn with the left button; an undo takes it away again; a double-click on the surface moves
// the slices there, also on a label other than the active one; Ctrl-5 shows the view alone and
// Reset 3D view turns it back. With two labels each shows in its own colour and follows the
// edits of the other.
#include "GuiTestSupport.h"

#include "SurfaceModel.h"
#include "SurfaceView.h"
#include "ViewArea.h"

#include <wx/eventfilter.h>
#include <wx/uiaction.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <string>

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
// A second label's magenta (200, 0, 255), lit: red and blue high, no green; none of the slice
// outlines' colours.
const std::array<std::uint8_t, 3> kMagenta{200, 0, 255};
bool MagentaColoured(const guitest::Rgb& c) { return c.r > 40 && c.b > 60 && c.g < std::min(c.r, c.b) / 3 && c.r < c.b; }

// What the X server shows of a window: the frame the view put on the screen, which may be one
// kept from an earlier draw, unlike Capture's fresh draw. (Copying from a wxScreenDC or
// wxClientDC gives frames a draw behind here; ImageMagick reads the server itself.)
wxImage OnScreen(wxWindow* window, const guitest::TempDir& temp) {
    const std::string path = temp.path("screen.png");
    const wxRect r(window->ClientToScreen(wxPoint(0, 0)), window->GetClientSize());
    const std::string command = "import -window root -crop " + std::to_string(r.width) + "x" +
                                std::to_string(r.height) + "+" + std::to_string(r.x) + "+" + std::to_string(r.y) +
                                " +repage png:" + path;
    wxImage image;
    if (std::system(command.c_str()) == 0) image.LoadFile(path, wxBITMAP_TYPE_PNG);
    EXPECT_TRUE(image.IsOk()) << "could not read the screen: " << command;
    return image;
}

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
    // The client pixel of the XY view (plane 1) that shows voxel (x, row) of its slice, or of the
    // XZ view (plane 2) that shows voxel (x, z = row).
    wxPoint ViewPixel(int x, int row, int plane = 1) {
        ImageWindow* view = window->ViewOfPlane(plane);
        for (int py = 0; py < view->GetClientSize().y; ++py)
            for (int px = 0; px < view->GetClientSize().x; ++px) {
                const Point3d v = view->ViewToVolume(px, py);
                if (std::lround(v.x) == x && std::lround(plane == 1 ? v.y : v.z) == row) return wxPoint(px + 1, py + 1);
            }
        ADD_FAILURE() << "voxel " << x << ", " << row << " not in the view of plane " << plane;
        return wxPoint();
    }
    wxPoint XYPixel(int x, int y) { return ViewPixel(x, y); }
    // A stroke with the real pointer along row `row` of the slice of the XY view (y = row) or the
    // XZ view (z = row), back and forth: each dab moves a voxel a twentieth of the way, so the
    // middle passes 0.5 after a few passes.
    void Stroke(int row, int x0, int x1, int passes, int plane = 1) {
        ASSERT_GT(x1, x0);
        ImageWindow* view = window->ViewOfPlane(plane);
        MoveTo(view, ViewPixel(x0, row, plane));
        Press();
        for (int pass = 0; pass < passes; ++pass)
            for (int i = 1; i <= x1 - x0; ++i) MoveTo(view, ViewPixel(pass % 2 == 0 ? x0 + i : x1 - i, row, plane));
        Release();
    }
    guitest::Rgb ShownAt(const wxImage& image, const Point3d& voxel) {
        const wxPoint p = surface->PixelOfVoxel(voxel);
        EXPECT_TRUE(p.x >= 0 && p.y >= 0 && p.x < image.GetWidth() && p.y < image.GetHeight()) << p.x << ", " << p.y;
        if (!(p.x >= 0 && p.y >= 0 && p.x < image.GetWidth() && p.y < image.GetHeight())) return guitest::Rgb();
        return guitest::PixelAt(image, p.x, p.y);
    }
    bool Settled() { return guitest::WaitFor([&] { return surface->SurfaceUpToDate(); }, 3000); }
    // Settled and on the screen, not only in a fresh draw.
    wxImage Shown() {
        EXPECT_TRUE(Settled());
        EXPECT_TRUE(guitest::WaitFor([&] { return surface->FrameShowsSurface(); }, 3000));
        guitest::Pump(30);
        return OnScreen(surface, temp);
    }
    void SetShown(std::uint32_t id, bool shown) {
        Document& doc = window->GetDocument();
        LabelInfo info = doc.LabelRows()[size_t(doc.OtherLabels().RowOf(id))].info;
        info.visible = shown;
        ASSERT_TRUE(doc.SetLabelInfo(id, info));
        guitest::Pump(20);
    }

    SurfaceView* surface = nullptr;
    guitest::TempDir temp;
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

    // The ball's label no longer the active one (its values kept in blocks): its surface is
    // still there to double-click on.
    ASSERT_NE(doc.NewLabel(), 0u);
    ASSERT_TRUE(Settled());
    doc.SetSlices(Point3i(3, 3, 3));
    guitest::Pump(30);
    MoveTo(surface, surface->PixelOfVoxel(centre));
    const int third = buttons.doubles;
    pointer.MouseDblClick();
    ASSERT_TRUE(guitest::WaitFor([&] { return buttons.doubles > third; }));
    guitest::Pump(30);
    EXPECT_NEAR(doc.Slice(0), centre.x, 1);
    EXPECT_NEAR(doc.Slice(1), centre.y - 6, 1);
    EXPECT_NEAR(doc.Slice(2), centre.z, 1);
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

// Two labels of different colours painted with the real pointer in different places both show,
// each in its own colour, on the screen (the X server's pixels) as in a fresh draw; hiding
// either takes away its colour alone; a stroke of the first label in "All labels" mode over the
// second carves the second's surface there, though the second is not the label being painted;
// Toggle segmentation hides both.
TEST_F(SurfaceViewTest, EveryShownLabelInItsColourAndAStrokeOverAnotherCarvesIt) {
    Document& doc = window->GetDocument();
    doc.SetPaintOverMode(PaintOver::AllLabels);
    const int slice = doc.Slice(2);
    const Point3d first(8, 20, slice + 1), second(34, 20, slice + 1), secondEnd(43, 20, slice + 1);
    const Point3d secondStart(26, 20, slice + 1);
    const Point3d away(8, 20, 4);
    const std::uint32_t one = doc.ActiveLabelId();
    window->GetTools().paintbrushTool.SetRadius(5);
    Stroke(20, 4, 13, 5);
    const std::uint32_t two = doc.NewLabel();
    ASSERT_NE(two, 0u);
    LabelInfo info = doc.LabelRows()[1].info;
    info.colour = kMagenta;
    ASSERT_TRUE(doc.SetLabelInfo(two, info));
    window->GetTools().paintbrushTool.SetRadius(4);
    Stroke(20, 25, 45, 6);
    ASSERT_GT(doc.LabelValueAt(one, 8, 20, slice), 0.5f);
    ASSERT_GT(doc.LabelValueAt(two, 34, 20, slice), 0.5f);
    ASSERT_EQ(doc.ActiveLabelId(), two);

    const wxImage both = Shown();
    const wxImage drawn = surface->Capture();
    for (const wxImage* image : {&both, &drawn}) {
        SCOPED_TRACE(image == &both ? "on the screen" : "drawn afresh");
        EXPECT_TRUE(LabelColoured(ShownAt(*image, first))) << ShownAt(*image, first);
        EXPECT_TRUE(MagentaColoured(ShownAt(*image, second))) << ShownAt(*image, second);
        EXPECT_FALSE(LabelColoured(ShownAt(*image, second))) << ShownAt(*image, second);
        EXPECT_FALSE(LabelColoured(ShownAt(*image, away)) || MagentaColoured(ShownAt(*image, away)))
            << ShownAt(*image, away);
    }
    EXPECT_GT(surface->Model().TriangleCount(one), 100u);
    EXPECT_GT(surface->Model().TriangleCount(two), 100u);

    // Hiding either label, the active one or the other, takes its colour away and leaves the other's.
    struct Hide {
        const char* name;
        std::uint32_t id;
        Point3d gone, stays;
        bool (*goneColour)(const guitest::Rgb&);
        bool (*staysColour)(const guitest::Rgb&);
    } hides[] = {{"the other label hidden", one, first, second, LabelColoured, MagentaColoured},
                 {"the active label hidden", two, second, first, MagentaColoured, LabelColoured}};
    for (const Hide& h : hides) {
        SCOPED_TRACE(h.name);
        SetShown(h.id, false);
        const wxImage hidden = Shown();
        EXPECT_FALSE(h.goneColour(ShownAt(hidden, h.gone))) << ShownAt(hidden, h.gone);
        EXPECT_TRUE(h.staysColour(ShownAt(hidden, h.stays))) << ShownAt(hidden, h.stays);
        SetShown(h.id, true);
        const wxImage again = Shown();
        EXPECT_TRUE(h.goneColour(ShownAt(again, h.gone))) << ShownAt(again, h.gone);
    }

    // Label 1 painted over the middle of label 2: label 2 gives way (its values are lowered in
    // the blocks the store keeps), and label 1 shows where label 2 did; label 2's ends beyond
    // the stroke stay. Label 2's old surface there would lie inside label 1's, so the cut is
    // seen with label 1 hidden.
    // Painted in the coronal view this time, on its slice y = 20 through label 2's middle.
    doc.SetActiveLabel(one);
    window->GetTools().paintbrushTool.SetRadius(5);
    ASSERT_EQ(doc.Slice(1), 20);
    Stroke(slice, 33, 35, 12, 2);
    for (int y = 16; y <= 24; ++y) ASSERT_LT(doc.LabelValueAt(two, 34, y, slice + 1), 0.5f) << y;
    ASSERT_GT(doc.LabelValueAt(two, 43, 20, slice + 1), 0.5f);
    const wxImage carved = Shown();
    EXPECT_FALSE(MagentaColoured(ShownAt(carved, second))) << ShownAt(carved, second);
    EXPECT_TRUE(LabelColoured(ShownAt(carved, second))) << ShownAt(carved, second);
    EXPECT_TRUE(MagentaColoured(ShownAt(carved, secondEnd))) << ShownAt(carved, secondEnd);
    EXPECT_TRUE(LabelColoured(ShownAt(carved, first))) << ShownAt(carved, first);
    // Label 1 hidden, label 2 shows its cut: its ends on both sides of the stroke, nothing between.
    SetShown(one, false);
    const wxImage cut = Shown();
    EXPECT_FALSE(MagentaColoured(ShownAt(cut, second)) || LabelColoured(ShownAt(cut, second)))
        << ShownAt(cut, second);
    EXPECT_TRUE(MagentaColoured(ShownAt(cut, secondEnd))) << ShownAt(cut, secondEnd);
    EXPECT_TRUE(MagentaColoured(ShownAt(cut, secondStart))) << ShownAt(cut, secondStart);
    SetShown(one, true);

    // Toggle segmentation hides every label, on the screen too.
    wxCommandEvent toggle(wxEVT_MENU, ID_TOGGLE_SEGMENTATION);
    window->GetEventHandler()->ProcessEvent(toggle);
    const wxImage none = Shown();
    for (const Point3d& p : {first, second, secondEnd}) {
        EXPECT_FALSE(LabelColoured(ShownAt(none, p)) || MagentaColoured(ShownAt(none, p))) << ShownAt(none, p);
    }
    window->GetEventHandler()->ProcessEvent(toggle);
    EXPECT_TRUE(MagentaColoured(ShownAt(Shown(), secondEnd)));
}
