#pragma once
// One of the three orthogonal slice views. It maps pointer positions to continuous voxel
// positions, hands mouse input to the current tool, steps through slices on the wheel and
// the arrow keys, and keeps a dirty rectangle so that a paint recomputes only what changed.
// Magnified beyond its window it shows a part of the slice, moved with its scroll bars or by
// dragging with the middle button.
// What it shows (volume, segmentation, slice, display settings) is the document's; the
// per-pixel work lives in SliceRenderKernel.

#include "Document.h"
#include "SliceRenderKernel.h"
#include "Tool.h"
#include "ViewAxes.h"
#include "VoxelVolume.h"

#include <wx/bitmap.h>
#include <wx/image.h>
#include <wx/window.h>

#include <functional>

class FillBetweenPreview;
class ToolBox;
class wxDC;
struct VoxelBox;

// It hears the document's changes itself: changed voxels, a replaced segmentation, a moved
// slice and new display settings mark its pixels dirty. A new volume is the frame's to lay out:
// it calls SetupGeometry before it fits the views.
class ImageWindow : public wxWindow, private DocumentObserver {
public:
    // A child of the view area, which lays the three views out under caption bars.
    ImageWindow(wxWindow* area, Document& doc, ToolBox& tools, ViewKind kind);
    ~ImageWindow() override;

    // Takes the sizes and the directions of the document's volume: which voxel axes the view
    // shows and which way (ViewAxes); the whole view is drawn again.
    void SetupGeometry();
    // Radiological (the default) or neurological; the axes are set up again.
    void SetConvention(Convention convention);
    // The mapping between client pixels and voxels (client size, content size, scroll): every
    // pixel-to-voxel or voxel-to-pixel question of the view goes through it.
    SliceGeometry Geometry() const;
    Point3d ViewToVolume(double px, double py) const;

    // The whole slice at the views' zoom; when larger than the client, the client shows the
    // part at ScrollOffset() and the scroll bars appear. The scroll is clamped again.
    void SetContentSize(const wxSize& size);
    wxSize ContentSize() const { return content; }
    wxPoint ScrollOffset() const { return scroll; }
    // Clamps the offset to the content and repaints if it moved. Tells no one.
    void ScrollTo(const wxPoint& offset);
    // The voxel under the client's centre, and the scroll that brings `voxel` there, as near
    // as the content allows (only the two axes the view shows count).
    Point3d CentreVoxel() const;
    void CentreOn(const Point3d& voxel);
    // Called after the user scrolled this view with a scroll bar or a middle-button drag.
    void OnUserScroll(std::function<void(ImageWindow*)> call) { userScrolled = std::move(call); }
    // A box of voxels (upper bounds exclusive) that crosses the shown slice joins the dirty
    // rectangle, and its pixels are invalidated: the toolkit repaints them when it next paints.
    void AddDirtyBox(const VoxelBox& box);
    void InvalidateAll();
    // The slice shown: the document's slice along this view's normal axis.
    int GetSlice() const;
    void SetSlice(int s);
    // The voxel plane shown (1 XY, 2 XZ, 3 YZ), as the document's active plane counts them.
    int GetPlane() const { return axes.plane(); }
    ViewKind Kind() const { return kind; }
    const ViewAxes& Axes() const { return axes; }
    // "Axial", "Coronal", "Sagittal", with the obliquity past 5 degrees: "Axial (oblique 12°)".
    wxString GetTitle() const { return caption; }
    // Where the letters of the patient's sides are drawn: the middles of the left, right, top
    // and bottom edges, in that order.
    static wxRect SideLetterArea(const wxSize& client, int edge);
    // The slice counter as drawn in the top-left corner, for example "21/40".
    wxString CounterText() const;
    // The fill between slices not yet applied, drawn hatched in the overlay colour over the
    // segmentation while it is active. The caller invalidates the view when it starts or ends.
    void SetFillPreview(const FillBetweenPreview* preview) { fillPreview = preview; }

    // Draws what the paint handler shows (image, band, counter, tool cursor) into `dc`, which
    // covers the client area, at least inside `area` (the part being repainted; the toolkit
    // clips a paint to it); consumes the dirty rectangle. Returns where the tool's cursor was
    // drawn (empty if nowhere).
    wxRect Draw(wxDC& dc, const wxRect& area);
    // The same drawing into a bitmap of the client size, for reading what a paint shows.
    wxImage RenderToImage();

    void OnPaint(wxPaintEvent& event);
    void OnKeyDown(wxKeyEvent& event);
    void OnKeyUp(wxKeyEvent& event);
    void OnWheel(wxMouseEvent& event);
    void OnSize(wxSizeEvent& event);
    void OnButtonUp(wxMouseEvent& event);
    void OnButtonDown(wxMouseEvent& event);
    void OnMotion(wxMouseEvent& event);
    void OnEnter(wxMouseEvent& event);
    void OnLeave(wxMouseEvent& event);
    void OnMiddleDown(wxMouseEvent& event);
    void OnMiddleUp(wxMouseEvent& event);
    void OnScrollWin(wxScrollWinEvent& event);

    // Read by the cursor and by tests.
    int voxelsAcross = 1, voxelsDown = 1;
    double spacingAcross = 1, spacingDown = 1;
    int sliceCount = 1;
    wxPoint mousePos{0, 0};
    bool mouseInside = false;
    bool shiftDown = false, controlDown = false, altDown = false;
    // The images the last paint computed: grey levels, segmentation bytes, and the composite.
    wxImage greyImage;
    wxImage maskImage;
    wxImage displayImage;
    // Where the last paint's time went, in milliseconds: read by the motion benchmark.
    struct PaintTimes {
        double render = 0, composite = 0, convert = 0, draw = 0;
    };
    PaintTimes lastPaintTimes;

private:
    void VoxelsChanged(const VoxelBox& box) override { AddDirtyBox(box); }
    void SegmentationReplaced() override;
    void SliceChanged(int axis) override;
    void DisplayChanged() override;
    void VolumeReplaced() override {}
    // Recreates the three images at the client size, black, and marks the whole view dirty.
    void RebuildImages();
    void RenderDirtyRegion();
    void CompositeDirtyRegion();
    void CompositeFillPreview();
    wxRect CompositeRect() const;
    // What the tool's cursor is told about the pointer and the view.
    CursorInfo CursorNow() const;
    bool CursorShown() const;
    // Repaints where the cursor was last drawn and where it goes now.
    void RefreshCursor();
    // Brings the screen copy of displayImage up to date inside the dirty rectangle.
    void UpdateDisplayBitmap();
    void ModifiersFrom(const wxKeyEvent& event);
    // Hands a mouse event to the current tool and has the whole frame drawn again.
    template <typename Call>
    void ToTool(wxMouseEvent& event, Call call);
    void RefreshFrame();
    void UpdateScrollbars();
    void UserScrollTo(const wxPoint& offset);

    Document& document;
    ToolBox& tools;
    const ViewKind kind;
    Convention convention = Convention::Radiological;
    ViewAxes axes;
    wxString caption;
    const FillBetweenPreview* fillPreview = nullptr;
    bool dirty = false;
    int dirtyX0 = 0, dirtyX1 = 0, dirtyY0 = 0, dirtyY1 = 0;
    // displayImage in the toolkit's drawing form, kept up to date inside the changed rectangles
    // only: converting a whole view for each dab would cost more than the dab itself.
    wxBitmap displayBitmap;
    wxSize content{1, 1};
    wxPoint scroll{0, 0};
    // While a left or right button is held, the kernels this thread calls run on it alone: the
    // team size to go back to, 0 when no stroke is under way (see StrokeThreads).
    int threadsBeforeStroke = 0;
    void StrokeThreads(bool stroke);
    // A middle-button drag moves the slice with the pointer: where it started and the scroll then.
    bool panning = false;
    wxPoint panStart, panStartScroll;
    std::function<void(ImageWindow*)> userScrolled;
    // Where the screen may still show a cursor: what the last paints drew.
    wxRect cursorOnScreen;
    wxDECLARE_EVENT_TABLE();
};
