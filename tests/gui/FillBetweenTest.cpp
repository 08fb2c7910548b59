// Edit > Fill between slices in the real window: Ctrl-J with the pointer in each view, the
// hatched preview in the three views' pixels, Cancel and Escape, Apply by a click, and the undo
// and redo keys after it.
#include "CommandsTestSupport.h"

#include "InterpolateKernel.h"

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/uiaction.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>

namespace {

const Point3i kDims(40, 36, 34);
const guitest::Rgb kOverlay(255, 0, 255);

class FillBetweenWindow : public guitest::MainWindowTest {
protected:
    void SetUp() override {
        guitest::MainWindowTest::SetUp();
        guitest::FillScreen(window);
        Away();
    }

    void Away() {
        pointer.MouseMove(window->GetScreenPosition() + window->GetClientAreaOrigin() + wxPoint(600, 20));
        guitest::Pump(30);
    }

    // A fresh volume with a grain the eye would see, in the layout of a row, overlay magenta.
    void Load() {
        ASSERT_TRUE(LoadVolume(guitest::MakeVolume(kDims, {1, 1, 1}, [](int x, int y, int z) {
            return float(40 + (x * 7 + y * 3 + z * 5) % 60);
        })));
        guitest::SetDisplay(window, [](DisplaySettings& d) {
            d.overlayR = kOverlay.r;
            d.overlayG = kOverlay.g;
            d.overlayB = kOverlay.b;
        });
    }

    // Discs across `axis` on every 5th slice from 4 (radius 7, centred), written as one edit.
    void PaintKeys(int axis) {
        Document& doc = window->GetDocument();
        doc.BeginEdit("paint stroke");
        doc.MarkChanged(VoxelBox{0, kDims.x, 0, kDims.y, 0, kDims.z});
        for (int z = 0; z < kDims.z; ++z)
            for (int y = 0; y < kDims.y; ++y)
                for (int x = 0; x < kDims.x; ++x) {
                    const Point3i p(x, y, z);
                    const int s = AxisOf(p, axis);
                    if (s < 4 || s % 5 != 4 || s > AxisOf(kDims, axis) - 4) continue;
                    double r2 = 0;
                    for (int a = 0; a < 3; ++a)
                        if (a != axis) r2 += (AxisOf(p, a) - AxisOf(kDims, a) / 2.0) * (AxisOf(p, a) - AxisOf(kDims, a) / 2.0);
                    if (r2 <= 49) doc.EditableSegmentation().at(x, y, z) = 1.0f;
                }
        doc.EndEdit();
    }

    // Puts the real pointer in the middle of the view, which makes its plane the active one.
    void PointInto(ImageWindow* view) {
        const wxPoint middle(view->GetClientSize().x / 2, view->GetClientSize().y / 2);
        pointer.MouseMove(view->ClientToScreen(middle));
        ASSERT_TRUE(guitest::WaitFor([&] { return view->mouseInside && view->HasFocus(); })) << "pointer not in view";
        guitest::Pump(30);
    }

    // The same, then the pointer away from the views, which keep the plane and the keys but
    // draw no cursor to tell images apart by.
    void Activate(ImageWindow* view) {
        PointInto(view);
        Away();
    }

    void CtrlJ() {
        pointer.Char('j', wxMOD_CONTROL);
        guitest::Pump(30);
    }

    // "" when the two images hold the same pixels, else how many differ and the first of them.
    static std::string Differences(const wxImage& a, const wxImage& b) {
        if (a.GetSize() != b.GetSize()) return "another size";
        int n = 0;
        std::ostringstream first;
        for (int y = 0; y < a.GetHeight(); ++y)
            for (int x = 0; x < a.GetWidth(); ++x)
                if (guitest::PixelAt(a, x, y) != guitest::PixelAt(b, x, y) && n++ == 0)
                    first << " first at " << x << ", " << y << ": " << guitest::PixelAt(a, x, y) << " for "
                          << guitest::PixelAt(b, x, y);
        return n == 0 ? std::string() : std::to_string(n) + " pixels differ," + first.str();
    }

    static int PureOverlayPixels(const wxImage& image) {
        int n = 0;
        for (int y = 0; y < image.GetHeight(); ++y)
            for (int x = 0; x < image.GetWidth(); ++x) n += guitest::PixelAt(image, x, y) == kOverlay ? 1 : 0;
        return n;
    }

    wxString UndoLabel() {
        wxUpdateUIEvent event(ID_UNDO);
        event.SetEventObject(window);
        window->ProcessWindowEvent(event);
        return event.GetText();
    }

    guitest::TemporaryHome home;  // before the window: the constructor reads the preferences
    guitest::ScriptedDialogs dialogs;
    wxUIActionSimulator pointer;
};

TEST_F(FillBetweenWindow, CtrlJInEachViewPreviewsAppliesUndoesAndRedoesAlongItsAxis) {
    for (const ViewKind kind : kViewKinds) {
        const ViewAxes o = IdentityViewAxes(kind);
        SCOPED_TRACE("pointer in the " + ViewCaption(kind, 0) + " view");
        Load();
        Document& doc = window->GetDocument();
        const int axis = o.normal;
        PaintKeys(axis);
        const VoxelBuffer keys = doc.Segmentation().voxels;
        SliceFillParams params;
        params.axis = axis;
        VoxelVolume expected = doc.Segmentation();
        ApplySliceFill(FillBetweenSlices(expected, params), expected);
        // The view shows a slice between the keys 9 and 14; the others cut through the discs.
        doc.SetSlices(Point3i(kDims.x / 2, kDims.y / 2, kDims.z / 2));
        doc.SetSlice(axis, 11);
        ImageWindow* active = window->ViewOfPlane(o.plane());
        Activate(active);
        ASSERT_EQ(doc.ActivePlane(), o.plane());

        std::array<wxImage, 3> before;
        for (int slot = 0; slot < 3; ++slot) before[size_t(slot)] = guitest::RenderedImage(window->ViewInSlot(slot));
        EXPECT_EQ(PureOverlayPixels(before[size_t(o.slot())]), 0) << "the slice between keys starts empty";

        CtrlJ();
        ASSERT_TRUE(guitest::WaitFor([&] { return window->GetFillPreview().Active(); })) << "Ctrl-J started nothing";
        EXPECT_EQ(window->GetFillPreview().Axis(), axis);
        ASSERT_NE(window->GetFillPanel(), nullptr);
        EXPECT_TRUE(window->GetFillPanel()->IsShown());
        EXPECT_EQ(doc.Segmentation().voxels, keys) << "a preview writes nothing";
        // The preview in the label's colour: the slice between keys in the active view, the
        // rows between the keys' rows in the two others.
        // Exactly the pixels whose voxel the fill takes above one half have changed.
        for (int slot = 0; slot < 3; ++slot) {
            ImageWindow* view = window->ViewInSlot(slot);
            SCOPED_TRACE(view->GetTitle().ToStdString());
            const wxImage shown = guitest::RenderedImage(view);
            EXPECT_GT(PureOverlayPixels(shown), PureOverlayPixels(before[size_t(slot)]) + 40);
            int filled = 0, misplaced = 0;
            for (int y = 0; y < shown.GetHeight(); ++y)
                for (int x = 0; x < shown.GetWidth(); ++x) {
                    const Point3d p = view->ViewToVolume(x, y);
                    auto round = [](double c, int n) { return std::clamp(int(std::floor(c + 0.5)), 0, n - 1); };
                    const bool inFill =
                        window->GetFillPreview().ValueAt(round(p.x, kDims.x), round(p.y, kDims.y), round(p.z, kDims.z)) > 0.5f;
                    const bool changed = guitest::PixelAt(shown, x, y) != guitest::PixelAt(before[size_t(slot)], x, y);
                    filled += inFill ? 1 : 0;
                    misplaced += inFill != changed ? 1 : 0;
                }
            EXPECT_GT(filled, 100);
            EXPECT_LT(misplaced, filled / 50) << "of " << filled;
        }

        // Escape cancels, leaving every pixel and voxel as it was.
        pointer.Char(WXK_ESCAPE);
        ASSERT_TRUE(guitest::WaitFor([&] { return !window->GetFillPreview().Active(); })) << "Escape did not cancel";
        EXPECT_FALSE(window->GetFillPanel()->IsShown());
        EXPECT_EQ(doc.Segmentation().voxels, keys);
        EXPECT_EQ(doc.UndoName(), "paint stroke");
        for (int slot = 0; slot < 3; ++slot)
            EXPECT_EQ(Differences(guitest::RenderedImage(window->ViewInSlot(slot)), before[size_t(slot)]), "")
                << "slot " << slot << " after Escape";

        // Again, and a click on Apply: the kernel's fill, one step named for the command.
        Activate(active);
        CtrlJ();
        ASSERT_TRUE(guitest::WaitFor([&] { return window->GetFillPreview().Active(); }));
        wxWindow* apply = window->GetFillPanel()->FindWindow(wxID_APPLY);
        ASSERT_NE(apply, nullptr);
        ASSERT_TRUE(guitest::WaitFor([&] { return apply->IsShownOnScreen(); }));
        pointer.MouseMove(apply->ClientToScreen(wxPoint(apply->GetClientSize().x / 2, apply->GetClientSize().y / 2)));
        guitest::Pump(50);
        pointer.MouseClick();
        ASSERT_TRUE(guitest::WaitFor([&] { return !window->GetFillPreview().Active(); })) << "Apply not clicked";
        EXPECT_FALSE(window->GetFillPanel()->IsShown());
        EXPECT_EQ(doc.Segmentation().voxels, expected.voxels);
        EXPECT_EQ(UndoLabel(), "U&ndo fill between slices\tCtrl-z");
        Activate(active);
        const wxImage applied = guitest::RenderedImage(active);
        EXPECT_GT(PureOverlayPixels(applied), 20) << "the filled slice's rim";
        EXPECT_NE(Differences(applied, before[size_t(o.slot())]), "");

        // Ctrl-Z takes the whole fill back, pixels too; Ctrl-Y puts it in again.
        pointer.Char('z', wxMOD_CONTROL);
        ASSERT_TRUE(guitest::WaitFor([&] { return doc.Segmentation().voxels == keys; })) << "Ctrl-Z";
        EXPECT_EQ(doc.UndoName(), "paint stroke");
        guitest::Pump(30);
        EXPECT_EQ(Differences(guitest::RenderedImage(active), before[size_t(o.slot())]), "") << "after Ctrl-Z";
        pointer.Char('y', wxMOD_CONTROL);
        ASSERT_TRUE(guitest::WaitFor([&] { return doc.Segmentation().voxels == expected.voxels; })) << "Ctrl-Y";
        EXPECT_EQ(Differences(guitest::RenderedImage(active), applied), "") << "after Ctrl-Y";
        Away();
    }
    EXPECT_TRUE(dialogs.shown.empty()) << dialogs.shown.front().message;
}

TEST_F(FillBetweenWindow, OneKeySaysSoAndAnEditCancelsAShownPreview) {
    Load();
    Document& doc = window->GetDocument();
    doc.BeginEdit("paint stroke");
    doc.MarkChanged(VoxelBox{10, 20, 10, 20, 12, 13});
    for (int y = 10; y < 20; ++y)
        for (int x = 10; x < 20; ++x) doc.EditableSegmentation().at(x, y, 12) = 1.0f;
    doc.EndEdit();
    const VoxelBuffer one = doc.Segmentation().voxels;
    PointInto(window->ViewOfPlane(1));
    CtrlJ();
    ASSERT_TRUE(guitest::WaitFor([&] { return !dialogs.shown.empty(); })) << "no message";
    EXPECT_EQ(dialogs.shown[0].message, "Fill between slices needs at least two slices with painted voxels along z; found 1.");
    EXPECT_EQ(dialogs.shown[0].caption, "Fill between slices");
    EXPECT_FALSE(window->GetFillPreview().Active());
    EXPECT_TRUE(window->GetFillPanel() == nullptr || !window->GetFillPanel()->IsShown());
    EXPECT_EQ(doc.Segmentation().voxels, one);
    EXPECT_EQ(doc.UndoName(), "paint stroke");

    // With keys to fill, a preview that the next stroke cancels, panel and all.
    PaintKeys(2);
    PointInto(window->ViewOfPlane(1));
    CtrlJ();
    ASSERT_TRUE(guitest::WaitFor([&] { return window->GetFillPreview().Active(); }));
    doc.BeginEdit("paint stroke");
    doc.MarkChanged(VoxelBox{0, 1, 0, 1, 0, 1});
    doc.EditableSegmentation().at(0, 0, 0) = 1.0f;
    doc.EndEdit();
    EXPECT_FALSE(window->GetFillPreview().Active());
    EXPECT_FALSE(window->GetFillPanel()->IsShown());
    EXPECT_EQ(doc.UndoName(), "paint stroke");
}

}  // namespace
