#pragma once
#include <wx/dialog.h>

class MainWindow;

class BrightnessContrastDialog : public wxDialog {
public:
    explicit BrightnessContrastDialog(MainWindow* parent);
    void Reset();

    MainWindow* mainWindow = nullptr;
};
