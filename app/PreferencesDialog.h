#pragma once
#include <wx/dialog.h>

class MainWindow;

class PreferencesDialog : public wxDialog {
public:
    explicit PreferencesDialog(MainWindow* parent);

    MainWindow* mainWindow = nullptr;
};
