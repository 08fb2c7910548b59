#pragma once
// The strip of tool buttons along the top of the main frame; a button's release selects its
// tool in the tool box.

#include <wx/bitmap.h>
#include <wx/panel.h>

class ToolBox;
class ToolButton;

// Height of the tool strip above the views.
constexpr int kToolPanelHeight = 43;

class ToolPanel : public wxPanel {
public:
    ToolPanel(wxWindow* parent, ToolBox& tools);

    // The handler of the buttons' posted events: marks the button selected and selects its tool.
    void OnButton(wxCommandEvent& event);

    static constexpr int kButtonCount = 5;
    static constexpr int kFirstButtonId = 1000;

    ToolButton* buttons[kButtonCount] = {};
    wxBitmap icons[kButtonCount];

private:
    ToolBox& tools;
    wxDECLARE_EVENT_TABLE();
};
