// Window and level against brightness and contrast, checked through the renderer's own grey
// mapping, and the presets a volume offers.
#include "SliceRenderKernel.h"
#include "WindowLevel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

// Takes the sliders as BrightnessContrastFor returns them, with the range they were computed for.
// The pair has no meaning without that range: the same sliders over another lo and hi show another
// window.
int Grey(double value, const BrightnessContrast& bc, double lo, double hi) {
    GreyMapping m;
    m.intensityMin = lo;
    m.intensityMax = hi;
    m.brightness = bc.brightness;
    m.contrast = bc.contrast;
    return DisplayGrey(value, m);
}

}  // namespace

TEST(WindowLevel, KnownSettingsOfTheSliders) {
    const double lo = -1000, hi = 3000;  // a range of 4000
    struct Row {
        const char* name;
        double b, c, window, level;
    };
    // The expected figures follow one rule. From contrast 0 up the window is range x (1 - c),
    // below 0 it is range / (1 + c), and the level is the middle of the range minus b x window.
    // For b 0.25 and c 0.75 that gives 4000 x 0.25 = 1000 and 1000 - 0.25 x 1000 = 750.
    const Row rows[] = {
        {"neutral: the whole range", 0, 0, 4000, 1000},
        {"contrast 0.5 halves the window", 0, 0.5, 2000, 1000},
        {"contrast -0.5 doubles it", 0, -0.5, 8000, 1000},
        {"brightness 0.5 puts the middle grey at the range's bottom", 0.5, 0, 4000, -1000},
        {"brightness lowers the level by b x window", 0.25, 0.75, 1000, 750},
        {"contrast 1 is a threshold at the level", 0, 1, 0, 1000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const WindowLevel wl = WindowLevelOf(row.b, row.c, lo, hi);
        EXPECT_NEAR(wl.window, row.window, 1e-9);
        EXPECT_NEAR(wl.level, row.level, 1e-9);
    }
    // At contrast -1 the divisor 1 + c is 0, so the window is infinite. The level must then be
    // NaN, not an infinity, whatever the brightness.
    const WindowLevel flat = WindowLevelOf(0.3, -1, lo, hi);
    EXPECT_TRUE(std::isinf(flat.window));
    EXPECT_TRUE(std::isnan(flat.level));
    EXPECT_EQ(WindowLevelOf(0, 0, 5, 5).window, 0);
}

TEST(WindowLevel, InverseGivesBackEverySliderSetting) {
    // The contrasts cover both branches of the rule, with -0.005 and 0 close to where they meet.
    // They stay off -1 and 1, where the window is infinite or zero and the brightness cannot be
    // recovered from the level.
    for (double c : {-0.95, -0.5, -0.005, 0.0, 0.3, 0.985})
        for (double b : {-1.0, -0.25, 0.0, 0.6, 1.0}) {
            SCOPED_TRACE(testing::Message() << "b " << b << " c " << c);
            const BrightnessContrast bc = BrightnessContrastFor(WindowLevelOf(b, c, -50, 200), -50, 200);
            EXPECT_NEAR(bc.brightness, b, 1e-9);
            EXPECT_NEAR(bc.contrast, c, 1e-9);
        }
    // Contrast 1 gives a window of 0, but a window of 0 comes back as contrast 0, so this setting
    // does not survive the round trip.
    EXPECT_EQ(BrightnessContrastFor({0, 10}, 0, 100).contrast, 0);  // no window at all
    EXPECT_EQ(BrightnessContrastFor({50, 10}, 7, 7).brightness, 0);  // no range
}

// The views, not the formula: after a preset, values at the window's edges show black and
// white and the level mid-grey, also for windows far narrower or wider than the range.
TEST(WindowLevel, PresetsShowTheirWindowInTheViews) {
    const double lo = -1024, hi = 3071;
    // The middle of the range is 1023.5, so the last entry is the neutral setting. The others need
    // contrasts of either sign: 1 - 80 / 4095 is about 0.98, 4095 / 9000 - 1 about -0.54.
    // Brightness may go far beyond 1, as for the first: (1023.5 - 40) / 80 is about 12.3.
    const WindowLevel windows[] = {{80, 40}, {400, 40}, {1500, -600}, {1800, 400}, {9000, 2000}, {4095, 1023.5}};
    for (const WindowLevel& wl : windows) {
        SCOPED_TRACE(testing::Message() << "W " << wl.window << " L " << wl.level);
        const BrightnessContrast bc = BrightnessContrastFor(wl, lo, hi);
        EXPECT_GT(bc.contrast, -1);
        EXPECT_LT(bc.contrast, 1);
        // A step is a hundredth of the window, about 2.5 of the 255 greys. Two steps inside an
        // edge are therefore about 5 greys away from black or white, which no rounding can hide.
        // For window 80, level 40 the step is 0.8 and the values tried are -0.8, 1.6, 80.8 and
        // 78.4.
        const double edge = wl.window / 2, step = wl.window / 100;
        EXPECT_EQ(Grey(wl.level - edge - step, bc, lo, hi), 0);
        EXPECT_GT(Grey(wl.level - edge + 2 * step, bc, lo, hi), 0);
        EXPECT_EQ(Grey(wl.level + edge + step, bc, lo, hi), 255);
        EXPECT_LT(Grey(wl.level + edge - 2 * step, bc, lo, hi), 255);
        // The level falls on 127.5, so the tolerance accepts it rounded either way.
        EXPECT_NEAR(Grey(wl.level, bc, lo, hi), 127, 1);
        const WindowLevel back = WindowLevelOf(bc.brightness, bc.contrast, lo, hi);
        EXPECT_NEAR(back.window, wl.window, 1e-6);
        EXPECT_NEAR(back.level, wl.level, 1e-6);
    }
}

TEST(WindowLevel, PercentilesIgnoreNonNumbersAndSample) {
    VoxelVolume v(Point3i(1000, 1, 2), Point3d(1, 1, 1));
    for (int i = 0; i < 1000; ++i) v.voxels[size_t(i)] = float(i);
    for (int i = 1000; i < 2000; ++i) v.voxels[size_t(i)] = std::numeric_limits<float>::quiet_NaN();
    v.voxels[1500] = std::numeric_limits<float>::infinity();
    double p1 = 0, p99 = 0;
    ASSERT_TRUE(PercentileRange(v, 0.01, 0.99, p1, p99));
    EXPECT_NEAR(p1, 10, 1);
    EXPECT_NEAR(p99, 989, 1);
    // 2000 voxels with a limit of 100 give the stride of 20. It takes 0, 20, ... 980 from the
    // numbers and also lands on the infinity at 1500. Neighbouring samples lie 20 apart, hence the
    // wider tolerance.
    ASSERT_TRUE(PercentileRange(v, 0.01, 0.99, p1, p99, 100));  // every 20th voxel: 50 numbers
    EXPECT_NEAR(p1, 10, 20);
    EXPECT_NEAR(p99, 989, 20);
    VoxelVolume empty(Point3i(2, 1, 1), Point3d(1, 1, 1));
    empty.voxels.assign(2, std::numeric_limits<float>::quiet_NaN());
    // Without a single number there is no percentile to give, and the call reports that by
    // returning false.
    EXPECT_FALSE(PercentileRange(empty, 0.01, 0.99, p1, p99));
}

TEST(WindowLevel, CtPresetsOnlyForCtValuesAndInStoredUnits) {
    // Comparing whole lists of names checks the order as well, which the indices used below rely
    // on.
    auto names = [](const std::vector<WindowPreset>& presets) {
        std::vector<std::string> out;
        for (const WindowPreset& p : presets) out.push_back(p.name);
        return out;
    };
    VoxelVolume ct(Point3i(10, 10, 1), Point3d(1, 1, 1));
    for (size_t i = 0; i < ct.voxels.size(); ++i) ct.voxels[i] = float(40 * i);  // stored 0..3960
    ct.meta.setDouble(RESCALE_SLOPE, 1);
    ct.meta.setDouble(RESCALE_INTERCEPT, -1024);
    const std::vector<WindowPreset> presets = WindowPresets(ct, 0, 3960);
    EXPECT_EQ(names(presets), (std::vector<std::string>{"Full range", "Automatic (1st to 99th percentile)", "Brain",
                                                        "Soft tissue", "Lung", "Bone"}));
    EXPECT_NEAR(presets[0].window.window, 3960, 1e-9);
    EXPECT_NEAR(presets[0].window.level, 1980, 1e-9);
    // Stored = (HU - intercept) / slope, so the level moves with the intercept while the width
    // only scales: 40 + 1024 = 1064, and the width stays 80.
    EXPECT_NEAR(presets[2].window.window, 80, 1e-9);     // brain, HU 40 is stored 1064
    EXPECT_NEAR(presets[2].window.level, 1064, 1e-9);
    EXPECT_NEAR(presets[4].window.level, 424, 1e-9);     // lung, HU -600

    ct.meta.setDouble(RESCALE_SLOPE, 2);  // stored values are half the HU
    ct.meta.setDouble(RESCALE_INTERCEPT, -2048);
    const std::vector<WindowPreset> halved = WindowPresets(ct, 0, 3960);
    // Stops the test here if presets are absent, since the next lines index the vector.
    ASSERT_EQ(halved.size(), 6u);
    EXPECT_NEAR(halved[2].window.window, 40, 1e-9);
    // (40 + 2048) / 2 = 1044, and the width of 80 HU becomes 40.
    EXPECT_NEAR(halved[2].window.level, 1044, 1e-9);

    VoxelVolume mr(Point3i(10, 10, 1), Point3d(1, 1, 1));  // no rescale, nothing below 0
    for (size_t i = 0; i < mr.voxels.size(); ++i) mr.voxels[i] = float(i);
    EXPECT_EQ(names(WindowPresets(mr, 0, 99)),
              (std::vector<std::string>{"Full range", "Automatic (1st to 99th percentile)"}));
    mr.voxels[7] = -610;  // a stray voxel far below: still no CT
    // The low end passed in is -610 too, so a low minimum alone must not bring the CT presets.
    EXPECT_EQ(WindowPresets(mr, -610, 99).size(), 2u);
}

TEST(WindowLevel, TextInStoredAndRescaledValues) {
    VolumeMetadata plain, ct, identity;
    ct.setDouble(RESCALE_SLOPE, 1);
    ct.setDouble(RESCALE_INTERCEPT, -1024);
    identity.setDouble(RESCALE_SLOPE, 1);
    identity.setDouble(RESCALE_INTERCEPT, 0);
    EXPECT_EQ(WindowLevelText({4095, 1023.5}, plain), "Window 4095, level 1023.5");
    // The rescaled figures come first: 80 x 1 for the width, 1064 - 1024 = 40 for the level. The
    // stored ones follow only where the rescale changes something, as the identity case shows.
    EXPECT_EQ(WindowLevelText({80, 1064}, ct), "Window 80, level 40 (stored: 80, 1064)");
    EXPECT_EQ(WindowLevelText({80, 1064}, identity), "Window 80, level 1064");
    // Tiny remainders of the arithmetic and the sign of a negative zero must not reach the user.
    EXPECT_EQ(WindowLevelText({81.900000000001, -0.0}, plain), "Window 81.9, level 0");
    EXPECT_EQ(WindowLevelText(WindowLevelOf(0, -1, 0, 100), plain), "Window: all values mid-grey");
}
