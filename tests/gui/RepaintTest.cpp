// The views repaint only what changed: the pointer's cursor and the voxels a stroke wrote. These
// tests read what the X server shows (a screenshot of the real window) and compare it with the
// same view repainted whole, so that a part left unpainted (a cursor trail, a dab that never
// reached the screen) shows up as a difference.
#include "GuiTestSupport.h"

#include "BrushCursor.h"
#include "ViewArea.h"

#include <wx/dcmemory.h>
#include <wx/graphics.h>
#include <wx/uiaction.h>
#include <wx/utils.h>

#include <cstdlib>
#include <string>

namespace {

constexpr int kZoom = 8;
const Point3i kDims(40, 30, 20);

// A bright slab in a dark background, so that the brush paints a part of each view.
float Slab(int x, int y, int z) { return x >= 10 && x <= 30 && y >= 8 && y <= 22 && z >= 5 && z <= 15 ? 200.f : 40.f; }

// The pixels of the screen that `view` covers, as the X server holds them.
wxImage ScreenOf(wxWindow* view, const guitest::TempDir& temp) {
    const std::string path = temp.path("screen.png");
    const wxRect r(view->GetScreenPosition(), view->GetClientSize());
    const std::string command = "import -window root -crop " + std::to_string(r.width) + "x" +
                                std::to_string(r.height) + "+" + std::to_string(r.x) + "+" + std::to_string(r.y) +
                                " +repage png:" + path;
    if (std::system(command.c_str()) != 0) return wxImage();
    wxImage image;
    image.LoadFile(path, wxBITMAP_TYPE_PNG);
    return image;
}

// Pixels whose colour differs by more than a few levels.
int Differences(const wxImage& a, const wxImage& b) {
    if (a.GetSize() != b.GetSize()) return -1;
    int count = 0;
    const unsigned char* p = a.GetData();
    const unsigned char* q = b.GetData();
    for (int i = 0; i < a.GetWidth() * a.GetHeight() * 3; i += 3)
        if (std::abs(p[i] - q[i]) > 8 || std::abs(p[i + 1] - q[i + 1]) > 8 || std::abs(p[i + 2] - q[i + 2]) > 8)
            ++count;
    return count;
}

class RepaintTest : public guitest::MainWindowTest {
protected:
    void SetUp() override {
        if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxInitAllImageHandlers();
        guitest::MainWindowTest::SetUp();
        guitest::FillScreen(window);
        pointer.MouseMove(window->GetScreenPosition() + window->GetClientAreaOrigin() + wxPoint(600, 20));
        guitest::Pump(30);
        ASSERT_TRUE(LoadVolume(guitest::MakeVolume(kDims, Point3d(1, 1, 1), Slab)));
        window->GetDocument().SetZoom(kZoom);
        window->GetClientArea()->LayoutViews(kZoom);
        guitest::Pump(100);
        ASSERT_EQ(window->ViewOfPlane(1)->GetClientSize(), wxSize(kDims.x * kZoom, kDims.y * kZoom));
    }

    void MoveTo(int px, int py) {
        ImageWindow* view = window->ViewOfPlane(1);
        pointer.MouseMove(view->ClientToScreen(wxPoint(px, py)));
        ASSERT_TRUE(guitest::WaitFor([&] { return view->mouseInside && view->mousePos == wxPoint(px, py); }));
        guitest::Pump(20);
    }

    // What the screen shows of the view after the repaints the program asked for, against
    // what it shows once the whole view has been drawn again from the document. Both go
    // through the same surface, so text and antialiasing match to the bit.
    int ScreenAgainstFullRepaint(ImageWindow* view) {
        guitest::Pump(150);
        const wxImage before = ScreenOf(view, temp);
        window->InvalidateAllViews();
        view->Refresh();
        view->Update();
        guitest::Pump(150);
        const wxImage after = ScreenOf(view, temp);
        EXPECT_TRUE(before.IsOk() && after.IsOk()) << "no screenshot";
        // Sanity: the screenshot shows the view (the slab's bright grey), not an empty screen.
        int bright = 0;
        for (int y = 0; y < after.GetHeight(); ++y)
            for (int x = 0; x < after.GetWidth(); ++x) bright += after.GetRed(x, y) > 150;
        EXPECT_GT(bright, 500);
        return Differences(before, after);
    }

    wxUIActionSimulator pointer;
};

}  // namespace

TEST_F(RepaintTest, AMovingCursorLeavesNoTrail) {
    window->GetTools().paintbrushTool.SetRadius(4);
    ImageWindow* xy = window->ViewOfPlane(1);
    for (int step = 0; step < 12; ++step) MoveTo(40 + 15 * step, 60 + 8 * step);
    ASSERT_TRUE(xy->HasFocus());
    // The cursor is on the screen where the pointer is, and nowhere else.
    EXPECT_EQ(ScreenAgainstFullRepaint(xy), 0);
    // Sanity: the full redraw does show a cursor, which differs from the view without one.
    const wxImage full = guitest::RenderedImage(xy);
    window->GetTools().SetCurrentForTest(nullptr);
    EXPECT_GT(Differences(full, guitest::RenderedImage(xy)), 20);
    window->GetTools().SetCurrentForTest(&window->GetTools().paintbrushTool);
}

// With Ctrl held the cursor carries its radius label, measured and drawn in repaints that do
// not reach the slice counter.
TEST_F(RepaintTest, AMovingCursorWithItsLabelLeavesNoTrail) {
    window->GetTools().paintbrushTool.SetRadius(4);
    ImageWindow* xy = window->ViewOfPlane(1);
    MoveTo(150, 150);
    pointer.KeyDown(WXK_CONTROL);
    guitest::Pump(50);
    for (int step = 0; step < 8; ++step) MoveTo(150 + 12 * step, 150 + 6 * step);
    EXPECT_TRUE(xy->controlDown);
    EXPECT_EQ(ScreenAgainstFullRepaint(xy), 0);
    pointer.KeyUp(WXK_CONTROL);
    guitest::Pump(50);
}

TEST_F(RepaintTest, AStrokeReachesTheScreenOfAllThreeViews) {
    window->GetTools().paintbrushTool.SetRadius(4);
    window->GetDocument().SetPaintMode3D(true);
    // Pressed in the middle, so that the other two views show slices through the stroke.
    MoveTo(20 * kZoom, 15 * kZoom);
    pointer.MouseDown();
    guitest::Pump(30);
    // Back and forth until the middle of the stroke passes the overlay's threshold of 0.5.
    for (int pass = 0; pass < 3; ++pass)
        for (int i = 13; i <= 26; ++i) {
            const int x = pass % 2 == 0 ? i : 39 - i;
            MoveTo(x * kZoom, 15 * kZoom + (x % 3));
        }
    ASSERT_GT(window->GetDocument().SegmentationForTest().at(20, 15, 10), 0.5f) << "the stroke shows nothing";
    // Compared with the button still held: the release repaints the whole frame.
    for (int plane = 1; plane <= 3; ++plane) {
        SCOPED_TRACE(plane);
        EXPECT_EQ(ScreenAgainstFullRepaint(window->ViewOfPlane(plane)), 0);
    }
    pointer.MouseUp();
    guitest::Pump(50);
}

// Everything a tool's cursor draws lies inside the bounds it reports, for every label and near
// every edge: a pixel outside would stay on the screen when the pointer moves on.
TEST(CursorBoundsTest, TheCursorDrawsOnlyInsideItsBounds) {
    struct Row {
        const char* name;
        int radius;  // 0: the target tool's cross
        bool shift, control, alt;
        int x, y;
        double spacingAcross, spacingDown;
    };
    const Row rows[] = {
        {"plain brush", 6, false, false, false, 150, 120, 1, 1},
        {"radius label", 6, false, true, false, 150, 120, 1, 1},
        {"sensitivity label and disc", 10, true, false, false, 150, 150, 1, 1},
        {"reference label", 3, false, false, true, 150, 120, 1, 1},
        {"anisotropic voxels", 8, false, false, false, 150, 150, 0.5, 2},
        {"tiny brush with a label", 1, false, true, false, 150, 150, 1, 1},
        {"cross", 0, false, false, false, 150, 150, 1, 1},
    };
    const wxString label = "Set reference";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        wxBitmap bitmap(300, 300, 24);
        CursorInfo info;
        info.mouseX = row.x;
        info.mouseY = row.y;
        info.shiftDown = row.shift;
        info.controlDown = row.control;
        info.altDown = row.alt;
        info.viewWidth = info.viewHeight = 300;
        info.voxelsAcross = info.voxelsDown = 75;
        info.spacingAcross = row.spacingAcross;
        info.spacingDown = row.spacingDown;
        info.colour = *wxWHITE;
        {
            wxMemoryDC dc(bitmap);
            dc.SetBackground(*wxBLACK_BRUSH);
            dc.Clear();
            std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::Create(dc));
            gc->SetFont(wxFont(9, wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL), *wxWHITE);
            if (row.radius > 0) DrawBrushCursor(info, gc.get(), row.radius, 0.5, &label);
            else DrawCrossCursor(info, gc.get());
        }
        const wxRect bounds = row.radius > 0 ? BrushCursorBounds(info, row.radius) : CrossCursorBounds(info);
        const wxImage drawn = bitmap.ConvertToImage();
        int inside = 0, outside = 0;
        for (int y = 0; y < 300; ++y)
            for (int x = 0; x < 300; ++x) {
                if (guitest::PixelAt(drawn, x, y) == guitest::Rgb(0)) continue;
                (bounds.Contains(x, y) ? inside : outside)++;
            }
        EXPECT_GT(inside, 10) << "nothing drawn";
        EXPECT_EQ(outside, 0) << "bounds " << bounds.x << "," << bounds.y << " " << bounds.width << "x" << bounds.height;
    }
}
