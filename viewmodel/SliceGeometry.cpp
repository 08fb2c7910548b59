/*
 * Converts between the client pixels of one slice view and voxel coordinates, and works out layout
 * from plain numbers, keeping no state between calls. AcrossCoordinate and DownCoordinate are the
 * forward mapping, which ViewPixelToVolume and DirtyPixels build on; VolumeToViewPixel inverts it,
 * so both directions must change together. A geometry starts unscrolled, and a caller that zooms
 * or scrolls then overwrites its content size and offsets. SliceBand knows no scroll, so its
 * caller subtracts the offsets.
 */
#include "SliceGeometry.h"

#include <algorithm>
#include <cmath>

SliceGeometry MakeSliceGeometry(const ViewAxes& axes, const Point3i& dims, int slice, int width, int height) {
    SliceGeometry g;
    g.axes = axes;
    g.slice = slice;
    g.width = width;
    g.height = height;
    g.contentWidth = width;
    g.contentHeight = height;
    g.voxelsAcross = AxisOf(dims, axes.across);
    g.voxelsDown = AxisOf(dims, axes.down);
    return g;
}

double AcrossCoordinate(const SliceGeometry& g, double px) {
    // With 100 voxels over 400 content pixels and an offset of 40, px 60 gives 100 * 100 / 400 =
    // 25, or 99 - 25 = 74 when flipped. A flipped axis can fall below 0 at its far end (content
    // pixel 399 gives -0.75), so code that reads voxels must clamp.
    const double u = g.voxelsAcross * (px + g.offsetX) / g.contentWidth;
    return g.axes.flipAcross ? (g.voxelsAcross - 1) - u : u;
}

double DownCoordinate(const SliceGeometry& g, double py) {
    const double v = g.voxelsDown * (py + g.offsetY) / g.contentHeight;
    return g.axes.flipDown ? (g.voxelsDown - 1) - v : v;
}

Point3d ViewPixelToVolume(const SliceGeometry& g, double px, double py) {
    // Every element gets a value only while across, down and normal are a permutation of 0, 1 and
    // 2.
    double c[3];
    c[g.axes.across] = AcrossCoordinate(g, px);
    c[g.axes.down] = DownCoordinate(g, py);
    c[g.axes.normal] = g.slice;
    return Point3d(c[0], c[1], c[2]);
}

void VolumeToViewPixel(const SliceGeometry& g, const Point3d& p, double& px, double& py) {
    const double across = AxisOf(p, g.axes.across), down = AxisOf(p, g.axes.down);
    const double u = g.axes.flipAcross ? (g.voxelsAcross - 1) - across : across;
    const double v = g.axes.flipDown ? (g.voxelsDown - 1) - down : down;
    px = u * g.contentWidth / g.voxelsAcross - g.offsetX;
    py = v * g.contentHeight / g.voxelsDown - g.offsetY;
}

ScrollPosition ClampScroll(const SliceGeometry& g, ScrollPosition offset) {
    // std::clamp needs an upper bound no lower than its lower one, so content smaller than the
    // client gets the range 0 to 0.
    offset.x = std::clamp(offset.x, 0, std::max(g.contentWidth - g.width, 0));
    offset.y = std::clamp(offset.y, 0, std::max(g.contentHeight - g.height, 0));
    return offset;
}

ScrollPosition ScrollPlacing(const SliceGeometry& g, const Point3d& p, double px, double py) {
    SliceGeometry unscrolled = g;
    // Without an offset the inverse yields a position in the whole content; taking away the wanted
    // client position leaves the scroll. A voxel at content pixel 100, wanted at client pixel 60,
    // needs an offset of 40.
    unscrolled.offsetX = unscrolled.offsetY = 0;
    double x = 0, y = 0;
    VolumeToViewPixel(unscrolled, p, x, y);
    return ClampScroll(g, {int(std::lround(x - px)), int(std::lround(y - py))});
}

AxisVoxels VoxelsAt(double c, int n) {
    auto clampIndex = [n](long long i) { return int(std::clamp<long long>(i, 0, n - 1)); };
    AxisVoxels v;
    v.lower = clampIndex((long long)std::floor(c));
    v.upper = clampIndex((long long)std::ceil(c));
    // The cast truncates towards zero where floor would round down, but that differs only for
    // negative sums, which clamp to 0 either way.
    v.nearest = clampIndex((long long)(c + 0.5));
    return v;
}

namespace {

// The client pixels [first, last) along one axis whose voxels reach [from, to). The voxels a
// pixel reads rise (or fall) with the pixel, so those pixels are one run; a scan of the
// client's pixels finds it exactly, at the cost of a few hundred comparisons per box.
void ReachedRun(int clientPixels, int from, int to, int n, double (*coordinate)(const SliceGeometry&, double),
                const SliceGeometry& g, int& first, int& last) {
    first = 0;
    last = 0;
    bool found = false;
    for (int p = 0; p < clientPixels; ++p) {
        const AxisVoxels v = VoxelsAt(coordinate(g, p), n);
        const int lo = std::min(v.lower, v.upper), hi = std::max(v.lower, v.upper);
        // The nearest voxel is one of these two, so testing the pair covers both samplings. For
        // voxel 10 of 100 over 400 pixels, pixel 37 (coordinate 9.25) is the first to blend it and
        // 43 (10.75) the last, giving [37, 44).
        if (hi < from || lo >= to) continue;
        if (!found) first = p;
        found = true;
        last = p + 1;
    }
}

}  // namespace

PixelRect DirtyPixels(const SliceGeometry& g, const Point3i& from, const Point3i& to) {
    PixelRect r;
    const int normal = g.axes.normal;
    if (from.x >= to.x || from.y >= to.y || from.z >= to.z) return r;
    if (g.slice < AxisOf(from, normal) || g.slice >= AxisOf(to, normal)) return r;
    // Columns and rows map independently, so one run along each axis describes the whole
    // rectangle.
    ReachedRun(g.width, AxisOf(from, g.axes.across), AxisOf(to, g.axes.across), g.voxelsAcross, AcrossCoordinate, g,
               r.x0, r.x1);
    ReachedRun(g.height, AxisOf(from, g.axes.down), AxisOf(to, g.axes.down), g.voxelsDown, DownCoordinate, g, r.y0,
               r.y1);
    if (r.empty()) return PixelRect();
    return r;
}

BandRect SliceBand(const ViewAxes& view, int activePlane, int activeSlice, int width, int height, int voxelsAcross,
                   int voxelsDown) {
    BandRect band;
    const int sliceAxis = ViewAxes::NormalOfPlane(activePlane);
    if (sliceAxis < 0 || activePlane == view.plane() || voxelsAcross < 1 || voxelsDown < 1) return band;
    // Widened so that the products with the pixel sizes below are not computed in int.
    const long long s = activeSlice;
    if (sliceAxis == view.across) {
        band.visible = true;
        // Slice 10 of 100, flipped, over 400 pixels is column 89: x = 356 and 4 pixels wide, where
        // VolumeToViewPixel also puts voxel 10.
        const long long column = view.flipAcross ? (voxelsAcross - 1 - s) : s;
        band.x = double(column * width) * (1.0 / voxelsAcross);
        band.width = double(width) / voxelsAcross;
        band.y = 0;
        band.height = height;
    } else if (sliceAxis == view.down) {
        band.visible = true;
        const long long row = view.flipDown ? (voxelsDown - 1 - s) : s;
        band.y = double(row * height) * (1.0 / voxelsDown);
        band.height = double(height) / voxelsDown;
        band.x = 0;
        band.width = width;
    }
    return band;
}

Ellipse BrushEllipse(int contentWidth, int contentHeight, int voxelsAcross, int voxelsDown, double spacingAcross,
                     double spacingDown, double radius) {
    // Extents in spacing units: 256 voxels of 0.5 over 512 pixels make 4 pixels per unit, so a
    // radius of 3 becomes 12 pixels.
    const double across = voxelsAcross * spacingAcross, down = voxelsDown * spacingDown;
    Ellipse e;
    e.rx = across > 0 ? contentWidth * radius / across : 0.0;
    e.ry = down > 0 ? contentHeight * radius / down : 0.0;
    return e;
}

FittedViewSizes FitViewSizes(const Point3i& dims, const Point3d& spacing) {
    double m = spacing.y < spacing.x ? spacing.y : spacing.x;
    if (spacing.z < m) m = spacing.z;
    const double e = 1 / m;
    // A side is at least one pixel; far beyond any screen it is capped, since the views are
    // shrunk to the window anyway.
    auto side = [](double length) {
        // Negated so that NaN, which a zero spacing can produce, also becomes 1; the cap below
        // keeps an infinite length from an undefined conversion to int.
        if (!(length >= 1)) return 1;
        return int(std::min(length, 1.0e6));
    };
    const int wx = side((e * spacing.x) * dims.x);
    const int wy = side((e * spacing.y) * dims.y);
    const int wz = side((e * spacing.z) * dims.z);
    FittedViewSizes sizes;
    sizes.xyWidth = wx;
    sizes.xyHeight = wy;
    sizes.xzWidth = wx;
    sizes.xzHeight = wz;
    sizes.yzWidth = wy;
    sizes.yzHeight = wz;
    sizes.along[0] = wx;
    sizes.along[1] = wy;
    sizes.along[2] = wz;
    return sizes;
}

double FitScale(ViewArrangement arrangement, int areaWidth, int areaHeight, const int w[3], const int h[3], int slot,
                const AreaMetrics& m) {
    double scale = 0;
    if (arrangement == ViewArrangement::Row) {
        const double width = areaWidth - 2 * m.margin - 2 * m.gap;
        const double height = areaHeight - 2 * m.margin - m.caption;
        const double rowWidth = double(w[0]) + w[1] + w[2];
        const double rowHeight = std::max({h[0], h[1], h[2]});
        scale = std::min(width / rowWidth, height / rowHeight);
    } else if (arrangement == ViewArrangement::Grid) {
        // Axial above coronal (right to left across both), sagittal beside coronal (feet to head
        // up both), the fourth pane above sagittal.
        const double width = areaWidth - 2 * m.margin - m.gap;
        const double height = areaHeight - 2 * m.margin - 2 * m.caption - m.gap;
        // Slots 0 and 1 are stacked in one column, so the wider of them sets its width.
        const double gridWidth = double(std::max(w[0], w[1])) + w[2];
        const double gridHeight = double(h[0]) + std::max(h[1], h[2]);
        scale = std::min(width / gridWidth, height / gridHeight);
    } else {
        const int s = std::clamp(slot, 0, 2);
        scale = std::min(double(areaWidth - 2 * m.margin) / w[s], double(areaHeight - 2 * m.margin - m.caption) / h[s]);
    }
    // Margins and captions that use up the area leave a scale of zero or less, replaced here by a
    // tiny positive one.
    return scale > 0 ? scale : 1e-6;
}
