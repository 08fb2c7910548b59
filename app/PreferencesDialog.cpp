#include "PreferencesDialog.h"

#include "MainWindow.h"

PreferencesDialog::PreferencesDialog(MainWindow* parent)
    : wxDialog(parent, wxID_ANY, "Preferences"), mainWindow(parent) {}
