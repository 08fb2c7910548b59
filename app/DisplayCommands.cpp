// Display toggles, statistics and the About box.
#include "MainWindow.h"

void MainWindow::OnToggleInterpolation(wxCommandEvent&) {}
void MainWindow::OnToggleSegmentation(wxCommandEvent&) {}
void MainWindow::OnStatistics(wxCommandEvent&) {}
void MainWindow::OnAbout(wxCommandEvent&) {}
