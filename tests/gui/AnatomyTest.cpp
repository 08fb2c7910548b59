// The views in the patient's anatomy, in the real window with real files: one octant phantom
// written by nibabel in RAS and LAS order and as a coronal acquisition, and by pydicom as a
// sagittal series (tests/tools/make_phantoms.py), must show the three pictures that the same
// phantom shows stored without directions, with every octant's landmark on the side the
// convention names; and a stroke with the real pointer in each view of the coronal file paints
// the voxels under the pointer.
#include "CommandsTestSupport.h"
#include "GuiTestSupport.h"
#include "SliceRenderKernel.h"
#include "ViewArea.h"

#include <wx/uiaction.h>

#include <cstdlib>
#include <fstream>
#include <map>

namespace {

constexpr int kZoom = 8;
constexpr int NL = 21, NP = 25, NS = 19;  // the phantom's voxels from right to left, front to back, feet to head

// The landmark value of the octant towards l, p, s (-1, 0 or +1 towards L, P and S).
float Landmark(int l, int p, int s) { return float(80 + 40 * l + 20 * p + 10 * s); }

class AnatomyWindow : public guitest::MainWindowTest {
protected:
    void SetUp() override {
        const std::string command = "/usr/bin/python3 '" CARVELL_SOURCE_DIR "/tests/tools/make_phantoms.py' '" +
                                    phantoms.path("") + "' > /dev/null 2>&1";
        const int status = std::system(command.c_str());
        if (WIFEXITED(status) && WEXITSTATUS(status) == 2) GTEST_SKIP() << "nibabel, pydicom or numpy is missing";
        ASSERT_EQ(status, 0) << command;
        guitest::MainWindowTest::SetUp();
        guitest::FillScreen(window);
        pointer.MouseMove(window->GetScreenPosition() + window->GetClientAreaOrigin() + wxPoint(600, 20));
        guitest::Pump(30);
    }

    // The phantom stored in LPS order without directions (a legacy VTK file): what the views
    // have always shown.
    bool LoadReference() {
        std::ifstream in(phantoms.path("lps.f32"), std::ios::binary);
        VoxelVolume v(Point3i(NL, NP, NS), Point3d(1, 1, 1));
        in.read(reinterpret_cast<char*>(v.data()), std::streamsize(v.voxels.size() * sizeof(float)));
        return in && LoadVolume(v, "reference.vtk") && Fixed();
    }
    bool Load(const std::string& name) {
        guitest::ScriptedDialogs user;  // a series' chooser, if any, is answered OK
        return window->OpenPath(phantoms.path(name)) && Fixed();
    }
    // One zoom for every file, and no view active (the band would mark a voxel plane, which
    // differs between the files).
    bool Fixed() {
        window->GetDocument().SetZoom(kZoom);
        // Twice: a view first sized with scroll bars for its old slice settles on the second.
        for (int pass = 0; pass < 2; ++pass) {
            window->GetClientArea()->LayoutViews(kZoom);
            guitest::Pump();
        }
        window->GetDocument().SetActivePlane(0);
        guitest::Pump();
        return true;
    }
    ImageWindow* View(ViewKind kind) const { return window->ViewInSlot(int(kind)); }
    std::map<int, wxImage> Pictures() {
        std::map<int, wxImage> shots;
        for (ViewKind kind : kViewKinds) shots[int(kind)] = guitest::RenderedImage(View(kind));
        return shots;
    }
    int GreyOf(float value) const {
        const Document& doc = window->GetDocument();
        GreyMapping m;
        m.intensityMin = doc.IntensityMin();
        m.intensityMax = doc.IntensityMax();
        m.brightness = doc.Display().brightness;
        m.contrast = doc.Display().contrast;
        return DisplayGrey(value, m);
    }
    void ToggleNeurological() {
        wxCommandEvent event(wxEVT_MENU, ID_NEUROLOGICAL);
        window->ProcessWindowEvent(event);
        guitest::Pump();
        Fixed();
    }

    guitest::TemporaryHome home;  // before the window: the constructor reads the preferences
    guitest::TempDir phantoms;
    wxUIActionSimulator pointer;
};

std::string Differences(const wxImage& a, const wxImage& b) {
    if (a.GetSize() != b.GetSize())
        return "sizes " + std::to_string(a.GetWidth()) + "x" + std::to_string(a.GetHeight()) + " and " +
               std::to_string(b.GetWidth()) + "x" + std::to_string(b.GetHeight());
    int differing = 0;
    std::string first;
    for (int y = 0; y < a.GetHeight(); ++y)
        for (int x = 0; x < a.GetWidth(); ++x)
            if (guitest::PixelAt(a, x, y) != guitest::PixelAt(b, x, y) && differing++ == 0)
                first = "first at " + std::to_string(x) + "," + std::to_string(y);
    return differing ? std::to_string(differing) + " pixels differ, " + first : "";
}

// The landmark each quadrant of each view shows, by the convention's sides: top-left, top-right,
// bottom-left, bottom-right; the centred slice lies in the third axis' neutral plane.
struct Quadrants {
    ViewKind kind;
    Convention convention;
    float values[4];
    const char* letters;  // left, right, top, bottom
};
const Quadrants kQuadrants[] = {
    {ViewKind::Axial, Convention::Radiological,
     {Landmark(-1, -1, 0), Landmark(1, -1, 0), Landmark(-1, 1, 0), Landmark(1, 1, 0)}, "RLAP"},
    {ViewKind::Coronal, Convention::Radiological,
     {Landmark(-1, 0, 1), Landmark(1, 0, 1), Landmark(-1, 0, -1), Landmark(1, 0, -1)}, "RLSI"},
    {ViewKind::Sagittal, Convention::Radiological,
     {Landmark(0, -1, 1), Landmark(0, 1, 1), Landmark(0, -1, -1), Landmark(0, 1, -1)}, "APSI"},
    {ViewKind::Axial, Convention::Neurological,
     {Landmark(1, -1, 0), Landmark(-1, -1, 0), Landmark(1, 1, 0), Landmark(-1, 1, 0)}, "LRAP"},
    {ViewKind::Coronal, Convention::Neurological,
     {Landmark(1, 0, 1), Landmark(-1, 0, 1), Landmark(1, 0, -1), Landmark(-1, 0, -1)}, "LRSI"},
    {ViewKind::Sagittal, Convention::Neurological,
     {Landmark(0, -1, 1), Landmark(0, 1, 1), Landmark(0, -1, -1), Landmark(0, 1, -1)}, "APSI"},
};

// The coronal file's voxel shown at pixel (column, row) x kZoom of a view (voxels are drawn
// centred on their multiples of the zoom, as they have always been), by the convention's sides
// and the file's known order (x towards L, y towards I, z towards A), not by the view's own
// mapping; `slices` are the document's.
Point3i CoronalFileVoxel(ViewKind kind, int column, int row, const Point3i& slices) {
    int l = 0, p = 0, s = 0;  // LPS voxel indices of the phantom
    if (kind == ViewKind::Axial) l = column, p = row, s = NS - 1 - slices.y;
    if (kind == ViewKind::Coronal) l = column, s = NS - 1 - row, p = NP - 1 - slices.z;
    if (kind == ViewKind::Sagittal) p = column, s = NS - 1 - row, l = slices.x;
    return Point3i(l, NS - 1 - s, NP - 1 - p);
}

}  // namespace

TEST_F(AnatomyWindow, EveryStoredOrderShowsTheSamePicturesWithTheLandmarksOnTheConventionsSides) {
    for (const Convention convention : {Convention::Radiological, Convention::Neurological}) {
        const bool neurological = convention == Convention::Neurological;
        if (neurological != window->Neurological()) ToggleNeurological();
        ASSERT_EQ(window->Neurological(), neurological);
        ASSERT_TRUE(LoadReference());
        const std::map<int, wxImage> reference = Pictures();
        // The reference itself: each quadrant shows the landmark the convention puts there.
        for (const Quadrants& q : kQuadrants) {
            if (q.convention != convention) continue;
            ImageWindow* view = View(q.kind);
            SCOPED_TRACE(view->GetTitle().ToStdString() + (neurological ? ", neurological" : ", radiological"));
            EXPECT_EQ(view->GetTitle(), ViewCaption(q.kind, 0));
            const ViewAxes& a = view->Axes();
            EXPECT_EQ(std::string({a.left, a.right, a.top, a.bottom}), q.letters);
            const wxImage& grey = view->greyImage;
            const int w = grey.GetWidth(), h = grey.GetHeight();
            const wxPoint at[4] = {{w / 4, h / 4}, {3 * w / 4, h / 4}, {w / 4, 3 * h / 4}, {3 * w / 4, 3 * h / 4}};
            for (int k = 0; k < 4; ++k)
                EXPECT_EQ(guitest::PixelAt(grey, at[k].x, at[k].y), guitest::Rgb(GreyOf(q.values[k]))) << "quadrant " << k;
        }
        for (const char* name : {"ras.nii", "las.nii", "coronal.nii", "sagittal"}) {
            SCOPED_TRACE(std::string(name) + (neurological ? ", neurological" : ", radiological"));
            ASSERT_TRUE(Load(name));
            ASSERT_EQ(window->GetDocument().Volume().voxelCount(), int64_t(NL) * NP * NS);
            const std::map<int, wxImage> shown = Pictures();
            for (ViewKind kind : kViewKinds)
                EXPECT_EQ(Differences(shown.at(int(kind)), reference.at(int(kind))), "") << View(kind)->GetTitle();
        }
    }
}

TEST_F(AnatomyWindow, NeurologicalConventionMirrorsAxialAndCoronalOnlyAndIsRemembered) {
    ASSERT_TRUE(Load("ras.nii"));
    const std::map<int, wxImage> radiological = Pictures();
    ToggleNeurological();
    ASSERT_TRUE(window->Neurological());
    const std::map<int, wxImage> neurological = Pictures();
    for (ViewKind kind : kViewKinds) {
        SCOPED_TRACE(View(kind)->GetTitle().ToStdString());
        const wxImage& r = radiological.at(int(kind));
        const wxImage& n = neurological.at(int(kind));
        if (kind == ViewKind::Sagittal) {
            EXPECT_EQ(Differences(r, n), "");

            continue;
        }
        EXPECT_NE(Differences(r, n), "");
        // The letters swap sides: the right edge's letter now stands at the left edge, on the
        // same side of the patient.
        const wxSize client = View(kind)->GetClientSize();
        const wxRect left = ImageWindow::SideLetterArea(client, 0), right = ImageWindow::SideLetterArea(client, 1);
        EXPECT_EQ(Differences(r.GetSubImage(right), n.GetSubImage(left)), "");
        EXPECT_EQ(Differences(r.GetSubImage(left), n.GetSubImage(right)), "");
        EXPECT_NE(Differences(r.GetSubImage(left), r.GetSubImage(right)), "") << "R and L look alike";
    }
    // The next window starts neurological.
    guitest::DestroyMainWindow(window);
    window = guitest::MakeMainWindow();
    EXPECT_TRUE(window->Neurological());
    ASSERT_TRUE(Load("ras.nii"));
    for (ViewKind kind : kViewKinds) EXPECT_EQ(Differences(Pictures().at(int(kind)), neurological.at(int(kind))), "");
}

// The coronal file stores x towards L, y towards I and z towards A. A stroke in each of its
// views, with either button, changes the voxels under the pointer's path and, in 2-D mode, only
// the slice the view shows; in 3-D mode the slices around it too.
TEST_F(AnatomyWindow, AStrokeInEachViewOfThePermutedFilePaintsTheVoxelsUnderThePointer) {
    ASSERT_TRUE(Load("coronal.nii"));
    Document& doc = window->GetDocument();
    ASSERT_EQ(doc.Volume().getDims(), Point3i(NL, NS, NP));
    window->GetTools().paintbrushTool.SetRadius(2);
    for (const bool threeD : {false, true})
    for (ViewKind kind : kViewKinds) {
        doc.SetPaintMode3D(threeD);
        for (const int button : {wxMOUSE_BTN_LEFT, wxMOUSE_BTN_RIGHT}) {
            ImageWindow* view = View(kind);
            SCOPED_TRACE(view->GetTitle().ToStdString() + (threeD ? ", 3-D" : ", 2-D") +
                         (button == wxMOUSE_BTN_LEFT ? ", left" : ", right"));
            const Point3i slices(doc.Slice(0), doc.Slice(1), doc.Slice(2));
            const VoxelBuffer before = doc.Segmentation().voxels;
            const int row = 5, first = 3, last = 9;  // in the view's top-left quadrant
            auto move = [&](int column) {
                const wxPoint client(column * kZoom, row * kZoom);
                pointer.MouseMove(view->ClientToScreen(client));
                ASSERT_TRUE(guitest::WaitFor([&] { return view->mouseInside && view->mousePos == client; }));
                guitest::Pump(20);
            };
            move(first);
            pointer.MouseDown(button);
            guitest::Pump(30);
            for (int column = first + 1; column <= last; ++column) move(column);
            pointer.MouseUp(button);
            guitest::Pump(30);
            const VoxelVolume& seg = doc.Segmentation();
            for (int column = first; column <= last; ++column) {
                const Point3i v = CoronalFileVoxel(kind, column, row, slices);
                const size_t i = seg.index(v.x, v.y, v.z);
                // The left button adds, the right takes away what the left added.
                if (button == wxMOUSE_BTN_LEFT) EXPECT_GT(seg.voxels[i], before[i]) << "voxel " << v.x << "," << v.y << "," << v.z;
                else EXPECT_LT(seg.voxels[i], before[i]) << "voxel " << v.x << "," << v.y << "," << v.z;
                // Three rows above and below, past the 2 mm brush, nothing changes.
                for (const int other : {row - 3, row + 3}) {
                    const Point3i o = CoronalFileVoxel(kind, column, other, slices);
                    EXPECT_EQ(seg.voxels[seg.index(o.x, o.y, o.z)], before[seg.index(o.x, o.y, o.z)]) << "row " << other;
                }
            }
            // Beyond the brush's reach along the row nothing changes.
            const Point3i beyond = CoronalFileVoxel(kind, last + 4, row, slices);
            EXPECT_EQ(seg.voxels[seg.index(beyond.x, beyond.y, beyond.z)], before[seg.index(beyond.x, beyond.y, beyond.z)]);
            const int normal = view->Axes().normal;
            const int slice = AxisOf(CoronalFileVoxel(kind, first, row, slices), normal);
            int changed = 0, off = 0;
            for (int z = 0; z < NP; ++z)
                for (int y = 0; y < NS; ++y)
                    for (int x = 0; x < NL; ++x) {
                        const size_t i = seg.index(x, y, z);
                        if (seg.voxels[i] == before[i]) continue;
                        ++changed;
                        off += AxisOf(Point3i(x, y, z), normal) != slice;
                    }
            EXPECT_GT(changed, last - first) << "the stroke changed nothing";
            if (threeD) EXPECT_GT(off, 0) << "a 3-D stroke stayed on the slice";
            else EXPECT_EQ(off, 0) << "voxels off the view's slice changed";
        }
    }
}

// A volume turned 12 degrees shows the nearest planes without resampling (the pictures of the
// straight file) and says so in every caption.
TEST_F(AnatomyWindow, AnObliqueVolumeShowsItsNearestPlanesAndSaysSo) {
    ASSERT_TRUE(Load("ras.nii"));
    const std::map<int, wxImage> straight = Pictures();
    for (ViewKind kind : kViewKinds) EXPECT_EQ(View(kind)->GetTitle(), ViewCaption(kind, 0));
    ASSERT_TRUE(Load("oblique.nii"));
    const wxString expected[3] = {wxString::FromUTF8("Axial (oblique 12\u00b0)"),
                                  wxString::FromUTF8("Coronal (oblique 12\u00b0)"),
                                  wxString::FromUTF8("Sagittal (oblique 12\u00b0)")};
    for (ViewKind kind : kViewKinds) {
        ImageWindow* view = View(kind);
        EXPECT_EQ(view->GetTitle(), expected[int(kind)]);
        // The caption bar holds the longer title.
        EXPECT_GE(window->GetClientArea()->CaptionRect(view).width, view->GetTextExtent(view->GetTitle()).x);
        EXPECT_EQ(Differences(Pictures().at(int(kind)), straight.at(int(kind))), "") << view->GetTitle();
    }
}

// What the pointer is over in the coronal file: the status bar's readout names the file's voxel
// indices, and the target tool moves the views to that voxel.
TEST_F(AnatomyWindow, ReadoutAndTargetNameTheFileVoxelUnderThePointer) {
    ASSERT_TRUE(Load("coronal.nii"));
    Document& doc = window->GetDocument();
    window->SelectTool(Target);
    for (ViewKind kind : kViewKinds) {
        ImageWindow* view = View(kind);
        SCOPED_TRACE(view->GetTitle().ToStdString());
        const Point3i slices(doc.Slice(0), doc.Slice(1), doc.Slice(2));
        const int column = 4 + int(kind), row = 13 - int(kind);
        const Point3i v = CoronalFileVoxel(kind, column, row, slices);
        const wxPoint client(column * kZoom, row * kZoom);
        pointer.MouseMove(view->ClientToScreen(client));
        ASSERT_TRUE(guitest::WaitFor([&] { return view->mouseInside && view->mousePos == client; }));
        const std::string wanted = "Voxel " + std::to_string(v.x) + ", " + std::to_string(v.y) + ", " + std::to_string(v.z);
        EXPECT_TRUE(guitest::WaitFor([&] { return window->GetStatusBar()->GetStatusText(1).ToStdString() == wanted; }))
            << window->GetStatusBar()->GetStatusText(1) << " instead of " << wanted;
        pointer.MouseClick(wxMOUSE_BTN_LEFT);
        EXPECT_TRUE(guitest::WaitFor([&] { return Point3i(doc.Slice(0), doc.Slice(1), doc.Slice(2)) == v; }))
            << "slices " << doc.Slice(0) << "," << doc.Slice(1) << "," << doc.Slice(2);
    }
}

// On voxels 0.5 x 1 x 2 mm stored in coronal order, a 3 mm brush is drawn as a circle of 3 mm in
// every view: each view measures its own across and down axes, whichever of the file's they are.
TEST_F(AnatomyWindow, TheBrushCursorIsRoundInEveryViewOfAnAnisotropicPermutedFile) {
    ASSERT_TRUE(Load("coronal_aniso.nii"));
    constexpr int kCursorZoom = 4;
    window->GetDocument().SetZoom(kCursorZoom);
    window->GetClientArea()->LayoutViews(kCursorZoom);
    guitest::Pump();
    window->GetTools().paintbrushTool.SetRadius(3);
    // One pixel per 0.5 mm at zoom 1: 3 mm is 6 pixels, 24 at this zoom.
    const int radius = 3 * 2 * kCursorZoom;
    for (ViewKind kind : kViewKinds) {
        ImageWindow* view = View(kind);
        SCOPED_TRACE(view->GetTitle().ToStdString());
        const wxSize size = view->GetClientSize();
        ASSERT_GT(std::min(size.x, size.y), 2 * radius + 20) << "the view is too small to hold the cursor";
        pointer.MouseMove(window->GetScreenPosition() + window->GetClientAreaOrigin() + wxPoint(600, 20));
        ASSERT_TRUE(guitest::WaitFor([&] { return !view->mouseInside; }));
        // Active as it will be with the pointer in it: no band of its own.
        window->GetDocument().SetActivePlane(view->GetPlane());
        const wxImage bare = guitest::RenderedImage(view);
        const wxPoint centre(size.x / 2 + 3, size.y / 2 + 5);
        pointer.MouseMove(view->ClientToScreen(centre));
        ASSERT_TRUE(guitest::WaitFor([&] { return view->mouseInside && view->mousePos == centre && view->HasFocus(); }));
        const wxImage drawn = guitest::RenderedImage(view);
        int x0 = size.x, x1 = -1, y0 = size.y, y1 = -1;
        for (int y = 0; y < size.y; ++y)
            for (int x = 0; x < size.x; ++x)
                if (guitest::PixelAt(drawn, x, y) != guitest::PixelAt(bare, x, y)) {
                    x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
                }
        ASSERT_GE(x1, 0) << "no cursor drawn";
        // The ellipse's outline is antialiased: a pixel either side of the exact radius.
        EXPECT_NEAR((x1 - x0) / 2.0, radius, 1.5);
        EXPECT_NEAR((y1 - y0) / 2.0, radius, 1.5);
        EXPECT_NEAR((x0 + x1) / 2.0, centre.x, 1.0);
        EXPECT_NEAR((y0 + y1) / 2.0, centre.y, 1.0);
    }
}
