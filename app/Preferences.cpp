// The preferences store and its dialog's entry point.
#include "MainWindow.h"

void MainWindow::OnPreferences(wxCommandEvent&) {}
void MainWindow::LoadPreferences() {}
void MainWindow::SavePreferences() {}
void MainWindow::ResetPreferences() {}
