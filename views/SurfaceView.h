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
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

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
    // A label added, removed, shown, hidden, recoloured or made active.
    void LabelsChanged();
    void ResetCamera();

    // Turns the view as a left drag by (dx, dy) pixels does.
    void Turn(int dx, int dy);
    // The pixel at which a continuous voxel position is drawn, in the view's client coordinates.
    wxPoint PixelOfVoxel(const Point3d& voxel) const;
    // The voxel position of the surface of a shown label under a client pixel (the nearest one
    // drawn there); false where the ray misses every one.
    bool SurfaceAtPixel(const wxPoint& pixel, Point3d& voxel) const;
    // Draws the current surface and returns the frame's pixels (client size, top row first).
    wxImage Capture();
    // True when every change so far is in the surface built (not yet necessarily drawn).
    bool SurfaceUpToDate() const;
    // True when the frame last put on the screen shows the surface as it is built now, as the
    // document and the camera now say to draw it.
    bool FrameShowsSurface() const;
    const SurfaceModel& Model() const { return *model; }

private:
    void OnPaint(wxPaintEvent& event);
    void OnSize(wxSizeEvent& event);
    void OnMouse(wxMouseEvent& event);
    void OnTimer(wxTimerEvent& event);
    void KeepBuilding();
    // Everything a frame depends on: a paint with the same key shows the frame kept.
    struct FrameKey {
        uint64_t generation = 0;
        std::array<std::array<double, 3>, 3> turn{};
        double zoom = 0, panX = 0, panY = 0;
        int slices[3] = {0, 0, 0};
        int width = 0, height = 0;
        // Which labels are drawn and in which colours.
        uint64_t looks = 0;
        bool editable = false;
        bool SameView(const FrameKey& o) const;  // camera and size
        bool operator==(const FrameKey& o) const;
    };
    FrameKey CurrentKey() const;
    // Whether a voxel is so small on the screen that the coarse blocks look the same.
    bool DrawCoarse() const;
    void Draw();
    void DrawKept();
    // Brings the per-block display lists up to date with the model's blocks.
    void UpdateLists();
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
    // The last frame drawn in full and what it showed; a paint for anything but a turn, zoom,
    // pan or resize soon after it (kMinRedraw*) shows this frame and draws the new one a little later,
    // so that slices scrolled or a stroke painted in the slice views do not wait for the surface.
    std::vector<unsigned char> keptFrame;
    FrameKey keptKey;
    std::chrono::steady_clock::time_point lastFullDraw;
    bool redrawPending = false;
    // A display list per block of a label that holds a surface, by the model's key (so in the
    // order of the labels' ids), with the block version it was made from.
    struct BlockList {
        unsigned list = 0;
        uint64_t version = 0;
    };
    std::map<uint64_t, BlockList> lists;
    uint64_t listsGeneration = 0;  // the model's generation the lists were last brought up to
    bool listsCoarse = false;      // made from the model's coarse blocks
    wxDECLARE_EVENT_TABLE();
};
