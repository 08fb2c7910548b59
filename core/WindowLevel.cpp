#include "WindowLevel.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <locale>
#include <sstream>

WindowLevel WindowLevelOf(double b, double c, double lo, double hi) {
    const double range = hi - lo;
    WindowLevel wl;
    if (!(range > 0)) {
        wl.level = lo;
        return wl;
    }
    // Where g = 0.5 and how wide 0 < g < 1 is, in t: for c >= 0 the slope is 1 / (1 - c), for
    // c < 0 it is 1 + c, and the brightness moves the middle by b over the slope.
    double width, middle;
    if (c >= 0) {
        width = 1 - c;
        middle = 0.5 - width * b;
    } else {
        width = 1 / (1 + c);
        middle = 0.5 - width * b;
    }
    wl.window = width * range;
    wl.level = std::isfinite(width) ? lo + middle * range : std::numeric_limits<double>::quiet_NaN();
    return wl;
}

BrightnessContrast BrightnessContrastFor(const WindowLevel& wl, double lo, double hi) {
    const double range = hi - lo;
    BrightnessContrast bc;
    if (!(range > 0) || !(wl.window > 0) || !std::isfinite(wl.window) || !std::isfinite(wl.level)) return bc;
    const double w = wl.window / range, l = (wl.level - lo) / range;
    // Both branches of the curve give brightness (0.5 - l) / w.
    bc.contrast = w <= 1 ? 1 - w : 1 / w - 1;
    bc.brightness = (0.5 - l) / w;
    return bc;
}

bool DisplayedWindow(double b, double c, double lo, double hi, IntensityWindow& window) {
    window = {lo, hi};
    const double range = hi - lo;
    // Where the views' grey reaches 0 and 1, in t = (v - lo) / (hi - lo); see the mapping above.
    double t0, t1;
    if (c >= 0) {
        t0 = 0.5 - (0.5 + b) * (1 - c);
        t1 = 0.5 + (0.5 - b) * (1 - c);
    } else {
        t0 = (0.5 * c - b) / (1 + c);
        t1 = (1 + 0.5 * c - b) / (1 + c);
    }
    // The top measured from hi, so that t1 = 1 gives hi's own bits as t0 = 0 gives lo's.
    const double bottom = lo + t0 * range, top = hi - (1 - t1) * range;
    if (!std::isfinite(bottom) || !std::isfinite(top) || !(bottom <= top)) return false;
    window = {bottom, top};
    return true;
}

double RealWorldValue(double stored, const VolumeMetadata& meta) {
    const double slope = meta.getDouble(RESCALE_SLOPE, 1.0), intercept = meta.getDouble(RESCALE_INTERCEPT, 0.0);
    if (!std::isfinite(slope) || !std::isfinite(intercept) || slope == 0) return stored;
    return stored * slope + intercept;
}

bool HasRescale(const VolumeMetadata& meta) {
    const double slope = meta.getDouble(RESCALE_SLOPE, 1.0), intercept = meta.getDouble(RESCALE_INTERCEPT, 0.0);
    return std::isfinite(slope) && std::isfinite(intercept) && slope != 0 && (slope != 1 || intercept != 0);
}

bool PercentileRange(const VoxelVolume& volume, double lowFraction, double highFraction, double& low, double& high,
                     size_t samples) {
    const size_t count = volume.voxelsHeld();
    const size_t stride = std::max<size_t>(1, count / std::max<size_t>(samples, 1));
    std::vector<float> values;
    values.reserve(count / stride + 1);
    for (size_t i = 0; i < count; i += stride) {
        const float v = volume.value(i);
        if (std::isfinite(v)) values.push_back(v);
    }
    if (values.empty()) return false;
    auto at = [&values](double fraction) {
        const double f = std::clamp(fraction, 0.0, 1.0);
        const size_t k = size_t(std::llround(f * double(values.size() - 1)));
        std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(k), values.end());
        return double(values[k]);
    };
    low = at(lowFraction);
    high = at(highFraction);
    return true;
}

std::vector<WindowPreset> WindowPresets(const VoxelVolume& volume, double lo, double hi) {
    std::vector<WindowPreset> presets;
    presets.push_back({"Full range", {hi - lo, (lo + hi) / 2}});
    double p1 = 0, p99 = 0;
    if (!PercentileRange(volume, 0.01, 0.99, p1, p99)) return presets;
    // A volume that is mostly one value has p1 == p99; a window of the smallest visible width
    // is still better than none.
    const double width = std::max(p99 - p1, (hi - lo) / 200);
    presets.push_back({"Automatic (1st to 99th percentile)", {width, (p1 + p99) / 2}});

    const double slope = volume.meta.getDouble(RESCALE_SLOPE, 1.0);
    const double intercept = volume.meta.getDouble(RESCALE_INTERCEPT, 0.0);
    if (!(slope != 0) || !std::isfinite(slope) || !std::isfinite(intercept)) return presets;
    // The 1st percentile, not the minimum: nibabel's anatomical.nii, an MR, has a few voxels
    // down to -610, while a CT's air fills far more than a percent of its voxels.
    const double realLow = std::min(p1 * slope + intercept, p99 * slope + intercept);
    if (!(realLow <= -500)) return presets;
    struct Hu {
        const char* name;
        double window, level;
    };
    static const Hu ct[] = {{"Brain", 80, 40}, {"Soft tissue", 400, 40}, {"Lung", 1500, -600}, {"Bone", 1800, 400}};
    for (const Hu& h : ct)
        presets.push_back({h.name, {h.window / std::fabs(slope), (h.level - intercept) / slope}});
    return presets;
}

std::string WindowLevelText(const WindowLevel& wl, const VolumeMetadata& meta) {
    if (!std::isfinite(wl.window) || !std::isfinite(wl.level)) return "Window: all values mid-grey";
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out.precision(6);
    const double slope = HasRescale(meta) ? meta.getDouble(RESCALE_SLOPE, 1.0) : 1.0;
    // + 0.0: a level of -0 reads 0.
    out << "Window " << wl.window * std::fabs(slope) + 0.0 << ", level " << RealWorldValue(wl.level, meta) + 0.0;
    if (HasRescale(meta)) out << " (stored: " << wl.window + 0.0 << ", " << wl.level + 0.0 << ")";
    return out.str();
}
