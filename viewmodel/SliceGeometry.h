#pragma once
// The arithmetic of one slice view, without any toolkit: the one mapping between the view's
// client pixels and continuous voxel positions, and what follows from it (the pixels a changed
// box of voxels reaches, the slice band of another view, the brush cursor's ellipse, the views'
// fitted sizes). The renderer samples along the same per-axis mapping, so a click lands on the
// voxel drawn under it.

#include "ViewAxes.h"
#include "VoxelVolume.h"

// What a view shows and at which size: everything the pixel-to-voxel mapping needs, read
// once per paint.
struct SliceGeometry {
    ViewAxes axes;
    int slice = 0;
    int voxelsAcross = 1, voxelsDown = 1;
    int width = 1, height = 1;  // client size in pixels: the size of the images rendered
    // The whole slice at the view's magnification, and where the client's top-left pixel lies
    // in it. A view larger than its window shows a scrolled part; unscrolled, the content is
    // the client size and the offset is 0.
    int contentWidth = 1, contentHeight = 1;
    int offsetX = 0, offsetY = 0;
};

// The view `axes` of a volume of `dims`; the content is the client size, unscrolled.
SliceGeometry MakeSliceGeometry(const ViewAxes& axes, const Point3i& dims, int slice, int width, int height);

// The continuous coordinate, along the view's across (down) voxel axis, under the left (top)
// edge of client column px (row py). A flipped axis counts from the far end, one voxel in:
// column 0 of an unmagnified view is voxel N - 1 exactly.
double AcrossCoordinate(const SliceGeometry& g, double px);
double DownCoordinate(const SliceGeometry& g, double py);

// The continuous voxel position under the top-left corner of client pixel (px, py); not
// clamped.
Point3d ViewPixelToVolume(const SliceGeometry& g, double px, double py);

// The client position (px, py) that ViewPixelToVolume maps to `p`, its inverse on the view's
// two axes (the slice axis is ignored).
void VolumeToViewPixel(const SliceGeometry& g, const Point3d& p, double& px, double& py);

// The scroll offset that brings the continuous voxel position `p` under client position
// (px, py), rounded to whole pixels and kept within the content (0 .. content - client).
struct ScrollPosition {
    int x = 0, y = 0;
};
ScrollPosition ScrollPlacing(const SliceGeometry& g, const Point3d& p, double px, double py);
ScrollPosition ClampScroll(const SliceGeometry& g, ScrollPosition offset);

// Columns x0..x1-1 and rows y0..y1-1.
struct PixelRect {
    int x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    bool empty() const { return x0 >= x1 || y0 >= y1; }
};

// The voxel indices that the renderer reads for a pixel at continuous coordinate c on an axis of
// n voxels: the two that trilinear sampling blends and the one nearest sampling takes, clamped.
struct AxisVoxels {
    int lower = 0, upper = 0, nearest = 0;
};
AxisVoxels VoxelsAt(double c, int n);

// The client pixels whose rendering reads a voxel of the box [from, to) (upper bounds
// exclusive), under either sampling: exactly those, as the smallest rectangle holding them.
// Empty when the box misses the shown slice or the client.
PixelRect DirtyPixels(const SliceGeometry& g, const Point3i& from, const Point3i& to);

// The band that marks, in the view `view` of `voxelsAcross` x `voxelsDown` voxels drawn
// `width` x `height`, the slice `activeSlice` of the view of voxel plane `activePlane` (1 XY,
// 2 XZ, 3 YZ). None when the planes are equal or no view is active.
struct BandRect {
    bool visible = false;
    double x = 0, y = 0, width = 0, height = 0;
};
BandRect SliceBand(const ViewAxes& view, int activePlane, int activeSlice, int width, int height, int voxelsAcross,
                   int voxelsDown);

// The half-axes in pixels of a brush of `radius` (spacing units) drawn over the whole slice at
// the view's magnification (contentWidth x contentHeight).
struct Ellipse {
    double rx = 0, ry = 0;
};
Ellipse BrushEllipse(int contentWidth, int contentHeight, int voxelsAcross, int voxelsDown, double spacingAcross,
                     double spacingDown, double radius);

// Client sizes at which one pixel covers the smallest voxel spacing, every side at least one
// pixel: by voxel plane, XY is (Wx, Wy), XZ (Wx, Wz), YZ (Wy, Wz); `along` holds Wx, Wy, Wz.
struct FittedViewSizes {
    int xyWidth = 1, xyHeight = 1, xzWidth = 1, xzHeight = 1, yzWidth = 1, yzHeight = 1;
    int along[3] = {1, 1, 1};
    // The fitted size of a view: its across and down axes.
    int WidthOf(const ViewAxes& v) const { return along[v.across]; }
    int HeightOf(const ViewAxes& v) const { return along[v.down]; }
};
FittedViewSizes FitViewSizes(const Point3i& dims, const Point3d& spacing);

// How the view area lays its views out, in pixels: the margin around them, the gap between two
// and the height of a caption bar above each.
struct AreaMetrics {
    int margin = 4, gap = 6, caption = 20;
};
enum class ViewArrangement {
    Row,    // axial, coronal, sagittal side by side
    Grid,   // axial above coronal, sagittal beside coronal, the fourth pane above sagittal
    Single  // the view of one slot alone
};
// The largest scale (screen pixels per fitted pixel) at which the three views, whose fitted sizes
// are w[slot] × h[slot], fit an area of areaWidth × areaHeight in `arrangement` (`slot` is the
// one shown for Single); never 0, so that an area too small for anything still leaves the
// views a pixel each.
double FitScale(ViewArrangement arrangement, int areaWidth, int areaHeight, const int w[3], const int h[3], int slot,
                const AreaMetrics& metrics = {});
