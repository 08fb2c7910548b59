#pragma once
// Brightness and contrast expressed as the window and level radiologists think in, and back;
// the window presets a volume offers. No toolkit here.
//
// The views map a value v through t = (v - lo) / (hi - lo), then g = (t - 0.5) / (1 - c) + 0.5
// for contrast c >= 0 or g = (1 + c) t - 0.5 c for c < 0, plus brightness b, clamped to 0..1.
// Grey 0 to 1 is thus the ramp of values whose width is the window and whose middle the level.

#include "VoxelVolume.h"

#include <string>
#include <vector>

// In the volume's stored values (before any rescale slope and intercept).
struct WindowLevel {
    double window = 0, level = 0;
};

struct BrightnessContrast {
    double brightness = 0, contrast = 0;
};

// The window and level that brightness b and contrast c show over the intensity range lo..hi.
// Contrast 1 gives window 0 (a threshold at the level); contrast -1 an infinite window (every
// value mid-grey) and a level of NaN. A range of zero width gives window 0.
WindowLevel WindowLevelOf(double brightness, double contrast, double lo, double hi);

// The brightness and contrast that show `wl` over lo..hi: contrast in (-1, 1), brightness
// whatever the level needs (beyond -1..1 for a narrow window far from the middle of the range,
// which the sliders cannot show but the views draw exactly). A window of 0 or less, or a range
// of zero width, gives 0, 0.
BrightnessContrast BrightnessContrastFor(const WindowLevel& wl, double lo, double hi);

// The grey values that the views spread from black to white: at and below `bottom` a value is
// drawn black, at and above `top` white (before brightness and contrast clamp it).
struct IntensityWindow {
    double bottom = 0, top = 0;
};

// The window that brightness b and contrast c show over the intensity range lo..hi; exactly
// lo..hi at b = c = 0. Contrast 1 gives a window of zero width (a threshold); false, with
// lo..hi in `window`, when the views draw every value alike (contrast -1) or the result is not
// finite.
bool DisplayedWindow(double brightness, double contrast, double lo, double hi, IntensityWindow& window);

// A stored value in real-world units: times RESCALE_SLOPE plus RESCALE_INTERCEPT (1 and 0 when
// missing or unusable).
double RealWorldValue(double stored, const VolumeMetadata& meta);
// True when the metadata carries a usable rescale other than slope 1, intercept 0.
bool HasRescale(const VolumeMetadata& meta);

// The values below which `lowFraction` and `highFraction` of the volume's numbers lie
// (NaN and infinities left out), estimated from at most `samples` voxels taken at an even
// stride. False when the volume holds no finite value.
bool PercentileRange(const VoxelVolume& volume, double lowFraction, double highFraction, double& low, double& high,
                     size_t samples = size_t(1) << 20);

struct WindowPreset {
    std::string name;
    WindowLevel window;  // stored values
};

// The presets of a volume whose range is lo..hi: "Full range" and "Automatic (1st to 99th
// percentile)" when it holds any finite value; when its 1st percentile, through RESCALE_SLOPE
// and RESCALE_INTERCEPT (1 and 0 when missing), is -500 or below, as CT's air makes it, also
// the CT windows "Brain" (W 80,
// L 40), "Soft tissue" (W 400, L 40), "Lung" (W 1500, L -600) and "Bone" (W 1800, L 400) in
// Hounsfield units, converted to stored values.
std::vector<WindowPreset> WindowPresets(const VoxelVolume& volume, double lo, double hi);

// "Window 80, level 40" in real-world values (the stored values through RESCALE_SLOPE and
// RESCALE_INTERCEPT), with the stored figures after them when the rescale is not 1 and 0
// ("Window 80, level 40 (stored: 80, 1064)"); `wl` itself is in stored values. "Window: all
// values mid-grey" for an infinite window. Numbers with up to 6 significant digits, in the C
// locale.
std::string WindowLevelText(const WindowLevel& wl, const VolumeMetadata& meta);
