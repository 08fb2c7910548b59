#include "ToolPanel.h"

#include "MainWindow.h"

ToolPanel::ToolPanel(MainWindow* parent) : wxPanel(parent, wxID_ANY, wxPoint(0, 0), wxSize(800, 43)) {}
