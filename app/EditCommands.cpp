// Undo, clear and the paint mode.
#include "MainWindow.h"

void MainWindow::Toggle3D() {
    document.SetPaintMode3D(!document.PaintMode3D());
    // Nothing to redraw: the tools read the mode when the next edit begins.
    ShowIdleStatus();
}

void MainWindow::OnUndo(wxCommandEvent&) { document.Undo(); }
void MainWindow::OnRedo(wxCommandEvent&) { document.Redo(); }

void MainWindow::OnUpdateUndoRedo(wxUpdateUIEvent& event) {
    const bool undo = event.GetId() == ID_UNDO;
    const std::string name = undo ? document.UndoName() : document.RedoName();
    const wxString verb = undo ? "U&ndo" : "&Redo";
    const wxString key = undo ? "\tCtrl-z" : "\tCtrl-y";
    event.SetText(name.empty() ? verb + key : verb + " " + wxString::FromUTF8(name) + key);
    event.Enable(undo ? document.CanUndo() : document.CanRedo());
}
void MainWindow::OnClearAll(wxCommandEvent&) { document.ClearSegmentation(); }
void MainWindow::OnToggle3D(wxCommandEvent&) { Toggle3D(); }
