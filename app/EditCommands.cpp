// Undo, clear and the paint mode.
#include "MainWindow.h"

void MainWindow::OnUndo(wxCommandEvent&) {}
void MainWindow::OnClearAll(wxCommandEvent&) {}
void MainWindow::OnToggle3D(wxCommandEvent&) {}
