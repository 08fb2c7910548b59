// The five tools in the real main window, driven as the views drive them: real pointer moves,
// presses and releases through the X server, then the segmentation, the views' slices, the
// clipboard and the rendered overlay are read back.
#include "DenseSnapshot.h"
#include "GuiTestSupport.h"

#include "BrushCursor.h"
#include "ViewArea.h"

#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/dcmemory.h>
#include <wx/graphics.h>
#include <wx/eventfilter.h>
#include <wx/uiaction.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace {

constexpr int kZoom = 8;
const Point3i kDims(40, 30, 20);

// A bright slab, the "organ" (grey 200), in a dark background (grey 50): x 15..25, y 14..16,
// z 8..12. The XY view starts on slice 10, through the slab.
bool InOrgan(int x, int y, int z) { return x >= 15 && x <= 25 && y >= 14 && y <= 16 && z >= 8 && z <= 12; }
float Organ(int x, int y, int z) { return InOrgan(x, y, z) ? 200.0f : 50.0f; }

// Counts the button events the toolkit hands out, so that a test waits until a press or a
// release has really been handled instead of sleeping for a fixed time.
class ButtonEvents : public wxEventFilter {
public:
    int presses = 0, releases = 0;
    int FilterEvent(wxEvent& event) override {
        const wxEventType type = event.GetEventType();
        if (type == wxEVT_LEFT_DOWN || type == wxEVT_RIGHT_DOWN || type == wxEVT_MIDDLE_DOWN ||
            type == wxEVT_LEFT_DCLICK || type == wxEVT_RIGHT_DCLICK || type == wxEVT_MIDDLE_DCLICK) {
            ++presses;
        } else if (type == wxEVT_LEFT_UP || type == wxEVT_RIGHT_UP || type == wxEVT_MIDDLE_UP) {
            ++releases;
        }
        return Event_Skip;
    }
};

class ToolsTest : public guitest::MainWindowTest {
protected:
    void SetUp() override {
        wxEvtHandler::AddFilter(&buttons);
        guitest::MainWindowTest::SetUp();
        guitest::FillScreen(window);
        // Start over the empty end of the tool strip, away from views and buttons.
        pointer.MouseMove(window->GetScreenPosition() + window->GetClientAreaOrigin() + wxPoint(600, 20));
        guitest::Pump(30);
        ASSERT_TRUE(LoadVolume(guitest::MakeVolume(kDims, Point3d(1, 1, 1), Organ)));
        window->GetDocument().SetZoom(kZoom);
        window->GetClientArea()->LayoutViews(kZoom);
        guitest::Pump();
        ASSERT_EQ(window->ViewOfPlane(1)->GetClientSize(), wxSize(kDims.x * kZoom, kDims.y * kZoom));
        ASSERT_EQ(window->ViewOfPlane(1)->GetSlice(), 10);
    }

    void TearDown() override {
        guitest::MainWindowTest::TearDown();
        wxEvtHandler::RemoveFilter(&buttons);
    }

    // Moves the pointer over voxel (x, y) of the XY view's slice and waits for the view to see it.
    void MoveTo(int x, int y) {
        ImageWindow* view = window->ViewOfPlane(1);
        const wxPoint client(x * kZoom, y * kZoom);
        pointer.MouseMove(view->ClientToScreen(client));
        ASSERT_TRUE(guitest::WaitFor([&] { return view->mouseInside && view->mousePos == client; }))
            << "pointer did not reach " << x << ", " << y;
        guitest::Pump(20);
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
    void ClickAt(int x, int y, int button = wxMOUSE_BTN_LEFT) {
        MoveTo(x, y);
        Press(button);
        Release(button);
    }
    // A stroke along the row y from x0 to x1, one voxel per motion.
    void Stroke(int y, int x0, int x1, int button = wxMOUSE_BTN_LEFT) {
        MoveTo(x0, y);
        Press(button);
        for (int x = x0 + 1; x <= x1; ++x) MoveTo(x, y);
        Release(button);
    }

    float Seg(int x, int y, int z) const { return window->GetDocument().SegmentationForTest().at(x, y, z); }
    bool AllEqual(const VoxelVolume& v, float value) const {
        for (float f : v.voxels) if (f != value) return false;
        return true;
    }
    // The segmentation value the view shows at pixel (px, py): trunc(value x 255). Nothing is
    // invalidated first: what an edit changed must reach the views by itself.
    int MaskAt(ImageWindow* view, int px, int py) {
        guitest::RenderedImage(view);
        return view->maskImage.GetRed(px, py);
    }
    void SetSegmentation(const std::function<float(int, int, int)>& value) {
        for (int z = 0; z < kDims.z; ++z)
            for (int y = 0; y < kDims.y; ++y)
                for (int x = 0; x < kDims.x; ++x) window->GetDocument().SegmentationForTest().at(x, y, z) = value(x, y, z);
        // Written behind the document's back, so the views are told here.
        window->InvalidateAllViews();
    }

    wxUIActionSimulator pointer;
    ButtonEvents buttons;
};

}  // namespace

TEST_F(ToolsTest, PaintStrokeFillsTheOrganInAllThreeViewsAsOneUndoStep) {
    ASSERT_EQ(window->GetTools().Current(), static_cast<Tool*>(&window->GetTools().paintbrushTool));
    window->GetTools().paintbrushTool.SetRadius(3);
    Stroke(15, 17, 23);

    for (int x = 17; x <= 23; ++x) EXPECT_GT(Seg(x, 15, 10), 0.0f) << x;
    EXPECT_GT(Seg(20, 15, 11), 0.0f);    // a ball: the neighbouring slice too
    EXPECT_EQ(Seg(20, 17, 10), 0.0f);    // dark voxel inside the brush: held back entirely
    EXPECT_EQ(Seg(12, 15, 10), 0.0f);    // beyond the stroke
    EXPECT_EQ(window->GetDocument().UndoName(), "paint stroke");
    // The press moved the other views through the pressed voxel.
    EXPECT_EQ(window->ViewOfPlane(1)->GetSlice(), 10);
    EXPECT_EQ(window->ViewOfPlane(2)->GetSlice(), 15);
    EXPECT_EQ(window->ViewOfPlane(3)->GetSlice(), 17);

    // Every view shows the stroke: XY on its slice, XZ through y = 15, YZ through x = 17.
    const int flipped = (kDims.z - 1 - 10) * kZoom;
    EXPECT_GT(MaskAt(window->ViewOfPlane(1), 20 * kZoom, 15 * kZoom), 0);
    EXPECT_GT(MaskAt(window->ViewOfPlane(2), 20 * kZoom, flipped), 0);
    EXPECT_GT(MaskAt(window->ViewOfPlane(3), 15 * kZoom, flipped), 0);
    EXPECT_EQ(MaskAt(window->ViewOfPlane(1), 20 * kZoom, 17 * kZoom), 0);

    window->GetDocument().Undo();
    EXPECT_TRUE(AllEqual(window->GetDocument().SegmentationForTest(), 0.0f));
}

TEST_F(ToolsTest, RightButtonErasesAndTheMiddleButtonDragsWithTheLastValue) {
    window->GetTools().paintbrushTool.SetRadius(3);
    SetSegmentation([](int x, int y, int z) { return InOrgan(x, y, z) ? 1.0f : 0.0f; });
    ClickAt(20, 15, wxMOUSE_BTN_RIGHT);
    EXPECT_EQ(window->GetTools().paintbrushTool.paintValue, 0.0);
    EXPECT_NEAR(Seg(20, 15, 10), 0.95 * 0.95, 1e-6);  // press and release: two dabs
    EXPECT_EQ(Seg(20, 17, 10), 0.0f);                // 0 stays 0
    window->GetDocument().Undo();
    EXPECT_EQ(Seg(20, 15, 10), 1.0f);

    // The middle button starts no stroke, but its drag paints, as one step of its own.
    const float before = Seg(24, 15, 10);
    MoveTo(18, 15);
    Press(wxMOUSE_BTN_MIDDLE);
    for (int x = 19; x <= 24; ++x) MoveTo(x, 15);
    Release(wxMOUSE_BTN_MIDDLE);
    EXPECT_LT(Seg(24, 15, 10), before);
    window->GetDocument().Undo();
    EXPECT_EQ(Seg(24, 15, 10), before);
}

TEST_F(ToolsTest, TwoDimensionalModeKeepsTheStrokeInTheViewsSlice) {
    window->GetTools().paintbrushTool.SetRadius(3);
    window->GetTools().paintbrushTool.sensitivity = 0;
    window->GetDocument().SetPaintMode3D(false);
    Stroke(15, 17, 20);
    EXPECT_EQ(window->GetDocument().ActivePlane(), 1);
    EXPECT_GT(Seg(18, 15, 10), 0.0f);
    EXPECT_GT(Seg(18, 17, 10), 0.0f);  // sensitivity 0: dark voxels too
    for (int z = 0; z < kDims.z; ++z) {
        if (z == 10) continue;
        for (int y = 0; y < kDims.y; ++y)
            for (int x = 0; x < kDims.x; ++x) ASSERT_EQ(Seg(x, y, z), 0.0f) << x << " " << y << " " << z;
    }
}

TEST_F(ToolsTest, CloneBrushPaintsTowardsTheReferencePickedWithAlt) {
    window->SelectTool(Clonebrush);
    ClonebrushTool& clone = window->GetTools().clonebrushTool;
    clone.SetRadius(3);
    ASSERT_EQ(clone.referenceIntensity, 0.0);

    // Alt-click on the organ: the press paints one dab with the old reference (the darkest
    // grey), the release picks the organ's grey and paints nothing.
    pointer.KeyDown(WXK_ALT);
    guitest::Pump(30);
    MoveTo(20, 15);
    Press();
    EXPECT_GT(Seg(20, 17, 10), 0.0f);
    EXPECT_EQ(Seg(20, 15, 10), 0.0f);
    const float dark = Seg(20, 17, 10);
    Release();
    EXPECT_EQ(clone.referenceIntensity, 1.0);
    EXPECT_EQ(Seg(20, 17, 10), dark);

    // A drag with Alt held paints nothing beyond its press. (It starts elsewhere: a second
    // press on the same pixel would arrive as a double click, which the views ignore.)
    MoveTo(16, 15);
    Press();
    for (int x = 17; x <= 24; ++x) MoveTo(x, 15);
    Release();
    pointer.KeyUp(WXK_ALT);
    guitest::Pump(30);
    EXPECT_EQ(Seg(24, 15, 10), 0.0f);
    EXPECT_EQ(Seg(21, 15, 10), 0.0f);
    EXPECT_GT(Seg(16, 15, 10), 0.0f);  // the press dabbed with the new reference

    // Without Alt it now paints the organ wherever it goes, and not the dark voxels.
    ClickAt(24, 15);
    EXPECT_GT(Seg(24, 15, 10), 0.0f);
    EXPECT_EQ(Seg(24, 17, 10), 0.0f);
    EXPECT_EQ(window->ViewOfPlane(3)->GetSlice(), 24);
}

TEST_F(ToolsTest, KeyRPicksTheCloneReferenceUnderThePointer) {
    ClonebrushTool& clone = window->GetTools().clonebrushTool;
    clone.referenceIntensity = 0.5;
    auto pressR = [&] {
        pointer.Char('r');
        guitest::Pump(60);
    };
    // Another tool is current: the key is not the clone brush's.
    MoveTo(20, 15);
    pressR();
    EXPECT_EQ(clone.referenceIntensity, 0.5);

    window->SelectTool(Clonebrush);
    guitest::Pump(20);
    pressR();
    EXPECT_EQ(clone.referenceIntensity, 1.0);  // the organ's grey, the brightest
    MoveTo(5, 5);
    pressR();
    EXPECT_EQ(clone.referenceIntensity, 0.0);  // the background's, the darkest
    EXPECT_TRUE(AllEqual(window->GetDocument().SegmentationForTest(), 0.0f)) << "picking paints nothing";
    EXPECT_FALSE(window->GetDocument().CanUndo());

    // Over the tool strip, not a view: nothing to pick.
    clone.referenceIntensity = 0.5;
    pointer.MouseMove(window->GetScreenPosition() + window->GetClientAreaOrigin() + wxPoint(600, 20));
    guitest::Pump(60);
    pressR();
    EXPECT_EQ(clone.referenceIntensity, 0.5);

    // The reference picked with the key steers the brush as an Alt-click's does.
    MoveTo(20, 15);
    pressR();
    clone.SetRadius(3);
    ClickAt(24, 16);
    EXPECT_GT(Seg(24, 15, 10), 0.0f);
    EXPECT_EQ(Seg(24, 18, 10), 0.0f);
}

TEST_F(ToolsTest, CloneBrushWeighsWithThePowerFive) {
    ASSERT_TRUE(LoadVolume(guitest::MakeVolume({10, 10, 10}, Point3d(1, 1, 1), [](int x, int, int) { return 10.0f * x; }),
                           "ramp.vtk"));
    ClonebrushTool& clone = window->GetTools().clonebrushTool;
    clone.SetRadius(1);  // the one voxel under the position
    clone.sensitivity = 0.75;
    clone.referenceIntensity = 0.5;
    clone.DabAt(window->GetDocument(), Point3d(4, 5, 5), 1);
    const double a = 40.0 / 90.0;
    EXPECT_FLOAT_EQ(window->GetDocument().SegmentationForTest().at(4, 5, 5), float(0.05 * std::pow(1 - (0.5 - a), 4 * std::pow(1.5, 5))));
    EXPECT_EQ(window->GetDocument().SegmentationForTest().at(5, 5, 5), 0.0f);
}

TEST_F(ToolsTest, BucketFillsTheOrganOnReleaseAndErasesWithTheRightButton) {
    window->SelectTool(Bucket);
    window->GetDocument().SegmentationForTest().at(0, 0, 0) = 0.75f;
    MoveTo(20, 15);
    Press();
    EXPECT_EQ(Seg(20, 15, 10), 0.0f);                 // nothing happens on the press
    EXPECT_FALSE(window->GetDocument().CanUndo());
    Release();
    EXPECT_EQ(window->GetDocument().UndoName(), "fill");  // the step comes with the fill
    int organ = 0;
    for (int z = 0; z < kDims.z; ++z)
        for (int y = 0; y < kDims.y; ++y)
            for (int x = 0; x < kDims.x; ++x) {
                if (InOrgan(x, y, z)) {
                    ASSERT_GT(Seg(x, y, z), 0.5f) << x << " " << y << " " << z;
                    ++organ;
                } else if (!(x == 0 && y == 0 && z == 0)) {
                    ASSERT_EQ(Seg(x, y, z), 0.0f) << x << " " << y << " " << z;
                }
            }
    EXPECT_EQ(organ, 11 * 3 * 5);
    EXPECT_GT(MaskAt(window->ViewOfPlane(1), 25 * kZoom, 16 * kZoom), 127);

    ClickAt(16, 14, wxMOUSE_BTN_RIGHT);
    for (int x = 15; x <= 25; ++x) EXPECT_LE(Seg(x, 15, 10), 0.5f) << x;
    window->GetDocument().Undo();
    EXPECT_GT(Seg(20, 15, 10), 0.5f);
}

TEST_F(ToolsTest, SmoothingClosesAHoleRemovesAStrayVoxelAndKeepsTheEdges) {
    SetSegmentation([](int x, int y, int z) { return InOrgan(x, y, z) && !(x == 20 && y == 15 && z == 10) ? 1.0f : 0.0f; });
    window->GetDocument().SegmentationForTest().at(5, 5, 10) = 1.0f;
    window->SelectTool(Smooth);
    ASSERT_NE(window->GetTools().smoothTool.Reference(), nullptr);
    EXPECT_EQ(window->GetTools().smoothTool.Reference()->Dims(), kDims);
    ClickAt(20, 15);
    EXPECT_EQ(Seg(20, 15, 10), 1.0f);
    EXPECT_EQ(Seg(5, 5, 10), 0.0f);
    EXPECT_EQ(Seg(17, 14, 10), 1.0f);  // the organ's rim: its dark neighbour does not count
    EXPECT_EQ(Seg(17, 13, 10), 0.0f);
    window->GetDocument().Undo();
    EXPECT_EQ(Seg(5, 5, 10), 1.0f);
    EXPECT_EQ(Seg(20, 15, 10), 0.0f);
    window->GetDocument().Redo();
    EXPECT_EQ(Seg(20, 15, 10), 1.0f);

    // A volume of other dims loaded while the tool stays selected: the reference follows it.
    ASSERT_TRUE(LoadVolume(guitest::MakeVolume({24, 20, 10}, Point3d(1, 1, 1), [](int, int, int) { return 7.0f; }),
                           "second.vtk"));
    window->GetClientArea()->LayoutViews(kZoom);
    guitest::Pump();
    window->GetDocument().SegmentationForTest().at(10, 10, 5) = 1.0f;
    ClickAt(10, 10);
    ASSERT_NE(window->GetTools().smoothTool.Reference(), nullptr);
    EXPECT_EQ(window->GetTools().smoothTool.Reference()->Dims(), Point3i(24, 20, 10));
    EXPECT_EQ(window->GetDocument().SegmentationForTest().at(10, 10, 5), 0.0f);

    window->SelectTool(Paintbrush);
    EXPECT_EQ(window->GetTools().smoothTool.Reference(), nullptr);
}

TEST_F(ToolsTest, TargetPutsTheVoxelOnTheClipboardAndMovesTheOtherViews) {
    window->SelectTool(Target);
    ClickAt(12, 20);
    EXPECT_EQ(window->ViewOfPlane(1)->GetSlice(), 10);
    EXPECT_EQ(window->ViewOfPlane(2)->GetSlice(), 20);
    EXPECT_EQ(window->ViewOfPlane(3)->GetSlice(), 12);
    wxString text;
    ASSERT_TRUE(wxTheClipboard->Open());
    wxTextDataObject data;
    EXPECT_TRUE(wxTheClipboard->GetData(data));
    wxTheClipboard->Close();
    EXPECT_EQ(data.GetText(), "12 20 10\n");
    EXPECT_TRUE(AllEqual(window->GetDocument().SegmentationForTest(), 0.0f));
    EXPECT_FALSE(window->GetDocument().CanUndo()) << "picking a voxel is no edit";
}

TEST_F(ToolsTest, ModifiedWheelChangesTheBrushAndAPlainWheelScrolls) {
    ImageWindow* view = window->ViewOfPlane(1);
    auto wheel = [&](int rotation, bool control, bool shift) {
        wxMouseEvent event(wxEVT_MOUSEWHEEL);
        event.m_wheelRotation = rotation;
        event.m_wheelDelta = 120;
        event.SetControlDown(control);
        event.SetShiftDown(shift);
        view->ProcessWindowEvent(event);
    };
    struct Row { ToolKind kind; BrushSettings* brush; };
    const Row rows[] = {{Paintbrush, &window->GetTools().paintbrushTool}, {Clonebrush, &window->GetTools().clonebrushTool},
                        {Bucket, &window->GetTools().bucketTool}, {Smooth, &window->GetTools().smoothTool}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.kind);
        window->SelectTool(r.kind);
        view->SetSlice(10);
        wheel(120, true, true);  // Ctrl is tested first
        EXPECT_EQ(r.brush->radius, 22);
        EXPECT_EQ(r.brush->sensitivity, 0.5);
        wheel(-120, false, true);
        EXPECT_NEAR(r.brush->sensitivity, 0.45, 1e-12);
        EXPECT_EQ(view->GetSlice(), 10);
        wheel(120, false, false);
        EXPECT_EQ(view->GetSlice(), 11);
    }
    // Each tool keeps its own settings, and the target tool always scrolls.
    window->GetTools().paintbrushTool.SetRadius(4);
    EXPECT_EQ(window->GetTools().bucketTool.radius, 22);
    window->SelectTool(Target);
    wheel(120, true, false);
    wheel(120, false, true);
    EXPECT_EQ(view->GetSlice(), 13);
}

namespace {

// Draws a tool's cursor for a 200 x 200 view of 100 x 50 voxels of spacing 1 x 2 (so the
// brush is a circle of 2 pixels per unit) with the pointer at (100, 110), on black.
wxImage CursorImage(Tool& tool, bool shift, bool control, bool alt) {
    wxBitmap bitmap(200, 200, 24);
    {
        wxMemoryDC dc(bitmap);
        dc.SetBackground(*wxBLACK_BRUSH);
        dc.Clear();
        std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::Create(dc));
        gc->SetFont(wxFont(9, wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL), *wxWHITE);
        CursorInfo info;
        info.mouseX = 100;
        info.mouseY = 110;
        info.shiftDown = shift;
        info.controlDown = control;
        info.altDown = alt;
        info.viewWidth = 200;
        info.viewHeight = 200;
        info.voxelsAcross = 100;
        info.voxelsDown = 50;
        info.spacingAcross = 1;
        info.spacingDown = 2;
        info.colour = wxColour(0, 255, 0);
        tool.DrawCursor(info, gc.get());
    }
    return bitmap.ConvertToImage();
}

bool Lit(const wxImage& image, int x, int y) {
    return image.GetRed(x, y) + image.GetGreen(x, y) + image.GetBlue(x, y) > 60;
}

// Width of the label above a brush of `radius` (2 pixels a unit): the lit columns of the rows
// above the ellipse.
int LabelWidth(const wxImage& image, int radius = 20) {
    int from = 200, to = -1;
    for (int y = 0; y < 110 - 2 * radius - 2; ++y)
        for (int x = 0; x < 200; ++x)
            if (Lit(image, x, y)) { from = std::min(from, x); to = std::max(to, x); }
    return to < from ? 0 : to - from + 1;
}

}  // namespace

TEST_F(ToolsTest, BrushCursorsShowReachLabelsAndSensitivity) {
    PaintbrushTool& brush = window->GetTools().paintbrushTool;
    brush.SetRadius(20);  // 40 pixels
    brush.sensitivity = 0.5;
    const wxImage plain = CursorImage(brush, false, false, false);
    EXPECT_TRUE(Lit(plain, 140, 110) || Lit(plain, 139, 110));  // the ellipse's right end
    EXPECT_TRUE(Lit(plain, 100, 70) || Lit(plain, 100, 71));    // its top
    EXPECT_TRUE(Lit(plain, 104, 110));                          // the cross
    EXPECT_FALSE(Lit(plain, 120, 110));
    EXPECT_EQ(LabelWidth(plain), 0);

    const wxImage radius = CursorImage(brush, true, true, false);  // Ctrl wins over Shift
    const wxImage sensitivity = CursorImage(brush, true, false, false);
    EXPECT_GT(LabelWidth(radius), 10);
    EXPECT_GT(LabelWidth(sensitivity), LabelWidth(radius));  // "Sensitivity 0.50" is the longer label
    EXPECT_FALSE(Lit(radius, 110, 110));                     // no disc with Ctrl
    // The figure is the brush's own: "Radius 9 mm" is a digit narrower than "Radius 20 mm".
    brush.SetRadius(9);
    EXPECT_LT(LabelWidth(CursorImage(brush, false, true, false), 9), LabelWidth(radius));
    EXPECT_GT(LabelWidth(CursorImage(brush, false, true, false), 9), 10);
    brush.SetRadius(20);
    EXPECT_GT(sensitivity.GetGreen(110, 110), 20);           // the disc of half the brush
    EXPECT_EQ(sensitivity.GetGreen(125, 110), 0);

    ClonebrushTool& clone = window->GetTools().clonebrushTool;
    clone.SetRadius(20);
    const wxImage setReference = CursorImage(clone, false, false, true);
    const wxImage cloneRadius = CursorImage(clone, false, true, true);
    EXPECT_GT(LabelWidth(setReference), 10);
    // "Set reference" and "Radius 20 mm" are about as wide: their pixels tell them apart.
    EXPECT_FALSE(std::equal(setReference.GetData(), setReference.GetData() + 3 * 200 * 200, cloneRadius.GetData()));
    EXPECT_EQ(LabelWidth(cloneRadius), LabelWidth(radius));
    EXPECT_EQ(LabelWidth(CursorImage(brush, false, false, true)), 0);  // Alt means nothing here

    const wxImage target = CursorImage(window->GetTools().targetTool, true, true, true);
    EXPECT_TRUE(Lit(target, 105, 110));
    EXPECT_TRUE(Lit(target, 100, 105));
    EXPECT_FALSE(Lit(target, 140, 110));
    EXPECT_EQ(LabelWidth(target), 0);
}

TEST(BrushLabels, FiguresInMillimetresAndTwoDecimals) {
    struct Row { int radius; double sensitivity; const char* radiusText; const char* sensitivityText; };
    const Row rows[] = {
        {20, 0.5, "Radius 20 mm", "Sensitivity 0.50"},
        {1, 0.0, "Radius 1 mm", "Sensitivity 0.00"},
        // Wheel steps of 0.05 add up to 0.15000000000000002 and 0.35 to 0.34999999999999998.
        {122, 0.05 + 0.05 + 0.05, "Radius 122 mm", "Sensitivity 0.15"},
        {3, 0.5 - 0.05 - 0.05 - 0.05, "Radius 3 mm", "Sensitivity 0.35"},
        {20, 1.0, "Radius 20 mm", "Sensitivity 1.00"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(RadiusLabel(row.radius), row.radiusText);
        EXPECT_EQ(SensitivityLabel(row.sensitivity), row.sensitivityText);
    }
}
