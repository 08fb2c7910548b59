#pragma once
// The three persistent display settings: overlay colour, overlay opacity and interface
// colour. Every change is applied to the document, stored and drawn at once; OK only
// closes the dialog.
#include <wx/dialog.h>

class Document;
class wxColourPickerCtrl;
class wxColourPickerEvent;
class wxSlider;
class wxSpinCtrl;
class wxSpinEvent;

enum {
    ID_OVERLAY_COLOUR = 1000,
    ID_INTERFACE_COLOUR = 1001,
    ID_OPACITY = 1002,
    ID_RESET_DEFAULTS = 1003,
    ID_PREFERENCES_OK = 1004,
    ID_AUTOSAVE_INTERVAL = 1005,
    ID_UNDO_MEMORY = 1006,
};

class PreferencesDialog : public wxDialog {
public:
    // `autosaveSeconds` is the frame's autosave interval, which the dialog sets and stores.
    PreferencesDialog(wxWindow* parent, Document& doc, int& autosaveSeconds);

    // Sets the controls from the document's settings; sends no change events.
    void UpdateControls();

    void OnOpacityChanged(wxCommandEvent& event);
    void OnColourChanged(wxColourPickerEvent& event);
    void OnResetDefaults(wxCommandEvent& event);
    void OnAutosaveChanged(wxSpinEvent& event);
    void OnUndoMemoryChanged(wxSpinEvent& event);
    void OnOK(wxCommandEvent& event);

    wxColourPickerCtrl* overlayColourPicker = nullptr;
    wxSlider* opacitySlider = nullptr;
    wxColourPickerCtrl* interfaceColourPicker = nullptr;
    wxSpinCtrl* autosaveSpin = nullptr;
    wxSpinCtrl* undoMemorySpin = nullptr;

private:
    Document& document;
    int& autosaveSeconds;
    wxDECLARE_EVENT_TABLE();
};
