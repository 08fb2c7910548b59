// The slice views in the real main window: pixel mapping, dirty rectangles, slice stepping,
// pointer and keys, and the pixels a paint produces.
#include "GuiTestSupport.h"

#include "BrightnessContrastDialog.h"
#include "SliceRenderKernel.h"
#include "Tool.h"
#include "ViewArea.h"

#include <wx/slider.h>
#include <wx/uiaction.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include <omp.h>

namespace {

// Stands in for the current tool and records what the views hand it.
class RecordingTool : public Tool {
public:
    explicit RecordingTool(Document& doc) : Tool(doc) {}
    // threads: the OpenMP team size a kernel called from the tool would get.
    struct Call { const char* what; Point3d position; bool right; int plane; int threads; };
    std::vector<Call> calls;
    std::vector<CursorInfo> cursors;
    bool wheelScrolls = true;
    int wheelCalls = 0;

    void DrawCursor(const CursorInfo& info, wxGraphicsContext*) override { cursors.push_back(info); }
    void OnMouseDown(const Point3d& p, int plane, wxMouseEvent& e) override {
        calls.push_back({"down", p, e.RightDown(), plane, omp_get_max_threads()});
    }
    void OnMouseUp(const Point3d& p, int plane, wxMouseEvent& e) override {
        calls.push_back({"up", p, e.RightUp(), plane, omp_get_max_threads()});
    }
    void OnMouseMotion(const Point3d& p, int plane, wxMouseEvent&) override {
        calls.push_back({"motion", p, false, plane, omp_get_max_threads()});
    }
    bool OnMouseWheel(wxMouseEvent&) override {
        ++wheelCalls;
        return wheelScrolls;
    }
};

class ImageWindowTest : public guitest::MainWindowTest {
protected:
    void SetUp() override {
        guitest::MainWindowTest::SetUp();
        guitest::FillScreen(window);
        // The pointer starts over the tool strip: a view under it would get an enter event,
        // the focus and the tool's cursor drawn over the pixels the tests read.
        wxUIActionSimulator().MouseMove(window->GetClientAreaOrigin() + window->GetScreenPosition() + wxPoint(2, 2));
        guitest::Pump();
    }
    void TearDown() override {
        if (window) window->GetTools().SetCurrentForTest(&window->GetTools().paintbrushTool);
        guitest::MainWindowTest::TearDown();
    }

    // A volume of dims with every voxel at value(x, y, z), spacing 1, loaded and then shown
    // at `zoom` pixels per voxel.
    void LoadAt(const Point3i& dims, double zoom, const std::function<float(int, int, int)>& value) {
        ASSERT_TRUE(LoadVolume(guitest::MakeVolume(dims, Point3d(1, 1, 1), value)));
        window->GetDocument().SetZoom(zoom);
        window->GetClientArea()->LayoutViews(zoom);
        guitest::Pump();
        ASSERT_EQ(window->ViewOfPlane(1)->GetClientSize(), wxSize(int(dims.x * zoom), int(dims.y * zoom)));
    }

    // Renders the view through its paint code and returns the composite it drew.
    const wxImage& Composite(ImageWindow* view) {
        window->InvalidateAllViews();
        guitest::RenderedImage(view);
        return view->displayImage;
    }

    static void Send(wxWindow* target, wxEvent& event) { target->ProcessWindowEvent(event); }

    static wxMouseEvent Mouse(wxEventType type, int x, int y) {
        wxMouseEvent event(type);
        event.m_x = x;
        event.m_y = y;
        return event;
    }

    static wxMouseEvent Wheel(int rotation) {
        wxMouseEvent event(wxEVT_MOUSEWHEEL);
        event.m_wheelRotation = rotation;
        event.m_wheelDelta = 120;
        return event;
    }

    static wxKeyEvent Key(wxEventType type, int code, int modifiers = wxMOD_NONE) {
        wxKeyEvent event(type);
        event.m_keyCode = code;
        event.SetShiftDown(modifiers & wxMOD_SHIFT);
        event.SetControlDown(modifiers & wxMOD_CONTROL);
        event.SetAltDown(modifiers & wxMOD_ALT);
        return event;
    }

    Document unused;
    RecordingTool tool{unused};
};

}  // namespace

TEST_F(ImageWindowTest, PixelsMapToVoxelsAtTheViewsSize) {
    LoadAt({100, 80, 40}, 4, [](int, int, int) { return 0.0f; });
    ImageWindow* xy = window->ViewOfPlane(1);
    ImageWindow* yz = window->ViewOfPlane(3);
    ASSERT_EQ(yz->GetClientSize(), wxSize(320, 160));
    EXPECT_EQ(xy->ViewToVolume(200, 160), Point3d(50, 40, 20));
    EXPECT_EQ(yz->ViewToVolume(0, 0), Point3d(50, 0, 39));
    EXPECT_EQ(yz->ViewToVolume(0, 156), Point3d(50, 0, 0));
    EXPECT_EQ(window->ViewOfPlane(2)->ViewToVolume(4, 160 - 4), Point3d(1, 40, 0));
}

TEST_F(ImageWindowTest, AChangedBoxIsRedrawnWhereEachViewShowsItFlippedWhereZPointsUp) {
    LoadAt({100, 80, 40}, 4, [](int, int, int) { return 0.0f; });
    ImageWindow* xy = window->ViewOfPlane(1);
    ImageWindow* xz = window->ViewOfPlane(2);
    ImageWindow* yz = window->ViewOfPlane(3);
    for (ImageWindow* v : {xy, xz, yz}) guitest::RenderedImage(v);
    auto shows = [](ImageWindow* view, wxPoint p) { return guitest::PixelAt(view->displayImage, p.x, p.y) != guitest::Rgb(0); };
    // Painted behind the views' back: only the boxes reported may show it.
    window->GetDocument().SegmentationForTest().fill(1.0f);
    // The box crosses the slice of each view (x 50, y 40, z 20).
    window->GetDocument().MarkChanged(VoxelBox{10, 51, 30, 41, 5, 21});
    // 4 pixels a voxel; XZ and YZ count z from the bottom (160 pixels high), so z 5 lies at
    // rows 136..139 there, not at 20..23.
    struct Row { const char* name; ImageWindow* view; wxPoint changed, stale; };
    const Row rows[] = {
        {"XY: x across, y down", xy, {60, 140}, {60, 100}},
        {"XZ: x across, z up", xz, {60, 138}, {60, 22}},
        {"YZ: y across, z up", yz, {140, 138}, {140, 22}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        guitest::RenderedImage(row.view);
        EXPECT_TRUE(shows(row.view, row.changed));
        EXPECT_FALSE(shows(row.view, row.stale));
    }
    // Two boxes before the next paint: both are drawn.
    window->GetDocument().MarkChanged(VoxelBox{2, 51, 0, 41, 20, 31});
    window->GetDocument().MarkChanged(VoxelBox{49, 92, 39, 72, 19, 39});
    const Row both[] = {
        {"XY", xy, {12, 2}, {366, 286}},
        {"XZ", xz, {12, 38}, {366, 6}},
        {"YZ", yz, {2, 38}, {286, 6}},
    };
    for (const Row& row : both) {
        SCOPED_TRACE(row.name);
        guitest::RenderedImage(row.view);
        EXPECT_TRUE(shows(row.view, row.changed));
        EXPECT_TRUE(shows(row.view, row.stale));
    }
}

TEST_F(ImageWindowTest, ABoxOffTheShownSliceLeavesTheViewAlone) {
    LoadAt({20, 16, 40}, 4, [](int, int, int) { return 0.0f; });
    ImageWindow* xy = window->ViewOfPlane(1);
    ASSERT_EQ(xy->GetSlice(), 20);
    // Written behind the views' back: a view shows it only if it draws the reported box again.
    struct Row { const char* name; int z0, z1; bool redrawn; };
    const Row rows[] = {
        {"the shown slice alone", 20, 21, true},
        {"a thick box through it", 5, 35, true},
        {"ending just before it", 10, 20, false},
        {"starting just after it", 21, 30, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        window->GetDocument().SegmentationForTest().fill(0.0f);
        window->InvalidateAllViews();
        guitest::RenderedImage(xy);
        window->GetDocument().SegmentationForTest().fill(1.0f);
        window->GetDocument().MarkChanged(VoxelBox{2, 6, 2, 6, row.z0, row.z1});
        guitest::RenderedImage(xy);
        EXPECT_EQ(xy->maskImage.GetRed(14, 14) != 0, row.redrawn);
    }
}

TEST_F(ImageWindowTest, AChangedBoxRedrawsEveryPixelThatSamplesIt) {
    // 2.5 pixels a voxel: pixel and voxel edges do not line up.
    LoadAt({20, 16, 12}, 2.5, [](int x, int y, int z) { return float(x + y + z); });
    // Crosses each view's slice (x 10, y 8, z 6).
    const VoxelBox box{9, 11, 7, 9, 5, 7};
    struct Row { const char* name; int plane; bool linear; };
    const Row rows[] = {
        {"XY nearest", 1, false}, {"XY trilinear", 1, true},
        {"XZ nearest (z up)", 2, false}, {"XZ trilinear (z up)", 2, true},
        {"YZ nearest (z up)", 3, false}, {"YZ trilinear (z up)", 3, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ImageWindow* view = window->ViewOfPlane(row.plane);
        guitest::SetDisplay(window, [&](DisplaySettings& d) { d.linear = row.linear; });
        window->GetDocument().SegmentationForTest().fill(0.0f);
        Composite(view);
        VoxelVolume& seg = window->GetDocument().SegmentationForTest();
        for (int z = box.z0; z < box.z1; ++z)
            for (int y = box.y0; y < box.y1; ++y)
                for (int x = box.x0; x < box.x1; ++x) seg.at(x, y, z) = 1.0f;
        window->GetDocument().MarkChanged(box);
        guitest::RenderedImage(view);
        const wxImage incremental = view->maskImage.Copy();
        Composite(view);  // everything again from the document
        const wxImage& full = view->maskImage;
        int stale = 0, lit = 0;
        for (int y = 0; y < full.GetHeight(); ++y)
            for (int x = 0; x < full.GetWidth(); ++x) {
                stale += incremental.GetRed(x, y) != full.GetRed(x, y);
                lit += full.GetRed(x, y) != 0;
            }
        EXPECT_GT(lit, 0);
        EXPECT_EQ(stale, 0);
    }
}

TEST_F(ImageWindowTest, WheelAndArrowKeysStopAtBothEnds) {
    // Each slice a grey of its own, so the pixels tell which slice is shown.
    LoadAt({10, 8, 5}, 1, [](int, int, int z) { return float(z); });
    window->GetTools().SetCurrentForTest(&tool);
    ImageWindow* view = window->ViewOfPlane(1);
    ASSERT_EQ(view->sliceCount, 5);
    struct Step { const char* name; int start; bool wheel; int amount; int expected; };
    const Step steps[] = {
        {"wheel down on the first slice", 0, true, -120, 0},
        {"wheel up from the first slice", 0, true, 120, 1},
        {"wheel up on the last slice", 4, true, 120, 4},
        {"wheel down from the last slice", 4, true, -120, 3},
        {"up arrow on the last slice", 4, false, WXK_UP, 4},
        {"up arrow", 2, false, WXK_UP, 3},
        {"down arrow on the first slice", 0, false, WXK_DOWN, 0},
        {"down arrow", 2, false, WXK_DOWN, 1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        view->SetSlice(step.start);
        guitest::RenderedImage(view);
        if (step.wheel) {
            wxMouseEvent event = Wheel(step.amount);
            Send(view, event);
        } else {
            wxKeyEvent event = Key(wxEVT_KEY_DOWN, step.amount, wxMOD_SHIFT);
            Send(view, event);
            EXPECT_TRUE(view->shiftDown);
            EXPECT_FALSE(event.GetSkipped());
        }
        EXPECT_EQ(view->GetSlice(), step.expected);
        guitest::RenderedImage(view);
        EXPECT_EQ(guitest::PixelAt(view->displayImage, 5, 5), guitest::Rgb(step.expected * 255 / 4));
    }
    // A tool that takes the wheel for itself keeps the slice.
    tool.wheelScrolls = false;
    view->SetSlice(2);
    wxMouseEvent event = Wheel(120);
    Send(view, event);
    EXPECT_EQ(view->GetSlice(), 2);
    EXPECT_GT(tool.wheelCalls, 0);
}

TEST_F(ImageWindowTest, KeysTheViewDoesNotUseGoOnToTheMenus) {
    LoadAt({10, 8, 5}, 1, [](int, int, int) { return 0.0f; });
    ImageWindow* view = window->ViewOfPlane(1);
    wxKeyEvent alt = Key(wxEVT_KEY_DOWN, 'F', wxMOD_ALT);
    Send(view, alt);
    EXPECT_TRUE(alt.GetSkipped());
    EXPECT_TRUE(view->altDown);
    wxKeyEvent f10 = Key(wxEVT_KEY_DOWN, WXK_F10);
    Send(view, f10);
    EXPECT_TRUE(f10.GetSkipped());
    EXPECT_FALSE(view->altDown);
    wxKeyEvent release = Key(wxEVT_KEY_UP, WXK_CONTROL, wxMOD_CONTROL);
    Send(view, release);
    EXPECT_TRUE(release.GetSkipped());
    EXPECT_TRUE(view->controlDown);
    // The view keeps the arrows for itself.
    wxKeyEvent up = Key(wxEVT_KEY_DOWN, WXK_UP);
    Send(view, up);
    EXPECT_FALSE(up.GetSkipped());
}

TEST_F(ImageWindowTest, MouseButtonsAndMotionReachTheToolAtTheirVoxel) {
    LoadAt({100, 80, 40}, 4, [](int, int, int) { return 0.0f; });
    window->GetTools().SetCurrentForTest(&tool);
    ImageWindow* xz = window->ViewOfPlane(2);
    wxMouseEvent down = Mouse(wxEVT_LEFT_DOWN, 200, 0);
    Send(xz, down);
    wxMouseEvent motion = Mouse(wxEVT_MOTION, 4, 156);
    Send(xz, motion);
    wxMouseEvent rightDown = Mouse(wxEVT_RIGHT_DOWN, 8, 8);
    Send(xz, rightDown);
    wxMouseEvent up = Mouse(wxEVT_RIGHT_UP, 40, 40);
    Send(xz, up);
    ASSERT_EQ(tool.calls.size(), 4u);
    EXPECT_STREQ(tool.calls[0].what, "down");
    EXPECT_EQ(tool.calls[0].position, Point3d(50, 40, 39));
    EXPECT_STREQ(tool.calls[1].what, "motion");
    EXPECT_EQ(tool.calls[1].position, Point3d(1, 40, 0));
    EXPECT_STREQ(tool.calls[2].what, "down");
    EXPECT_TRUE(tool.calls[2].right);
    EXPECT_STREQ(tool.calls[3].what, "up");
    EXPECT_TRUE(tool.calls[3].right);
    EXPECT_EQ(tool.calls[3].position, Point3d(10, 40, 29));
    for (const RecordingTool::Call& call : tool.calls) EXPECT_EQ(call.plane, 2) << "the XZ view's plane";
    // A release does not move the remembered pointer.
    EXPECT_EQ(xz->mousePos, wxPoint(8, 8));
}

// A stroke's dabs and repaints run on the UI thread alone; the release, where a fill happens,
// and everything after it get every thread again, also when the release happened elsewhere.
TEST_F(ImageWindowTest, KernelsRunOnOneThreadWhileAButtonIsHeld) {
    LoadAt({40, 30, 20}, 4, [](int, int, int) { return 0.0f; });
    window->GetTools().SetCurrentForTest(&tool);
    const int all = omp_get_max_threads();
    ImageWindow* xy = window->ViewOfPlane(1);
    for (const bool right : {false, true}) {
        SCOPED_TRACE(right ? "right button" : "left button");
        tool.calls.clear();
        wxMouseEvent down = Mouse(right ? wxEVT_RIGHT_DOWN : wxEVT_LEFT_DOWN, 10, 10);
        Send(xy, down);
        wxMouseEvent drag = Mouse(wxEVT_MOTION, 12, 10);
        (right ? drag.m_rightDown : drag.m_leftDown) = true;
        Send(xy, drag);
        wxMouseEvent up = Mouse(right ? wxEVT_RIGHT_UP : wxEVT_LEFT_UP, 14, 10);
        Send(xy, up);
        ASSERT_EQ(tool.calls.size(), 3u);
        EXPECT_EQ(tool.calls[0].threads, 1);
        EXPECT_EQ(tool.calls[1].threads, 1);
        EXPECT_EQ(tool.calls[2].threads, all);
        EXPECT_EQ(omp_get_max_threads(), all);
    }
    // Pressed here, released over another window: the next motion without a button ends it.
    wxMouseEvent down = Mouse(wxEVT_LEFT_DOWN, 10, 10);
    Send(xy, down);
    EXPECT_EQ(omp_get_max_threads(), 1);
    wxMouseEvent back = Mouse(wxEVT_MOTION, 20, 10);
    Send(xy, back);
    EXPECT_EQ(omp_get_max_threads(), all);
}

TEST_F(ImageWindowTest, EnteringAViewMakesItActiveAndGivesItTheKeys) {
    LoadAt({40, 30, 20}, 4, [](int, int, int) { return 0.0f; });
    window->GetTools().SetCurrentForTest(&tool);
    ImageWindow* yz = window->ViewOfPlane(3);
    yz->altDown = true;
    yz->shiftDown = yz->controlDown = true;

    // Through the real pointer: the toolkit sends the enter event.
    wxUIActionSimulator pointer;
    pointer.MouseMove(yz->ClientToScreen(wxPoint(30, 40)));
    ASSERT_TRUE(guitest::WaitFor([&] { return yz->mouseInside; }));
    EXPECT_EQ(window->GetDocument().ActivePlane(), 3);
    EXPECT_FALSE(yz->shiftDown);
    EXPECT_FALSE(yz->controlDown);
    EXPECT_TRUE(yz->altDown);
    EXPECT_TRUE(guitest::WaitFor([&] { return yz->HasFocus(); }));

    // The arrow keys now act on the view under the pointer.
    const int before = yz->GetSlice();
    pointer.Char(WXK_UP);
    EXPECT_TRUE(guitest::WaitFor([&] { return yz->GetSlice() == before + 1; }));

    // The tool draws its cursor there, and only there.
    tool.cursors.clear();
    guitest::RenderedImage(yz);
    guitest::RenderedImage(window->ViewOfPlane(1));
    ASSERT_EQ(tool.cursors.size(), 1u);
    const CursorInfo& info = tool.cursors[0];
    EXPECT_EQ(wxPoint(info.mouseX, info.mouseY), yz->mousePos);
    EXPECT_EQ(info.viewWidth, 120);
    EXPECT_EQ(info.viewHeight, 80);
    EXPECT_EQ(info.voxelsAcross, 30);
    EXPECT_EQ(info.voxelsDown, 20);
    EXPECT_EQ(info.colour, wxColour(window->GetDocument().Display().interfaceR, window->GetDocument().Display().interfaceG, window->GetDocument().Display().interfaceB, 255));

    // Leaving keeps the active plane but ends the cursor.
    pointer.MouseMove(window->GetClientArea()->ClientToScreen(wxPoint(2, 2)));
    ASSERT_TRUE(guitest::WaitFor([&] { return !yz->mouseInside; }));
    EXPECT_EQ(window->GetDocument().ActivePlane(), 3);
    tool.cursors.clear();
    guitest::RenderedImage(yz);
    EXPECT_TRUE(tool.cursors.empty());
}

TEST_F(ImageWindowTest, ContrastAndBrightnessSlidersShapeTheGreyValues) {
    // Minimum, midpoint, maximum and a value just above the midpoint.
    const float values[] = {0, 127.5f, 255, 130};
    LoadAt({4, 1, 1}, 1, [&](int x, int, int) { return values[x]; });
    BrightnessContrastDialog* dialog = window->GetBrightnessContrastDialog();
    struct Row { const char* name; int brightness, contrast; int grey[4]; };
    const Row rows[] = {
        {"neutral", 0, 0, {0, 127, 255, 130}},
        {"contrast 1 is a threshold; the midpoint is black", 0, 200, {0, 0, 255, 255}},
        {"contrast -1 is middle grey", 0, -200, {127, 127, 127, 127}},
        {"brightness 0.5 lifts by half the range", 100, 0, {127, 255, 255, 255}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        dialog->brightnessSlider->SetValue(row.brightness);
        dialog->contrastSlider->SetValue(row.contrast);
        wxCommandEvent moved(wxEVT_SLIDER, BrightnessContrastDialog::ID_CONTRAST_SLIDER);
        dialog->ProcessWindowEvent(moved);
        EXPECT_DOUBLE_EQ(window->GetDocument().Display().brightness, row.brightness / 200.0);
        EXPECT_DOUBLE_EQ(window->GetDocument().Display().contrast, row.contrast / 200.0);
        guitest::RenderedImage(window->ViewOfPlane(1));
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(guitest::PixelAt(window->ViewOfPlane(1)->displayImage, x, 0), guitest::Rgb(row.grey[x])) << x;
    }
    wxCommandEvent reset(wxEVT_BUTTON, BrightnessContrastDialog::ID_RESET);
    dialog->ProcessWindowEvent(reset);
    EXPECT_EQ(dialog->brightnessSlider->GetValue(), 0);
    EXPECT_EQ(dialog->contrastSlider->GetValue(), 0);
    EXPECT_EQ(window->GetDocument().Display().brightness, 0);
    EXPECT_EQ(window->GetDocument().Display().contrast, 0);
    guitest::RenderedImage(window->ViewOfPlane(1));
    EXPECT_EQ(guitest::PixelAt(window->ViewOfPlane(1)->displayImage, 3, 0), guitest::Rgb(130));
}

TEST_F(ImageWindowTest, OverlayThresholdOutlineAndHiding) {
    // Grey ramp; the segmentation holds a band along the left border, a block in the middle
    // and two probes of the threshold on the top row.
    LoadAt({10, 6, 1}, 1, [](int x, int y, int) { return float(x * 10 + y); });
    auto seg = [&](int x, int y) -> float& { return window->GetDocument().SegmentationForTest().at(x, y, 0); };
    for (int y = 0; y < 6; ++y) seg(0, y) = seg(1, y) = 1.0f;
    for (int y = 2; y < 5; ++y)
        for (int x = 4; x < 8; ++x) seg(x, y) = 1.0f;
    seg(5, 0) = 0.5f;
    seg(7, 0) = 0.502f;
    guitest::SetDisplay(window, [](DisplaySettings& d) { d.overlayR = 250; });
    guitest::SetDisplay(window, [](DisplaySettings& d) { d.overlayG = 20; });
    guitest::SetDisplay(window, [](DisplaySettings& d) { d.overlayB = 10; });
    guitest::SetDisplay(window, [](DisplaySettings& d) { d.overlayAlpha = 0.4f; });

    const wxImage& shown = Composite(window->ViewOfPlane(1));
    const wxImage& mask = window->ViewOfPlane(1)->maskImage;
    EXPECT_EQ(mask.GetRed(5, 0), 127);
    EXPECT_EQ(mask.GetRed(7, 0), 128);
    EXPECT_EQ(mask.GetRed(5, 3), 255);
    const wxImage& grey = window->ViewOfPlane(1)->greyImage;
    auto blend = [&](int x, int y) {
        const int g = grey.GetRed(x, y);
        const double a = 0.4f;
        return guitest::Rgb(int(250 * a + g * (1 - a)), int(20 * a + g * (1 - a)), int(10 * a + g * (1 - a)));
    };
    const guitest::Rgb pure(250, 20, 10);
    EXPECT_EQ(guitest::PixelAt(shown, 5, 0), guitest::PixelAt(grey, 5, 0)) << "0.5 is not segmented";
    EXPECT_EQ(guitest::PixelAt(shown, 7, 0), pure) << "0.502 is, and alone it is all rim";
    EXPECT_EQ(guitest::PixelAt(shown, 4, 3), pure);
    EXPECT_EQ(guitest::PixelAt(shown, 5, 2), pure);
    EXPECT_EQ(guitest::PixelAt(shown, 5, 3), blend(5, 3));
    EXPECT_EQ(guitest::PixelAt(shown, 6, 3), blend(6, 3));
    EXPECT_NE(blend(5, 3), pure);
    // Along the view's border the band has no outline; only where it meets unsegmented pixels.
    EXPECT_EQ(guitest::PixelAt(shown, 0, 3), blend(0, 3));
    EXPECT_EQ(guitest::PixelAt(shown, 0, 0), blend(0, 0));
    EXPECT_EQ(guitest::PixelAt(shown, 1, 3), pure);

    guitest::SetDisplay(window, [](DisplaySettings& d) { d.segmentationVisible = false; });
    const wxImage& hidden = Composite(window->ViewOfPlane(1));
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 10; ++x) EXPECT_EQ(guitest::PixelAt(hidden, x, y), guitest::PixelAt(grey, x, y));
}

TEST_F(ImageWindowTest, NearestModeShowsTheLastVoxelInItsLastHalf) {
    LoadAt({4, 1, 1}, 2, [](int x, int, int) { return float(x * 10); });
    ImageWindow* view = window->ViewOfPlane(1);
    guitest::SetDisplay(window, [](DisplaySettings& d) { d.linear = 0; });
    const wxImage& nearest = Composite(view);
    EXPECT_EQ(guitest::PixelAt(nearest, 7, 0), guitest::Rgb(255));  // 3.5 rounds past the end
    EXPECT_EQ(guitest::PixelAt(nearest, 1, 0), guitest::Rgb(85));   // 0.5 rounds to voxel 1
    guitest::SetDisplay(window, [](DisplaySettings& d) { d.linear = 1; });
    const wxImage& linear = Composite(view);
    EXPECT_EQ(guitest::PixelAt(linear, 7, 0), guitest::Rgb(255));
    EXPECT_EQ(guitest::PixelAt(linear, 1, 0), guitest::Rgb(42));  // halfway between 0 and 10
}

TEST_F(ImageWindowTest, BandMarksTheActiveViewsSliceInTheOtherTwo) {
    // Black volume: whatever is lit besides the counter and the letters of the sides is the band.
    LoadAt({20, 16, 10}, 4, [](int, int, int) { return 0.0f; });
    window->GetDocument().SetSlices(Point3i(15, 5, 2));  // YZ at x 15, XZ at y 5, XY at z 2
    ImageWindow* xy = window->ViewOfPlane(1);
    ImageWindow* xz = window->ViewOfPlane(2);
    ImageWindow* yz = window->ViewOfPlane(3);
    // XY is 80 x 64, XZ 80 x 40, YZ 64 x 40; each band is 4 pixels thick.
    struct Row { const char* name; int active; ImageWindow* view; wxPoint inside, outside; };
    const Row rows[] = {
        {"XZ shows the XY slice from the bottom", 1, xz, {60, 29}, {60, 20}},
        {"YZ shows the XY slice from the bottom", 1, yz, {50, 29}, {50, 20}},
        {"XY shows the XZ slice as a row", 2, xy, {60, 21}, {60, 40}},
        {"YZ shows the XZ slice as a column", 2, yz, {21, 30}, {40, 30}},
        {"XY shows the YZ slice as a column", 3, xy, {61, 40}, {40, 40}},
        {"XZ shows the YZ slice as a column", 3, xz, {61, 30}, {25, 30}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        window->GetDocument().SetActivePlane(row.active);
        const wxImage shot = guitest::RenderedImage(row.view);
        EXPECT_NE(guitest::PixelAt(shot, row.inside.x, row.inside.y), guitest::Rgb(0));
        EXPECT_EQ(guitest::PixelAt(shot, row.outside.x, row.outside.y), guitest::Rgb(0));
    }
    // The active view itself shows no band.
    window->GetDocument().SetActivePlane(1);
    const wxImage own = guitest::RenderedImage(xy);
    auto onLetter = [&](int x, int y) {
        for (int edge = 0; edge < 4; ++edge)
            if (ImageWindow::SideLetterArea(xy->GetClientSize(), edge).Inflate(1).Contains(x, y)) return true;
        return false;
    };
    for (int y = 24; y < 64; y += 3)
        for (int x = 0; x < 80; x += 3)
            if (!onLetter(x, y)) {
                ASSERT_EQ(guitest::PixelAt(own, x, y), guitest::Rgb(0)) << x << "," << y;
            }
}

TEST_F(ImageWindowTest, CounterShowsTheSliceIndexAndTheLastIndexFromZero) {
    LoadAt({20, 16, 40}, 4, [](int, int, int) { return 0.0f; });
    ImageWindow* xy = window->ViewOfPlane(1);
    EXPECT_EQ(xy->CounterText(), "20/39");
    xy->SetSlice(0);
    EXPECT_EQ(xy->CounterText(), "0/39");
    xy->SetSlice(39);
    EXPECT_EQ(xy->CounterText(), "39/39");
    EXPECT_EQ(window->ViewOfPlane(3)->CounterText(), "10/19");
    EXPECT_EQ(window->ViewOfPlane(2)->CounterText(), "8/15");
    // It is drawn in the top-left corner of a black image.
    const wxImage shot = guitest::RenderedImage(xy);
    int lit = 0;
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 40; ++x) lit += guitest::PixelAt(shot, x, y) != guitest::Rgb(0);
    EXPECT_GT(lit, 10);
}

// The counter's glyphs against what lies right behind them, on a white and on a black image,
// in a light and in a dark interface colour, in every view: the figures must stand out from
// their surroundings by a good part of the grey scale.
TEST_F(ImageWindowTest, CounterReadsOnAWhiteImageAsOnABlackOne) {
    struct Row { const char* name; float grey; int r, g, b; };
    const Row rows[] = {
        {"white image, light counter", 1.0f, 150, 230, 150},
        {"white image, dark counter", 1.0f, 0, 0, 160},
        {"black image, light counter", 0.0f, 150, 230, 150},
        {"black image, dark counter", 0.0f, 0, 0, 160},
    };
    auto luma = [](const guitest::Rgb& p) { return 0.299 * p.r + 0.587 * p.g + 0.114 * p.b; };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // One voxel of the other value, far from every view's corner, gives the grey range.
        const float grey = row.grey;
        LoadAt({20, 16, 40}, 4, [grey](int x, int y, int z) { return x == 19 && y == 15 && z == 39 ? 1 - grey : grey; });
        guitest::SetDisplay(window, [&](DisplaySettings& d) {
            d.interfaceR = row.r;
            d.interfaceG = row.g;
            d.interfaceB = row.b;
        });
        for (int plane = 1; plane <= 3; ++plane) {
            SCOPED_TRACE(plane);
            ImageWindow* view = window->ViewOfPlane(plane);
            window->GetDocument().SetActivePlane(plane);  // no band in its own view
            window->InvalidateAllViews();
            const wxImage shot = guitest::RenderedImage(view);
            // Away from the counter the image is as loaded.
            EXPECT_EQ(guitest::PixelAt(shot, 60, 50), guitest::Rgb(grey > 0 ? 255 : 0));
            // The box of the first figures: mostly what lies behind the glyphs, partly glyphs.
            std::vector<double> values;
            for (int y = 5; y < 17; ++y)
                for (int x = 5; x < 20; ++x) values.push_back(luma(guitest::PixelAt(shot, x, y)));
            std::vector<double> sorted = values;
            std::nth_element(sorted.begin(), sorted.begin() + long(sorted.size() / 2), sorted.end());
            const double behind = sorted[sorted.size() / 2];
            double farthest = 0;
            int glyph = 0;
            for (double v : values) {
                farthest = std::max(farthest, std::fabs(v - behind));
                glyph += std::fabs(v - behind) > 50;
            }
            EXPECT_GT(glyph, 10) << "the figures are drawn";
            EXPECT_GE(farthest, 100) << "glyphs against " << behind;
        }
    }
}

TEST_F(ImageWindowTest, APaintedBoxUpdatesItsPixelsAndTheOutlineAroundIt) {
    // The block lies below the counter, whose backing covers the top-left corner.
    LoadAt({60, 40, 1}, 1, [](int x, int y, int) { return float(x * 10 + y); });
    guitest::SetDisplay(window, [](DisplaySettings& d) { d.overlayR = 250; });
    guitest::SetDisplay(window, [](DisplaySettings& d) { d.overlayG = 20; });
    guitest::SetDisplay(window, [](DisplaySettings& d) { d.overlayB = 10; });
    guitest::SetDisplay(window, [](DisplaySettings& d) { d.overlayAlpha = 0.4f; });
    for (int y = 31; y < 34; ++y)
        for (int x = 42; x < 45; ++x) window->GetDocument().SegmentationForTest().at(x, y, 0) = 1.0f;
    ImageWindow* view = window->ViewOfPlane(1);
    Composite(view);
    const guitest::Rgb pure(250, 20, 10);
    ASSERT_EQ(guitest::PixelAt(view->displayImage, 44, 32), pure);

    // The block grows by one voxel to the right; only that voxel is reported.
    window->GetDocument().SegmentationForTest().at(45, 32, 0) = 1.0f;
    window->GetDocument().MarkChanged(VoxelBox{45, 46, 32, 33, 0, 1});
    const wxImage shown = guitest::RenderedImage(view);
    EXPECT_EQ(guitest::PixelAt(view->displayImage, 45, 32), pure);
    EXPECT_EQ(guitest::PixelAt(shown, 45, 32), pure) << "the screen copy follows the changed box";
    // The old rim pixel beside it has become interior, though it lies outside the box.
    const int g = view->greyImage.GetRed(44, 32);
    const guitest::Rgb blend(int(250 * 0.4f + g * (1 - 0.4f)), int(20 * 0.4f + g * (1 - 0.4f)),
                             int(10 * 0.4f + g * (1 - 0.4f)));
    EXPECT_EQ(guitest::PixelAt(view->displayImage, 44, 32), blend);
    EXPECT_EQ(guitest::PixelAt(shown, 44, 32), blend);
    EXPECT_EQ(guitest::PixelAt(shown, 48, 34), guitest::PixelAt(view->greyImage, 48, 34));
}
