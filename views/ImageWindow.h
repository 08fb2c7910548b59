#pragma once
// One of the three orthogonal slice views.

#include "VoxelVolume.h"

#include <wx/image.h>
#include <wx/window.h>

class MainWindow;

class ImageWindow : public wxWindow {
public:
    // orientation: 0 XY, 1 YZ, 2 XZ.
    ImageWindow(MainWindow* parent, const wxString& title, int orientation);

    void SetupGeometry();
    Point3d ViewToVolume(double px, double py) const;
    void AddDirtyRegion(int acrossFrom, int acrossTo, int downFrom, int downTo);
    void InvalidateAll();
    int GetSlice() const { return slice; }
    void SetSlice(int s);
    int GetPlane() const { return plane; }

    MainWindow* mainWindow = nullptr;
    int slice = 0;
    int plane = 0;
    int orientation = 0;
    int voxelsAcross = 1, voxelsDown = 1;
    double spacingAcross = 1, spacingDown = 1;
    int sliceCount = 1;
    bool dirty = false;
    int dirtyX0 = 0, dirtyX1 = 0, dirtyY0 = 0, dirtyY1 = 0;
};
