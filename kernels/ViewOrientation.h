#pragma once
// The three slice views differ only in which axes of the volume they show and which way is up.
// This table says it once; every place that treats the views differently goes through it.

#include "VoxelVolume.h"

#include <array>

struct ViewOrientation {
    int orientation;  // 0 XY, 1 YZ, 2 XZ: the renderer's numbering
    int plane;        // 1 XY, 2 XZ, 3 YZ: the numbering of the active plane and the slice band
    int slot;         // place in the row of views, left to right
    int across;       // volume axis (0 x, 1 y, 2 z) shown left to right
    int down;         // volume axis shown along the view's height
    int normal;       // volume axis the view steps through, one slice at a time
    bool upwards;     // the `down` axis grows towards the top of the view
    const char* title;
};

// In slot order: XY, XZ, YZ.
inline constexpr std::array<ViewOrientation, 3> kViewOrientations{{
    {0, 1, 0, 0, 1, 2, false, "XY"},
    {2, 2, 1, 0, 2, 1, true, "XZ"},
    {1, 3, 2, 1, 2, 0, true, "YZ"},
}};

// The row for a renderer orientation (0 XY, 1 YZ, 2 XZ); XY for any other number.
inline const ViewOrientation& OrientationByNumber(int orientation) {
    for (const ViewOrientation& o : kViewOrientations)
        if (o.orientation == orientation) return o;
    return kViewOrientations[0];
}

// The row for a plane (1 XY, 2 XZ, 3 YZ), or nullptr for 0 (no view active) and other numbers.
inline const ViewOrientation* OrientationByPlane(int plane) {
    for (const ViewOrientation& o : kViewOrientations)
        if (o.plane == plane) return &o;
    return nullptr;
}

inline int AxisOf(const Point3i& p, int axis) { return axis == 0 ? p.x : (axis == 1 ? p.y : p.z); }
inline double AxisOf(const Point3d& p, int axis) { return axis == 0 ? p.x : (axis == 1 ? p.y : p.z); }
