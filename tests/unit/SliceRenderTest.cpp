// The slice renderer's per-pixel work, checked against a direct per-pixel evaluation with the
// volume's own sampling, and its small geometric rules.
#include "BrushKernel.h"
#include "SliceRenderKernel.h"
#include "VoxelVolume.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <limits>
#include <random>
#include <vector>

namespace {

// Planted in the random volumes, so that the renderer and the direct evaluation have to agree on
// values that are not finite as well.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The straightforward evaluation of one pixel: map, sample, normalise, apply the curve.
void ReferencePixel(const VoxelVolume& volume, const VoxelVolume& segmentation, const SliceGeometry& g,
                    const GreyMapping& m, int x, int y, int& grey, int& mask) {
    // Position in voxel units, whole numbers being voxel centres. Grey and mask are both sampled
    // at this one point, so they cannot drift apart.
    const Point3d p = ViewPixelToVolume(g, x, y);
    float value, segValue;
    if (m.linear) {
        value = volume.sampleLinear(p.x, p.y, p.z);
        segValue = segmentation.sampleLinear(p.x, p.y, p.z);
    } else {
        // Adding a half and truncating picks the nearest voxel: 2.4 gives 2 and 2.5 gives 3. The
        // result can equal the voxel count, since the last of 29 pixels over 7 voxels lies at 28 *
        // 7 / 29 = 6.76 and rounds to 7. The lookup therefore has to accept an index one past the
        // end.
        const int i = int(p.x + 0.5), j = int(p.y + 0.5), k = int(p.z + 0.5);
        value = volume.at(i, j, k, true);
        segValue = segmentation.at(i, j, k, true);
    }
    grey = DisplayGrey(value, m);
    const float scaled = segValue * 255.0f;
    // Only the low eight bits are kept, so values outside 0 to 1 wrap instead of clamping: 1.2 is
    // 306 and becomes 50, -0.2 is -51 and becomes 205. NaN and infinities are caught first,
    // because converting them to int is undefined.
    mask = std::isfinite(scaled) ? (int(scaled) & 0xff) : 0;
}

// Fills a volume with uniform values from lo to hi. With oddValues, a second draw from 0 to 60
// turns about 3 voxels in 61 into NaN or an infinity. The generator is taken by reference, so
// successive calls continue one sequence and a fixed seed repeats the same volumes in the same
// order of calls.
VoxelVolume RandomVolume(std::mt19937& rng, const Point3i& dims, float lo, float hi, bool oddValues) {
    VoxelVolume v(dims, Point3d(1, 1, 1));
    std::uniform_real_distribution<float> value(lo, hi);
    std::uniform_int_distribution<int> odd(0, 60);
    for (float& f : v.voxels) {
        f = value(rng);
        if (!oddValues) continue;
        const int pick = odd(rng);
        if (pick == 0) f = kNaN;
        else if (pick == 1) f = kInf;
        else if (pick == 2) f = -kInf;
    }
    return v;
}

// The views of a volume with identity directions by the renderer's old numbers (0 XY, 1 YZ,
// 2 XZ) and by voxel plane (1 XY, 2 XZ, 3 YZ).
ViewAxes ByOrientation(int orientation) {
    // Numbers other than 0 and 1 fall through to the coronal view.
    return IdentityViewAxes(orientation == 0 ? ViewKind::Axial : (orientation == 1 ? ViewKind::Sagittal : ViewKind::Coronal));
}
ViewAxes ByPlane(int plane) {
    // Number 2 is XZ in both schemes, but 1 is XY here and YZ in ByOrientation, so passing a
    // number to the wrong helper picks a different view without any error.
    return IdentityViewAxes(plane == 1 ? ViewKind::Axial : (plane == 2 ? ViewKind::Coronal : ViewKind::Sagittal));
}

// Three interleaved bytes per pixel and no padding between rows: pixel (x, y) starts at 3 * (x + w
// * y), the index used throughout these tests.
std::vector<unsigned char> Image(int w, int h, unsigned char fill) { return std::vector<unsigned char>(3 * w * h, fill); }

}  // namespace

// Renders whole images for 4 shapes, 3 orientations, 2 sampling modes and 5 contrasts, 120 in all,
// and compares each pixel with ReferencePixel. Both sides share ViewPixelToVolume's mapping or its
// equivalent, so the mapping itself is pinned separately in PixelToVoxelExamples.
TEST(SliceRender, MatchesPerPixelSamplingInEveryOrientationAndMode) {
    std::mt19937 rng(12345);
    struct Case { const char* name; Point3i dims; int width, height; };
    const Case cases[] = {
        {"magnified, two and more pixels per voxel", {7, 5, 4}, 29, 23},
        {"shrunk, fewer pixels than voxels", {40, 33, 21}, 17, 11},
        {"one voxel thick in every direction", {1, 1, 1}, 5, 3},
        {"odd aspect", {3, 9, 2}, 31, 7},
    };
    // Neutral, both ends of the curve and one value between on either side. Contrast 1 is a hard
    // step and -1 a flat line, as the rows of ContrastCurveBrightnessAndTheirLimits show.
    const double contrasts[] = {0, 0.37, 1, -0.6, -1};
    for (const Case& c : cases) {
        const VoxelVolume volume = RandomVolume(rng, c.dims, -100, 900, true);
        // The range reaches past 0 and 1 on purpose, so that the wrapping of the mask byte is
        // compared too.
        const VoxelVolume segmentation = RandomVolume(rng, c.dims, -0.2f, 1.2f, true);
        for (int orientation = 0; orientation < 3; ++orientation) {
            // Voxel count along the axis the view looks down. Half of it is the middle slice: 4
            // slices give index 2, a single one gives 0, so the index stays in range.
            const int slices = orientation == 0 ? c.dims.z : (orientation == 1 ? c.dims.x : c.dims.y);
            for (bool linear : {true, false}) {
                for (double contrast : contrasts) {
                    SCOPED_TRACE(std::string(c.name) + ", orientation " + std::to_string(orientation) +
                                 (linear ? ", trilinear" : ", nearest") + ", contrast " + std::to_string(contrast));
                    // The width and height of an XY view go to the other views as they are:
                    // each view maps any client size onto its own voxels.
                    const SliceGeometry g = MakeSliceGeometry(ByOrientation(orientation), c.dims, slices / 2, c.width, c.height);
                    GreyMapping m;
                    m.intensityMin = -100;
                    m.intensityMax = 900;
                    m.contrast = contrast;
                    // Contrast 0 takes the 0.2 branch, so brightness takes part in every image
                    // rendered here.
                    m.brightness = contrast > 0 ? -0.1 : 0.2;
                    m.linear = linear;
                    auto grey = Image(c.width, c.height, 0), mask = Image(c.width, c.height, 0);
                    RenderSliceRegion(volume, segmentation, g, m, PixelRect{0, c.width, 0, c.height}, grey.data(),
                                      mask.data());
                    int mismatches = 0;
                    for (int y = 0; y < c.height; ++y)
                        for (int x = 0; x < c.width; ++x) {
                            int expectedGrey, expectedMask;
                            ReferencePixel(volume, segmentation, g, m, x, y, expectedGrey, expectedMask);
                            const size_t i = 3 * size_t(x + c.width * y);
                            // All three channels of both images have to carry the same byte, so a
                            // renderer that fills just one of them fails.
                            const bool same = grey[i] == expectedGrey && grey[i + 1] == expectedGrey &&
                                              grey[i + 2] == expectedGrey && mask[i] == expectedMask &&
                                              mask[i + 1] == expectedMask && mask[i + 2] == expectedMask;
                            // The counter rises only for differing pixels, thanks to the short
                            // circuit, and goes on past three. The log names the first three while
                            // the final check still reports the full number.
                            if (!same && mismatches++ < 3)
                                ADD_FAILURE() << "pixel (" << x << ", " << y << "): grey " << int(grey[i]) << " vs "
                                              << expectedGrey << ", mask " << int(mask[i]) << " vs " << expectedMask;
                        }
                    EXPECT_EQ(mismatches, 0);
                }
            }
        }
    }
}

TEST(SliceRender, TouchesOnlyTheDirtyRectangleClippedToTheImage) {
    std::mt19937 rng(7);
    const Point3i dims(6, 5, 4);
    const VoxelVolume volume = RandomVolume(rng, dims, 0, 10, false);
    const VoxelVolume segmentation = RandomVolume(rng, dims, 0, 1, false);
    const int w = 12, h = 10;
    // Orientation 2 is XZ, so 12 x 10 pixels show 6 x 4 voxels of the slice at y = 1.
    const SliceGeometry g = MakeSliceGeometry(ByOrientation(2), dims, 1, w, h);
    GreyMapping m;
    m.intensityMin = 0;
    m.intensityMax = 10;
    // 77 marks bytes the renderer has not written; outside the rectangle it has to survive.
    auto grey = Image(w, h, 77), mask = Image(w, h, 77);
    // Starts left of and below the image: only columns 0..4 and rows 6..9 exist.
    RenderSliceRegion(volume, segmentation, g, m, PixelRect{-3, 5, 6, 40}, grey.data(), mask.data());
    int inside = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const size_t i = 3 * size_t(x + w * y);
            // The rectangle is given as left, right, top, bottom, with right and bottom exclusive.
            // Column 5 is therefore already outside, and the bottom of 40 is cut to the image
            // height of 10.
            const bool inRect = x < 5 && y >= 6;
            if (!inRect) {
                EXPECT_EQ(grey[i], 77) << x << "," << y;
                EXPECT_EQ(mask[i], 77) << x << "," << y;
                continue;
            }
            int expectedGrey, expectedMask;
            ReferencePixel(volume, segmentation, g, m, x, y, expectedGrey, expectedMask);
            EXPECT_EQ(grey[i], expectedGrey);
            EXPECT_EQ(mask[i], expectedMask);
            ++inside;
        }
    // Confirms that the loop really compared 5 columns by 4 rows.
    EXPECT_EQ(inside, 5 * 4);
}

TEST(SliceRender, ContrastCurveBrightnessAndTheirLimits) {
    struct Row { const char* name; double value, brightness, contrast; int grey; };
    // With limits 0 and 255 a value normalises to value / 255. So 191.25 is 0.75, a quarter above
    // the middle, and contrast 0.5 must at least double the slope to bring it to white. Results
    // are truncated, not rounded, which makes the midpoint 127.
    const Row rows[] = {
        {"minimum at neutral", 0, 0, 0, 0},
        {"midpoint at neutral", 127.5, 0, 0, 127},
        {"maximum at neutral", 255, 0, 0, 255},
        {"contrast 1 above the midpoint", 128, 0, 1, 255},
        {"contrast 1 at the midpoint is black", 127.5, 0, 1, 0},
        {"contrast 1 below the midpoint", 127, 0, 1, 0},
        {"contrast -1 flattens the maximum to middle grey", 255, 0, -1, 127},
        {"contrast -1 flattens the minimum to middle grey", 0, 0, -1, 127},
        {"brightness 0.5 whitens the midpoint", 127.5, 0.5, 0, 255},
        {"brightness 0.5 raises the minimum by half", 0, 0.5, 0, 127},
        {"brightness -1 blackens the maximum", 255, -1, 0, 0},
        {"positive contrast steepens about the middle", 191.25, 0, 0.5, 255},
        {"a value that is not a number is black", kNaN, 0.3, 0, 0},
        {"below the range clamps to black", -50, 0, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        GreyMapping m;
        m.intensityMin = 0;
        m.intensityMax = 255;
        m.brightness = row.brightness;
        m.contrast = row.contrast;
        EXPECT_EQ(DisplayGrey(row.value, m), row.grey);
    }
    // A volume of one value has no range: it shows black rather than garbage.
    GreyMapping flat;
    // Normalising between equal limits would mean (40 - 40) / (40 - 40), so this case needs an
    // answer of its own.
    flat.intensityMin = flat.intensityMax = 40;
    EXPECT_EQ(DisplayGrey(40, flat), 0);
}

TEST(SliceRender, MaskByteThresholdSitsBetweenHalfAndJustAboveHalf) {
    struct Row { float value; int mask; };
    // The byte is the value times 255, truncated: 0.5 gives 127.5 and so 127, while 0.502 gives
    // 128.01 and so 128. The first byte that counts as segmented, 128, is thus reached only above
    // one half.
    const Row rows[] = {{0.5f, 127}, {0.502f, 128}, {1.0f, 255}, {0.0f, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        VoxelVolume volume(Point3i(1, 1, 1), Point3d(1, 1, 1));
        VoxelVolume segmentation(Point3i(1, 1, 1), Point3d(1, 1, 1));
        segmentation.fill(row.value);
        auto grey = Image(1, 1, 0), mask = Image(1, 1, 0);
        // One voxel seen through one pixel is sampled exactly at (0, 0, 0), so linear and nearest
        // sampling both return the filled value and the default mapping will do.
        RenderSliceRegion(volume, segmentation, MakeSliceGeometry(ByOrientation(0), volume.getDims(), 0, 1, 1), GreyMapping(),
                          PixelRect{0, 1, 0, 1}, grey.data(), mask.data());
        EXPECT_EQ(mask[0], row.mask);
    }
}

namespace {

// A grey ramp, a mask from a picture of '#' (segmented) and '.', composited over the whole
// image.
struct CompositeFixture {
    // Everything is computed in the constructor; the accessors below only read the finished
    // images, so one fixture stands for one composited picture.
    int w, h;
    std::vector<unsigned char> grey, mask, display;
    CompositeFixture(const std::vector<std::string>& picture, bool visible = true) {
        h = int(picture.size());
        // The first row sets the width. The picture needs at least one row, and all rows must be
        // as long as the first, or the lookup below runs past the end of a shorter one.
        w = int(picture[0].size());
        grey = Image(w, h, 0);
        mask = Image(w, h, 0);
        display = Image(w, h, 0);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const size_t i = 3 * size_t(x + w * y);
                // The ramp gives each pixel of these small pictures its own grey, so a blend that
                // reads a neighbouring pixel shows up.
                grey[i] = grey[i + 1] = grey[i + 2] = static_cast<unsigned char>(10 * x + y);
                // 128 and 127 are the two bytes on either side of the segmented threshold, which
                // makes an off-by-one comparison in the compositing visible.
                mask[i] = mask[i + 1] = mask[i + 2] = picture[y][x] == '#' ? 128 : 127;
            }
        OverlayStyle style;
        style.visible = visible;
        style.r = 200;
        style.g = 40;
        style.b = 0;
        style.alpha = 0.25;
        CompositeRegion(grey.data(), mask.data(), display.data(), w, h, PixelRect{0, w, 0, h}, style);
    }
    std::array<int, 3> at(int x, int y) const {
        const size_t i = 3 * size_t(x + w * y);
        return {display[i], display[i + 1], display[i + 2]};
    }
    std::array<int, 3> greyAt(int x, int y) const {
        const int g = grey[3 * size_t(x + w * y)];
        return {g, g, g};
    }
    // Expected tint of an interior pixel, using the fixture's colour and alpha, truncated per
    // channel. At (2, 2) the grey is 22, which gives 200 * 0.25 + 22 * 0.75 = 66.5, so 66, then 26
    // and 16. Quarters are exact in binary, so truncation cannot tip either way.
    std::array<int, 3> blendAt(int x, int y) const {
        const int g = grey[3 * size_t(x + w * y)];
        return {int(200 * 0.25 + g * 0.75), int(40 * 0.25 + g * 0.75), int(0 * 0.25 + g * 0.75)};
    }
};

// The overlay colour without any grey mixed in, as drawn on the rim. It has to match the colour
// set in CompositeFixture.
const std::array<int, 3> kPure{200, 40, 0};

}  // namespace

TEST(SliceRender, CompositeOutlinesTheRimAndBlendsTheInterior) {
    const CompositeFixture f({
        "........",
        ".####...",
        ".####...",
        ".####...",
        ".####...",
        "........",
        "......#.",
    });
    EXPECT_EQ(f.at(0, 0), f.greyAt(0, 0));
    // The block covers columns and rows 1 to 4. Its outermost pixels have an unsegmented neighbour
    // and form the rim, leaving the 2 x 2 pixels in the middle as interior.
    for (int x = 1; x <= 4; ++x) {
        EXPECT_EQ(f.at(x, 1), kPure) << x;
        EXPECT_EQ(f.at(x, 4), kPure) << x;
    }
    EXPECT_EQ(f.at(1, 2), kPure);
    EXPECT_EQ(f.at(4, 3), kPure);
    EXPECT_EQ(f.at(2, 2), f.blendAt(2, 2));
    EXPECT_EQ(f.at(3, 3), f.blendAt(3, 3));
    // Guards the two checks above: if blend and pure colour were equal there, they could not tell
    // interior from rim.
    EXPECT_NE(f.blendAt(2, 2), kPure);
    // A lone segmented pixel is all rim.
    EXPECT_EQ(f.at(6, 6), kPure);
}

// A neighbour beyond the image does not count as unsegmented, so a segmentation cut off by the
// view's edge gets no false contour there.
TEST(SliceRender, NoOutlineAlongTheBorderOfTheView) {
    const CompositeFixture f({
        "###.",
        "###.",
        "###.",
    });
    // Column 0 and rows 0 and 2 touch the border; only column 2 borders unsegmented pixels.
    EXPECT_EQ(f.at(0, 0), f.blendAt(0, 0));
    EXPECT_EQ(f.at(0, 1), f.blendAt(0, 1));
    EXPECT_EQ(f.at(1, 0), f.blendAt(1, 0));
    EXPECT_EQ(f.at(1, 2), f.blendAt(1, 2));
    // Its right-hand neighbour (3, 1) lies inside the image and is unsegmented, so this pixel is
    // rim.
    EXPECT_EQ(f.at(2, 1), kPure);
}

TEST(SliceRender, HiddenOverlayShowsOnlyGrey) {
    // The picture contains rim pixels, so this covers the outline as well as the tint.
    const CompositeFixture f({"##.", "##."}, false);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) EXPECT_EQ(f.at(x, y), f.greyAt(x, y)) << x << "," << y;
}

TEST(SliceRender, SliceBandInTheSixViewPairs) {
    // Views of a 100 x 80 x 40 volume at 200 x 160 (XY), 200 x 80 (XZ) and 160 x 80 (YZ).
    struct Row { const char* name; int view, active, slice, w, h, across, down; BandRect band; };
    // Columns after the name: viewed plane, active plane, active slice, client width and height,
    // voxels across and down. All views have 2 pixels per voxel, so bands are 2 thick. Slice y =
    // 10 starts at row 20. Along z the count runs upwards: slice 0 of 40 starts at (40 - 1 - 0) *
    // 2 = 78, slice 39 at 0.
    const Row rows[] = {
        {"XY marks the XZ slice (y) as a row", 1, 2, 10, 200, 160, 100, 80, {true, 0, 20, 200, 2}},
        {"XY marks the YZ slice (x) as a column", 1, 3, 10, 200, 160, 100, 80, {true, 20, 0, 2, 160}},
        {"XZ marks the XY slice (z) counted from the bottom", 2, 1, 0, 200, 80, 100, 40, {true, 0, 78, 200, 2}},
        {"XZ marks the YZ slice (x) as a column", 2, 3, 99, 200, 80, 100, 40, {true, 198, 0, 2, 80}},
        {"YZ marks the XY slice (z) counted from the bottom", 3, 1, 39, 160, 80, 80, 40, {true, 0, 0, 160, 2}},
        {"YZ marks the XZ slice (y) as a column", 3, 2, 5, 160, 80, 80, 40, {true, 10, 0, 2, 80}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const BandRect b = SliceBand(ByPlane(row.view), row.active, row.slice, row.w, row.h, row.across, row.down);
        EXPECT_TRUE(b.visible);
        EXPECT_DOUBLE_EQ(b.x, row.band.x);
        EXPECT_DOUBLE_EQ(b.y, row.band.y);
        EXPECT_DOUBLE_EQ(b.width, row.band.width);
        EXPECT_DOUBLE_EQ(b.height, row.band.height);
    }
    // A view draws no band for its own plane, nor for an active plane of 0, which names none of
    // the three.
    EXPECT_FALSE(SliceBand(ByPlane(1), 1, 3, 200, 160, 100, 80).visible);
    EXPECT_FALSE(SliceBand(ByPlane(2), 0, 3, 200, 80, 100, 40).visible);
}

TEST(SliceRender, PixelToVoxelExamples) {
    const Point3i dims(100, 80, 40);
    // 400 pixels over 100 voxels is 4 pixels per voxel, so pixel 200 lies at 50 and pixel 160 at
    // 40. The slice index passes through as z.
    const SliceGeometry xy = MakeSliceGeometry(ByOrientation(0), dims, 7, 400, 320);
    EXPECT_EQ(ViewPixelToVolume(xy, 200, 160), Point3d(50, 40, 7));
    const SliceGeometry yz = MakeSliceGeometry(ByOrientation(1), dims, 12, 320, 160);
    // In views with z upright the top row is the highest slice: row 0 is z = 39, and row 156 at 4
    // pixels per voxel is 39 - 39 = 0.
    EXPECT_EQ(ViewPixelToVolume(yz, 0, 0), Point3d(12, 0, 39));
    EXPECT_EQ(ViewPixelToVolume(yz, 0, 156), Point3d(12, 0, 0));
    const SliceGeometry xz = MakeSliceGeometry(ByOrientation(2), dims, 3, 200, 80);
    // The bottom row reaches z = -0.5, half a voxel below the first centre, so positions from a
    // view may be slightly negative. The steps are powers of two, hence the exact comparison.
    EXPECT_EQ(ViewPixelToVolume(xz, 199, 79), Point3d(99.5, 3, 39 - 39.5));
}

TEST(SliceRender, FittedSizesKeepOneScaleAndAtLeastOnePixel) {
    struct Row { const char* name; Point3i dims; Point3d spacing; FittedViewSizes sizes; };
    // Sizes are listed as width and height for XY, XZ and YZ. For the thick slices, 256 voxels of
    // 0.8 mm keep 256 pixels, or 1.25 pixels per mm, so 40 slices of 3 mm are 120 mm and take 150
    // pixels.
    const Row rows[] = {
        {"thick slices", {256, 256, 40}, {0.8, 0.8, 3.0}, {256, 256, 256, 150, 256, 150}},
        {"isotropic sizes are the voxel counts", {96, 80, 40}, {2, 2, 2}, {96, 80, 96, 40, 80, 40}},
        {"a single voxel", {1, 1, 1}, {1, 1, 1}, {1, 1, 1, 1, 1, 1}},
        // 1 / 49 x 49 is just below 1 in doubles: the formula alone would give 0 pixels.
        {"rounding below one pixel", {1, 1, 1}, {49, 49, 49}, {1, 1, 1, 1, 1, 1}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const FittedViewSizes s = FitViewSizes(row.dims, row.spacing);
        EXPECT_EQ(s.xyWidth, row.sizes.xyWidth);
        EXPECT_EQ(s.xyHeight, row.sizes.xyHeight);
        EXPECT_EQ(s.xzWidth, row.sizes.xzWidth);
        EXPECT_EQ(s.xzHeight, row.sizes.xzHeight);
        EXPECT_EQ(s.yzWidth, row.sizes.yzWidth);
        EXPECT_EQ(s.yzHeight, row.sizes.yzHeight);
    }
}

TEST(SliceRender, IntensityRangeIgnoresValuesThatAreNotANumber) {
    VoxelVolume v(Point3i(5, 1, 1), Point3d(1, 1, 1));
    // NaN comes first because a minimum and maximum seeded from the first voxel would never leave
    // it: comparisons with NaN are false.
    v.voxels = {kNaN, 3, -2, kNaN, 7};
    double lo = -1, hi = -1;
    IntensityRange(v, lo, hi);
    EXPECT_EQ(lo, -2);
    EXPECT_EQ(hi, 7);
    // The limits still hold -2 and 7 from the call above, so the zeros expected next prove that
    // they are overwritten even when no voxel is usable.
    v.voxels = {kNaN, kNaN, kNaN, kNaN, kNaN};
    IntensityRange(v, lo, hi);
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, 0);
}

// Soft values: a row of segmentation values rendered and composited with the soft display
// off and on. Below 0.5 the tint grows with the value; 0.5 and above (and a hidden overlay)
// come out byte for byte as without it.
TEST(SliceRender, SoftValuesTintBelowHalfAndLeaveTheRestAlone) {
    const float values[] = {0.0f, 0.1f, 0.25f, 0.45f, 0.5f, 0.75f, 1.0f, 1.0f, 0.75f, 0.25f};
    const int w = int(std::size(values)), h = 3;
    VoxelVolume volume(Point3i(w, h, 1), Point3d(1, 1, 1)), segmentation(Point3i(w, h, 1), Point3d(1, 1, 1));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            volume.at(x, y, 0) = float(20 * x);
            segmentation.at(x, y, 0) = values[x];
        }
    // The client has as many pixels as the slice has voxels, so pixel (x, y) shows exactly voxel
    // (x, y) and the values can be followed by column.
    const SliceGeometry g = MakeSliceGeometry(ByOrientation(0), volume.getDims(), 0, w, h);
    GreyMapping mapping;
    mapping.intensityMin = 0;
    mapping.intensityMax = 255;
    mapping.linear = false;
    std::vector<unsigned char> grey = Image(w, h, 0), mask = Image(w, h, 0);
    RenderSliceRegion(volume, segmentation, g, mapping, PixelRect{0, w, 0, h}, grey.data(), mask.data());

    // Composites the same grey and mask into a fresh image on each call, so two results can differ
    // only through the two flags.
    auto composite = [&](bool soft, bool visible) {
        OverlayStyle style;
        style.r = 255;
        style.g = 0;
        style.b = 0;
        style.alpha = 0.4;
        style.visible = visible;
        style.softValues = soft;
        std::vector<unsigned char> display = Image(w, h, 0);
        CompositeRegion(grey.data(), mask.data(), display.data(), w, h, PixelRect{0, w, 0, h}, style);
        return display;
    };
    const std::vector<unsigned char> plain = composite(false, true), soft = composite(true, true);
    // Adding w selects the middle of the three rows, which has a neighbour both above and below.
    auto red = [w](const std::vector<unsigned char>& image, int x) { return int(image[3 * size_t(x + w)]); };
    auto green = [w](const std::vector<unsigned char>& image, int x) { return int(image[3 * size_t(x + w) + 1]); };

    for (int x = 0; x < w; ++x) {
        SCOPED_TRACE(x);
        const int g0 = grey[3 * size_t(x + w)];
        if (values[x] >= 0.5f || values[x] == 0) {
            for (int y = 0; y < h; ++y)
                for (int k = 0; k < 3; ++k)
                    EXPECT_EQ(soft[3 * size_t(x + w * y) + k], plain[3 * size_t(x + w * y) + k]);
        } else {
            EXPECT_EQ(red(plain, x), g0);  // without soft values nothing shows below 0.5
            // alpha x byte / 127 of the overlay: 0.25 is byte 63, an opacity of 0.198.
            const double a = 0.4 * int(values[x] * 255.0f) / 127;
            // The opacity also scales the grey down. For value 0.25 over a grey of 40, red is 255
            // * 0.198 + 40 * 0.802, truncated to 82, and green is just the grey's share, 32.
            EXPECT_EQ(red(soft, x), int(255 * a + g0 * (1 - a)));
            EXPECT_EQ(green(soft, x), int(g0 * (1 - a)));
        }
    }
    // A tint that grows with the value: the red excess over grey at 0.1, 0.25, 0.45.
    auto excess = [&](int x) { return red(soft, x) - grey[3 * size_t(x + w)]; };
    EXPECT_GT(excess(1), 0);
    EXPECT_GT(excess(2), excess(1));
    EXPECT_GT(excess(3), excess(2));
    EXPECT_EQ(composite(true, false), composite(false, false));  // a hidden overlay hides soft values too
}

// A scrolled client is a window onto the whole slice: each of its pixels must be the pixel of
// the unscrolled rendering at the same place in the slice, and must map to the same voxel.
TEST(SliceRender, ScrolledClientShowsTheSameSliceAsTheWholeContent) {
    std::mt19937 rng(99);
    const Point3i dims(13, 11, 7);
    const VoxelVolume volume = RandomVolume(rng, dims, -50, 300, false);
    const VoxelVolume segmentation = RandomVolume(rng, dims, 0, 1, false);
    GreyMapping m;
    m.intensityMin = -50;
    m.intensityMax = 300;
    for (const bool linear : {true, false}) {
        m.linear = linear;
        for (int orientation = 0; orientation < 3; ++orientation) {
            SCOPED_TRACE("orientation " + std::to_string(orientation) + (linear ? " linear" : " nearest"));
            // The whole slice is 97 x 83 pixels. The client shows 31 x 29 of them from (40, 37),
            // so it ends at column 70 and row 65, well inside the content.
            const int cw = 97, ch = 83, w = 31, h = 29, ox = 40, oy = 37;
            const SliceGeometry whole = MakeSliceGeometry(ByOrientation(orientation), dims, 3, cw, ch);
            std::vector<unsigned char> greyAll = Image(cw, ch, 0), maskAll = Image(cw, ch, 0);
            RenderSliceRegion(volume, segmentation, whole, m, {0, cw, 0, ch}, greyAll.data(), maskAll.data());

            SliceGeometry part = MakeSliceGeometry(ByOrientation(orientation), dims, 3, w, h);
            // The scale has to follow the content size, not the client size; otherwise the 31
            // pixels would span the full slice instead of their share of the 97.
            part.contentWidth = cw;
            part.contentHeight = ch;
            part.offsetX = ox;
            part.offsetY = oy;
            std::vector<unsigned char> grey = Image(w, h, 7), mask = Image(w, h, 7);
            RenderSliceRegion(volume, segmentation, part, m, {0, w, 0, h}, grey.data(), mask.data());
            int differing = 0;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    // i walks the client image, and j finds the same place in the whole image by
                    // adding the scroll offset to both coordinates.
                    const size_t i = 3 * (size_t(w) * y + x), j = 3 * (size_t(cw) * (y + oy) + x + ox);
                    differing += grey[i] != greyAll[j] || mask[i] != maskAll[j];
                    // Compared exactly, so the scrolled position may not carry even a rounding
                    // difference that could tip nearest sampling to another voxel.
                    EXPECT_EQ(ViewPixelToVolume(part, x, y), ViewPixelToVolume(whole, x + ox, y + oy));
                }
            EXPECT_EQ(differing, 0);
            // The inverse brings a voxel back to the client pixel it came from.
            double px = 0, py = 0;
            // The inverse has to take the offset off again: without that, pixel (12, 17) would
            // come back as (52, 54). The small tolerance allows for rounding in the scaling there
            // and back.
            VolumeToViewPixel(part, ViewPixelToVolume(part, 12, 17), px, py);
            EXPECT_NEAR(px, 12, 1e-9);
            EXPECT_NEAR(py, 17, 1e-9);
        }
    }
}
