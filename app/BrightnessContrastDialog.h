#pragma once
// The modal Brightness-Contrast dialog: two sliders whose values the views follow as they
// move, the window and level they amount to in the volume's values, window presets, a Reset
// and an OK button. Created once by the main window and reused.

#include "WindowLevel.h"

#include <wx/dialog.h>

#include <vector>

class Document;
class wxChoice;
class wxSlider;
class wxStaticText;

class BrightnessContrastDialog : public wxDialog {
public:
    BrightnessContrastDialog(wxWindow* parent, Document& doc);

    // Both sliders, brightness and contrast back to 0, and the views redrawn.
    void Reset();
    // Sets brightness and contrast to show the preset's window exactly, brightness beyond the
    // slider's reach included (the slider then stands at its end). False for an unknown index.
    bool ApplyPreset(size_t index);
    const std::vector<WindowPreset>& Presets() const { return presets; }
    // The text under the sliders, for example "Window 400, level 40 (stored: 400, 1064)".
    wxString WindowLevelLabel() const;
    // The preset whose window the views show now, as an index into Presets(); -1 for none.
    int PresetInUse() const;

    // Sliders, figures and the preset list from the document, every time the dialog opens.
    bool TransferDataToWindow() override;

    void OnSliderChanged(wxCommandEvent& event);
    void OnReset(wxCommandEvent& event);
    void OnOK(wxCommandEvent& event);
    void OnPreset(wxCommandEvent& event);

    enum { ID_BRIGHTNESS_SLIDER = 1000, ID_CONTRAST_SLIDER = 1001, ID_RESET = 1002, ID_OK = 1003, ID_PRESET = 1004 };

    wxSlider* brightnessSlider = nullptr;
    wxSlider* contrastSlider = nullptr;
    wxStaticText* windowLevelText = nullptr;
    // Item 0 is a prompt; item i + 1 is Presets()[i]. The preset in use is the one selected,
    // and the prompt when none is.
    wxChoice* presetChoice = nullptr;
    int sliderScale = 200;

private:
    // The figures under the sliders and the preset list's selection, from the document.
    void ShowWindowLevel();
    void RebuildPresets();

    Document& document;
    std::vector<WindowPreset> presets;
    wxDECLARE_EVENT_TABLE();
};
