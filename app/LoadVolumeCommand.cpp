// Loading a volume and fitting the views to it.
#include "MainWindow.h"

void MainWindow::FitViewsToVolume() {}
bool MainWindow::LoadVolumeFile(const std::string&) { return false; }
void MainWindow::OnLoadVolume(wxCommandEvent&) {}
void MainWindow::OnBrightnessContrast(wxCommandEvent&) {}
void MainWindow::OnZoomIn(wxCommandEvent&) {}
void MainWindow::OnZoomOut(wxCommandEvent&) {}
void MainWindow::OnFitViews(wxCommandEvent&) {}
