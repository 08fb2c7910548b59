// Random sessions of painting, filling, smoothing, undo and clear over awkward volumes, driven
// through the real document and the tools' own strokes, at random points of each of the three
// views, in both paint modes. After every step the segmentation must hold a number from 0 to 1 in
// every voxel, no voxel outside the boxes the document reported to its observers may have
// changed (it would stay stale on screen), undo must exchange exactly, and every dab and pass must
// equal what the plain kernels make of the same stroke.

#include "Document.h"
#include "FillKernel.h"
#include "PaintKernel.h"
#include "SliceRenderKernel.h"
#include "SmoothKernel.h"
#include "ToolActions.h"
#include "ViewAxes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

enum class Grey { Constant, Whole, WideWhole, Floats, WithNaN, WithInfinity, NaNAndInfinity, AllNaN, AllInfinite };

const char* GreyName(Grey g) {
    switch (g) {
    case Grey::Constant: return "constant";
    case Grey::Whole: return "whole numbers";
    case Grey::WideWhole: return "whole numbers far apart";
    case Grey::Floats: return "floats";
    case Grey::WithNaN: return "floats with NaN";
    case Grey::WithInfinity: return "floats with +/-inf";
    case Grey::NaNAndInfinity: return "NaN and +/-inf";
    case Grey::AllNaN: return "all NaN";
    case Grey::AllInfinite: return "all +inf";
    }
    return "?";
}

bool SameBits(const VoxelBuffer& a, const VoxelBuffer& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Collects what the document reports, as the main window would hear it.
struct Reports : DocumentObserver {
    std::vector<VoxelBox> boxes;
    int replaced = 0;
    void VoxelsChanged(const VoxelBox& box) override { boxes.push_back(box); }
    void SegmentationReplaced() override { ++replaced; }
    void SliceChanged(int) override {}
    void DisplayChanged() override {}
    void VolumeReplaced() override {}
};

// The document, the tools as the tool box holds them, and what the test expects of them.
struct Session {
    Document doc;
    Reports reports;
    BrushStroke paint{6, BrushStroke::Reference::UnderPointer};
    BrushStroke clone{5, BrushStroke::Reference::Picked};
    FillAction fill;
    SmoothAction smooth;
    // The smoothing brush's reference the way it was kept before it was copied on write: a
    // whole copy taken when the tool is chosen, empty while it is not.
    VoxelVolume smoothCopy;
    void ChooseSmooth() {
        smooth.Begin(doc);
        smoothCopy = doc.Segmentation();
    }
    void LeaveSmooth() {
        smooth.End();
        smoothCopy = VoxelVolume();
    }
    // The model of the history: the state before each step, and the states undone.
    std::vector<VoxelBuffer> undone, redone;

    // After an edit: a step that changed something is one more to undo and drops the redos.
    void Edited(const VoxelBuffer& before) {
        if (SameBits(before, seg())) return;
        undone.push_back(before);
        redone.clear();
    }

    Session() { doc.AddObserver(&reports); }
    const VoxelVolume& volume() const { return doc.Volume(); }
    const VoxelBuffer& seg() const { return doc.Segmentation().voxels; }
};

struct Rng {
    std::mt19937_64 engine;
    explicit Rng(uint64_t seed) : engine(seed) {}
    double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(engine); }
    int integer(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(engine); }
    bool chance(double p) { return uniform(0, 1) < p; }
    // Log-uniform, so that 0.01 and 10 are as likely as 1.
    double spacing() { return std::exp(uniform(std::log(0.01), std::log(10.0))); }
};

Point3i RandomDims(Rng& r, int extent) {
    switch (r.integer(0, 6)) {
    case 0: return {1, 1, 1};
    case 1: return {1, r.integer(2, 12), 1};
    case 2: return {r.integer(2, 12), 1, 1};
    case 3: return {1, 1, r.integer(2, 12)};
    case 4: return {r.integer(1, 3), r.integer(1, 3), r.integer(1, 3)};
    default: return {r.integer(1, extent), r.integer(1, extent), r.integer(1, extent)};
    }
}

float RandomGrey(Rng& r, Grey kind, float constant) {
    switch (kind) {
    case Grey::Constant: return constant;
    case Grey::Whole: return float(r.integer(-1024, 3071));
    case Grey::WideWhole: {
        // Whole numbers at and beyond the limit of the weight tables, and floats too large to be
        // anything but whole.
        const float wide[] = {-1e9f, 1e9f, 1.0000001e9f, 3e9f, -3e9f, 16777217.0f, 2147483648.0f, 0.0f};
        return r.chance(0.5) ? wide[r.integer(0, 7)] : float(r.integer(-2000000000, 2000000000));
    }
    case Grey::Floats: return float(r.uniform(-5, 5));
    case Grey::WithNaN: return r.chance(0.2) ? kNaN : float(r.uniform(-5, 5));
    case Grey::WithInfinity:
        if (r.chance(0.1)) return kInf;
        if (r.chance(0.1)) return -kInf;
        return float(r.uniform(-5, 5));
    case Grey::NaNAndInfinity: {
        const int k = r.integer(0, 5);
        return k == 0 ? kNaN : k == 1 ? kInf : k == 2 ? -kInf : float(r.integer(0, 3));
    }
    case Grey::AllNaN: return kNaN;
    case Grey::AllInfinite: return kInf;
    }
    return 0;
}

void RandomSession(Session& s, Rng& r, int extent, std::string& description) {
    const Point3i dims = RandomDims(r, extent);
    const Point3d spacing(r.spacing(), r.spacing(), r.spacing());
    const Grey kind = Grey(r.integer(0, int(Grey::AllInfinite)));
    const float constants[] = {0.0f, 1.0f, -7.5f, 1e30f, -1e-30f, 255.0f};
    const float constant = constants[r.integer(0, 5)];
    VoxelVolume volume(dims, spacing);
    for (float& v : volume.voxels) v = RandomGrey(r, kind, constant);
    ASSERT_TRUE(s.doc.AdoptVolume(std::move(volume), "random"));
    // Sometimes a loaded segmentation with values anywhere in 0..1 rather than a fresh one.
    if (r.chance(0.3)) {
        for (float& v : s.doc.SegmentationForTest().voxels)
            v = r.chance(0.5) ? float(r.uniform(0, 1)) : float(r.integer(0, 1));
    }
    s.ChooseSmooth();  // the smoothing brush selected from the start
    std::ostringstream d;
    d.precision(17);
    d << "volume " << dims.x << "x" << dims.y << "x" << dims.z << ", spacing " << spacing.x << " " << spacing.y
      << " " << spacing.z << ", grey " << GreyName(kind) << " (constant " << constant << "), range "
      << s.doc.IntensityMin() << " .. " << s.doc.IntensityMax();
    description = d.str();
}

// A point under the pointer in the view of `plane`, as that view makes it: its own mapping from a
// pixel of a window of random size, the slice coordinate its current slice. `beyond` lets a drag
// leave the window, which the toolkit still reports while a button is held.
Point3d ViewPosition(Rng& r, const Session& s, int plane, bool beyond) {
    const ViewAxes o = IdentityViewAxes(plane == 1 ? ViewKind::Axial : (plane == 2 ? ViewKind::Coronal : ViewKind::Sagittal));
    const SliceGeometry g = MakeSliceGeometry(o, s.volume().dims, s.doc.Slice(o.normal),
                                              r.integer(1, 700), r.integer(1, 700));
    const double lo = beyond ? -0.5 : 0.0, hi = beyond ? 1.5 : 1.0;
    const double px = std::floor(r.uniform(lo, hi) * g.width), py = std::floor(r.uniform(lo, hi) * g.height);
    return ViewPixelToVolume(g, px, py);
}

std::string Describe(const Point3d& p) {
    std::ostringstream o;
    o.precision(17);
    o << "(" << p.x << ", " << p.y << ", " << p.z << ")";
    return o.str();
}

std::string Describe(const VoxelBox& b) {
    std::ostringstream o;
    o << "[" << b.x0 << "," << b.x1 << ") [" << b.y0 << "," << b.y1 << ") [" << b.z0 << "," << b.z1 << ")";
    return o.str();
}


bool InsideBox(const VoxelBox& b, int x, int y, int z) {
    return x >= b.x0 && x < b.x1 && y >= b.y0 && y < b.y1 && z >= b.z0 && z < b.z1;
}

// The properties every step must keep: values in 0..1, and with `boxes` given, no change outside
// them. False (with a failure recorded) when one is broken.
bool Check(const Session& s, const VoxelBuffer& before, const std::vector<VoxelBox>* boxes) {
    const VoxelVolume& seg = s.doc.Segmentation();
    const Point3i& d = seg.dims;
    if (boxes) {
        for (const VoxelBox& b : *boxes) {
            if (!b.empty() && (b.x0 < 0 || b.y0 < 0 || b.z0 < 0 || b.x1 > d.x || b.y1 > d.y || b.z1 > d.z)) {
                ADD_FAILURE() << "reported box " << Describe(b) << " leaves the grid";
                return false;
            }
        }
    }
    for (int z = 0; z < d.z; ++z)
        for (int y = 0; y < d.y; ++y)
            for (int x = 0; x < d.x; ++x) {
                const size_t i = seg.index(x, y, z);
                const float v = seg.voxels[i];
                if (!(v >= 0.0f && v <= 1.0f)) {
                    ADD_FAILURE() << "segmentation (" << x << "," << y << "," << z << ") = " << v << ", was "
                                  << before[i];
                    return false;
                }
                if (!boxes || v == before[i]) continue;
                bool reported = false;
                for (const VoxelBox& b : *boxes) reported = reported || InsideBox(b, x, y, z);
                if (!reported) {
                    ADD_FAILURE() << "voxel (" << x << "," << y << "," << z << ") changed from " << before[i]
                                  << " to " << v << " outside the reported boxes";
                    return false;
                }
            }
    return true;
}

void RandomBrush(Rng& r, BrushSettings& brush) {
    brush.SetRadius(r.integer(1, 40));
    const double ends[] = {0.0, 1.0, 0.5};
    brush.sensitivity = r.chance(0.2) ? ends[r.integer(0, 2)] : r.uniform(0, 1);
}

// What one dab of the stroke must do, by the plain kernel: the reference is the rounded voxel
// under the position (or the clone brush's picked one), the box cut to the view's slice in 2-D.
VoxelBuffer PlainDab(const Session& s, const VoxelBuffer& before, const Point3d& p, int plane,
                            const BrushStroke& stroke, bool clone) {
    const VoxelVolume& volume = s.volume();
    const Point3i under = RoundToGrid(p, volume.dims);
    DabParams params;
    params.position = p;
    params.radiusSquared = stroke.radiusSquared;
    params.inverseRadiusSquared = stroke.inverseRadiusSquared;
    params.intensityMin = s.doc.IntensityMin();
    params.intensityMax = s.doc.IntensityMax();
    params.reference = clone ? stroke.referenceIntensity
                             : NormalizeIntensity(volume.at(under.x, under.y, under.z), s.doc.IntensityMin(),
                                                  s.doc.IntensityMax());
    params.exponent = SensitivityExponent(stroke.sensitivity, clone ? 5 : 6);
    params.paintValue = stroke.paintValue;
    VoxelVolume plain = s.doc.Segmentation();
    plain.voxels = before;
    PaintDabPlain(volume, plain, BrushBox(p, stroke.radius, volume.dims, volume.spacing, s.doc.PaintMode3D(), plane),
                  params);
    return plain.voxels;
}

// Runs `steps` random operations on one session; stops at the first broken property so that the
// failure message names the step that broke it.
void RunSession(uint64_t seed, int steps, int extent) {
    Rng r(seed);
    std::string description;
    Session s;
    RandomSession(s, r, extent, description);
    if (::testing::Test::HasFatalFailure()) return;
    SCOPED_TRACE("seed " + std::to_string(seed) + ": " + description);
    const Point3i& d = s.volume().dims;
    s.doc.SetSlices({r.integer(0, d.x - 1), r.integer(0, d.y - 1), r.integer(0, d.z - 1)});
    if (!Check(s, s.seg(), nullptr)) return;

    for (int step = 0; step < steps; ++step) {
        s.doc.SetPaintMode3D(r.chance(0.5));
        const int plane = r.integer(1, 3);
        const Buttons buttons{r.chance(0.6), r.chance(0.5)};
        std::ostringstream what;
        what.precision(17);
        what << "step " << step << (s.doc.PaintMode3D() ? " 3-D" : " 2-D") << " plane " << plane << " buttons "
             << buttons.left << buttons.right << ": ";
        VoxelBuffer before = s.seg();
        s.reports.boxes.clear();
        const int op = r.integer(0, 9);
        if (op <= 2) {
            // A stroke of the paint brush (op 0, 1) or the clone brush (op 2): press, drags, release.
            const bool clone = op == 2;
            BrushStroke& stroke = clone ? s.clone : s.paint;
            RandomBrush(r, stroke);
            if (clone) {
                const int pick = r.integer(0, 3);
                if (pick == 0) stroke.referenceIntensity = kNaN;  // picked on a NaN voxel of another volume
                else if (pick == 1) stroke.referenceIntensity = r.uniform(0, 1);
                else stroke.PickReference(s.doc, ViewPosition(r, s, plane, false));
                what << "clone reference " << stroke.referenceIntensity << "; ";
            }
            const int dabs = r.integer(2, 5);  // press, drags, release
            const VoxelBuffer beforeStroke = before;
            for (int k = 0; k < dabs; ++k) {
                const Point3d p = ViewPosition(r, s, plane, k > 0 && r.chance(0.2));
                const char* kind = k == 0 ? "press " : (k + 1 == dabs ? "release " : "drag ");
                what << kind << Describe(p) << " ";
                SCOPED_TRACE(what.str());
                s.reports.boxes.clear();
                if (k == 0) {
                    // A press with neither button (the middle one) keeps the value it had.
                    const double prior = r.chance(0.5) ? 1.0 : 0.0;
                    stroke.paintValue = prior;
                    stroke.Press(s.doc, p, plane, buttons);
                    EXPECT_EQ(stroke.paintValue, buttons.left ? 1.0 : (buttons.right ? 0.0 : prior));
                    EXPECT_EQ(Point3i(s.doc.Slice(0), s.doc.Slice(1), s.doc.Slice(2)), RoundToGrid(p, d))
                        << "the press moves the views to the voxel";
                } else if (k + 1 == dabs) {
                    stroke.Release(s.doc, p, plane);
                } else {
                    stroke.Drag(s.doc, p, plane);
                }
                if (!Check(s, before, &s.reports.boxes)) return;
                const VoxelBuffer plain = PlainDab(s, before, p, plane, stroke, clone);
                if (!SameBits(plain, s.seg())) {
                    ADD_FAILURE() << "the dab differs from the plain kernel's";
                    return;
                }
                before = s.seg();
            }
            s.Edited(beforeStroke);
        } else if (op <= 4) {
            RandomBrush(r, s.fill);
            const Point3d p = ViewPosition(r, s, plane, false);
            what << "bucket fill " << Describe(p);
            SCOPED_TRACE(what.str());
            const double prior = s.fill.paintValue;
            s.fill.Press(buttons);
            EXPECT_EQ(s.fill.paintValue, buttons.left ? 1.0 : (buttons.right ? 0.0 : prior));
            FillParams params;
            params.position = p;
            params.radiusSquared = s.fill.radiusSquared;
            params.inverseRadiusSquared = s.fill.inverseRadiusSquared;
            params.exponent = SensitivityExponent(s.fill.sensitivity, 6);
            params.paintValue = s.fill.paintValue;
            params.intensityMin = s.doc.IntensityMin();
            params.intensityMax = s.doc.IntensityMax();
            VoxelVolume expected = s.doc.Segmentation();
            const VoxelBox expectedBox = BucketFill(s.volume(), expected, params);
            s.fill.Release(s.doc, p);
            EXPECT_TRUE(SameBits(expected.voxels, s.seg())) << "the fill differs from the kernel's from that point";
            // First the ball it cannot leave (for the undo step), then what it reached.
            ASSERT_EQ(s.reports.boxes.size(), 2u);
            EXPECT_TRUE(s.reports.boxes[1] == expectedBox) << "the fill reports the box the kernel returns";
            // Every voxel the fill wrote lies in the ball, where the undo step took its values.
            const std::vector<VoxelBox> ball{s.reports.boxes[0]};
            if (!Check(s, before, &ball)) return;
            s.Edited(before);
            if (!Check(s, before, &s.reports.boxes)) return;
        } else if (op <= 6) {
            RandomBrush(r, s.smooth);
            const Point3d p = ViewPosition(r, s, plane, false);
            // Now and then the brush was deselected (the pass takes the reference itself) and
            // selected again.
            if (r.chance(0.15)) s.LeaveSmooth();
            else if (r.chance(0.15)) s.ChooseSmooth();
            what << "smooth " << Describe(p) << (s.smooth.Reference() ? "" : " (tool not chosen)");
            SCOPED_TRACE(what.str());
            SmoothParams params;
            params.position = p;
            params.radiusSquared = s.smooth.radiusSquared;
            params.exponent = SensitivityExponent(s.smooth.sensitivity, 6);
            params.intensityMin = s.doc.IntensityMin();
            params.intensityMax = s.doc.IntensityMax();
            VoxelVolume plain = s.doc.Segmentation();
            SmoothPassPlain(s.volume(), plain, s.smoothCopy,
                            BrushBox(p, s.smooth.radius, d, s.volume().spacing, s.doc.PaintMode3D(), plane), params);
            s.smooth.Release(s.doc, p, plane);
            s.Edited(before);
            EXPECT_TRUE(SameBits(plain.voxels, s.seg())) << "the pass differs from the plain kernel's";
            if (!Check(s, before, &s.reports.boxes)) return;
        } else if (op <= 8) {
            const bool redo = r.chance(0.35);
            what << (redo ? "redo" : "undo");
            SCOPED_TRACE(what.str());
            std::vector<VoxelBuffer>& from = redo ? s.redone : s.undone;
            std::vector<VoxelBuffer>& to = redo ? s.undone : s.redone;
            EXPECT_EQ(redo ? s.doc.CanRedo() : s.doc.CanUndo(), !from.empty());
            if (redo) s.doc.Redo();
            else s.doc.Undo();
            // Nothing changes outside the box the views are told of.
            if (!Check(s, before, &s.reports.boxes)) return;
            if (from.empty()) {
                if (!SameBits(s.seg(), before)) {
                    ADD_FAILURE() << "with nothing to " << (redo ? "redo" : "undo") << " the segmentation changed";
                    return;
                }
                continue;
            }
            EXPECT_EQ(s.reports.boxes.size(), 1u) << "the views must hear of it";
            if (!SameBits(s.seg(), from.back())) {
                ADD_FAILURE() << (redo ? "redo" : "undo") << " did not restore the state of the model, bit for bit";
                return;
            }
            from.pop_back();
            to.push_back(before);
        } else {
            what << "clear";
            SCOPED_TRACE(what.str());
            s.doc.ClearSegmentation();
            if (!Check(s, before, nullptr)) return;
            s.Edited(before);
        }
    }
}

}  // namespace

// Sixty sessions of ten steps each: about 600 edits over every kind of awkward volume.
TEST(ToolProperty, SegmentationStaysWithinZeroToOneAndInsideTheReportedBox) {
    for (uint64_t seed = 1; seed <= 60; ++seed) {
        RunSession(seed, 10, 11);
        if (HasFailure()) break;
    }
}

// Fewer sessions on grids large enough that a brush box spans many rows for the threads to share.
TEST(ToolProperty, LargerGridsKeepTheSameProperties) {
    for (uint64_t seed = 1001; seed <= 1008; ++seed) {
        RunSession(seed, 10, 40);
        if (HasFailure()) break;
    }
}
