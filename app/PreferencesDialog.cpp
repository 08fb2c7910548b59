#include "PreferencesDialog.h"

#include "MainWindow.h"

#include <wx/button.h>
#include <wx/clrpicker.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/slider.h>
#include <wx/stattext.h>

wxBEGIN_EVENT_TABLE(PreferencesDialog, wxDialog)
    EVT_SLIDER(ID_OPACITY, PreferencesDialog::OnOpacityChanged)
    EVT_COLOURPICKER_CHANGED(ID_OVERLAY_COLOUR, PreferencesDialog::OnColourChanged)
    EVT_COLOURPICKER_CHANGED(ID_INTERFACE_COLOUR, PreferencesDialog::OnColourChanged)
    EVT_BUTTON(ID_RESET_DEFAULTS, PreferencesDialog::OnResetDefaults)
    EVT_BUTTON(ID_PREFERENCES_OK, PreferencesDialog::OnOK)
wxEND_EVENT_TABLE()

PreferencesDialog::PreferencesDialog(MainWindow* parent)
    : wxDialog(parent, wxID_ANY, "Preferences", wxDefaultPosition, wxSize(300, 200), wxCAPTION | wxCLOSE_BOX),
      mainWindow(parent) {
    auto* panel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER);
    auto* grid = new wxFlexGridSizer(2, 1, 1);
    const int flags = wxALL | wxALIGN_CENTER_VERTICAL;

    overlayColourPicker = new wxColourPickerCtrl(panel, ID_OVERLAY_COLOUR, *wxBLACK);
    opacitySlider = new wxSlider(panel, ID_OPACITY, 0, 0, 100, wxDefaultPosition, wxSize(150, -1));
    interfaceColourPicker = new wxColourPickerCtrl(panel, ID_INTERFACE_COLOUR, *wxBLACK);

    grid->Add(new wxStaticText(panel, wxID_ANY, "Segmentation colour"), 0, flags, 6);
    grid->Add(overlayColourPicker, 0, flags, 6);
    grid->Add(new wxStaticText(panel, wxID_ANY, "Segmentation opacity"), 0, flags, 6);
    grid->Add(opacitySlider, 0, flags, 6);
    grid->Add(new wxStaticText(panel, wxID_ANY, "Interface colour"), 0, flags, 6);
    grid->Add(interfaceColourPicker, 0, flags, 6);
    grid->Add(new wxButton(panel, ID_RESET_DEFAULTS, "Reset defaults"), 0, flags, 6);
    grid->Add(new wxButton(panel, ID_PREFERENCES_OK, "OK"), 0, flags, 6);
    panel->SetSizer(grid);
    // Escape does what OK does: every change is already in effect.
    SetEscapeId(ID_PREFERENCES_OK);

    UpdateControls();
    grid->Fit(panel);
    Fit();
    Refresh();
}

void PreferencesDialog::UpdateControls() {
    const MainWindow& w = *mainWindow;
    // Stored values are not range-checked; the pickers can only show their low 8 bits.
    overlayColourPicker->SetColour(wxColour(w.overlayR & 0xFF, w.overlayG & 0xFF, w.overlayB & 0xFF));
    // Truncated in single precision, so a stored 0.53 shows as 52 while the opacity in
    // use stays 0.53 until the user moves the slider.
    const float percent = w.overlayAlpha * 100.0f;
    opacitySlider->SetValue(int(percent));
    interfaceColourPicker->SetColour(wxColour(w.interfaceR & 0xFF, w.interfaceG & 0xFF, w.interfaceB & 0xFF));
}

void PreferencesDialog::ShowChange() {
    mainWindow->InvalidateAllViews();
    mainWindow->Refresh();
}

void PreferencesDialog::OnOpacityChanged(wxCommandEvent&) {
    mainWindow->overlayAlpha = float(opacitySlider->GetValue()) * 0.01f;
    mainWindow->SavePreferences();
    ShowChange();
}

void PreferencesDialog::OnColourChanged(wxColourPickerEvent&) {
    // Both colours are taken whichever picker changed; an out-of-range stored value is
    // thereby replaced by what its picker shows.
    const wxColour overlay = overlayColourPicker->GetColour();
    const wxColour interfaceColour = interfaceColourPicker->GetColour();
    mainWindow->overlayR = overlay.Red();
    mainWindow->overlayG = overlay.Green();
    mainWindow->overlayB = overlay.Blue();
    mainWindow->interfaceR = interfaceColour.Red();
    mainWindow->interfaceG = interfaceColour.Green();
    mainWindow->interfaceB = interfaceColour.Blue();
    mainWindow->SavePreferences();
    ShowChange();
}

void PreferencesDialog::OnResetDefaults(wxCommandEvent&) {
    mainWindow->ResetPreferences();
    UpdateControls();
    ShowChange();
}

void PreferencesDialog::OnOK(wxCommandEvent&) {
    // Every change was stored when it was made: there is nothing to apply or undo.
    if (IsModal()) EndModal(0);
    else Hide();
}
