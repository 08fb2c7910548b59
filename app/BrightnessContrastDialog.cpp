#include "BrightnessContrastDialog.h"

#include "Document.h"

#include <wx/button.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/slider.h>
#include <wx/stattext.h>

wxBEGIN_EVENT_TABLE(BrightnessContrastDialog, wxDialog)
    EVT_SLIDER(BrightnessContrastDialog::ID_BRIGHTNESS_SLIDER, BrightnessContrastDialog::OnSliderChanged)
    EVT_SLIDER(BrightnessContrastDialog::ID_CONTRAST_SLIDER, BrightnessContrastDialog::OnSliderChanged)
    EVT_BUTTON(BrightnessContrastDialog::ID_RESET, BrightnessContrastDialog::OnReset)
    EVT_BUTTON(BrightnessContrastDialog::ID_OK, BrightnessContrastDialog::OnOK)
wxEND_EVENT_TABLE()

BrightnessContrastDialog::BrightnessContrastDialog(wxWindow* parent, Document& doc)
    : wxDialog(parent, wxID_ANY, "Brightness-Contrast", wxDefaultPosition, wxSize(300, 150),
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
    grid->Add(new wxButton(panel, ID_RESET, "Reset"), 0, wxALL, 6);
    grid->Add(new wxButton(panel, ID_OK, "OK"), 0, wxTOP | wxBOTTOM, 6);

    // The sliders act at once, so Escape has nothing to cancel: it closes as OK does.
    SetEscapeId(ID_OK);

    panel->SetSizer(grid);
    grid->Fit(panel);
    Fit();
    Centre(wxBOTH);
}

void BrightnessContrastDialog::OnSliderChanged(wxCommandEvent&) {
    // Divided in single precision, as the values have always been: multiples of 1/200 as
    // floats.
    const float b = float(brightnessSlider->GetValue()) / float(sliderScale);
    const float c = float(contrastSlider->GetValue()) / float(sliderScale);
    document.SetBrightnessContrast(b, c);
}

void BrightnessContrastDialog::Reset() {
    brightnessSlider->SetValue(0);
    contrastSlider->SetValue(0);
    document.SetBrightnessContrast(0, 0);
}

void BrightnessContrastDialog::OnReset(wxCommandEvent&) { Reset(); }

void BrightnessContrastDialog::OnOK(wxCommandEvent&) {
    if (IsModal()) EndModal(wxID_OK);
    else Hide();
}
