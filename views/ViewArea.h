#pragma once
// The client area below the tool strip. It lays the three slice views out, each under a
// caption bar with its title: in a row (axial, coronal, sagittal), in a 2 x 2 grid whose fourth
// pane holds the 3-D view (the readouts stay in the status bar), or one view alone, the 3-D view
// too. The views share one zoom, so they keep one physical
// scale. A view never grows past the room its layout gives it: zoomed further, it shows a
// part of its slice and scrolls, and the area keeps the three views centred on one voxel.

#include "SliceRenderKernel.h"

#include <wx/panel.h>

#include <functional>

class Document;
class ImageWindow;
class ReadoutPane;

class ViewArea : public wxPanel {
public:
    ViewArea(wxWindow* parent, const Document& doc);

    // Each view takes the slot its orientation names.
    void AddView(ImageWindow* view);
    ImageWindow* ViewInSlot(int slot) const { return views[slot]; }
    ReadoutPane* Readouts() const { return readouts; }
    // The 3-D view: the grid's fourth pane, and alone in slot kSurfaceSlot. Without one the
    // readout pane takes the fourth pane.
    static constexpr int kSurfaceSlot = 3;
    void SetSurfaceView(wxWindow* view) { surfaceView = view; }
    wxWindow* GetSurfaceView() const { return surfaceView; }
    // The sizes at zoom 1 (one pixel per smallest voxel spacing).
    void SetFittedSizes(const FittedViewSizes& sizes);
    const FittedViewSizes& GetFittedSizes() const { return fitted; }

    // What the user chose for the three views; Automatic takes the row in a wide area and the
    // grid in a squarish one (whichever shows the views larger).
    enum class Layout { Automatic, Row, Grid };
    // What is on the screen.
    enum class Arrangement { Row, Grid, Single };
    void SetLayout(Layout chosen);
    Layout GetLayout() const { return layout; }
    // Shows the view of `slot` alone (kSurfaceSlot: the 3-D view), or, with -1, the layout again.
    void ShowAlone(int slot);
    int AloneSlot() const { return aloneSlot; }
    Arrangement Shown() const;
    // Told when the views should be fitted to their room again: a double-click on a caption
    // changed the arrangement, or the area changed size while the views were fitted to it.
    void OnRefit(std::function<void()> call) { refit = std::move(call); }
    // Whether the views are at the zoom that fits them (they then follow the area's size) or
    // at one the user chose (they keep it, and scroll where the area is too small).
    void SetFitted(bool fitted) { fittedToArea = fitted; }
    bool IsFitted() const { return fittedToArea; }

    // The largest zoom at which the views of the arrangement shown fit in the area.
    double MaxFitScale() const;
    // The zoom the views' windows are sized at: the wanted one, or smaller where the area is
    // too small (the views then scroll).
    double EffectiveScale(double zoom) const;
    // Sizes and places the views for `zoom` (the document's zoom when not given) and keeps
    // them centred on the common voxel.
    void LayoutViews();
    void LayoutViews(double zoom);

    // The voxel the three views are centred on (continuous voxel coordinates).
    const Point3d& Centre() const { return centre; }
    void CentreOn(const Point3d& voxel);
    // After `view` scrolled (scroll bar, pan or zoom about the pointer): the others follow, so
    // that the three stay centred on the voxel at its centre.
    void FollowView(ImageWindow* view);

    static constexpr int kCaptionHeight = 20;
    // The caption bar above a shown view, in the area's coordinates.
    wxRect CaptionRect(const ImageWindow* view) const;

    void OnSize(wxSizeEvent& event);
    void OnPaint(wxPaintEvent& event);
    void OnDoubleClick(wxMouseEvent& event);

private:
    double FitScale(Arrangement arrangement) const;
    // The fitted size of the view of each slot, along the voxel axes it shows.
    void SlotSizes(int w[3], int h[3]) const;
    // Left to right: axial, coronal, sagittal.
    ImageWindow* views[3] = {nullptr, nullptr, nullptr};
    ReadoutPane* readouts = nullptr;
    wxWindow* surfaceView = nullptr;
    wxRect SurfaceCaptionRect() const;
    FittedViewSizes fitted;
    Layout layout = Layout::Automatic;
    int aloneSlot = -1;
    Point3d centre{0, 0, 0};
    bool fittedToArea = true;
    std::function<void()> refit;
    const Document& document;
    wxDECLARE_EVENT_TABLE();
};
