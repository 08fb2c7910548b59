#include "BrightnessContrastDialog.h"

#include "DialogFit.h"
#include "Document.h"

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/slider.h>
#include <wx/stattext.h>

#include <algorithm>
#include <cmath>

wxBEGIN_EVENT_TABLE(BrightnessContrastDialog, wxDialog)
    EVT_SLIDER(BrightnessContrastDialog::ID_BRIGHTNESS_SLIDER, BrightnessContrastDialog::OnSliderChanged)
    EVT_SLIDER(BrightnessContrastDialog::ID_CONTRAST_SLIDER, BrightnessContrastDialog::OnSliderChanged)
    EVT_BUTTON(BrightnessContrastDialog::ID_RESET, BrightnessContrastDialog::OnReset)
    EVT_BUTTON(BrightnessContrastDialog::ID_OK, BrightnessContrastDialog::OnOK)
    EVT_CHOICE(BrightnessContrastDialog::ID_PRESET, BrightnessContrastDialog::OnPreset)
wxEND_EVENT_TABLE()

namespace {
constexpr const char* kPresetPrompt = "Choose a preset";
}  // namespace

BrightnessContrastDialog::BrightnessContrastDialog(wxWindow* parent, Document& doc)
    : wxDialog(parent, wxID_ANY, "Brightness-Contrast", wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxCLOSE_BOX),
      document(doc) {
    auto* panel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER);
    sliderScale = 200;

    auto* grid = new wxFlexGridSizer(2, 1, 1);
    auto slider = [&](int id) {
        return new wxSlider(panel, id, 0, -sliderScale, sliderScale, wxDefaultPosition, wxSize(220, -1),
                            wxSL_HORIZONTAL);
    };
    brightnessSlider = slider(ID_BRIGHTNESS_SLIDER);
    contrastSlider = slider(ID_CONTRAST_SLIDER);
    grid->Add(new wxStaticText(panel, wxID_ANY, "Brightness"), 0, wxALL, 6);
    grid->Add(brightnessSlider, 0, wxALL, 6);
    grid->Add(new wxStaticText(panel, wxID_ANY, "Contrast"), 0, wxALL, 6);
    grid->Add(contrastSlider, 0, wxALL, 6);
    // Wide enough for the longest figures, so that the dialog does not change size as they do.
    windowLevelText = new wxStaticText(panel, wxID_ANY, "Window 4095, level -0.5 (stored: 4095, 1023.5)",
                                       wxDefaultPosition, wxDefaultSize, wxST_NO_AUTORESIZE);
    grid->Add(new wxStaticText(panel, wxID_ANY, "Window"), 0, wxALL, 6);
    grid->Add(windowLevelText, 0, wxALL | wxEXPAND, 6);
    presetChoice = new wxChoice(panel, ID_PRESET);
    presetChoice->Append(kPresetPrompt);
    presetChoice->SetSelection(0);
    grid->Add(new wxStaticText(panel, wxID_ANY, "Presets"), 0, wxALL, 6);
    grid->Add(presetChoice, 0, wxALL | wxEXPAND, 6);
    grid->Add(new wxButton(panel, ID_RESET, "Reset"), 0, wxALL, 6);
    grid->Add(new wxButton(panel, ID_OK, "OK"), 0, wxTOP | wxBOTTOM, 6);

    // The sliders act at once, so Escape has nothing to cancel: it closes as OK does.
    SetEscapeId(ID_OK);

    panel->SetSizer(grid);
    auto* top = new wxBoxSizer(wxVERTICAL);
    top->Add(panel, 1, wxEXPAND);
    FitToContents(*this, top);
    Centre(wxBOTH);
    ShowWindowLevel();
}

wxString BrightnessContrastDialog::WindowLevelLabel() const { return windowLevelText->GetLabel(); }

void BrightnessContrastDialog::ShowWindowLevel() {
    const DisplaySettings& d = document.Display();
    const WindowLevel wl = WindowLevelOf(d.brightness, d.contrast, document.IntensityMin(), document.IntensityMax());
    windowLevelText->SetLabel(wxString::FromUTF8(WindowLevelText(wl, document.Volume().meta)));
    presetChoice->SetSelection(PresetInUse() + 1);
}

int BrightnessContrastDialog::PresetInUse() const {
    const double lo = document.IntensityMin(), hi = document.IntensityMax();
    const DisplaySettings& d = document.Display();
    const WindowLevel shown = WindowLevelOf(d.brightness, d.contrast, lo, hi);
    // Brightness and contrast are kept in single precision, so a preset comes back a little
    // off; one slider step moves the window by far more than this.
    const double tolerance = 1e-4 * std::max(hi - lo, 1e-12);
    for (size_t i = 0; i < presets.size(); ++i) {
        const WindowLevel& p = presets[i].window;
        if (std::abs(shown.window - p.window) <= tolerance && std::abs(shown.level - p.level) <= tolerance)
            return int(i);
    }
    return -1;
}

void BrightnessContrastDialog::RebuildPresets() {
    presets = WindowPresets(document.Volume(), document.IntensityMin(), document.IntensityMax());
    presetChoice->Clear();
    presetChoice->Append(kPresetPrompt);
    for (const WindowPreset& p : presets) presetChoice->Append(wxString::FromUTF8(p.name));
    presetChoice->SetSelection(PresetInUse() + 1);
}

bool BrightnessContrastDialog::TransferDataToWindow() {
    const DisplaySettings& d = document.Display();
    brightnessSlider->SetValue(int(std::lround(std::clamp(d.brightness, -1.0, 1.0) * sliderScale)));
    contrastSlider->SetValue(int(std::lround(std::clamp(d.contrast, -1.0, 1.0) * sliderScale)));
    // The percentiles read the whole volume: worked out when the dialog opens, not on every load.
    RebuildPresets();
    ShowWindowLevel();
    return wxDialog::TransferDataToWindow();
}

void BrightnessContrastDialog::OnSliderChanged(wxCommandEvent&) {
    // Divided in single precision, as the values have always been: multiples of 1/200 as
    // floats.
    const float b = float(brightnessSlider->GetValue()) / float(sliderScale);
    const float c = float(contrastSlider->GetValue()) / float(sliderScale);
    document.SetBrightnessContrast(b, c);
    ShowWindowLevel();
}

bool BrightnessContrastDialog::ApplyPreset(size_t index) {
    if (index >= presets.size()) return false;
    const BrightnessContrast bc =
        BrightnessContrastFor(presets[index].window, document.IntensityMin(), document.IntensityMax());
    document.SetBrightnessContrast(bc.brightness, bc.contrast);
    brightnessSlider->SetValue(int(std::lround(std::clamp(bc.brightness, -1.0, 1.0) * sliderScale)));
    contrastSlider->SetValue(int(std::lround(std::clamp(bc.contrast, -1.0, 1.0) * sliderScale)));
    ShowWindowLevel();
    return true;
}

void BrightnessContrastDialog::OnPreset(wxCommandEvent& event) {
    const int item = event.GetSelection();
    // The prompt stands for no preset: choosing it leaves the window as it is.
    if (item >= 1) ApplyPreset(size_t(item - 1));
    else ShowWindowLevel();
}

void BrightnessContrastDialog::Reset() {
    brightnessSlider->SetValue(0);
    contrastSlider->SetValue(0);
    document.SetBrightnessContrast(0, 0);
    // Another volume: other percentiles and perhaps other presets, worked out at the next opening.
    presets.clear();
    presetChoice->Clear();
    presetChoice->Append(kPresetPrompt);
    presetChoice->SetSelection(0);
    ShowWindowLevel();
}

void BrightnessContrastDialog::OnReset(wxCommandEvent&) {
    Reset();
    // The Reset button leaves the volume as it is: its presets stay on offer.
    RebuildPresets();
}

void BrightnessContrastDialog::OnOK(wxCommandEvent&) {
    if (IsModal()) EndModal(wxID_OK);
    else Hide();
}
