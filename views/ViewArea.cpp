/*
 * Places the slice windows, the 3-D window or the readout pane inside the panel and paints the
 * caption bars above them. The setters and ShowAlone only record state; LayoutViews turns that
 * state, the client size and a zoom into window rectangles, so it has to run after them before a
 * change is seen. Shown picks the arrangement and FitScale gives the largest zoom that fits it.
 * Scrolling one slice view goes through FollowView, which updates the shared centre voxel and
 * moves the other views. Resizes and double-clicks on captions hand over to the refit callback
 * when one is set, and otherwise lay out directly.
 */
#include "ViewArea.h"

#include "Document.h"
#include "ImageWindow.h"
#include "ReadoutPane.h"

#include <wx/dcbuffer.h>

#include <algorithm>

namespace {
constexpr int kMargin = 4;  // around the views
constexpr int kGap = 6;     // between two views

// Truncates each side but keeps it at least one pixel: 256 x 3 at scale 0.25 gives 64 x 1, since
// 0.75 would otherwise become 0.
wxSize Scaled(int width, int height, double scale) {
    auto side = [scale](int length) { return std::max(1, int(length * scale)); };
    return wxSize(side(width), side(height));
}
}  // namespace

wxBEGIN_EVENT_TABLE(ViewArea, wxPanel)
    EVT_SIZE(ViewArea::OnSize)
    EVT_PAINT(ViewArea::OnPaint)
    EVT_LEFT_DCLICK(ViewArea::OnDoubleClick)
wxEND_EVENT_TABLE()

ViewArea::ViewArea(wxWindow* parent, const Document& doc)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE), document(doc) {
    // wxAutoBufferedPaintDC needs this style. The background is then not erased beforehand, so
    // OnPaint has to clear the whole area itself.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    readouts = new ReadoutPane(this);
    readouts->Hide();
}

// The view's axes decide its slot, so a second view with the same slot takes the place of the
// first in the array. The scroll callback holds a plain pointer to this area.
void ViewArea::AddView(ImageWindow* view) {
    views[view->Axes().slot()] = view;
    view->OnUserScroll([this](ImageWindow* scrolled) { FollowView(scrolled); });
}

void ViewArea::SetFittedSizes(const FittedViewSizes& sizes) { fitted = sizes; }

void ViewArea::SetLayout(Layout chosen) { layout = chosen; }

// The 3-D slot is accepted only once a surface view has been set; any other slot outside 0 to 2
// becomes -1, which brings back the chosen layout.
void ViewArea::ShowAlone(int slot) {
    aloneSlot = (slot >= 0 && slot < 3) || (slot == kSurfaceSlot && surfaceView) ? slot : -1;
}

// A view shown alone overrides the layout, which stays stored for later. In the automatic case
// equal scales choose the row.
ViewArea::Arrangement ViewArea::Shown() const {
    if (aloneSlot >= 0) return Arrangement::Single;
    if (layout == Layout::Row) return Arrangement::Row;
    if (layout == Layout::Grid) return Arrangement::Grid;
    return FitScale(Arrangement::Row) >= FitScale(Arrangement::Grid) ? Arrangement::Row : Arrangement::Grid;
}

double ViewArea::FitScale(Arrangement arrangement) const {
    // The slice views hidden behind the 3-D view alone keep the zoom the grid would give them.
    if (arrangement == Arrangement::Single && aloneSlot == kSurfaceSlot) return FitScale(Arrangement::Grid);
    const wxSize area = GetClientSize();
    int w[3], h[3];
    SlotSizes(w, h);
    const ViewArrangement kind = arrangement == Arrangement::Row    ? ViewArrangement::Row
                                 : arrangement == Arrangement::Grid ? ViewArrangement::Grid
                                                                    : ViewArrangement::Single;
    // With no view alone aloneSlot is -1, so it is raised to 0 to stay a valid index into w and h.
    return ::FitScale(kind, area.x, area.y, w, h, std::max(aloneSlot, 0), AreaMetrics{kMargin, kGap, kCaptionHeight});
}

// A slot without a view takes the identity axes of its kind, so the fit can be worked out before
// the views are added.
void ViewArea::SlotSizes(int w[3], int h[3]) const {
    for (int slot = 0; slot < 3; ++slot) {
        const ViewAxes axes = views[slot] ? views[slot]->Axes() : IdentityViewAxes(kViewKinds[slot]);
        w[slot] = fitted.WidthOf(axes);
        h[slot] = fitted.HeightOf(axes);
    }
}

double ViewArea::MaxFitScale() const { return FitScale(Shown()); }

double ViewArea::EffectiveScale(double zoom) const { return std::min(zoom, MaxFitScale()); }

void ViewArea::LayoutViews() { LayoutViews(document.Zoom()); }

void ViewArea::LayoutViews(double zoom) {
    const Arrangement arrangement = Shown();
    // The window size is capped by the room while the content keeps the full zoom. With a fitted
    // width of 200, zoom 2 and a fit of 1.5, the window is 300 wide and its content 400, so the
    // view scrolls.
    const double scale = std::min(zoom, FitScale(arrangement));
    int w[3], h[3];
    SlotSizes(w, h);
    wxSize sizes[3], contents[3];
    int captionWidths[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        sizes[i] = Scaled(w[i], h[i], scale);
        contents[i] = Scaled(w[i], h[i], zoom);
        // A caption keeps room for its title even above a view of a few pixels.
        if (views[i]) captionWidths[i] = GetTextExtent(views[i]->GetTitle()).x + 8;
    }
    // A caption wider than its view widens the column, so it does not run into the next one.
    auto columnWidth = [&](int i) { return std::max(sizes[i].x, captionWidths[i]); };

    wxPoint places[3];
    bool shown[3] = {true, true, true};
    wxRect readoutRect;
    const int top = kMargin + kCaptionHeight;
    if (arrangement == Arrangement::Row) {
        int x = kMargin;
        for (int i = 0; i < 3; ++i) {
            places[i] = wxPoint(x, top);
            x += columnWidth(i) + kGap;
        }
    } else if (arrangement == Arrangement::Grid) {
        const int secondColumn = kMargin + std::max(columnWidth(0), columnWidth(1)) + kGap;
        // The second row leaves room for a gap and its own captions: with a first view 300 high,
        // 24 + 300 + 6 + 20 = 350.
        const int secondRow = top + sizes[0].y + kGap + kCaptionHeight;
        places[0] = wxPoint(kMargin, top);
        places[1] = wxPoint(kMargin, secondRow);
        places[2] = wxPoint(secondColumn, secondRow);
        const wxSize area = GetClientSize();
        // This pane has no caption allowance yet, so it starts at the margin and ends level with
        // the first view: height 350 - 20 - 6 - 4 = 320, from 4 to 324. The clamps keep a small
        // area from giving a negative size.
        readoutRect = wxRect(secondColumn, kMargin, std::max(area.x - kMargin - secondColumn, 0),
                             std::max(secondRow - kCaptionHeight - kGap - kMargin, 0));
    } else {
        // Hidden views are still placed and sized. With the 3-D slot alone no index matches, so
        // all three slice views are hidden.
        for (int i = 0; i < 3; ++i) {
            places[i] = wxPoint(kMargin, top);
            shown[i] = i == aloneSlot;
        }
    }

    const bool loaded = document.VolumeLoaded();
    for (int i = 0; i < 3; ++i) {
        ImageWindow* view = views[i];
        if (!view) continue;
        view->SetSize(places[i].x, places[i].y, sizes[i].x, sizes[i].y);
        view->SetContentSize(contents[i]);
        view->Show(loaded && shown[i]);
    }
    wxRect surfaceRect;
    if (arrangement == Arrangement::Grid && surfaceView) {
        surfaceRect = readoutRect;
        // Emptying the rectangle keeps the readout pane hidden where the 3-D view has taken its
        // place.
        readoutRect = wxRect();
    } else if (arrangement == Arrangement::Single && aloneSlot == kSurfaceSlot) {
        const wxSize area = GetClientSize();
        surfaceRect = wxRect(kMargin, kMargin, std::max(area.x - 2 * kMargin, 0), std::max(area.y - 2 * kMargin, 0));
    }
    // Below its caption.
    surfaceRect.y += kCaptionHeight;
    surfaceRect.height -= kCaptionHeight;
    // In a row, or with a slice view alone, the rectangle was never set, so its height is now -20
    // and this test hides the 3-D view.
    const bool showSurface = loaded && surfaceView && surfaceRect.width > 0 && surfaceRect.height > 0;
    if (showSurface) surfaceView->SetSize(surfaceRect);
    if (surfaceView) surfaceView->Show(showSurface);
    const bool showReadouts = loaded && arrangement == Arrangement::Grid && !readoutRect.IsEmpty();
    if (showReadouts) readouts->SetSize(readoutRect);
    readouts->Show(showReadouts);
    CentreOn(centre);
    // The captions are painted by this panel and not by the views, so they must be redrawn at the
    // new places.
    Refresh();
}

void ViewArea::CentreOn(const Point3d& voxel) {
    centre = voxel;
    for (ImageWindow* view : views)
        if (view) view->CentreOn(voxel);
}

// A slice view can only scroll along its two in-plane axes, so the third coordinate of the centre
// is kept. With the centre at (10, 20, 30) and a view across axis 0 and down axis 1 now centred on
// (50, 60), the result is (50, 60, 30). The scrolled view is left out because it is already there.
void ViewArea::FollowView(ImageWindow* view) {
    const Point3d seen = view->CentreVoxel();
    const ViewAxes& o = view->Axes();
    double c[3] = {centre.x, centre.y, centre.z};
    c[o.across] = AxisOf(seen, o.across);
    c[o.down] = AxisOf(seen, o.down);
    centre = Point3d(c[0], c[1], c[2]);
    for (ImageWindow* other : views)
        if (other && other != view) other->CentreOn(centre);
}

// Used for both painting and hit testing, so a click lands on the bar as drawn. The width rule
// matches the one LayoutViews uses for its columns.
wxRect ViewArea::CaptionRect(const ImageWindow* view) const {
    const wxRect frame = view->GetRect();
    const int captionWidth = std::max(frame.width, GetTextExtent(view->GetTitle()).x + 8);
    return wxRect(frame.x, frame.y - kCaptionHeight, captionWidth, kCaptionHeight);
}

wxRect ViewArea::SurfaceCaptionRect() const {
    const wxRect frame = surfaceView->GetRect();
    return wxRect(frame.x, frame.y - kCaptionHeight, frame.width, kCaptionHeight);
}

void ViewArea::OnSize(wxSizeEvent&) {
    // The layout is not run here in this branch, so the refit callback has to bring it about.
    if (fittedToArea && refit && document.VolumeLoaded()) refit();
    else LayoutViews();
}

// Double-clicking a caption shows its view alone, and doing so again returns to the layout. Hidden
// views are skipped because their stale rectangles could overlap the caption of the one shown.
void ViewArea::OnDoubleClick(wxMouseEvent& event) {
    if (surfaceView && surfaceView->IsShown() && SurfaceCaptionRect().Contains(event.GetPosition())) {
        ShowAlone(aloneSlot == kSurfaceSlot ? -1 : kSurfaceSlot);
        if (refit) refit();
        else LayoutViews();
        return;
    }
    for (ImageWindow* view : views) {
        if (!view || !view->IsShown() || !CaptionRect(view).Contains(event.GetPosition())) continue;
        const int slot = view->Axes().slot();
        ShowAlone(aloneSlot == slot ? -1 : slot);
        if (refit) refit();
        else LayoutViews();
        return;
    }
}

void ViewArea::OnPaint(wxPaintEvent&) {
    wxAutoBufferedPaintDC dc(this);
    dc.SetBackground(wxBrush(wxColour(48, 48, 48)));
    dc.Clear();
    dc.SetFont(wxFont(9, wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL));
    const int activePlane = document.ActivePlane();
    for (ImageWindow* view : views) {
        if (!view || !view->IsShown()) continue;
        const wxRect caption = CaptionRect(view);
        // Read at paint time, so a change of the active plane shows in the captions only after a
        // repaint.
        const bool active = view->GetPlane() == activePlane;
        dc.SetPen(*wxTRANSPARENT_PEN);
        dc.SetBrush(wxBrush(active ? wxColour(62, 96, 140) : wxColour(78, 78, 78)));
        dc.DrawRectangle(caption);
        dc.SetTextForeground(wxColour(235, 235, 235));
        const int textHeight = dc.GetTextExtent(view->GetTitle()).y;
        dc.DrawText(view->GetTitle(), caption.x + 4, caption.y + (kCaptionHeight - textHeight) / 2);
    }
    if (surfaceView && surfaceView->IsShown()) {
        const wxRect caption = SurfaceCaptionRect();
        dc.SetPen(*wxTRANSPARENT_PEN);
        dc.SetBrush(wxBrush(wxColour(78, 78, 78)));
        dc.DrawRectangle(caption);
        dc.SetTextForeground(wxColour(235, 235, 235));
        const wxString title = "3D";
        dc.DrawText(title, caption.x + 4, caption.y + (kCaptionHeight - dc.GetTextExtent(title).y) / 2);
    }
}
