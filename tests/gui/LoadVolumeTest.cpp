// The volume load command and the views' layout: what a load replaces, what a failed load
// leaves alone, the fitted sizes and the common zoom.
#include "GuiTestSupport.h"

#include <algorithm>

#include "BrightnessContrastDialog.h"
#include "ViewArea.h"

#include <wx/slider.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>

namespace {

class LoadVolumeTest : public guitest::MainWindowTest {
protected:
    // These tests read the views side by side; the other arrangements have their own tests.
    void SetUp() override {
        // The base set-up comes first because the lines below send a command through window, which
        // must be ready by then.
        guitest::MainWindowTest::SetUp();
        wxCommandEvent row(wxEVT_MENU, ID_LAYOUT_ROW);
        // ProcessWindowEvent runs the handler before it returns, so the row layout is already
        // chosen when the test body starts.
        window->ProcessWindowEvent(row);
    }

    // A VTK file with a hand-written header (for values saveVtk would never write) and
    // nx * ny * nz big-endian float zeros.
    std::string WriteVtk(const std::string& name, const std::string& dims, const std::string& spacing, int count) {
        // The voxel count is passed apart from the dims, so a caller has to keep the two in step:
        // "2 2 2" goes with 8, and "0 2 2" with 0. None of the header values are checked here,
        // which is what lets a test write a spacing of 0, -1 or nan.
        const std::string path = temp.path(name);
        std::ofstream out(path, std::ios::binary);
        out << "# vtk DataFile Version 3.0\ntest\nBINARY\nDATASET STRUCTURED_POINTS\nDIMENSIONS " << dims
            << "\nSPACING " << spacing << "\nPOINT_DATA " << count << "\nSCALARS s float\nLOOKUP_TABLE default\n";
        // Four bytes per float, so a count of 8 writes 32 bytes. The max keeps a negative count
        // from turning into a huge unsigned size. Zero bytes read as 0.0f in either byte order, so
        // nothing has to be swapped.
        out << std::string(4 * size_t(std::max(count, 0)), '\0');
        // The stream closes as the function returns, so the caller gets the path of a complete
        // file.
        return path;
    }

    static wxSize Size(ImageWindow* view) { return view->GetClientSize(); }

    // A load shows the views as large as the area allows in one of its two directions.
    void ExpectFillingTheArea() {
        // In the row layout the widths add up while only the tallest view counts for the height,
        // hence a sum on one side and a maximum on the other. It is enough for one direction to be
        // used up, to within 40 pixels; which one it is depends on the shape of the volume and of
        // the window.
        const wxSize xy = Size(window->ViewOfPlane(1)), xz = Size(window->ViewOfPlane(2)), yz = Size(window->ViewOfPlane(3));
        const wxSize area = window->GetClientArea()->GetClientSize();
        EXPECT_TRUE(xy.x + xz.x + yz.x > area.x - 40 || std::max({xy.y, xz.y, yz.y}) > area.y - 40)
            << xy.x << "+" << xz.x << "+" << yz.x << " in " << area.x;
        // The document's zoom must be the very scale the area worked out as its largest fit, not
        // merely one that looks about right.
        EXPECT_DOUBLE_EQ(window->GetDocument().Zoom(), window->GetClientArea()->MaxFitScale());
    }

    // Back to one pixel per smallest spacing, for the tests of the sizes the fitting gives; a
    // zoom chosen by the user, kept when the window changes size.
    void ShowAtOneScale() {
        // The zoom lives in the document and the layout in the view area, so both are given 1.0
        // here. The pump afterwards lets the resulting size events arrive before a test reads any
        // sizes.
        window->GetDocument().SetZoom(1.0);
        window->GetClientArea()->SetFitted(false);
        window->GetClientArea()->LayoutViews(1.0);
        guitest::Pump();
    }

    // The three views lie inside the view area, left to right, without overlapping.
    void ExpectLaidOutSideBySide() {
        const wxSize area = window->GetClientArea()->GetClientSize();
        const wxRect xy = window->ViewOfPlane(1)->GetRect(), xz = window->ViewOfPlane(2)->GetRect(), yz = window->ViewOfPlane(3)->GetRect();
        // GetRight is the last pixel column inside a rectangle, so a strict comparison means that
        // neighbours share no column.
        EXPECT_LT(xy.GetRight(), xz.GetLeft());
        EXPECT_LT(xz.GetRight(), yz.GetLeft());
        for (const wxRect& r : {xy, xz, yz}) {
            // Above each view there must be room for its caption, so no view may start higher than
            // the caption's height.
            EXPECT_GE(r.y, ViewArea::kCaptionHeight);
            EXPECT_LE(r.GetRight(), area.x);
            EXPECT_LE(r.GetBottom(), area.y);
        }
    }
};

}  // namespace

TEST_F(LoadVolumeTest, ReplacesTheDocumentAndShowsTheViewsAtOneScale) {
    VoxelVolume volume = guitest::MakeVolume({256, 256, 40}, {0.8, 0.8, 3.0},
                                             [](int x, int y, int z) { return float(x + y - 3 * z); });
    volume.at(3, 4, 5) = std::numeric_limits<float>::quiet_NaN();
    ASSERT_TRUE(LoadVolume(volume, "head.vtk"));
    ExpectFillingTheArea();
    ShowAtOneScale();

    EXPECT_EQ(window->GetTitle(), "Carvell - head");
    EXPECT_EQ(window->GetDocument().VolumeName(), "head");
    EXPECT_TRUE(window->GetDocument().VolumeLoaded());
    EXPECT_EQ(window->GetDocument().Volume().getDims(), Point3i(256, 256, 40));
    EXPECT_DOUBLE_EQ(window->GetDocument().Volume().getSpacing().z, 3.0);
    EXPECT_EQ(window->GetDocument().IntensityMin(), -117);  // NaN ignored
    EXPECT_EQ(window->GetDocument().IntensityMax(), 510);
    EXPECT_EQ(window->GetDocument().SegmentationForTest().getDims(), Point3i(256, 256, 40));
    EXPECT_EQ(window->GetDocument().SegmentationForTest().getSpacing(), window->GetDocument().Volume().getSpacing());
    EXPECT_FALSE(window->GetDocument().CanUndo());
    EXPECT_EQ(std::count(window->GetDocument().SegmentationForTest().voxels.begin(), window->GetDocument().SegmentationForTest().voxels.end(), 0.0f),
              256 * 256 * 40);

    struct Row { const char* title; ImageWindow* view; wxSize size; int slice, count; };
    const Row rows[] = {
        {"Axial", window->ViewOfPlane(1), {256, 256}, 20, 40},
        {"Coronal", window->ViewOfPlane(2), {256, 150}, 128, 256},
        {"Sagittal", window->ViewOfPlane(3), {256, 150}, 128, 256},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        EXPECT_EQ(row.view->GetTitle(), row.title);
        EXPECT_TRUE(row.view->IsShown());
        EXPECT_EQ(Size(row.view), row.size);
        EXPECT_EQ(row.view->GetSlice(), row.slice);
        EXPECT_EQ(row.view->sliceCount, row.count);
        EXPECT_EQ(row.view->greyImage.GetSize(), row.size);
        EXPECT_EQ(row.view->displayImage.GetSize(), row.size);
    }
    ExpectLaidOutSideBySide();
}

// The smallest volume there can be: the middle slice is 1 / 2 = 0 in whole numbers, and no view
// may shrink to nothing.
TEST_F(LoadVolumeTest, ASingleVoxelGetsOnePixelPerView) {
    ASSERT_TRUE(LoadVolume(guitest::MakeVolume({1, 1, 1}, {1, 1, 1}, [](int, int, int) { return 5.0f; })));
    ShowAtOneScale();
    for (ImageWindow* view : {window->ViewOfPlane(1), window->ViewOfPlane(2), window->ViewOfPlane(3)}) {
        EXPECT_EQ(Size(view), wxSize(1, 1));
        EXPECT_EQ(view->GetSlice(), 0);
        EXPECT_EQ(view->sliceCount, 1);
    }
    // One value and no range: black, and nothing undefined on the way.
    guitest::RenderedImage(window->ViewOfPlane(1));
    EXPECT_EQ(guitest::PixelAt(window->ViewOfPlane(1)->displayImage, 0, 0), guitest::Rgb(0));
}

TEST_F(LoadVolumeTest, AFailedLoadAfterAGoodOneChangesNothing) {
    ASSERT_TRUE(LoadVolume(guitest::MakeVolume({30, 20, 10}, {1, 1, 2}, [](int x, int, int) { return float(x); }),
                           "first.vtk"));
    window->GetDocument().SegmentationForTest().at(1, 2, 3) = 0.75f;
    window->ViewOfPlane(1)->SetSlice(7);
    window->GetDocument().SetBrightnessContrast(0.25, 0);
    const VoxelBuffer volumeBefore = window->GetDocument().Volume().asFloat().voxels;
    const wxSize xyBefore = Size(window->ViewOfPlane(1)), yzBefore = Size(window->ViewOfPlane(3));

    const std::string bad[][2] = {
        {"missing file", temp.path("absent.vtk")},
        {"no reader for the name or the content", [this] {
             std::ofstream(temp.path("volume.txt")) << "2 2 2\n1 1 1\n";
             return temp.path("volume.txt");
         }()},
        {"zero spacing", WriteVtk("zero.vtk", "2 2 2", "0 1 1", 8)},
        {"negative spacing", WriteVtk("negative.vtk", "2 2 2", "1 -1 1", 8)},
        {"spacing that is not a number", WriteVtk("nan.vtk", "2 2 2", "1 1 nan", 8)},
        {"no voxels", WriteVtk("empty.vtk", "0 2 2", "1 1 1", 0)},
    };
    for (const auto& row : bad) {
        SCOPED_TRACE(row[0]);
        EXPECT_FALSE(window->LoadVolumeFile(row[1]));
        EXPECT_EQ(window->GetTitle(), "Carvell - first");
        EXPECT_EQ(window->GetDocument().VolumeName(), "first");
        EXPECT_EQ(window->GetDocument().Volume().getDims(), Point3i(30, 20, 10));
        EXPECT_EQ(window->GetDocument().Volume().asFloat().voxels, volumeBefore);
        EXPECT_EQ(window->GetDocument().SegmentationForTest().at(1, 2, 3), 0.75f);
        EXPECT_EQ(window->GetDocument().IntensityMax(), 29);
        EXPECT_EQ(window->GetDocument().Display().brightness, 0.25);
        EXPECT_EQ(window->ViewOfPlane(1)->GetSlice(), 7);
        EXPECT_EQ(Size(window->ViewOfPlane(1)), xyBefore);
        EXPECT_EQ(Size(window->ViewOfPlane(3)), yzBefore);
    }
    EXPECT_EQ(MainWindow::kLoadVolumeFailedMessage, "Could not load volume.");
}

TEST_F(LoadVolumeTest, EveryLoadResetsBrightnessContrastAndTheZoom) {
    ASSERT_TRUE(LoadVolume(guitest::MakeVolume({30, 20, 10}, {1, 1, 1}, [](int, int, int) { return 0.0f; })));
    BrightnessContrastDialog* dialog = window->GetBrightnessContrastDialog();
    // Setting a slider from code sends no event, so the positions are set first and one slider
    // event is then sent by hand to the dialog.
    dialog->brightnessSlider->SetValue(50);
    dialog->contrastSlider->SetValue(-30);
    wxCommandEvent moved(wxEVT_SLIDER, BrightnessContrastDialog::ID_BRIGHTNESS_SLIDER);
    dialog->ProcessWindowEvent(moved);
    // Position 50 gives a brightness of 0.25. The assertion makes sure there is something to reset
    // before the second load.
    ASSERT_EQ(window->GetDocument().Display().brightness, 0.25);
    wxCommandEvent zoomIn(wxEVT_MENU, ID_ZOOM_IN);
    window->ProcessWindowEvent(zoomIn);
    // At one pixel per voxel the view would be 30 by 20. Any other size shows that a different
    // zoom is in force.
    ASSERT_NE(Size(window->ViewOfPlane(1)), wxSize(30, 20));
    // Ones everywhere, so that the zeros expected later can only come from a new segmentation.
    window->GetDocument().SegmentationForTest().fill(1.0f);

    // A second volume of other dims.
    ASSERT_TRUE(LoadVolume(guitest::MakeVolume({12, 9, 7}, {1, 1, 1}, [](int, int, int) { return 0.0f; }),
                           "second.vtk"));
    EXPECT_EQ(window->GetTitle(), "Carvell - second");
    EXPECT_EQ(window->GetDocument().Display().brightness, 0);
    EXPECT_EQ(window->GetDocument().Display().contrast, 0);
    // The dialog was fetched before the second load and is still the one in use: a load moves its
    // sliders back along with the document's values.
    EXPECT_EQ(dialog->brightnessSlider->GetValue(), 0);
    EXPECT_EQ(dialog->contrastSlider->GetValue(), 0);
    ExpectFillingTheArea();
    ShowAtOneScale();
    // XY is x by y, XZ is x by z and YZ is y by z, so dims 12, 9, 7 give 12 by 9, 12 by 7 and 9 by
    // 7. Three different dims make a swapped axis visible.
    EXPECT_EQ(Size(window->ViewOfPlane(1)), wxSize(12, 9));
    EXPECT_EQ(Size(window->ViewOfPlane(2)), wxSize(12, 7));
    EXPECT_EQ(Size(window->ViewOfPlane(3)), wxSize(9, 7));
    EXPECT_EQ(window->ViewOfPlane(1)->sliceCount, 7);
    EXPECT_EQ(window->GetDocument().SegmentationForTest().voxels, VoxelBuffer(12 * 9 * 7, 0.0f));
    EXPECT_FALSE(window->GetDocument().CanUndo());
}

// The dialog is made at its first opening: a load before that must neither reach for it nor
// keep the old brightness and contrast, and the dialog, once made, shows the reset values.
TEST_F(LoadVolumeTest, LoadResetsBrightnessContrastBeforeTheDialogWasEverOpened) {
    ASSERT_TRUE(LoadVolume(guitest::MakeVolume({30, 20, 10}, {1, 1, 1}, [](int x, int, int) { return float(x); })));
    window->GetDocument().SetBrightnessContrast(0.25, -0.15);
    ASSERT_EQ(window->GetDocument().Display().brightness, 0.25);
    ASSERT_TRUE(LoadVolume(guitest::MakeVolume({20, 18, 17}, {1, 1, 1}, [](int, int y, int) { return float(y); }),
                           "second.vtk"));
    EXPECT_EQ(window->GetDocument().Display().brightness, 0);
    EXPECT_EQ(window->GetDocument().Display().contrast, 0);
    BrightnessContrastDialog* dialog = window->GetBrightnessContrastDialog();
    ASSERT_TRUE(dialog->TransferDataToWindow());
    EXPECT_EQ(dialog->brightnessSlider->GetValue(), 0);
    EXPECT_EQ(dialog->contrastSlider->GetValue(), 0);
    EXPECT_EQ(window->GetBrightnessContrastDialog(), dialog);  // made once
}

TEST_F(LoadVolumeTest, ZoomScalesTheThreeViewsTogetherWithinTheWindow) {
    ASSERT_TRUE(LoadVolume(guitest::MakeVolume({96, 80, 40}, {1, 1, 1}, [](int, int, int) { return 0.0f; })));
    ShowAtOneScale();
    // The pump after each command lets the size changes settle before the views are measured.
    auto command = [&](int id) {
        wxCommandEvent event(wxEVT_MENU, id);
        window->ProcessWindowEvent(event);
        guitest::Pump();
    };
    // One step enlarges by 1.25: 96 becomes 120, 80 becomes 100 and 40 becomes 50. Zooming out
    // divides by the same factor, so the sizes return exactly.
    command(ID_ZOOM_IN);
    EXPECT_EQ(Size(window->ViewOfPlane(1)), wxSize(120, 100));
    EXPECT_EQ(Size(window->ViewOfPlane(2)), wxSize(120, 50));
    EXPECT_EQ(Size(window->ViewOfPlane(3)), wxSize(100, 50));
    command(ID_ZOOM_OUT);
    EXPECT_EQ(Size(window->ViewOfPlane(1)), wxSize(96, 80));
    // The views' pixel mapping follows the new size: the whole image was recomputed.
    EXPECT_EQ(window->ViewOfPlane(1)->greyImage.GetSize(), wxSize(96, 80));

    command(ID_FIT_VIEWS);
    const wxSize xy = Size(window->ViewOfPlane(1)), xz = Size(window->ViewOfPlane(2)), yz = Size(window->ViewOfPlane(3));
    const wxSize area = window->GetClientArea()->GetClientSize();
    // As large as the area allows in one of its two directions, with one scale for all.
    EXPECT_TRUE(xy.x + xz.x + yz.x > area.x - 40 || xy.y > area.y - 40) << xy.x << " " << area.x;
    // XY and XZ both run along x, so they are equally wide. The width of YZ and the height of XY
    // both run along y. The height of XZ is z, 40 / 80 = 0.5 of that, with a small tolerance for
    // rounding to whole pixels.
    EXPECT_EQ(xy.x, xz.x);
    EXPECT_EQ(yz.x, xy.y);
    EXPECT_NEAR(double(xz.y) / xy.y, 0.5, 0.02);
    ExpectLaidOutSideBySide();
    // Enlarging further keeps the views' room and magnifies what they show, which scrolls.
    const wxSize outer = window->ViewOfPlane(1)->GetSize();
    command(ID_ZOOM_IN);
    EXPECT_EQ(window->ViewOfPlane(1)->GetSize(), outer);
    // The content width is cut to a whole pixel, not rounded, so the expected value is cut in the
    // same way.
    EXPECT_EQ(window->ViewOfPlane(1)->ContentSize().x, int(96 * window->GetDocument().Zoom()));
    EXPECT_GT(window->ViewOfPlane(1)->ContentSize().x, outer.x);
}

TEST_F(LoadVolumeTest, ASmallWindowShrinksTheViewsByOneFactorAndTheyScroll) {
    ASSERT_TRUE(LoadVolume(guitest::MakeVolume({256, 256, 40}, {0.8, 0.8, 3.0}, [](int, int, int) { return 0.0f; })));
    ShowAtOneScale();
    ASSERT_EQ(Size(window->ViewOfPlane(1)), wxSize(256, 256));
    // The window is taken out of its maximised state first, so that the size asked for next can
    // take hold.
    window->Restore();
    window->SetSize(500, 400);
    // The window system may apply a new size later, so the test waits until the area is narrow
    // enough instead of reading it straight away.
    ASSERT_TRUE(guitest::WaitFor([&] { return window->GetClientArea()->GetSize().x < 520; }));
    // The room of each view shrinks by one factor; the zoom stays and the slices scroll.
    auto outer = [&](int plane) { return window->ViewOfPlane(plane)->GetSize(); };
    const wxSize xy = outer(1), xz = outer(2), yz = outer(3);
    EXPECT_EQ(window->ViewOfPlane(1)->ContentSize(), wxSize(256, 256));
    // A scroll range wider than the visible part means that there is something to scroll to.
    EXPECT_GT(window->ViewOfPlane(1)->GetScrollRange(wxHORIZONTAL), window->ViewOfPlane(1)->GetClientSize().x);
    EXPECT_LT(xy.x, 256);
    EXPECT_EQ(xy.x, xz.x);
    // The volume is as deep in x as in y, so these two views need the same room. Their shape must
    // stay 150 to 256, about 0.586, to within the rounding of small sizes.
    EXPECT_EQ(xz, yz);
    EXPECT_NEAR(double(xz.y) / xz.x, 150.0 / 256.0, 0.02);
    ExpectLaidOutSideBySide();
    // Room again: back to the fitted sizes, which the zoom still asks for.
    window->SetSize(1000, 800);
    ASSERT_TRUE(guitest::WaitFor([&] { return Size(window->ViewOfPlane(1)) == wxSize(256, 256); }));
    EXPECT_EQ(Size(window->ViewOfPlane(2)), wxSize(256, 150));
}
