// Undo, clear and the paint mode.
#include "MainWindow.h"

void MainWindow::Undo() {
    // Exchanging rather than copying makes a second Undo take the first one back.
    segmentation.swapValues(undoCopy);
    InvalidateAllViews();
    Refresh();
}

void MainWindow::ClearAll() {
    // The undo copy keeps the state before the last tool edit, not the one cleared here.
    ClearSegmentation();
    InvalidateAllViews();
    Refresh();
}

void MainWindow::Toggle3D() {
    paintMode3D = !paintMode3D;
    // Nothing to redraw: the tools read the mode when the next edit begins.
    SetStatusText(paintMode3D ? "3D paint mode" : "2D paint mode", 0);
}

void MainWindow::OnUndo(wxCommandEvent&) { Undo(); }
void MainWindow::OnClearAll(wxCommandEvent&) { ClearAll(); }
void MainWindow::OnToggle3D(wxCommandEvent&) { Toggle3D(); }
