// Undo, clear and the paint mode.
#include "MainWindow.h"

void MainWindow::Toggle3D() {
    document.SetPaintMode3D(!document.PaintMode3D());
    // Nothing to redraw: the tools read the mode when the next edit begins.
    SetStatusText(document.PaintMode3D() ? "3D paint mode" : "2D paint mode", 0);
}

void MainWindow::OnUndo(wxCommandEvent&) { document.Undo(); }
void MainWindow::OnClearAll(wxCommandEvent&) { document.ClearSegmentation(); }
void MainWindow::OnToggle3D(wxCommandEvent&) { Toggle3D(); }
