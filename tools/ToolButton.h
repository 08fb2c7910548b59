#pragma once
// One 40 x 40 tile of the tool panel: a 32 x 32 icon on a light rounded tile that shows hover,
// press and selection, drawn by the program itself.

#include <wx/bitmap.h>
#include <wx/panel.h>

class wxDC;

class ToolButton : public wxPanel {
public:
    // `fallbackLabel` is drawn in place of an icon that could not be read.
    ToolButton(wxWindow* parent, int id, const wxBitmap& icon, const wxString& fallbackLabel = wxString());

    void SetSelected(bool value);
    // What the paint handler draws, into a bitmap of the button's size.
    wxImage RenderToImage();

    wxBitmap icon;
    bool hovered = false;
    bool pressed = false;
    bool selected = false;
    int buttonId = 0;

private:
    void Draw(wxDC& dc);
    void OnPaint(wxPaintEvent& event);
    void OnEnter(wxMouseEvent& event);
    void OnLeave(wxMouseEvent& event);
    void OnPress(wxMouseEvent& event);
    void OnRelease(wxMouseEvent& event);
    // The tool button under a point of the screen among this button's siblings, or null.
    ToolButton* ButtonAt(const wxPoint& screenPoint);

    wxString fallbackLabel;
};
