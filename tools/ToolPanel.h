#pragma once
#include <wx/panel.h>

class MainWindow;

// The strip of tool buttons along the top of the main frame.
class ToolPanel : public wxPanel {
public:
    explicit ToolPanel(MainWindow* parent);
};
