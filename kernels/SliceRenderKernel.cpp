#include "SliceRenderKernel.h"

#include "BrushKernel.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

#include <omp.h>

int DisplayGrey(double value, const GreyMapping& m) {
    const double t = NormalizeIntensity(value, m.intensityMin, m.intensityMax);
    const double c = m.contrast;
    double a = c >= 0 ? (t - 0.5) / (1 - c) + 0.5 : (1 + c) * t - 0.5 * c;
    a += m.brightness;
    if (!(a >= 0)) a = 0;
    else if (a > 1) a = 1;
    return int(a * 255);
}

namespace {

// Where one pixel coordinate falls along one of the view's axes: the two voxels that
// trilinear sampling blends (clamped to the axis), the weight of the second, and the voxel
// nearest sampling takes. Precomputed per column and per row so that the pixel loop only
// adds offsets.
struct AxisSample {
    size_t lower = 0, upper = 0, nearest = 0;  // voxel offsets along the axis (index x stride)
    double fraction = 0;
};

AxisSample SampleAlong(double c, int count, size_t stride) {
    // The voxels the view model says a pixel reads (DirtyPixels relies on the same ones).
    const AxisVoxels v = VoxelsAt(c, count);
    AxisSample s;
    s.fraction = c - std::floor(c);
    s.lower = size_t(v.lower) * stride;
    s.upper = size_t(v.upper) * stride;
    s.nearest = size_t(v.nearest) * stride;
    return s;
}

// The interpolation along an axis on which the position is a whole number: the original
// formula (1 - 0) * s + 0 * s keeps s for every finite value but turns an infinity into
// NaN, and the display shows the two differently.
inline double Trivial(double s) { return s + 0.0 * s; }

// Blends the four voxels around a pixel in the order trilinear sampling uses (x before y
// before z): `first` is the sample along the lower-numbered of the view's two axes; the slice
// axis (`Normal`) contributes the trivial step at its place in that order.
template <int Normal, typename T>
inline float Bilinear(const T* base, const AxisSample& first, const AxisSample& second) {
    const double s00 = base[first.lower + second.lower], s10 = base[first.upper + second.lower];
    const double s01 = base[first.lower + second.upper], s11 = base[first.upper + second.upper];
    const double f1 = first.fraction, f2 = second.fraction;
    if constexpr (Normal == 2) {
        const double r = (1 - f2) * ((1 - f1) * s00 + f1 * s10) + f2 * ((1 - f1) * s01 + f1 * s11);
        return float(Trivial(r));
    } else if constexpr (Normal == 0) {
        const double r = (1 - f2) * ((1 - f1) * Trivial(s00) + f1 * Trivial(s10)) +
                         f2 * ((1 - f1) * Trivial(s01) + f1 * Trivial(s11));
        return float(r);
    } else {
        const double r = (1 - f2) * Trivial((1 - f1) * s00 + f1 * s10) + f2 * Trivial((1 - f1) * s01 + f1 * s11);
        return float(r);
    }
}

inline unsigned char MaskByte(float m) {
    // trunc(m) keeps its low 8 bits; a value out of the int range (or NaN) has none to keep.
    if (!(m > -2147483648.0f && m < 2147483648.0f)) return 0;
    return static_cast<unsigned char>(static_cast<int>(m));
}

// Below this many pixels a region is drawn on the calling thread alone. A brush's changed
// rectangle (some 130 x 130 pixels) takes a fraction of a millisecond that way; handed to a
// thread team it waits for a second core, which on a busy machine can take several
// milliseconds, on the path from a mouse motion to the screen.
constexpr size_t kParallelPixels = 256 * 256;

template <int Normal, bool AcrossFirst, typename V>
void RenderColumns(const V* vol, const float* seg, size_t sliceOffset, const GreyMapping& m,
                   const std::vector<AxisSample>& across, const std::vector<AxisSample>& down, PixelRect r,
                   int width, bool prefetch, unsigned char* grey, unsigned char* mask) {
    const int columns = r.x1 - r.x0;
    const bool parallel = size_t(columns) * size_t(r.y1 - r.y0) >= kParallelPixels;
    const V* volBase = vol + sliceOffset;
    const float* segBase = seg ? seg + sliceOffset : nullptr;
    const double lo = m.intensityMin, hi = m.intensityMax, b = m.brightness, c = m.contrast;
    const bool linear = m.linear;
#pragma omp parallel if (parallel)
    {
        // A contiguous block of columns per thread; inside it row by row, so that the voxels
        // of neighbouring columns, which are near each other in memory, are read together.
        const int threads = omp_get_num_threads(), t = omp_get_thread_num();
        const int xBegin = r.x0 + int((long long)columns * t / threads);
        const int xEnd = r.x0 + int((long long)columns * (t + 1) / threads);
        for (int y = r.y0; y < r.y1; ++y) {
            const AxisSample& d = down[y - r.y0];
            const AxisSample* nextRow = y + 1 < r.y1 ? &down[y + 1 - r.y0] : nullptr;
            unsigned char* greyRow = grey + 3 * (size_t(width) * y);
            unsigned char* maskRow = mask + 3 * (size_t(width) * y);
            for (int x = xBegin; x < xEnd; ++x) {
                const AxisSample& a = across[x - r.x0];
                if (prefetch) {
                    // Where the across axis is not x, neighbouring voxels are a row of the
                    // volume or more apart, on another page every second column, and the
                    // hardware does not fetch ahead there: the voxels of the next row are
                    // asked for while this row is worked.
                    if (nextRow) {
                        __builtin_prefetch(volBase + a.lower + nextRow->lower);
                        __builtin_prefetch(volBase + a.upper + nextRow->lower);
                        if (segBase) {
                            __builtin_prefetch(segBase + a.lower + nextRow->lower);
                            __builtin_prefetch(segBase + a.upper + nextRow->lower);
                        }
                    }
                }
                float value, segValue;
                if (linear) {
                    value = AcrossFirst ? Bilinear<Normal>(volBase, a, d) : Bilinear<Normal>(volBase, d, a);
                    segValue = segBase ? (AcrossFirst ? Bilinear<Normal>(segBase, a, d) : Bilinear<Normal>(segBase, d, a))
                                       : 0.0f;
                } else {
                    value = float(volBase[a.nearest + d.nearest]);
                    segValue = segBase ? segBase[a.nearest + d.nearest] : 0.0f;
                }
                const double tn = NormalizeIntensity(value, lo, hi);
                double level = c >= 0 ? (tn - 0.5) / (1 - c) + 0.5 : (1 + c) * tn - 0.5 * c;
                level += b;
                if (!(level >= 0)) level = 0;
                else if (level > 1) level = 1;
                const unsigned char g = static_cast<unsigned char>(int(level * 255));
                const unsigned char mb = MaskByte(segValue * 255.0f);
                unsigned char* gp = greyRow + 3 * size_t(x);
                unsigned char* mp = maskRow + 3 * size_t(x);
                gp[0] = gp[1] = gp[2] = g;
                mp[0] = mp[1] = mp[2] = mb;
            }
        }
    }
}

PixelRect Clip(PixelRect r, int width, int height) {
    r.x0 = std::max(r.x0, 0);
    r.y0 = std::max(r.y0, 0);
    r.x1 = std::min(r.x1, width);
    r.y1 = std::min(r.y1, height);
    return r;
}

}  // namespace

void RenderSliceRegion(const VoxelVolume& volume, const VoxelVolume& segmentation, const SliceGeometry& g,
                       const GreyMapping& mapping, PixelRect rect, unsigned char* grey, unsigned char* mask) {
    const PixelRect r = Clip(rect, g.width, g.height);
    if (r.x0 >= r.x1 || r.y0 >= r.y1) return;
    const Point3i dims = volume.getDims();
    if (dims.x < 1 || dims.y < 1 || dims.z < 1 || volume.voxelsHeld() != size_t(dims.x) * dims.y * dims.z) return;
    const bool haveSegmentation = segmentation.getDims() == dims && segmentation.voxels.size() == volume.voxelsHeld();

    // Axis strides in voxels: across, down, and along the slices.
    const ViewAxes& o = g.axes;
    const size_t strides[3] = {1, size_t(dims.x), size_t(dims.x) * dims.y};
    const size_t strideAcross = strides[o.across], strideDown = strides[o.down], strideSlice = strides[o.normal];
    const int sliceCount = AxisOf(dims, o.normal);
    const size_t sliceOffset = size_t(std::clamp(g.slice, 0, sliceCount - 1)) * strideSlice;

    // The view's mapping (SliceGeometry), one axis at a time.
    std::vector<AxisSample> across(size_t(r.x1 - r.x0)), down(size_t(r.y1 - r.y0));
    for (int x = r.x0; x < r.x1; ++x)
        across[size_t(x - r.x0)] = SampleAlong(AcrossCoordinate(g, x), g.voxelsAcross, strideAcross);
    for (int y = r.y0; y < r.y1; ++y)
        down[size_t(y - r.y0)] = SampleAlong(DownCoordinate(g, y), g.voxelsDown, strideDown);

    const float* seg = haveSegmentation ? segmentation.data() : nullptr;
    const bool prefetch = o.across != 0;
    const bool acrossFirst = o.across < o.down;
    auto render = [&](auto normal, auto first) {
        volume.visit([&](const auto* vol) {
            RenderColumns<decltype(normal)::value, decltype(first)::value>(vol, seg, sliceOffset, mapping, across, down,
                                                                           r, g.width, prefetch, grey, mask);
        });
    };
    using T = std::true_type;
    using F = std::false_type;
    switch (o.normal) {
    case 0: acrossFirst ? render(std::integral_constant<int, 0>(), T()) : render(std::integral_constant<int, 0>(), F()); break;
    case 1: acrossFirst ? render(std::integral_constant<int, 1>(), T()) : render(std::integral_constant<int, 1>(), F()); break;
    default: acrossFirst ? render(std::integral_constant<int, 2>(), T()) : render(std::integral_constant<int, 2>(), F()); break;
    }
}

void CompositeRegion(const unsigned char* grey, const unsigned char* mask, unsigned char* display, int width,
                     int height, PixelRect rect, const OverlayStyle& style) {
    const PixelRect r = Clip(rect, width, height);
    if (r.x0 >= r.x1 || r.y0 >= r.y1) return;
    // The blend depends only on the grey level, so it is worked out once per level.
    unsigned char blend[256][3];
    const int overlay[3] = {style.r, style.g, style.b};
    for (int level = 0; level < 256; ++level)
        for (int k = 0; k < 3; ++k)
            blend[level][k] = static_cast<unsigned char>(int(overlay[k] * style.alpha + level * (1 - style.alpha)));
    const unsigned char pure[3] = {static_cast<unsigned char>(style.r & 0xff), static_cast<unsigned char>(style.g & 0xff),
                                   static_cast<unsigned char>(style.b & 0xff)};
    const bool soft = style.softValues;
    const double softStep = style.alpha / 127;
    const bool parallel = size_t(r.x1 - r.x0) * size_t(r.y1 - r.y0) >= kParallelPixels;
    auto maskAt = [mask, width](int x, int y) { return mask[3 * (size_t(width) * y + x)]; };
#pragma omp parallel for schedule(static) if (parallel)
    for (int y = r.y0; y < r.y1; ++y) {
        for (int x = r.x0; x < r.x1; ++x) {
            const size_t i = 3 * (size_t(width) * y + x);
            const unsigned char g = grey[i];
            unsigned char* out = display + i;
            if (!style.visible || mask[i] < 128) {
                // Byte 127 (0.498 up to a value of exactly 0.5) stays clear: 0.5 is not segmented
                // and has always shown as plain grey.
                if (soft && style.visible && mask[i] > 0 && mask[i] < 127) {
                    const double a = softStep * mask[i];
                    for (int k = 0; k < 3; ++k) out[k] = static_cast<unsigned char>(int(overlay[k] * a + g * (1 - a)));
                } else {
                    out[0] = out[1] = out[2] = g;
                }
                continue;
            }
            const bool rim = (x + 1 < width && maskAt(x + 1, y) <= 127) || (x > 0 && maskAt(x - 1, y) <= 127) ||
                             (y + 1 < height && maskAt(x, y + 1) <= 127) || (y > 0 && maskAt(x, y - 1) <= 127);
            const unsigned char* colour = rim ? pure : blend[g];
            out[0] = colour[0];
            out[1] = colour[1];
            out[2] = colour[2];
        }
    }
}


void RenderLabelsRegion(const Point3i& dims, const SliceGeometry& g, bool linear, PixelRect rect, unsigned drawnRow,
                        bool drawnVisible, const std::vector<SliceLabel>& others, unsigned char* mask) {
    const PixelRect r = Clip(rect, g.width, g.height);
    if (r.x0 >= r.x1 || r.y0 >= r.y1 || dims.x < 1 || dims.y < 1 || dims.z < 1) return;
    const ViewAxes& o = g.axes;
    const int sliceCount = AxisOf(dims, o.normal);
    const int slice = std::clamp(g.slice, 0, sliceCount - 1);
    constexpr int E = 16;
    const int strides[3] = {1, E, E * E};
    const int strideAcross = strides[o.across], strideDown = strides[o.down];
    const int sliceInBlock = (slice % E) * strides[o.normal];
    std::vector<AxisSample> across(size_t(r.x1 - r.x0)), down(size_t(r.y1 - r.y0));
    // Sampled along the view's own mapping, as RenderSliceRegion samples (strides of 1: the
    // samples are voxel indices along each axis, looked up in the blocks below).
    for (int x = r.x0; x < r.x1; ++x) across[size_t(x - r.x0)] = SampleAlong(AcrossCoordinate(g, x), g.voxelsAcross, 1);
    for (int y = r.y0; y < r.y1; ++y) down[size_t(y - r.y0)] = SampleAlong(DownCoordinate(g, y), g.voxelsDown, 1);
    auto value = [&](const SliceLabel& l, size_t u, size_t v) -> double {
        const float* block = l.blocks[u / E + size_t(l.blocksAcross) * (v / E)];
        return block ? block[int(u % E) * strideAcross + int(v % E) * strideDown + sliceInBlock] : 0.0;
    };
    const bool parallel = size_t(r.x1 - r.x0) * size_t(r.y1 - r.y0) >= kParallelPixels;
#pragma omp parallel for schedule(static) if (parallel)
    for (int y = r.y0; y < r.y1; ++y) {
        const AxisSample& d = down[size_t(y - r.y0)];
        for (int x = r.x0; x < r.x1; ++x) {
            const AxisSample& a = across[size_t(x - r.x0)];
            unsigned char* m = mask + 3 * (size_t(g.width) * y + x);
            if (!drawnVisible) m[0] = 0;
            unsigned row = drawnRow;
            for (const SliceLabel& l : others) {
                float f;
                if (linear) {
                    const double fa = a.fraction, fd = d.fraction;
                    f = float((1 - fd) * ((1 - fa) * value(l, a.lower, d.lower) + fa * value(l, a.upper, d.lower)) +
                              fd * ((1 - fa) * value(l, a.lower, d.upper) + fa * value(l, a.upper, d.upper)));
                } else {
                    f = float(value(l, a.nearest, d.nearest));
                }
                const unsigned char b = MaskByte(f * 255.0f);
                if (b > m[0]) {
                    m[0] = b;
                    row = l.row;
                }
            }
            m[1] = static_cast<unsigned char>(row & 0xff);
            m[2] = static_cast<unsigned char>((row >> 8) & 0xff);
        }
    }
}

void CompositeLabelsRegion(const unsigned char* grey, const unsigned char* mask, unsigned char* display, int width,
                           int height, PixelRect rect, const OverlayStyle& style,
                           const std::vector<std::array<unsigned char, 3>>& colours) {
    const PixelRect r = Clip(rect, width, height);
    if (r.x0 >= r.x1 || r.y0 >= r.y1 || colours.empty()) return;
    const double alpha = style.alpha, softStep = style.alpha / 127;
    const bool parallel = size_t(r.x1 - r.x0) * size_t(r.y1 - r.y0) >= kParallelPixels;
    auto at = [mask, width](int x, int y) { return mask + 3 * (size_t(width) * y + x); };
    auto rowOf = [&colours](const unsigned char* m) { return std::min<size_t>(size_t(m[1]) | size_t(m[2]) << 8, colours.size() - 1); };
#pragma omp parallel for schedule(static) if (parallel)
    for (int y = r.y0; y < r.y1; ++y) {
        for (int x = r.x0; x < r.x1; ++x) {
            const size_t i = 3 * (size_t(width) * y + x);
            const unsigned char g = grey[i];
            unsigned char* out = display + i;
            const unsigned char* m = mask + i;
            const size_t row = rowOf(m);
            const std::array<unsigned char, 3>& c = colours[row];
            if (!style.visible || m[0] < 128) {
                if (style.softValues && style.visible && m[0] > 0 && m[0] < 127) {
                    const double a = softStep * m[0];
                    for (int k = 0; k < 3; ++k) out[k] = static_cast<unsigned char>(int(c[size_t(k)] * a + g * (1 - a)));
                } else {
                    out[0] = out[1] = out[2] = g;
                }
                continue;
            }
            auto apart = [&](int nx, int ny) {
                const unsigned char* n = at(nx, ny);
                return n[0] <= 127 || rowOf(n) != row;
            };
            const bool rim = (x + 1 < width && apart(x + 1, y)) || (x > 0 && apart(x - 1, y)) ||
                             (y + 1 < height && apart(x, y + 1)) || (y > 0 && apart(x, y - 1));
            for (int k = 0; k < 3; ++k)
                out[k] = rim ? c[size_t(k)] : static_cast<unsigned char>(int(c[size_t(k)] * alpha + g * (1 - alpha)));
        }
    }
}
