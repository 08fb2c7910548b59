// The view model without a window: which anatomical plane each view shows for every way a
// volume's axes can be stored (the 48 permutations and flips of the direction matrix), in both
// conventions; that a click lands on the voxel the render shows under it; that a changed box
// repaints exactly the pixels that read it; and that a 2-D brush dab and smoothing pass stay in
// the view's plane.
#include "Document.h"
#include "SliceRenderKernel.h"
#include "ToolActions.h"
#include "ViewAxes.h"
#include "VoxelVolume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

// A direction matrix (rows: voxel axes, columns: L, P, S) that is a signed permutation.
struct Directions {
    double axes[3][3] = {};
    std::string name;
};

std::vector<Directions> AllSignedPermutations() {
    static constexpr int kPermutations[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    std::vector<Directions> all;
    for (const auto& p : kPermutations)
        for (int signs = 0; signs < 8; ++signs) {
            Directions d;
            for (int a = 0; a < 3; ++a) {
                const double sign = (signs >> a) & 1 ? -1.0 : 1.0;
                d.axes[a][p[a]] = sign;
                d.name += std::string(a ? " " : "") + (sign > 0 ? "+" : "-") + "LPS"[p[a]];
            }
            all.push_back(d);
        }
    return all;
}

void SetDirections(VoxelVolume& v, const double axes[3][3]) {
    VolumeGeometry g;
    for (int a = 0; a < 3; ++a)
        for (int c = 0; c < 3; ++c) g.axes[a][c] = axes[a][c];
    g.toMetadata(v.meta);
}

// Where the patient is, in LPS, at a voxel: only the directions matter here (unit spacing, origin 0).
std::array<double, 3> PatientAt(const double axes[3][3], const Point3i& voxel) {
    std::array<double, 3> p{0, 0, 0};
    const int index[3] = {voxel.x, voxel.y, voxel.z};
    for (int a = 0; a < 3; ++a)
        for (int c = 0; c < 3; ++c) p[c] += index[a] * axes[a][c];
    return p;
}

// What a view must show, written out by hand from the conventions rather than from the code:
// the patient direction (LPS, signed) towards the screen's right and bottom, the axis the
// slices step along, and the four letters left, right, top, bottom.
struct Expected {
    ViewKind kind;
    Convention convention;
    std::array<int, 3> right, down;
    int through;
    const char* letters;
};
const Expected kExpected[] = {
    {ViewKind::Axial, Convention::Radiological, {1, 0, 0}, {0, 1, 0}, 2, "RLAP"},
    {ViewKind::Coronal, Convention::Radiological, {1, 0, 0}, {0, 0, -1}, 1, "RLSI"},
    {ViewKind::Sagittal, Convention::Radiological, {0, 1, 0}, {0, 0, -1}, 0, "APSI"},
    {ViewKind::Axial, Convention::Neurological, {-1, 0, 0}, {0, 1, 0}, 2, "LRAP"},
    {ViewKind::Coronal, Convention::Neurological, {-1, 0, 0}, {0, 0, -1}, 1, "LRSI"},
    {ViewKind::Sagittal, Convention::Neurological, {0, 1, 0}, {0, 0, -1}, 0, "APSI"},
};

std::string Describe(const Expected& e, const Directions& d) {
    static const char* const kNames[3] = {"axial", "coronal", "sagittal"};
    return std::string(kNames[int(e.kind)]) + (e.convention == Convention::Neurological ? " neurological" : " radiological") +
           ", axes " + d.name;
}

ViewAxes AxesFor(const Expected& e, const Directions& d) {
    return MakeViewAxes(e.kind, MatchPatientAxes(d.axes), e.convention);
}

// More than one 16^3 block of the undo history, and no two sides alike.
const Point3i kDims(19, 17, 18);

VoxelVolume RandomGrey(std::mt19937& rng, const Point3i& dims) {
    VoxelVolume v(dims, Point3d(1, 1, 1));
    std::uniform_int_distribution<int> grey(0, 255);
    for (float& f : v.voxels) f = float(grey(rng));
    return v;
}

}  // namespace

TEST(ViewModel, IdentityDirectionsShowTheVoxelAxesAsTheViewsAlwaysHave) {
    // Today's XY, XZ and YZ views, which identity (LPS) volumes must keep pixel for pixel.
    struct Row { ViewKind kind; int across, down, normal; bool flipAcross, flipDown; int plane; };
    const Row rows[] = {
        {ViewKind::Axial, 0, 1, 2, false, false, 1},
        {ViewKind::Coronal, 0, 2, 1, false, true, 2},
        {ViewKind::Sagittal, 1, 2, 0, false, true, 3},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(ViewCaption(r.kind, 0));
        const ViewAxes v = IdentityViewAxes(r.kind);
        EXPECT_EQ(v.across, r.across);
        EXPECT_EQ(v.down, r.down);
        EXPECT_EQ(v.normal, r.normal);
        EXPECT_EQ(v.flipAcross, r.flipAcross);
        EXPECT_EQ(v.flipDown, r.flipDown);
        EXPECT_EQ(v.plane(), r.plane);
        EXPECT_EQ(v.slot(), int(r.kind));
        // A volume with no geometry keys at all is an identity volume.
        EXPECT_EQ(MakeViewAxes(r.kind, MatchPatientAxes(VoxelVolume(kDims, Point3d(1, 1, 1))), Convention::Radiological), v);
    }
}

// Every view of every stored order: the screen's right and bottom and the slice axis point the
// way the convention says in the patient, and the letters name those sides.
TEST(ViewModel, EveryStoredOrderShowsThePatientTheConventionsWay) {
    for (const Directions& d : AllSignedPermutations()) {
        for (const Expected& e : kExpected) {
            SCOPED_TRACE(Describe(e, d));
            const ViewAxes v = AxesFor(e, d);
            const SliceGeometry g = MakeSliceGeometry(v, kDims, 3, 2 * AxisOf(kDims, v.across), 2 * AxisOf(kDims, v.down));
            // Two pixels a few voxels apart along the screen's axes, mapped as a click is.
            auto voxelAt = [&](double px, double py) { return RoundToGrid(ViewPixelToVolume(g, px, py), kDims); };
            const auto leftP = PatientAt(d.axes, voxelAt(2, 10)), rightP = PatientAt(d.axes, voxelAt(30, 10));
            const auto topP = PatientAt(d.axes, voxelAt(10, 2)), bottomP = PatientAt(d.axes, voxelAt(10, 28));
            for (int c = 0; c < 3; ++c) {
                EXPECT_EQ((rightP[c] > leftP[c]) - (rightP[c] < leftP[c]), e.right[c]) << "across, component " << c;
                EXPECT_EQ((bottomP[c] > topP[c]) - (bottomP[c] < topP[c]), e.down[c]) << "down, component " << c;
            }
            // The slices step along the patient axis of the plane.
            Point3i next = voxelAt(10, 10);
            const auto here = PatientAt(d.axes, next);
            (v.normal == 0 ? next.x : v.normal == 1 ? next.y : next.z) += 1;
            const auto there = PatientAt(d.axes, next);
            for (int c = 0; c < 3; ++c) EXPECT_EQ(std::fabs(there[c] - here[c]), c == e.through ? 1.0 : 0.0);
            EXPECT_EQ(std::string({v.left, v.right, v.top, v.bottom}), e.letters);
        }
    }
}

// The render samples the voxel a click at the same pixel picks, in every view of every stored
// order, magnified, shrunk and scrolled. A flip lost in either the click mapping or the render
// shows as a mismatch here.
TEST(ViewModel, AClickPicksTheVoxelTheRenderShowsUnderIt) {
    std::mt19937 rng(2024);
    const VoxelVolume volume = RandomGrey(rng, kDims);
    const VoxelVolume segmentation(kDims, Point3d(1, 1, 1));
    GreyMapping m;
    m.intensityMin = 0;
    m.intensityMax = 255;
    m.linear = false;
    struct Zoom { const char* name; double scale; int width, height, offsetX, offsetY; };
    const Zoom zooms[] = {{"one pixel per voxel", 1, 0, 0, 0, 0},
                          {"magnified 3, scrolled", 3, 25, 21, 7, 11},
                          {"shrunk", 0.6, 0, 0, 0, 0}};
    for (const Directions& d : AllSignedPermutations()) {
        for (const Expected& e : kExpected) {
            const ViewAxes v = AxesFor(e, d);
            for (const Zoom& z : zooms) {
                SCOPED_TRACE(Describe(e, d) + ", " + z.name);
                const int cw = std::max(1, int(z.scale * AxisOf(kDims, v.across)));
                const int ch = std::max(1, int(z.scale * AxisOf(kDims, v.down)));
                SliceGeometry g = MakeSliceGeometry(v, kDims, 5, z.width ? z.width : cw, z.height ? z.height : ch);
                g.contentWidth = cw;
                g.contentHeight = ch;
                g.offsetX = z.offsetX;
                g.offsetY = z.offsetY;
                std::vector<unsigned char> grey(3 * size_t(g.width) * g.height), mask(grey.size());
                RenderSliceRegion(volume, segmentation, g, m, {0, g.width, 0, g.height}, grey.data(), mask.data());
                int wrong = 0;
                for (int y = 0; y < g.height; ++y)
                    for (int x = 0; x < g.width; ++x) {
                        const Point3i voxel = RoundToGrid(ViewPixelToVolume(g, x, y), kDims);
                        EXPECT_EQ(AxisOf(voxel, v.normal), 5);
                        const int expected = DisplayGrey(volume.at(voxel.x, voxel.y, voxel.z), m);
                        if (grey[3 * (size_t(g.width) * y + x)] != expected && wrong++ < 2)
                            ADD_FAILURE() << "pixel (" << x << ", " << y << ") shows another voxel than ("
                                          << voxel.x << ", " << voxel.y << ", " << voxel.z << ")";
                    }
                EXPECT_EQ(wrong, 0);
                // The inverse brings a voxel's corner back to the pixel it came from.
                double px = 0, py = 0;
                VolumeToViewPixel(g, ViewPixelToVolume(g, 4, 3), px, py);
                EXPECT_NEAR(px, 4, 1e-9);
                EXPECT_NEAR(py, 3, 1e-9);
            }
        }
    }
}

// A changed box repaints exactly the pixels whose rendering changes with it, under trilinear
// and nearest sampling: none missed (they would stay stale on screen) and none more.
TEST(ViewModel, ADirtyBoxCoversExactlyThePixelsThatSampleIt) {
    std::mt19937 rng(77);
    const VoxelVolume volume(kDims, Point3d(1, 1, 1));
    // Zooms whose pixel positions fall on voxel fractions of small denominators, so that any
    // voxel a pixel reads moves its mask byte when it changes from 0 to 1.
    struct Zoom { const char* name; int numerator, denominator; int width, height, offsetX, offsetY; };
    const Zoom zooms[] = {{"one pixel per voxel", 1, 1, 0, 0, 0, 0},
                          {"magnified 2", 2, 1, 0, 0, 0, 0},
                          {"magnified 3, scrolled", 3, 1, 23, 19, 13, 8},
                          {"shrunk to half", 1, 2, 0, 0, 0, 0}};
    std::uniform_int_distribution<int> start(0, 14), length(1, 6);
    int seen = 0;
    for (const Directions& d : AllSignedPermutations()) {
        for (const Expected& e : kExpected) {
            if (e.convention == Convention::Neurological && e.kind == ViewKind::Sagittal) continue;  // same as radiological
            const ViewAxes v = AxesFor(e, d);
            const int slice = 6;
            Point3i from(start(rng), start(rng), start(rng));
            Point3i to(from.x + length(rng), from.y + length(rng), from.z + length(rng));
            (v.normal == 0 ? from.x : v.normal == 1 ? from.y : from.z) = slice - 1;
            (v.normal == 0 ? to.x : v.normal == 1 ? to.y : to.z) = slice + 1;
            to = Point3i(std::min(to.x, kDims.x), std::min(to.y, kDims.y), std::min(to.z, kDims.z));
            VoxelVolume before(kDims, Point3d(1, 1, 1)), after(kDims, Point3d(1, 1, 1));
            for (int z = from.z; z < to.z; ++z)
                for (int y = from.y; y < to.y; ++y)
                    for (int x = from.x; x < to.x; ++x) after.at(x, y, z) = 1;
            for (const Zoom& z : zooms) {
                SCOPED_TRACE(Describe(e, d) + ", " + z.name);
                const int na = AxisOf(kDims, v.across), nd = AxisOf(kDims, v.down);
                const int cw = (na * z.numerator + z.denominator - 1) / z.denominator;
                const int ch = (nd * z.numerator + z.denominator - 1) / z.denominator;
                SliceGeometry g = MakeSliceGeometry(v, kDims, slice, z.width ? z.width : cw, z.height ? z.height : ch);
                g.contentWidth = cw;
                g.contentHeight = ch;
                g.offsetX = z.offsetX;
                g.offsetY = z.offsetY;
                PixelRect changed{g.width, 0, g.height, 0};
                for (const bool linear : {true, false}) {
                    GreyMapping m;
                    m.linear = linear;
                    std::vector<unsigned char> grey(3 * size_t(g.width) * g.height), maskBefore(grey.size()),
                        maskAfter(grey.size());
                    RenderSliceRegion(volume, before, g, m, {0, g.width, 0, g.height}, grey.data(), maskBefore.data());
                    RenderSliceRegion(volume, after, g, m, {0, g.width, 0, g.height}, grey.data(), maskAfter.data());
                    for (int y = 0; y < g.height; ++y)
                        for (int x = 0; x < g.width; ++x) {
                            const size_t i = 3 * (size_t(g.width) * y + x);
                            if (maskBefore[i] == maskAfter[i]) continue;
                            changed = {std::min(changed.x0, x), std::max(changed.x1, x + 1), std::min(changed.y0, y),
                                       std::max(changed.y1, y + 1)};
                        }
                }
                const PixelRect dirty = DirtyPixels(g, from, to);
                if (changed.empty()) {
                    // Scrolled off the client: nothing to repaint.
                    EXPECT_TRUE(dirty.empty());
                    continue;
                }
                ++seen;
                EXPECT_EQ(dirty.x0, changed.x0);
                EXPECT_EQ(dirty.x1, changed.x1);
                EXPECT_EQ(dirty.y0, changed.y0);
                EXPECT_EQ(dirty.y1, changed.y1);
                // Off the shown slice the box reaches no pixel of this view.
                SliceGeometry other = g;
                other.slice = slice + 2;
                EXPECT_TRUE(DirtyPixels(other, from, to).empty());
            }
        }
    }
    EXPECT_GT(seen, 48 * 5 * 3) << "most boxes must show in most zooms";
}

// A 2-D dab at a click in any view paints a disc in that view's plane, the slice it shows, with
// either button; in 3-D mode the same dab reaches the slices around it. A 2-D smoothing pass
// stays on the slice too.
TEST(ViewModel, ATwoDimensionalDabLiesInTheViewsPlane) {
    for (const Directions& d : AllSignedPermutations()) {
        VoxelVolume volume(Point3i(24, 21, 22), Point3d(1, 1, 1));
        volume.fill(100);
        SetDirections(volume, d.axes);
        Document doc;
        ASSERT_TRUE(doc.AdoptVolume(std::move(volume), "phantom"));
        for (const Expected& e : kExpected) {
            if (e.convention == Convention::Neurological) continue;  // the same planes, mirrored
            SCOPED_TRACE(Describe(e, d));
            const ViewAxes v = MakeViewAxes(e.kind, MatchPatientAxes(doc.Volume()), e.convention);
            const Point3i dims = doc.Volume().getDims();
            for (const bool threeD : {false, true}) {
                doc.SetPaintMode3D(threeD);
                const SliceGeometry g =
                    MakeSliceGeometry(v, dims, doc.Slice(v.normal), AxisOf(dims, v.across), AxisOf(dims, v.down));
                // A click a quarter of the way in from the top-left corner of the view.
                const Point3d at = ViewPixelToVolume(g, g.width / 4, g.height / 4);
                const Point3i centre = RoundToGrid(at, dims);
                for (const bool right : {false, true}) {
                    SCOPED_TRACE(std::string(threeD ? "3-D" : "2-D") + (right ? ", right button" : ", left button"));
                    const VoxelBuffer before = doc.Segmentation().voxels;
                    BrushStroke brush(6, BrushStroke::Reference::UnderPointer);
                    brush.SetRadius(4);
                    Buttons buttons;
                    buttons.left = !right;
                    buttons.right = right;
                    brush.Press(doc, at, v.plane(), buttons);
                    brush.Release(doc, at, v.plane());
                    int changed = 0, offPlane = 0, acrossMin = 1 << 20, acrossMax = -1;
                    const VoxelVolume& seg = doc.Segmentation();
                    for (int z = 0; z < dims.z; ++z)
                        for (int y = 0; y < dims.y; ++y)
                            for (int x = 0; x < dims.x; ++x) {
                                const size_t i = seg.index(x, y, z);
                                if (seg.voxels[i] == before[i]) continue;
                                ++changed;
                                const Point3i p(x, y, z);
                                offPlane += AxisOf(p, v.normal) != AxisOf(centre, v.normal);
                                acrossMin = std::min(acrossMin, AxisOf(p, v.across));
                                acrossMax = std::max(acrossMax, AxisOf(p, v.across));
                            }
                    ASSERT_GT(changed, 20) << "the dab painted nothing to look at";
                    // The press moves the slices to the voxel under the pointer.
                    EXPECT_EQ(doc.Slice(v.normal), AxisOf(centre, v.normal));
                    if (threeD) EXPECT_GT(offPlane, 0);
                    else EXPECT_EQ(offPlane, 0);
                    // Centred under the pointer across the view.
                    EXPECT_EQ(acrossMin + acrossMax, 2 * AxisOf(centre, v.across));
                }
            }
            // The smoothing brush in 2-D mode, at the edge of a painted ball: it changes the
            // view's slice only.
            doc.SetPaintMode3D(true);
            const SliceGeometry g = MakeSliceGeometry(v, dims, doc.Slice(v.normal), AxisOf(dims, v.across), AxisOf(dims, v.down));
            const Point3d at = ViewPixelToVolume(g, g.width / 2, g.height / 2);
            BrushStroke ball(6, BrushStroke::Reference::UnderPointer);
            ball.SetRadius(5);
            Buttons left;
            left.left = true;
            ball.Press(doc, at, v.plane(), left);
            ball.Release(doc, at, v.plane());
            doc.SetPaintMode3D(false);
            const VoxelBuffer before = doc.Segmentation().voxels;
            SmoothAction smooth;
            smooth.SetRadius(4);
            smooth.Begin(doc);
            const Point3d edge = ViewPixelToVolume(g, g.width / 2 + 5, g.height / 2);
            smooth.Release(doc, edge, v.plane());
            smooth.End();
            const VoxelVolume& seg = doc.Segmentation();
            int changed = 0, offPlane = 0;
            for (int z = 0; z < dims.z; ++z)
                for (int y = 0; y < dims.y; ++y)
                    for (int x = 0; x < dims.x; ++x) {
                        const size_t i = seg.index(x, y, z);
                        if (seg.voxels[i] == before[i]) continue;
                        ++changed;
                        offPlane += AxisOf(Point3i(x, y, z), v.normal) != doc.Slice(v.normal);
                    }
            EXPECT_GT(changed, 0) << "smoothing changed nothing";
            EXPECT_EQ(offPlane, 0) << "smoothing reached off the view's slice";
        }
    }
}

TEST(ViewModel, NearestPatientAxesAndTheObliqueCaption) {
    auto rotated = [](double degrees, int about) {
        // A rotation of the identity about one patient axis.
        const double c = std::cos(degrees * M_PI / 180), s = std::sin(degrees * M_PI / 180);
        Directions d;
        const int i = (about + 1) % 3, j = (about + 2) % 3;
        d.axes[about][about] = 1;
        d.axes[i][i] = c;
        d.axes[i][j] = s;
        d.axes[j][i] = -s;
        d.axes[j][j] = c;
        return d;
    };
    struct Row { const char* name; Directions d; std::string axial; };
    const Row rows[] = {
        {"straight", rotated(0, 2), "Axial"},
        {"4.9 degrees is still straight", rotated(4.9, 0), "Axial"},
        {"12 degrees about S", rotated(12, 2), "Axial (oblique 12\u00b0)"},
        {"30 degrees about L", rotated(-30, 0), "Axial (oblique 30\u00b0)"},
        {"44 degrees still matches the nearer axis", rotated(44, 1), "Axial (oblique 44\u00b0)"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const PatientAxes p = MatchPatientAxes(r.d.axes);
        EXPECT_EQ(ViewCaption(ViewKind::Axial, p.obliquityDegrees), r.axial);
        // Up to 45 degrees each voxel axis keeps its own patient axis, pointing the same way.
        for (int a = 0; a < 3; ++a) {
            EXPECT_EQ(p.voxelAxis[a], a);
            EXPECT_TRUE(p.towards[a]);
        }
    }
    // Past 45 degrees the axes trade places: 60 degrees about S puts voxel x nearest P.
    const PatientAxes p = MatchPatientAxes(rotated(60, 2).axes);
    EXPECT_EQ(p.voxelAxis[1], 0);
    EXPECT_EQ(p.voxelAxis[0], 1);
    EXPECT_FALSE(p.towards[0]);
    EXPECT_NEAR(p.obliquityDegrees, 30, 1e-9);
    EXPECT_EQ(ViewCaption(ViewKind::Sagittal, p.obliquityDegrees), "Sagittal (oblique 30\u00b0)");
    EXPECT_EQ(ViewCaption(ViewKind::Coronal, 5.0), "Coronal");
}

// Zooming about the pointer and centring a view: the scroll that brings a voxel under a client
// position does so to within half a pixel in every view of every stored order, and never
// scrolls past the content's ends.
TEST(ViewModel, ScrollingPlacesAVoxelUnderThePointerWithinTheContent) {
    std::mt19937 rng(5);
    for (const Directions& d : AllSignedPermutations()) {
        for (const Expected& e : kExpected) {
            SCOPED_TRACE(Describe(e, d));
            const ViewAxes v = AxesFor(e, d);
            SliceGeometry g = MakeSliceGeometry(v, kDims, 4, 23, 17);
            g.contentWidth = 3 * g.voxelsAcross;
            g.contentHeight = 3 * g.voxelsDown;
            g.offsetX = 9;
            g.offsetY = 2;
            // A voxel seen at one client position, brought under another, as zooming about the
            // pointer does after the views changed size.
            const Point3d voxel = ViewPixelToVolume(g, 15, 6);
            const ScrollPosition o = ScrollPlacing(g, voxel, 11, 8);
            SliceGeometry placed = g;
            placed.offsetX = o.x;
            placed.offsetY = o.y;
            double px = 0, py = 0;
            VolumeToViewPixel(placed, voxel, px, py);
            EXPECT_NEAR(px, 11, 0.5);
            EXPECT_NEAR(py, 8, 0.5);
            // Either end of the content stops the scroll.
            for (const int corner : {0, 1}) {
                const Point3d end = ViewPixelToVolume(MakeSliceGeometry(v, kDims, 4, g.contentWidth, g.contentHeight),
                                                      corner ? g.contentWidth - 1 : 0, corner ? g.contentHeight - 1 : 0);
                const ScrollPosition c = ScrollPlacing(g, end, g.width / 2.0, g.height / 2.0);
                EXPECT_EQ(c.x, corner ? g.contentWidth - g.width : 0);
                EXPECT_EQ(c.y, corner ? g.contentHeight - g.height : 0);
            }
        }
    }
}

// The band that marks the active view's slice in the other two: one voxel wide, at the place
// where the view's own mapping reaches that slice's voxel, across or down as the slice axis lies,
// in every view of every stored order (a flip lost across shows only in permuted files).
TEST(ViewModel, TheSliceBandLiesWhereTheViewShowsTheActiveSlice) {
    for (const Directions& d : AllSignedPermutations()) {
        for (const Expected& e : kExpected) {
            const ViewAxes v = AxesFor(e, d);
            const SliceGeometry g = MakeSliceGeometry(v, kDims, 2, 3 * AxisOf(kDims, v.across), 3 * AxisOf(kDims, v.down));
            for (const ViewKind other : kViewKinds) {
                const ViewAxes active = MakeViewAxes(other, MatchPatientAxes(d.axes), e.convention);
                SCOPED_TRACE(Describe(e, d) + ", active view " + ViewCaption(other, 0));
                const int slice = 4;
                const BandRect band = SliceBand(v, active.plane(), slice, g.width, g.height, g.voxelsAcross, g.voxelsDown);
                if (other == e.kind) {
                    EXPECT_FALSE(band.visible);
                    continue;
                }
                ASSERT_TRUE(band.visible);
                const bool across = active.normal == v.across;
                const double start = across ? band.x : band.y, size = across ? band.width : band.height;
                EXPECT_DOUBLE_EQ(size, 3.0);
                EXPECT_DOUBLE_EQ(across ? band.height : band.width, across ? g.height : g.width);
                // The band's first pixel is where the slice's voxel is sampled exactly.
                const Point3d p = ViewPixelToVolume(g, across ? start : 0, across ? 0 : start);
                EXPECT_DOUBLE_EQ(AxisOf(p, active.normal), slice);
            }
        }
    }
}

// The scale the layouts fit: the narrower of the width and height limits, with the area's
// margins, gaps and captions taken off first.
TEST(ViewModelFit, EachArrangementFitsTheLimitingSide) {
    const int w[3] = {100, 100, 80}, h[3] = {80, 60, 70};
    struct Row {
        ViewArrangement arrangement;
        int slot, width, height;
        double scale;
    } rows[] = {
        {ViewArrangement::Row, 0, 600, 400, 580.0 / 280},    // width limits: 600 - 2·4 - 2·6 over 100 + 100 + 80
        {ViewArrangement::Row, 0, 2000, 400, 372.0 / 80},    // height limits: 400 - 2·4 - 20 over the tallest
        {ViewArrangement::Grid, 0, 600, 400, 346.0 / 150},   // 400 - 8 - 2·20 - 6 over 80 + max(60, 70)
        {ViewArrangement::Grid, 0, 300, 900, 286.0 / 180},   // 300 - 8 - 6 over max(100, 100) + 80
        {ViewArrangement::Single, 2, 600, 400, 372.0 / 70},  // the sagittal view alone
        {ViewArrangement::Single, 0, 600, 400, 372.0 / 80},  // the axial view alone
        {ViewArrangement::Row, 0, 5, 5, 1e-6},               // nothing fits: still a pixel each
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << int(r.arrangement) << " slot " << r.slot << " in " << r.width << " x " << r.height);
        EXPECT_NEAR(FitScale(r.arrangement, r.width, r.height, w, h, r.slot), r.scale, 1e-12);
    }
}
