// Saving and loading the segmentation, and leaving the program.
#include "MainWindow.h"

void MainWindow::OnSaveSegmentation(wxCommandEvent&) {}
void MainWindow::OnLoadSegmentation(wxCommandEvent&) {}
void MainWindow::OnQuit(wxCommandEvent&) { Close(true); }
void MainWindow::OnClose(wxCloseEvent& event) { event.Skip(); }
