#include "ImageWindow.h"

#include "MainWindow.h"
#include "ViewArea.h"

#include <algorithm>

ImageWindow::ImageWindow(MainWindow* parent, const wxString& title, int orientation_)
    : wxWindow(parent->GetClientArea(), wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, "frame"),
      mainWindow(parent), orientation(orientation_) {
    SetName(title);
    SetupGeometry();
}

void ImageWindow::SetupGeometry() {
    const Point3i d = mainWindow->volume.getDims();
    const Point3d s = mainWindow->volume.getSpacing();
    switch (orientation) {
    case 0: plane = 1; voxelsAcross = d.x; spacingAcross = s.x; voxelsDown = d.y; spacingDown = s.y; sliceCount = d.z; break;
    case 1: plane = 3; voxelsAcross = d.y; spacingAcross = s.y; voxelsDown = d.z; spacingDown = s.z; sliceCount = d.x; break;
    default: plane = 2; voxelsAcross = d.x; spacingAcross = s.x; voxelsDown = d.z; spacingDown = s.z; sliceCount = d.y; break;
    }
    slice = sliceCount / 2;
    InvalidateAll();
}

Point3d ImageWindow::ViewToVolume(double px, double py) const { return Point3d(px, py, slice); }

void ImageWindow::AddDirtyRegion(int, int, int, int) { dirty = true; }

void ImageWindow::InvalidateAll() {
    const wxSize size = GetClientSize();
    dirtyX0 = 0; dirtyX1 = size.x; dirtyY0 = 0; dirtyY1 = size.y;
    dirty = true;
}

void ImageWindow::SetSlice(int s) {
    slice = std::clamp(s, 0, std::max(sliceCount - 1, 0));
    InvalidateAll();
    Refresh();
}
