#pragma once
#include <wx/panel.h>

// The client area below the tool strip, which holds the three slice views side by side.
class ViewArea : public wxPanel {
public:
    explicit ViewArea(wxWindow* parent);
};
