#pragma once
// The modal Brightness-Contrast dialog: two sliders whose values the views follow as they
// move, a Reset and an OK button. Created once by the main window and reused.

#include <wx/dialog.h>

class Document;
class wxSlider;

class BrightnessContrastDialog : public wxDialog {
public:
    BrightnessContrastDialog(wxWindow* parent, Document& doc);

    // Both sliders, brightness and contrast back to 0, and the views redrawn.
    void Reset();

    void OnSliderChanged(wxCommandEvent& event);
    void OnReset(wxCommandEvent& event);
    void OnOK(wxCommandEvent& event);

    enum { ID_BRIGHTNESS_SLIDER = 1000, ID_CONTRAST_SLIDER = 1001, ID_RESET = 1002, ID_OK = 1003 };

    wxSlider* brightnessSlider = nullptr;
    wxSlider* contrastSlider = nullptr;
    int sliderScale = 200;

private:
    Document& document;
    wxDECLARE_EVENT_TABLE();
};
