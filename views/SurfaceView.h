#pragma once
// The 3-D view: the surface of every shown label at 0.5 of its soft values, lit, in the label's
// colour, in the patient's space, with the three slice planes as thin outlines. OpenGL through
// wxGLCanvas; the surface is built per block in the background by a SurfaceModel, so painting
// never waits for it.
//
// Left drag turns the surface, the wheel zooms, middle drag pans; a double-click on the surface
// moves the slices to the point under the pointer. ResetCamera gives the anterior view with
// superior up (the patient's left on the right of the screen).

#include "VoxelVolume.h"
#include "BrushKernel.h"

#include <wx/glcanvas.h>
#include <wx/timer.h>

#include <array>
#include <memory>

class Document;
class SurfaceModel;

class SurfaceView : public wxGLCanvas {
public:
    SurfaceView(wxWindow* parent, Document& doc);
    ~SurfaceView() override;

    // The document's events, passed on by the frame.
    void VolumeReplaced();
    void SegmentationReplaced();
    void VoxelsChanged(const VoxelBox& box);
    void ResetCamera();

    // Turns the view as a left drag by (dx, dy) pixels does.
    void Turn(int dx, int dy);
    // The pixel at which a continuous voxel position is drawn, in the view's client coordinates.
    wxPoint PixelOfVoxel(const Point3d& voxel) const;
    // The voxel position of the surface under a client pixel; false where the ray misses it.
    bool SurfaceAtPixel(const wxPoint& pixel, Point3d& voxel) const;
    // Draws the current surface and returns the frame's pixels (client size, top row first).
    wxImage Capture();
    // True when every change so far is in the surface drawn.
    bool SurfaceUpToDate() const;
    const SurfaceModel& Model() const { return *model; }

private:
    void OnPaint(wxPaintEvent& event);
    void OnSize(wxSizeEvent& event);
    void OnMouse(wxMouseEvent& event);
    void OnTimer(wxTimerEvent& event);
    void KeepBuilding();
    void Draw();
    void UpdatePlacement();
    double PixelsPerMillimetre() const;

    Document& document;
    std::unique_ptr<wxGLContext> context;
    std::unique_ptr<SurfaceModel> model;
    wxTimer timer;
    // Voxel to patient (LPS mm): p = origin + columns * voxel; and back.
    double columns[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, inverse[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    double origin[3] = {0, 0, 0}, centre[3] = {0, 0, 0};
    double radius = 1;  // half the grid's diagonal, mm
    bool leftHanded = false;
    // Rows: the screen's right, up and towards the viewer, in patient coordinates.
    std::array<std::array<double, 3>, 3> turn{};
    double zoom = 1, panX = 0, panY = 0;  // pan in pixels
    wxPoint lastMouse;
    wxDECLARE_EVENT_TABLE();
};
