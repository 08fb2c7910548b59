#pragma once
// The fourth pane of the 2 x 2 layout: lines of text about what lies under the pointer. It
// only shows the lines it is given; what they say is worked out by its owner.

#include <wx/panel.h>

#include <vector>

class ReadoutPane : public wxPanel {
public:
    explicit ReadoutPane(wxWindow* parent);

    // Replaces the lines shown, top to bottom, and repaints.
    void SetLines(const std::vector<wxString>& lines);
    const std::vector<wxString>& Lines() const { return lines; }

    void OnPaint(wxPaintEvent& event);

private:
    std::vector<wxString> lines;
};
