// The smoothing brush's reference, kept per 16³ block on first write, against the way it was kept
// before: a whole copy of the segmentation taken when the tool is chosen and refreshed in the box
// of each pass (the whole-volume SmoothPass). Random sessions of strokes, direct writes, fills,
// undo, redo, clears and another label made active, with passes at random points of all three
// planes in both paint modes, on a grid of several blocks with partial blocks at its far edges:
// every pass must leave the segmentation bit for bit as the old way does.

#include "DenseSnapshot.h"
#include "Document.h"
#include "SmoothKernel.h"
#include "ToolActions.h"
#include "WindowLevel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

const Point3i kDims{45, 37, 33};
const Point3d kSpacing{1.0, 1.25, 0.8};

bool SameBits(const VoxelBuffer& a, const VoxelBuffer& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

struct Rng {
    std::mt19937_64 engine;
    explicit Rng(uint64_t seed) : engine(seed) {}
    double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(engine); }
    int integer(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(engine); }
    bool chance(double p) { return uniform(0, 1) < p; }
};

// Tissues of a few grey levels with edges for the weights to follow, some whole numbers (the
// weight tables) and some not.
void LoadVolume(Document& doc, Rng& r, const Point3i& dims = kDims) {
    VoxelVolume v(dims, kSpacing);
    const double cx = r.uniform(10, 35), cy = r.uniform(10, 27), cz = r.uniform(8, 25);
    for (int z = 0; z < dims.z; ++z)
        for (int y = 0; y < dims.y; ++y)
            for (int x = 0; x < dims.x; ++x) {
                const double d = std::sqrt((x - cx) * (x - cx) + (y - cy) * (y - cy) + (z - cz) * (z - cz));
                const float tissue = d < 9 ? 300.0f : (d < 14 ? 120.0f : 20.0f);
                v.at(x, y, z) = r.chance(0.5) ? tissue + float(r.integer(-15, 15)) : tissue + float(r.uniform(-15, 15));
            }
    ASSERT_TRUE(doc.AdoptVolume(std::move(v), "tissues"));
}

// A point as a view of `plane` gives it: continuous across the view, a whole slice along its
// normal. Now and then on a block's edge.
Point3d ViewPoint(Rng& r, int plane, const Point3i& dims) {
    auto along = [&](int n) {
        if (r.chance(0.2)) return double(std::min(n - 1, 16 * r.integer(0, n / 16))) + (r.chance(0.5) ? -0.5 : 0.0);
        return r.uniform(-0.5, n - 0.5);
    };
    Point3d p(along(dims.x), along(dims.y), along(dims.z));
    if (plane == 1) p.z = r.integer(0, dims.z - 1);
    if (plane == 2) p.y = r.integer(0, dims.y - 1);
    if (plane == 3) p.x = r.integer(0, dims.x - 1);
    return p;
}

std::string Describe(const Point3d& p) {
    std::ostringstream o;
    o.precision(17);
    o << "(" << p.x << ", " << p.y << ", " << p.z << ")";
    return o.str();
}

// The tool and, beside it, the old way of keeping its reference.
struct Smoothing {
    SmoothAction tool;
    VoxelVolume wholeCopy;  // empty while the tool is not chosen, as the old tool's

    void Choose(Document& doc) {
        tool.Begin(doc);
        wholeCopy = doc.Segmentation();
    }
    void Leave() {
        tool.End();
        wholeCopy = VoxelVolume();
    }
    // One pass both ways; false (with a failure recorded) when they differ.
    bool Pass(Document& doc, const Point3d& p, int plane) {
        SmoothParams params;
        params.position = p;
        params.radiusSquared = tool.radiusSquared;
        params.exponent = SensitivityExponent(tool.sensitivity, 6);
        const IntensityWindow window = ToolWindow(doc);
        params.intensityMin = window.bottom;
        params.intensityMax = window.top;
        VoxelVolume expected = doc.Segmentation();
        SmoothPass(doc.Volume(), expected, wholeCopy,
                   BrushBox(p, tool.radius, doc.Volume().dims, doc.Volume().spacing, doc.PaintMode3D(), plane), params);
        tool.Release(doc, p, plane);
        if (SameBits(expected.voxels, doc.Segmentation().voxels)) return true;
        ADD_FAILURE() << "the pass differs from the one over a whole copy";
        return false;
    }
};

void Stroke(Document& doc, Rng& r, int plane) {
    BrushStroke paint(6, BrushStroke::Reference::UnderPointer);
    paint.SetRadius(r.integer(1, 9));
    paint.sensitivity = r.uniform(0, 1);
    Buttons buttons;
    buttons.left = r.chance(0.7);
    buttons.right = !buttons.left;
    const Point3i& d = doc.Volume().dims;
    paint.Press(doc, ViewPoint(r, plane, d), plane, buttons);
    for (int k = r.integer(0, 4); k > 0; --k) paint.Drag(doc, ViewPoint(r, plane, d), plane);
    paint.Release(doc, ViewPoint(r, plane, d), plane);
}

// A write no brush makes: a box of one value through WriteActive.
void WriteBox(Document& doc, Rng& r) {
    const Point3i& d = doc.Volume().dims;
    auto span = [&](int n, int& a, int& b) {
        a = r.integer(0, n - 1);
        b = std::min(n, a + r.integer(1, 20));
    };
    VoxelBox box;
    span(d.x, box.x0, box.x1);
    span(d.y, box.y0, box.y1);
    span(d.z, box.z0, box.z1);
    const float value = float(r.integer(0, 8)) / 8.0f;
    doc.BeginEdit("write");
    doc.WriteActive(box, [&](VoxelVolume& values) {
        for (int z = box.z0; z < box.z1; ++z)
            for (int y = box.y0; y < box.y1; ++y)
                for (int x = box.x0; x < box.x1; ++x) values.at(x, y, z) = value;
        return box;
    });
    doc.EndEdit();
}

void Fill(Document& doc, Rng& r, int plane) {
    FillAction fill;
    fill.SetRadius(r.integer(3, 25));
    fill.sensitivity = r.uniform(0, 1);
    fill.Press(Buttons{r.chance(0.7), false});
    fill.Release(doc, ViewPoint(r, plane, doc.Volume().dims));
}

void RunSession(uint64_t seed, int steps) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Rng r(seed);
    Document doc;
    LoadVolume(doc, r);
    if (::testing::Test::HasFatalFailure()) return;
    // The other labels give way to the active one, so that the pass's own values stay what the
    // kernel wrote and the two ways can be compared on the dense label alone.
    doc.SetPaintOverMode(PaintOver::AllLabels);
    const std::uint32_t first = doc.ActiveLabelId();
    const std::uint32_t second = doc.NewLabel();
    ASSERT_TRUE(doc.SetActiveLabel(first));
    // Something painted before the tool is chosen, so that the reference starts from values.
    for (int i = 0; i < 4; ++i) Stroke(doc, r, r.integer(1, 3));
    Smoothing smooth;
    smooth.Choose(doc);
    int passes = 0;
    for (int step = 0; step < steps; ++step) {
        const int plane = r.integer(1, 3);
        doc.SetPaintMode3D(r.chance(0.5));
        std::ostringstream what;
        what << "step " << step << (doc.PaintMode3D() ? " 3-D" : " 2-D") << " plane " << plane << ": ";
        const int op = r.integer(0, 13);
        if (op <= 4) {
            smooth.tool.SetRadius(r.integer(1, 20));
            smooth.tool.sensitivity = r.chance(0.2) ? 0.0 : r.uniform(0, 1);
            const Point3d p = ViewPoint(r, plane, kDims);
            what << "pass at " << Describe(p) << " radius " << smooth.tool.radius;
            SCOPED_TRACE(what.str());
            if (!smooth.Pass(doc, p, plane)) return;
            ++passes;
        } else if (op <= 6) {
            Stroke(doc, r, plane);
        } else if (op == 7) {
            WriteBox(doc, r);
        } else if (op == 8) {
            Fill(doc, r, plane);
        } else if (op == 9 || op == 10) {
            // Several at once, so that steps made before the tool was chosen come back too.
            for (int k = r.integer(1, 5); k > 0; --k) {
                if (op == 9) doc.Undo();
                else doc.Redo();
            }
        } else if (op == 11) {
            // Another label made active, painted (or smoothed) there now and then, and back.
            // After an undone New label there is no other label to make active.
            if (doc.SetActiveLabel(second)) {
                if (r.chance(0.5)) Stroke(doc, r, plane);
                if (r.chance(0.3)) {
                    const Point3d p = ViewPoint(r, plane, kDims);
                    what << "pass on the other label at " << Describe(p);
                    SCOPED_TRACE(what.str());
                    if (!smooth.Pass(doc, p, plane)) return;
                }
                ASSERT_TRUE(doc.SetActiveLabel(first));
            }
        } else if (op == 12) {
            if (r.chance(0.5)) doc.ClearSegmentation();
            else WriteBox(doc, r);
        } else {
            // The tool left and chosen again (now and then between undoing steps and redoing
            // them); a pass without it chosen takes the reference itself.
            if (r.chance(0.5)) {
                const int k = r.chance(0.5) ? r.integer(1, 4) : 0;
                for (int i = 0; i < k; ++i) doc.Undo();
                smooth.Choose(doc);
                for (int i = 0; i < k; ++i) doc.Redo();
            } else {
                smooth.Leave();
            }
        }
    }
    EXPECT_GT(passes, steps / 5) << "the session made too few passes to show anything";
}

}  // namespace

TEST(SmoothReference, PassesAfterRandomEditsEqualThoseOverAWholeCopy) {
    for (uint64_t seed = 1; seed <= 8; ++seed) {
        RunSession(seed, 80);
        if (HasFailure()) break;
    }
}

// The costs follow the work: choosing the tool copies nothing, a pass copies the blocks its box
// touches (the ones it writes), and leaving the tool gives them back.
TEST(SmoothReference, ChoosingCopiesNothingAndAPassOnlyTheBlocksItWrites) {
    Rng r(7);
    Document doc;
    LoadVolume(doc, r);
    ASSERT_FALSE(HasFatalFailure());
    Stroke(doc, r, 1);
    SmoothAction smooth;
    smooth.Begin(doc);
    ASSERT_NE(smooth.Reference(), nullptr);
    EXPECT_EQ(smooth.Reference()->CopiedBlocks(), 0u);
    // A 3-D pass at (20, 18, 17) of radius 5: its box spans x 15..25, y 14..22, z 10..24, the
    // blocks 0..1 along each axis.
    doc.SetPaintMode3D(true);
    smooth.SetRadius(5);
    smooth.Release(doc, Point3d(20, 18, 17), 1);
    EXPECT_EQ(smooth.Reference()->CopiedBlocks(), 8u);
    // A 2-D pass inside those blocks copies nothing more.
    doc.SetPaintMode3D(false);
    smooth.SetRadius(3);
    smooth.Release(doc, Point3d(8, 8, 8), 1);
    EXPECT_EQ(smooth.Reference()->CopiedBlocks(), 8u);
    smooth.End();
    EXPECT_EQ(smooth.Reference(), nullptr);
}

// A new volume while the tool stays chosen: the reference follows the new segmentation (zeros),
// even on a grid of the same dims, where nothing else would tell the old values from the new.
TEST(SmoothReference, ANewVolumeOfTheSameDimsStartsTheReferenceAfresh) {
    Rng r(11);
    Document doc;
    LoadVolume(doc, r);
    ASSERT_FALSE(HasFatalFailure());
    doc.SetPaintMode3D(true);
    for (int i = 0; i < 6; ++i) Stroke(doc, r, 1);
    Smoothing smooth;
    smooth.Choose(doc);
    LoadVolume(doc, r);
    ASSERT_FALSE(HasFatalFailure());
    smooth.wholeCopy = doc.Segmentation();
    for (int i = 0; i < 6; ++i) Stroke(doc, r, 1);
    smooth.tool.SetRadius(12);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        if (!smooth.Pass(doc, ViewPoint(r, 1, kDims), 1)) return;
    }
}
