#include "ViewArea.h"

#include "ImageWindow.h"
#include "Document.h"

#include <wx/dcbuffer.h>

#include <algorithm>

namespace {
constexpr int kMargin = 4;  // around the row of views
constexpr int kGap = 6;     // between two views

wxSize Scaled(int width, int height, double scale) {
    auto side = [scale](int length) { return std::max(1, int(length * scale)); };
    return wxSize(side(width), side(height));
}
}  // namespace

wxBEGIN_EVENT_TABLE(ViewArea, wxPanel)
    EVT_SIZE(ViewArea::OnSize)
    EVT_PAINT(ViewArea::OnPaint)
wxEND_EVENT_TABLE()

ViewArea::ViewArea(wxWindow* parent, const Document& doc)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE), document(doc) {
    SetBackgroundStyle(wxBG_STYLE_PAINT);
}

void ViewArea::AddView(ImageWindow* view) {
    views[view->Orientation().slot] = view;
}

void ViewArea::SetFittedSizes(const FittedViewSizes& sizes) { fitted = sizes; }

double ViewArea::MaxFitScale() const {
    const wxSize area = GetClientSize();
    const double width = area.x - 2 * kMargin - 2 * kGap;
    const double height = area.y - 2 * kMargin - kCaptionHeight;
    const double rowWidth = double(fitted.xyWidth) + fitted.xzWidth + fitted.yzWidth;
    const double rowHeight = std::max({fitted.xyHeight, fitted.xzHeight, fitted.yzHeight});
    const double scale = std::min(width / rowWidth, height / rowHeight);
    // An area too small for anything still leaves the views a pixel each.
    return scale > 0 ? scale : 1e-6;
}

double ViewArea::EffectiveScale(double zoom) const { return std::min(zoom, MaxFitScale()); }

void ViewArea::LayoutViews() { LayoutViews(document.Zoom()); }

void ViewArea::LayoutViews(double zoom) {
    const double scale = EffectiveScale(zoom);
    const wxSize sizes[3] = {Scaled(fitted.xyWidth, fitted.xyHeight, scale),
                             Scaled(fitted.xzWidth, fitted.xzHeight, scale),
                             Scaled(fitted.yzWidth, fitted.yzHeight, scale)};
    int x = kMargin;
    for (int i = 0; i < 3; ++i) {
        ImageWindow* view = views[i];
        if (!view) continue;
        view->SetSize(x, kMargin + kCaptionHeight, sizes[i].x, sizes[i].y);
        // A caption keeps room for its title even above a view of a few pixels.
        const int captionWidth = GetTextExtent(view->GetTitle()).x + 8;
        x += std::max(sizes[i].x, captionWidth) + kGap;
    }
    Refresh();
}

void ViewArea::OnSize(wxSizeEvent&) { LayoutViews(); }

void ViewArea::OnPaint(wxPaintEvent&) {
    wxAutoBufferedPaintDC dc(this);
    dc.SetBackground(wxBrush(wxColour(48, 48, 48)));
    dc.Clear();
    dc.SetFont(wxFont(9, wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL));
    const int activePlane = document.ActivePlane();
    for (ImageWindow* view : views) {
        if (!view || !view->IsShown()) continue;
        const wxRect frame = view->GetRect();
        const int captionWidth = std::max(frame.width, dc.GetTextExtent(view->GetTitle()).x + 8);
        const bool active = view->GetPlane() == activePlane;
        dc.SetPen(*wxTRANSPARENT_PEN);
        dc.SetBrush(wxBrush(active ? wxColour(62, 96, 140) : wxColour(78, 78, 78)));
        dc.DrawRectangle(frame.x, frame.y - kCaptionHeight, captionWidth, kCaptionHeight);
        dc.SetTextForeground(wxColour(235, 235, 235));
        const int textHeight = dc.GetTextExtent(view->GetTitle()).y;
        dc.DrawText(view->GetTitle(), frame.x + 4, frame.y - kCaptionHeight + (kCaptionHeight - textHeight) / 2);
    }
}
