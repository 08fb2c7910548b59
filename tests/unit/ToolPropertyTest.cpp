// Random sessions of painting, filling, smoothing, undo and clear over awkward volumes, called the
// way the tools call the kernels. After every step the segmentation must hold a number from 0 to 1
// in every voxel, and no voxel outside the box the tool reports to the views may have changed:
// a voxel changed outside it would stay stale on screen.

#include "FillKernel.h"
#include "PaintKernel.h"
#include "SliceRenderKernel.h"
#include "SmoothKernel.h"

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

// Everything the main window holds that the tools read or write.
struct Session {
    VoxelVolume volume, segmentation, undoCopy, workingCopy;
    double intensityMin = 0, intensityMax = 0;
    bool paintMode3D = true;
    int activePlane = 1;
    Point3i slices;             // the slice of each view: z for XY, y for XZ, x for YZ
    double cloneReference = 0;  // the clone brush keeps it across volumes
    std::vector<float> expectedUndo;  // what the undo copy must hold

    void SaveUndoCopy() {
        std::copy(segmentation.voxels.begin(), segmentation.voxels.end(), undoCopy.voxels.begin());
        expectedUndo = segmentation.voxels;
    }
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

Session RandomSession(Rng& r, int extent, std::string& description) {
    Session s;
    const Point3i dims = RandomDims(r, extent);
    const Point3d spacing(r.spacing(), r.spacing(), r.spacing());
    const Grey kind = Grey(r.integer(0, int(Grey::AllInfinite)));
    const float constants[] = {0.0f, 1.0f, -7.5f, 1e30f, -1e-30f, 255.0f};
    const float constant = constants[r.integer(0, 5)];
    s.volume = VoxelVolume(dims, spacing);
    for (float& v : s.volume.voxels) v = RandomGrey(r, kind, constant);
    s.segmentation = VoxelVolume(dims, spacing);
    // Sometimes a loaded segmentation with values anywhere in 0..1 rather than a fresh one.
    if (r.chance(0.3)) {
        for (float& v : s.segmentation.voxels) v = r.chance(0.5) ? float(r.uniform(0, 1)) : float(r.integer(0, 1));
    }
    s.undoCopy = VoxelVolume(dims, Point3d(1, 1, 1));
    s.expectedUndo = s.undoCopy.voxels;
    s.workingCopy = s.segmentation;  // the smoothing brush selected from the start
    IntensityRange(s.volume, s.intensityMin, s.intensityMax);
    std::ostringstream d;
    d.precision(17);
    d << "volume " << dims.x << "x" << dims.y << "x" << dims.z << ", spacing " << spacing.x << " " << spacing.y
      << " " << spacing.z << ", grey " << GreyName(kind) << " (constant " << constant << "), range "
      << s.intensityMin << " .. " << s.intensityMax;
    description = d.str();
    return s;
}

// A point under the pointer as the active view makes it: the view's own mapping from a pixel of
// a window of random size, the slice coordinate its current slice. `beyond` lets a drag leave
// the window, which the toolkit still reports while a button is held.
Point3d ViewPosition(Rng& r, Session& s, bool beyond) {
    const Point3i& d = s.volume.dims;
    const int orientation = s.activePlane == 1 ? 0 : (s.activePlane == 2 ? 2 : 1);
    const int slice = s.activePlane == 1 ? s.slices.z : (s.activePlane == 2 ? s.slices.y : s.slices.x);
    const SliceGeometry g = MakeSliceGeometry(orientation, d, slice, r.integer(1, 700), r.integer(1, 700));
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

bool SameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

bool InsideBox(const VoxelBox& b, int x, int y, int z) {
    return x >= b.x0 && x < b.x1 && y >= b.y0 && y < b.y1 && z >= b.z0 && z < b.z1;
}

// The properties every step must keep; false (with a failure recorded) when one is broken.
bool Check(const Session& s, const std::vector<float>& before, const VoxelBox* reported) {
    const Point3i& d = s.segmentation.dims;
    if (reported && !reported->empty()) {
        const VoxelBox& b = *reported;
        if (b.x0 < 0 || b.y0 < 0 || b.z0 < 0 || b.x1 > d.x || b.y1 > d.y || b.z1 > d.z) {
            ADD_FAILURE() << "reported box " << Describe(b) << " leaves the grid";
            return false;
        }
    }
    for (int z = 0; z < d.z; ++z)
        for (int y = 0; y < d.y; ++y)
            for (int x = 0; x < d.x; ++x) {
                const size_t i = s.segmentation.index(x, y, z);
                const float v = s.segmentation.voxels[i];
                if (!(v >= 0.0f && v <= 1.0f)) {
                    ADD_FAILURE() << "segmentation (" << x << "," << y << "," << z << ") = " << v << ", was "
                                  << before[i];
                    return false;
                }
                if (reported && !InsideBox(*reported, x, y, z) && v != before[i]) {
                    ADD_FAILURE() << "voxel (" << x << "," << y << "," << z << ") changed from " << before[i]
                                  << " to " << v << " outside the reported box " << Describe(*reported);
                    return false;
                }
            }
    return true;
}

struct Brush {
    int radius;
    double radiusSquared, inverseRadiusSquared, sensitivity;
};

Brush RandomBrush(Rng& r) {
    Brush b;
    b.radius = r.integer(1, 40);
    b.radiusSquared = double(b.radius) * b.radius;
    b.inverseRadiusSquared = 1.0 / b.radiusSquared;
    const double ends[] = {0.0, 1.0, 0.5};
    b.sensitivity = r.chance(0.2) ? ends[r.integer(0, 2)] : r.uniform(0, 1);
    return b;
}

// One dab of the paint brush (clone false) or the clone brush, as their PaintAt makes it.
VoxelBox Dab(Session& s, const Point3d& p, const Brush& brush, double paintValue, bool clone) {
    const Point3i under = RoundToGrid(p, s.volume.dims);
    DabParams params;
    params.position = p;
    params.radiusSquared = brush.radiusSquared;
    params.inverseRadiusSquared = brush.inverseRadiusSquared;
    params.intensityMin = s.intensityMin;
    params.intensityMax = s.intensityMax;
    params.reference = clone ? s.cloneReference
                             : NormalizeIntensity(s.volume.at(under.x, under.y, under.z), s.intensityMin,
                                                  s.intensityMax);
    params.exponent = SensitivityExponent(brush.sensitivity, clone ? 5 : 6);
    params.paintValue = paintValue;
    const VoxelBox box =
        BrushBox(p, brush.radius, s.volume.dims, s.volume.spacing, s.paintMode3D, s.activePlane);
    VoxelVolume plain = s.segmentation;
    PaintDabPlain(s.volume, plain, box, params);
    PaintDab(s.volume, s.segmentation, box, params);
    // The fast dab promises the plain dab's very bits, on these volumes too.
    EXPECT_TRUE(SameBits(plain.voxels, s.segmentation.voxels)) << "PaintDab differs from PaintDabPlain";
    return box;
}

// Runs `steps` random operations on one session; stops at the first broken property so that the
// failure message names the step that broke it.
void RunSession(uint64_t seed, int steps, int extent) {
    Rng r(seed);
    std::string description;
    Session s = RandomSession(r, extent, description);
    SCOPED_TRACE("seed " + std::to_string(seed) + ": " + description);
    const Point3i& d = s.volume.dims;
    s.slices = {r.integer(0, d.x - 1), r.integer(0, d.y - 1), r.integer(0, d.z - 1)};
    if (!Check(s, s.segmentation.voxels, nullptr)) return;

    for (int step = 0; step < steps; ++step) {
        s.paintMode3D = r.chance(0.5);
        s.activePlane = r.integer(1, 3);
        const Brush brush = RandomBrush(r);
        const double paintValue = r.chance(0.6) ? 1.0 : 0.0;
        std::ostringstream what;
        what.precision(17);
        what << "step " << step << (s.paintMode3D ? " 3-D" : " 2-D") << " plane " << s.activePlane << " radius "
             << brush.radius << " sensitivity " << brush.sensitivity << " paint " << paintValue << ": ";
        std::vector<float> before = s.segmentation.voxels;
        const int op = r.integer(0, 9);
        if (op <= 1 || op == 2) {
            // A stroke of the paint brush (op 0, 1) or the clone brush (op 2): press, motions, release.
            const bool clone = op == 2;
            if (clone) {
                const int pick = r.integer(0, 3);
                if (pick == 0) s.cloneReference = kNaN;  // picked on a NaN voxel of another volume
                else if (pick == 1) s.cloneReference = r.uniform(0, 1);
                else {
                    const Point3i u = TruncToGrid(ViewPosition(r, s, false), d);
                    s.cloneReference = NormalizeIntensity(s.volume.at(u.x, u.y, u.z), s.intensityMin, s.intensityMax);
                }
                what << "clone reference " << s.cloneReference << "; ";
            }
            Point3d p = ViewPosition(r, s, false);
            s.SaveUndoCopy();
            s.slices = RoundToGrid(p, d);
            const int dabs = r.integer(1, 4);
            for (int k = 0; k < dabs; ++k) {
                if (k > 0) p = ViewPosition(r, s, r.chance(0.2));
                what << (clone ? "clone dab " : "dab ") << Describe(p) << " ";
                SCOPED_TRACE(what.str());
                const VoxelBox box = Dab(s, p, brush, paintValue, clone);
                if (!Check(s, before, &box)) return;
                before = s.segmentation.voxels;
            }
        } else if (op <= 4) {
            const Point3d p = ViewPosition(r, s, false);
            what << "bucket fill " << Describe(p);
            SCOPED_TRACE(what.str());
            s.SaveUndoCopy();
            FillParams params;
            params.position = p;
            params.radiusSquared = brush.radiusSquared;
            params.inverseRadiusSquared = brush.inverseRadiusSquared;
            params.exponent = SensitivityExponent(brush.sensitivity, 6);
            params.paintValue = paintValue;
            params.intensityMin = s.intensityMin;
            params.intensityMax = s.intensityMax;
            const VoxelBox box = BucketFill(s.volume, s.segmentation, params);
            if (!Check(s, before, &box)) return;
        } else if (op <= 6) {
            const Point3d p = ViewPosition(r, s, false);
            // Now and then the brush was deselected and selected again, or its copy is stale.
            if (r.chance(0.15)) s.workingCopy = VoxelVolume();
            else if (r.chance(0.15)) s.workingCopy = s.segmentation;
            else if (r.chance(0.1)) {
                // Left from a volume of as many voxels in another shape.
                s.workingCopy = VoxelVolume(Point3i(d.z, d.x, d.y), s.volume.spacing);
                for (float& v : s.workingCopy.voxels) v = float(r.uniform(0, 1));
            }
            what << "smooth " << Describe(p)
                 << (s.workingCopy.dims != d ? " (working copy of another shape)" : "");
            SCOPED_TRACE(what.str());
            s.SaveUndoCopy();
            SmoothParams params;
            params.position = p;
            params.radiusSquared = brush.radiusSquared;
            params.exponent = SensitivityExponent(brush.sensitivity, 6);
            params.intensityMin = s.intensityMin;
            params.intensityMax = s.intensityMax;
            const VoxelBox box =
                BrushBox(p, brush.radius, d, s.volume.spacing, s.paintMode3D, s.activePlane);
            VoxelVolume plain = s.segmentation, plainCopy = s.workingCopy;
            SmoothPassPlain(s.volume, plain, plainCopy, box, params);
            SmoothPass(s.volume, s.segmentation, s.workingCopy, box, params);
            EXPECT_TRUE(SameBits(plain.voxels, s.segmentation.voxels)) << "SmoothPass differs from SmoothPassPlain";
            if (!Check(s, before, &box)) return;
        } else if (op <= 8) {
            what << "undo";
            SCOPED_TRACE(what.str());
            s.segmentation.swapValues(s.undoCopy);
            if (!Check(s, before, nullptr)) return;
            // The exchange brings back the state before the last edit and keeps the undone one.
            if (s.segmentation.voxels != s.expectedUndo || s.undoCopy.voxels != before) {
                ADD_FAILURE() << "undo did not exchange the segmentation with the state before the last edit";
                return;
            }
            s.expectedUndo = before;
        } else {
            what << "clear";
            SCOPED_TRACE(what.str());
            s.segmentation.fill(0.0f);
            if (!Check(s, before, nullptr)) return;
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
