#pragma once
// The strip of tool buttons along the top of the main frame; a button's release selects its
// tool on the main window.

#include <wx/bitmap.h>
#include <wx/panel.h>

class MainWindow;
class ToolButton;

class ToolPanel : public wxPanel {
public:
    explicit ToolPanel(MainWindow* parent);

    // The handler of the buttons' posted events: marks the button selected and selects its tool.
    void OnButton(wxCommandEvent& event);

    static constexpr int kButtonCount = 5;
    static constexpr int kFirstButtonId = 1000;

    MainWindow* mainWindow = nullptr;
    ToolButton* buttons[kButtonCount] = {};
    wxBitmap icons[kButtonCount];

private:
    wxDECLARE_EVENT_TABLE();
};
