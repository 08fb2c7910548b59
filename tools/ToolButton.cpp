#include "ToolButton.h"

#include <wx/dcbuffer.h>
#include <wx/dcmemory.h>
#include <wx/graphics.h>

#include <memory>

namespace {
const wxColour kFrame(150, 150, 150);
}

ToolButton::ToolButton(wxWindow* parent, int id, const wxBitmap& iconBitmap, const wxString& label)
    : wxPanel(parent, id, wxDefaultPosition, wxSize(40, 40), wxBORDER_NONE, "panel"),
      icon(iconBitmap), buttonId(id), fallbackLabel(label) {
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    SetMinSize(wxSize(40, 40));
    Bind(wxEVT_PAINT, &ToolButton::OnPaint, this);
    Bind(wxEVT_ENTER_WINDOW, &ToolButton::OnEnter, this);
    Bind(wxEVT_LEAVE_WINDOW, &ToolButton::OnLeave, this);
    Bind(wxEVT_LEFT_DOWN, &ToolButton::OnPress, this);
    Bind(wxEVT_RIGHT_DOWN, &ToolButton::OnPress, this);
    Bind(wxEVT_LEFT_UP, &ToolButton::OnRelease, this);
    Bind(wxEVT_RIGHT_UP, &ToolButton::OnRelease, this);
}

void ToolButton::SetSelected(bool value) {
    selected = value;
    Refresh();
}

void ToolButton::OnEnter(wxMouseEvent&) {
    hovered = true;
    Refresh();
}

void ToolButton::OnLeave(wxMouseEvent&) {
    hovered = false;
    Refresh();
}

void ToolButton::OnPress(wxMouseEvent&) {
    pressed = true;
    Refresh();
}

ToolButton* ToolButton::ButtonAt(const wxPoint& screenPoint) {
    if (GetScreenRect().Contains(screenPoint)) return this;
    if (!GetParent()) return nullptr;
    for (wxWindow* child : GetParent()->GetChildren()) {
        auto* button = dynamic_cast<ToolButton*>(child);
        if (button && button->IsShown() && button->GetScreenRect().Contains(screenPoint)) return button;
    }
    return nullptr;
}

void ToolButton::OnRelease(wxMouseEvent& event) {
    pressed = false;
    // GTK hands the release to the button that took the press, wherever the pointer is; the
    // tool is the one of the button under the pointer at release, and none when it is over
    // no button.
    ToolButton* target = ButtonAt(ClientToScreen(event.GetPosition()));
    if (target) {
        // Posted, not processed: the tool changes on a later turn of the event loop, after this
        // release has been drawn. The event travels up to the panel.
        auto* command = new wxCommandEvent(wxEVT_BUTTON, target->buttonId);
        command->SetEventObject(target);
        target->GetEventHandler()->QueueEvent(command);
    }
    Refresh();
}

void ToolButton::Draw(wxDC& dc) {
    dc.SetBackground(wxBrush(GetBackgroundColour()));
    dc.Clear();
    std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::CreateFromUnknownDC(dc));
    if (!gc) return;
    gc->SetPen(wxPen(kFrame, 1, wxPENSTYLE_SOLID));
    if (hovered) {
        gc->SetBrush(wxBrush(wxColour(230, 230, 230), wxBRUSHSTYLE_SOLID));
        gc->DrawRoundedRectangle(1, 1, 38, 38, 4);
    }
    if (selected) {
        gc->SetBrush(gc->CreateLinearGradientBrush(0, 0, 0, 40, wxColour(230, 230, 230), wxColour(190, 190, 190)));
        gc->DrawRoundedRectangle(1, 1, 38, 38, 4);
    }
    if (pressed && hovered) {
        gc->SetBrush(gc->CreateLinearGradientBrush(0, 0, 0, 40, wxColour(220, 220, 250), wxColour(180, 180, 210)));
        gc->DrawRoundedRectangle(1, 1, 38, 38, 4);
    }
    if (icon.IsOk()) {
        gc->DrawBitmap(icon, 4, 4, 32, 32);
    } else if (!fallbackLabel.empty()) {
        // Without its icon a tool is still told apart by name.
        gc->SetFont(wxFont(7, wxFONTFAMILY_SWISS, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL), wxColour(60, 60, 60));
        wxDouble w = 0, h = 0;
        gc->GetTextExtent(fallbackLabel, &w, &h);
        gc->DrawText(fallbackLabel, (40 - w) / 2, (40 - h) / 2);
    }
}

void ToolButton::OnPaint(wxPaintEvent&) {
    wxBufferedPaintDC dc(this);
    Draw(dc);
}

wxImage ToolButton::RenderToImage() {
    const wxSize size = GetClientSize();
    wxBitmap bitmap(std::max(size.x, 1), std::max(size.y, 1), 24);
    {
        wxMemoryDC dc(bitmap);
        Draw(dc);
    }
    return bitmap.ConvertToImage();
}
