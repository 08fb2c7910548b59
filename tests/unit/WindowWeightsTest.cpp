// The intensity-aware kernels over a window of grey values: the whole range weighs as the
// plain normalisation always did, what lies beyond the window weighs as its nearer end, and the
// fast paths (weight tables, vectorised powers) agree with the plain kernels over any window.
#include "FillKernel.h"
#include "PaintKernel.h"
#include "SliceRenderKernel.h"
#include "SmoothKernel.h"
#include "WindowLevel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace {

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

int DifferingVoxels(const VoxelVolume& a, const VoxelVolume& b) {
    int n = 0;
    for (size_t i = 0; i < a.voxels.size(); ++i) n += std::memcmp(&a.voxels[i], &b.voxels[i], sizeof(float)) != 0;
    return n;
}

// A CT-like block larger than one 16^3 block: air, fat, soft tissue, an organ, a vessel and
// bone, each with noise, so that every window meets values inside it and on both sides.
VoxelVolume CtBlock(bool wholeNumbers) {
    VoxelVolume v(Point3i(36, 34, 30), Point3d(1, 1, 1.5));
    std::mt19937 random(11);
    std::normal_distribution<double> noise(0.0, 12.0);
    for (int z = 0; z < v.dims.z; ++z)
        for (int y = 0; y < v.dims.y; ++y)
            for (int x = 0; x < v.dims.x; ++x) {
                const double r = std::hypot(x - 18.0, y - 17.0);
                double hu = r > 16 ? -1000 : r > 14 ? -90 : 40;
                if (std::hypot(x - 12.0, y - 15.0) < 7) hu = 80;   // an organ
                if (std::hypot(x - 24.0, y - 20.0) < 3) hu = 200;  // a vessel
                if (std::hypot(x - 18.0, y - 27.0) < 3) hu = 900;  // bone
                hu += noise(random);
                v.at(x, y, z) = wholeNumbers ? float(std::round(hu)) : float(hu + 0.37);
            }
    if (!wholeNumbers) v.meta.setString(ORIGINAL_TYPE, "FLOAT");
    return v;
}

VoxelVolume ClampedTo(const VoxelVolume& v, double lo, double hi) {
    VoxelVolume c = v;
    for (float& g : c.voxels) g = float(std::clamp(double(g), lo, hi));
    return c;
}

VoxelVolume Zeros(const VoxelVolume& like) {
    VoxelVolume s(like.dims, like.spacing);
    s.fill(0.0f);
    return s;
}

struct Window {
    const char* name;
    double lo, hi;
};
// The bottoms and tops the clamped copy can hold exactly as floats.
const Window kWindows[] = {
    {"soft tissue", -160, 240},
    {"fractional ends", -160.25, 239.75},
    {"narrow, over the organ", 60, 100},
    {"beyond the values above", 2000, 5000},
};

// What the tools did before they knew of windows: the plain dab over the volume's range with
// NormalizeIntensity.
void DabBeforeWindows(const VoxelVolume& grey, VoxelVolume& seg, const VoxelBox& box, const DabParams& params) {
    for (int z = box.z0; z < box.z1; ++z)
        for (int y = box.y0; y < box.y1; ++y)
            for (int x = box.x0; x < box.x1; ++x) {
                const Point3d p = params.position, s = grey.spacing;
                const double d2 = ((p.x - x) * s.x) * ((p.x - x) * s.x) + ((p.y - y) * s.y) * ((p.y - y) * s.y) +
                                  ((p.z - z) * s.z) * ((p.z - z) * s.z);
                if (d2 >= params.radiusSquared) continue;
                const double a = NormalizeIntensity(grey.at(x, y, z), params.intensityMin, params.intensityMax);
                const double b = IntensityWeight(params.reference, a, params.exponent) * 0.05 *
                                 (1.0 - d2 * params.inverseRadiusSquared);
                seg.at(x, y, z) = BlendValue(seg.at(x, y, z), b, params.paintValue);
            }
}

DabParams Dab(const VoxelVolume& grey, const Point3d& p, double lo, double hi, double sensitivity = 0.5) {
    DabParams params;
    params.position = p;
    params.radiusSquared = 100.0;
    params.inverseRadiusSquared = 0.01;
    const Point3i r = RoundToGrid(p, grey.dims);
    params.reference = WindowIntensity(grey.at(r.x, r.y, r.z), lo, hi);
    params.exponent = SensitivityExponent(sensitivity, 6);
    params.intensityMin = lo;
    params.intensityMax = hi;
    return params;
}

}  // namespace

TEST(WindowIntensity, OverTheWholeRangeGivesNormalizeIntensitysBits) {
    struct Range { double lo, hi; };
    const Range ranges[] = {{0, 255}, {-1024, 3071}, {-3.7f, 12.9f}, {1e-3, 2e-3}, {-32768, 32767}, {0.1f, 0.7f}};
    std::mt19937 random(3);
    for (const Range& r : ranges) {
        SCOPED_TRACE(testing::Message() << r.lo << " .. " << r.hi);
        std::uniform_real_distribution<float> inside(float(r.lo), float(r.hi));
        std::vector<double> values{r.lo, r.hi, std::nextafter(r.hi, r.lo), std::nextafter(r.lo, r.hi)};
        for (int i = 0; i < 20000; ++i) values.push_back(std::clamp(double(inside(random)), r.lo, r.hi));
        for (double v : values) ASSERT_TRUE(SameBits(WindowIntensity(v, r.lo, r.hi), NormalizeIntensity(v, r.lo, r.hi))) << v;
        // The display untouched shows exactly the range.
        IntensityWindow w;
        ASSERT_TRUE(DisplayedWindow(0, 0, r.lo, r.hi, w));
        EXPECT_TRUE(SameBits(w.bottom, r.lo));
        EXPECT_TRUE(SameBits(w.top, r.hi));
    }
    // A constant volume normalises everything, even NaN, to 0, as before.
    EXPECT_EQ(WindowIntensity(7, 7, 7), 0.0);
    EXPECT_EQ(WindowIntensity(std::nan(""), 7, 7), 0.0);
    // The same dab as before windows, bit for bit, on whole numbers and floats alike.
    for (bool whole : {true, false}) {
        SCOPED_TRACE(whole ? "whole numbers" : "floats");
        const VoxelVolume grey = CtBlock(whole);
        double lo, hi;
        IntensityRange(grey, lo, hi);
        for (const Point3d& p : {Point3d(12, 15, 10), Point3d(24.3, 20, 3), Point3d(30, 5, 28)}) {
            const DabParams params = Dab(grey, p, lo, hi);
            const VoxelBox box = BrushBox(p, 10, grey.dims, grey.spacing, true, 1);
            VoxelVolume before = Zeros(grey), plain = Zeros(grey), fast = Zeros(grey);
            for (int i = 0; i < 3; ++i) {
                DabBeforeWindows(grey, before, box, params);
                PaintDabPlain(grey, plain, box, params);
                PaintDab(grey, fast, box, params);
            }
            EXPECT_EQ(DifferingVoxels(before, plain), 0);
            if (whole) {
                EXPECT_EQ(DifferingVoxels(before, fast), 0);
            }
        }
    }
}

TEST(WindowIntensity, BeyondTheWindowCountsAsItsEnds) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Row { double v, lo, hi, expected; };
    const Row rows[] = {
        {-1000, -160, 240, 0.0}, {-160, -160, 240, 0.0}, {40, -160, 240, 0.5}, {240, -160, 240, 1.0},
        {3071, -160, 240, 1.0},  {-inf, -160, 240, 0.0}, {inf, -160, 240, 1.0},
        // A window of zero width, as contrast 1 shows: a threshold.
        {39, 40, 40, 0.0},       {40, 40, 40, 0.0},      {41, 40, 40, 1.0},
    };
    for (const Row& r : rows) EXPECT_EQ(WindowIntensity(r.v, r.lo, r.hi), r.expected) << r.v << " in " << r.lo << ".." << r.hi;
    EXPECT_TRUE(std::isnan(WindowIntensity(std::nan(""), -160, 240)));
}

TEST(DisplayedWindow, EndsWhereTheViewsTurnBlackAndWhite) {
    const double lo = -1024, hi = 3071;
    struct Row { double b, c; };
    const Row rows[] = {{0, 0}, {0.3, 0}, {0, 0.8}, {-0.4, 0.6}, {0.2, -0.5}, {1.7, 0.9}, {-0.2, -0.9}};
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "brightness " << r.b << ", contrast " << r.c);
        IntensityWindow w;
        ASSERT_TRUE(DisplayedWindow(r.b, r.c, lo, hi, w));
        GreyMapping m;
        m.intensityMin = lo;
        m.intensityMax = hi;
        m.brightness = r.b;
        m.contrast = r.c;
        const double step = (w.top - w.bottom) / 255 * 1.5;
        EXPECT_EQ(DisplayGrey(w.bottom - step, m), 0);
        EXPECT_EQ(DisplayGrey(w.bottom + 1e-9 * (w.top - w.bottom), m), 0);
        EXPECT_GE(DisplayGrey(w.bottom + step, m), 1);
        EXPECT_LE(DisplayGrey(w.top - step, m), 254);
        EXPECT_EQ(DisplayGrey(w.top + step, m), 255);
    }
    // The soft-tissue preset of a CT stored with an intercept of -1024.
    VoxelVolume ct(Point3i(4, 4, 4), Point3d(1, 1, 1));
    for (size_t i = 0; i < ct.voxels.size(); ++i) ct.voxels[i] = i % 2 ? 0.0f : 4095.0f;
    ct.meta.setDouble(RESCALE_INTERCEPT, -1024);
    bool found = false;
    for (const WindowPreset& p : WindowPresets(ct, 0, 4095)) {
        if (p.name != "Soft tissue") continue;
        found = true;
        const BrightnessContrast bc = BrightnessContrastFor(p.window, 0, 4095);
        IntensityWindow w;
        ASSERT_TRUE(DisplayedWindow(bc.brightness, bc.contrast, 0, 4095, w));
        EXPECT_NEAR(RealWorldValue(w.bottom, ct.meta), -160, 1e-9);
        EXPECT_NEAR(RealWorldValue(w.top, ct.meta), 240, 1e-9);
    }
    EXPECT_TRUE(found);
    // Contrast -1 draws every value alike: no window, the range instead.
    IntensityWindow w;
    EXPECT_FALSE(DisplayedWindow(0.1, -1, lo, hi, w));
    EXPECT_EQ(w.bottom, lo);
    EXPECT_EQ(w.top, hi);
}

// Each kernel over each window: on the volume and on a copy clamped into the window the same bits
// (what lies beyond weighs as the nearer end), and the fast kernels as the plain ones.
TEST(WindowWeights, KernelsWeighBeyondTheWindowAsItsEndsAndFastPathsAgree) {
    for (bool whole : {true, false}) {
        SCOPED_TRACE(whole ? "whole numbers (16-bit CT)" : "floats");
        const VoxelVolume grey = CtBlock(whole);
        for (const Window& w : kWindows) {
            SCOPED_TRACE(w.name);
            const VoxelVolume clamped = ClampedTo(grey, w.lo, w.hi);
            const Point3d positions[] = {{12, 15, 10}, {24.3, 20, 3}, {17.5, 26.5, 20}, {2, 2, 28}};
            for (const Point3d& p : positions) {
                SCOPED_TRACE(testing::Message() << "at " << p.x << ", " << p.y << ", " << p.z);
                const VoxelBox box = BrushBox(p, 10, grey.dims, grey.spacing, true, 1);
                // The dab: the reference is the voxel's own, from the volume as it is.
                {
                    const DabParams params = Dab(grey, p, w.lo, w.hi);
                    VoxelVolume plain = Zeros(grey), fast = Zeros(grey), onClamped = Zeros(grey), fastClamped = Zeros(grey);
                    for (int i = 0; i < 4; ++i) {
                        PaintDabPlain(grey, plain, box, params);
                        PaintDab(grey, fast, box, params);
                        PaintDabPlain(clamped, onClamped, box, params);
                        PaintDab(clamped, fastClamped, box, params);
                    }
                    EXPECT_EQ(DifferingVoxels(plain, onClamped), 0) << "dab";
                    EXPECT_EQ(DifferingVoxels(fast, fastClamped), 0) << "fast dab";
                    if (whole) {
                        EXPECT_EQ(DifferingVoxels(plain, fast), 0) << "fast dab against the plain one";
                    }
                    double worst = 0;
                    int changed = 0;
                    for (size_t i = 0; i < plain.voxels.size(); ++i) {
                        worst = std::max(worst, std::fabs(double(plain.voxels[i]) - double(fast.voxels[i])));
                        changed += plain.voxels[i] != 0.0f;
                    }
                    EXPECT_LE(worst, 1e-6);
                    EXPECT_GT(changed, 50);
                }
                // The smoothing pass over a segmentation that holds something to smooth.
                {
                    SmoothParams params;
                    params.position = p;
                    params.radiusSquared = 100.0;
                    params.exponent = SensitivityExponent(0.5, 6);
                    params.intensityMin = w.lo;
                    params.intensityMax = w.hi;
                    VoxelVolume start = Zeros(grey);
                    std::mt19937 random(5);
                    for (float& v : start.voxels) v = float(random() % 2);
                    VoxelVolume plain = start, fast = start, onClamped = start, copy;
                    SmoothPassPlain(grey, plain, copy, box, params);
                    SmoothPass(grey, fast, copy, box, params);
                    SmoothPassPlain(clamped, onClamped, copy, box, params);
                    EXPECT_EQ(DifferingVoxels(plain, onClamped), 0) << "smoothing";
                    if (whole) {
                        EXPECT_EQ(DifferingVoxels(plain, fast), 0) << "fast smoothing against the plain one";
                    }
                    double worst = 0;
                    for (size_t i = 0; i < plain.voxels.size(); ++i)
                        worst = std::max(worst, std::fabs(double(plain.voxels[i]) - double(fast.voxels[i])));
                    EXPECT_LE(worst, 1e-6);
                    EXPECT_GT(DifferingVoxels(start, plain), 50);
                }
                // The fill from the voxel under the click; its reference too comes from the volume.
                {
                    FillParams params;
                    params.position = p;
                    params.radiusSquared = 100.0;
                    params.inverseRadiusSquared = 0.01;
                    params.exponent = SensitivityExponent(0.5, 6);
                    params.intensityMin = w.lo;
                    params.intensityMax = w.hi;
                    VoxelVolume filled = Zeros(grey), onClamped = Zeros(grey);
                    const VoxelBox reached = BucketFill(grey, filled, params);
                    const VoxelBox reachedClamped = BucketFill(clamped, onClamped, params);
                    EXPECT_EQ(DifferingVoxels(filled, onClamped), 0) << "fill";
                    EXPECT_TRUE(reached == reachedClamped);
                    // No weight table for a float file whose window has a fractional bottom:
                    // every weight is IntensityWeight's own, the fill's plain form.
                    if (whole && std::floor(w.lo) != w.lo) {
                        VoxelVolume tagged = grey;
                        tagged.meta.setString(ORIGINAL_TYPE, "FLOAT");
                        VoxelVolume untabled = Zeros(grey);
                        BucketFill(tagged, untabled, params);
                        EXPECT_EQ(DifferingVoxels(filled, untabled), 0) << "fill from tables against the plain weights";
                    }
                }
            }
        }
    }
}
