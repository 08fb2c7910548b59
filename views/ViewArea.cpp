#include "ViewArea.h"

ViewArea::ViewArea(wxWindow* parent) : wxPanel(parent, wxID_ANY, wxPoint(0, 43), wxDefaultSize) {}
