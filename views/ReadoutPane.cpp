#include "ReadoutPane.h"

#include <wx/dcbuffer.h>

ReadoutPane::ReadoutPane(wxWindow* parent)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE), lines{"Readouts"} {
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    Bind(wxEVT_PAINT, &ReadoutPane::OnPaint, this);
}

void ReadoutPane::SetLines(const std::vector<wxString>& newLines) {
    lines = newLines;
    Refresh();
}

void ReadoutPane::OnPaint(wxPaintEvent&) {
    wxAutoBufferedPaintDC dc(this);
    // The colours of the view area around it, so that the pane reads as a fourth view.
    dc.SetBackground(wxBrush(wxColour(32, 32, 32)));
    dc.Clear();
    dc.SetFont(wxFont(9, wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL));
    dc.SetTextForeground(wxColour(235, 235, 235));
    int y = 6;
    for (const wxString& line : lines) {
        dc.DrawText(line, 8, y);
        y += dc.GetTextExtent(line.empty() ? wxString("X") : line).y + 4;
    }
}
