/*
 * Shows the display settings, the autosave interval and the undo memory budget, and puts each
 * change into effect as the user makes it. The display handlers copy the document's settings,
 * replace the fields their controls own, store the result and hand it back to the document. The
 * autosave and undo handlers bypass that structure and set the caller's interval or the document's
 * history budget directly. The document and the interval are held by reference, so both must
 * outlive the dialog.
 */
#include "PreferencesDialog.h"

#include "DialogFit.h"
#include "Document.h"
#include "Preferences.h"

#include <wx/button.h>
#include <wx/clrpicker.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/slider.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>

wxBEGIN_EVENT_TABLE(PreferencesDialog, wxDialog)
    EVT_SLIDER(ID_OPACITY, PreferencesDialog::OnOpacityChanged)
    EVT_COLOURPICKER_CHANGED(ID_OVERLAY_COLOUR, PreferencesDialog::OnColourChanged)
    EVT_COLOURPICKER_CHANGED(ID_INTERFACE_COLOUR, PreferencesDialog::OnColourChanged)
    EVT_BUTTON(ID_RESET_DEFAULTS, PreferencesDialog::OnResetDefaults)
    EVT_BUTTON(ID_PREFERENCES_OK, PreferencesDialog::OnOK)
    EVT_SPINCTRL(ID_AUTOSAVE_INTERVAL, PreferencesDialog::OnAutosaveChanged)
    EVT_SPINCTRL(ID_UNDO_MEMORY, PreferencesDialog::OnUndoMemoryChanged)
wxEND_EVENT_TABLE()

PreferencesDialog::PreferencesDialog(wxWindow* parent, Document& doc, int& autosaveSeconds_)
    : wxDialog(parent, wxID_ANY, "Preferences", wxDefaultPosition, wxDefaultSize, wxCAPTION | wxCLOSE_BOX),
      document(doc), autosaveSeconds(autosaveSeconds_) {
    auto* panel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER);
    // Two columns filled row by row in the order of the Add calls, so each label must be added
    // just before its control. The two buttons share the last row.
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
    autosaveSpin = new wxSpinCtrl(panel, ID_AUTOSAVE_INTERVAL, "", wxDefaultPosition, wxDefaultSize, wxSP_ARROW_KEYS,
                                  0, 3600, autosaveSeconds);
    grid->Add(new wxStaticText(panel, wxID_ANY, "Autosave every (seconds, 0 = off)"), 0, flags, 6);
    grid->Add(autosaveSpin, 0, flags, 6);
    // The document counts its budget in bytes and the control in MiB: 536870912 >> 20 shows as
    // 512, and any part of a MiB is dropped. The upper limit, 1 << 20 MiB, is 1 TiB.
    undoMemorySpin = new wxSpinCtrl(panel, ID_UNDO_MEMORY, "", wxDefaultPosition, wxDefaultSize, wxSP_ARROW_KEYS, 16,
                                    1 << 20, int(document.HistoryBudget() >> 20));
    grid->Add(new wxStaticText(panel, wxID_ANY, "Undo memory (MB)"), 0, flags, 6);
    grid->Add(undoMemorySpin, 0, flags, 6);
    grid->Add(new wxButton(panel, ID_RESET_DEFAULTS, "Reset defaults"), 0, flags, 6);
    grid->Add(new wxButton(panel, ID_PREFERENCES_OK, "OK"), 0, flags, 6);
    panel->SetSizer(grid);
    // Escape does what OK does: every change is already in effect.
    SetEscapeId(ID_PREFERENCES_OK);

    // The pickers were created black and the slider at 0, so they show real values only after this
    // call.
    UpdateControls();
    auto* top = new wxBoxSizer(wxVERTICAL);
    top->Add(panel, 1, wxEXPAND);
    FitToContents(*this, top);
}

void PreferencesDialog::UpdateControls() {
    const DisplaySettings& d = document.Display();
    // Stored values are not range-checked; the pickers can only show their low 8 bits.
    overlayColourPicker->SetColour(wxColour(d.overlayR & 0xFF, d.overlayG & 0xFF, d.overlayB & 0xFF));
    // Truncated in single precision, so a stored 0.53 shows as 52 while the opacity in
    // use stays 0.53 until the user moves the slider.
    const float percent = d.overlayAlpha * 100.0f;
    opacitySlider->SetValue(int(percent));
    interfaceColourPicker->SetColour(wxColour(d.interfaceR & 0xFF, d.interfaceG & 0xFF, d.interfaceB & 0xFF));
}

void PreferencesDialog::OnOpacityChanged(wxCommandEvent&) {
    // Starting from a copy keeps the colours and any other display fields as they are. Slider
    // position 37 becomes an opacity of about 0.37.
    DisplaySettings d = document.Display();
    d.overlayAlpha = float(opacitySlider->GetValue()) * 0.01f;
    SavePreferences(d);
    document.SetDisplay(d);
}

void PreferencesDialog::OnColourChanged(wxColourPickerEvent&) {
    // Both colours are taken whichever picker changed; an out-of-range stored value is
    // thereby replaced by what its picker shows.
    const wxColour overlay = overlayColourPicker->GetColour();
    const wxColour interfaceColour = interfaceColourPicker->GetColour();
    DisplaySettings d = document.Display();
    // A stored 300 was shown as 300 & 0xFF = 44, so 44 is what gets written here, even if the
    // other picker was the one changed.
    d.overlayR = overlay.Red();
    d.overlayG = overlay.Green();
    d.overlayB = overlay.Blue();
    d.interfaceR = interfaceColour.Red();
    d.interfaceG = interfaceColour.Green();
    d.interfaceB = interfaceColour.Blue();
    SavePreferences(d);
    document.SetDisplay(d);
}

void PreferencesDialog::OnResetDefaults(wxCommandEvent&) {
    DisplaySettings d = document.Display();
    ResetPreferences(d);
    document.SetDisplay(d);
    // Must follow SetDisplay, because the controls are filled from the document and not from the
    // local copy.
    UpdateControls();
}

void PreferencesDialog::OnAutosaveChanged(wxSpinEvent&) {
    // Writes through the reference, so the owner of the interval sees the new value without being
    // told. 0 turns autosaving off.
    autosaveSeconds = autosaveSpin->GetValue();
    SaveAutosaveInterval(autosaveSeconds);
}

void PreferencesDialog::OnUndoMemoryChanged(wxSpinEvent&) {
    // Widened before the shift: 4096 MiB is 4294967296 bytes, too large for a 32-bit int.
    document.SetHistoryBudget(size_t(undoMemorySpin->GetValue()) << 20);
    SaveUndoBudgetMB(undoMemorySpin->GetValue());
}

// EndModal is valid only while the dialog runs modally. Otherwise it is hidden, not destroyed, so
// the same object can be shown again.
void PreferencesDialog::OnOK(wxCommandEvent&) {
    // Every change was stored when it was made: there is nothing to apply or undo.
    if (IsModal()) EndModal(0);
    else Hide();
}
