#pragma once
// One of the three orthogonal slice views. It maps pointer positions to continuous voxel
// positions, hands mouse input to the current tool, steps through slices on the wheel and
// the arrow keys, and keeps a dirty rectangle so that a paint recomputes only what changed.
// The per-pixel work lives in SliceRenderKernel.

#include "VoxelVolume.h"

#include <wx/bitmap.h>
#include <wx/image.h>
#include <wx/window.h>

class MainWindow;
class wxMemoryDC;

class ImageWindow : public wxWindow {
public:
    // orientation: 0 XY, 1 YZ, 2 XZ. The window is a child of the main window's view area,
    // which lays the three views out side by side under caption bars showing their titles.
    ImageWindow(MainWindow* parent, const wxString& title, int orientation);

    void SetupGeometry();
    Point3d ViewToVolume(double px, double py) const;
    // A box of voxels in this view's own axes (upper bounds exclusive) joins the dirty
    // rectangle; nothing is repainted.
    void AddDirtyRegion(int acrossFrom, int acrossTo, int downFrom, int downTo);
    void InvalidateAll();
    int GetSlice() const { return slice; }
    void SetSlice(int s);
    int GetPlane() const { return plane; }
    const wxString& GetTitle() const { return title; }
    // The slice counter as drawn in the top-left corner, for example "21/40".
    wxString CounterText() const;

    // Draws what the paint handler shows (image, band, counter, tool cursor) into `dc`,
    // which covers the client area; consumes the dirty rectangle.
    void Draw(wxMemoryDC& dc);
    // The same drawing into a bitmap of the client size, for reading what a paint shows.
    wxImage RenderToImage();

    void OnPaint(wxPaintEvent& event);
    void RenderDirtyRegion();
    void OnKeyDown(wxKeyEvent& event);
    void OnKeyUp(wxKeyEvent& event);
    void OnWheel(wxMouseEvent& event);
    void OnSize(wxSizeEvent& event);
    void OnMove(wxMoveEvent& event);
    void OnButtonUp(wxMouseEvent& event);
    void OnButtonDown(wxMouseEvent& event);
    void OnMotion(wxMouseEvent& event);
    void OnEnter(wxMouseEvent& event);
    void OnLeave(wxMouseEvent& event);

    MainWindow* mainWindow = nullptr;
    int slice = 0;
    int plane = 0;
    int orientation = 0;
    int voxelsAcross = 1, voxelsDown = 1;
    double spacingAcross = 1, spacingDown = 1;
    int sliceCount = 1;
    bool dirty = false;
    int dirtyX0 = 0, dirtyX1 = 0, dirtyY0 = 0, dirtyY1 = 0;
    wxPoint mousePos{0, 0};
    bool mouseInside = false;
    wxImage greyImage;
    wxImage maskImage;
    wxImage displayImage;
    bool shiftDown = false, controlDown = false, altDown = false;

private:
    // Recreates the three images at the client size, black, and marks the whole view dirty.
    void RebuildImages();
    void CompositeDirtyRegion();
    wxRect CompositeRect() const;
    // Brings the screen copy of displayImage up to date inside the dirty rectangle.
    void UpdateDisplayBitmap();
    void ModifiersFrom(const wxKeyEvent& event);

    wxString title;
    // displayImage converted for drawing; paints without a dirty rectangle (the pointer moving
    // over another view) draw it as it is.
    wxBitmap displayBitmap;
    wxDECLARE_EVENT_TABLE();
};
