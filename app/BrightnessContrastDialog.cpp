#include "BrightnessContrastDialog.h"

#include "MainWindow.h"

BrightnessContrastDialog::BrightnessContrastDialog(MainWindow* parent)
    : wxDialog(parent, wxID_ANY, "Brightness-Contrast"), mainWindow(parent) {}

void BrightnessContrastDialog::Reset() {
    mainWindow->SetBrightness(0);
    mainWindow->SetContrast(0);
}
