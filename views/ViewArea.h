#pragma once
// The client area below the tool strip. It holds the three slice views side by side (XY, XZ,
// YZ), each under a caption bar with its title, at the sizes the volume fitting gives them
// times the common zoom; when they do not fit, all three shrink by one common factor, so the
// views keep one physical scale.

#include "SliceRenderKernel.h"

#include <wx/panel.h>

class Document;
class ImageWindow;

class ViewArea : public wxPanel {
public:
    ViewArea(wxWindow* parent, const Document& doc);

    // Each view takes the slot its orientation names.
    void AddView(ImageWindow* view);
    ImageWindow* ViewInSlot(int slot) const { return views[slot]; }
    // The sizes at zoom 1 (one pixel per smallest voxel spacing).
    void SetFittedSizes(const FittedViewSizes& sizes);
    const FittedViewSizes& GetFittedSizes() const { return fitted; }
    // The largest zoom at which the three views fit in the area.
    double MaxFitScale() const;
    // The zoom the views are shown at: the wanted one, or smaller where the area is too small.
    double EffectiveScale(double zoom) const;
    // Sizes and places the views for `zoom` (the document's zoom when not given).
    void LayoutViews();
    void LayoutViews(double zoom);
    // Top-left corner of a view's caption bar and the bar's height.
    static constexpr int kCaptionHeight = 20;

    void OnSize(wxSizeEvent& event);
    void OnPaint(wxPaintEvent& event);

private:
    // Left to right: XY, XZ, YZ.
    ImageWindow* views[3] = {nullptr, nullptr, nullptr};
    FittedViewSizes fitted;
    const Document& document;
    wxDECLARE_EVENT_TABLE();
};
