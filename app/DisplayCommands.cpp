// The display: fitting and zooming the views, display toggles, brightness and contrast,
// preferences, statistics and the About box.
#include "MainWindow.h"

#include "BrightnessContrastDialog.h"
#include "ImageWindow.h"
#include "Preferences.h"
#include "PreferencesDialog.h"
#include "SliceRenderKernel.h"
#include "Statistics.h"
#include "ViewArea.h"

#include <wx/button.h>
#include <wx/clipbrd.h>
#include <wx/dialog.h>
#include <wx/filedlg.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

#include <fstream>
#include <wx/msgdlg.h>

#include <algorithm>

namespace {
constexpr double kZoomStep = 1.25;
}  // namespace

void MainWindow::FitViewsToVolume() {
    const VoxelVolume& volume = document.Volume();
    clientArea->SetFittedSizes(FitViewSizes(volume.getDims(), volume.getSpacing()));
    // As large as the window allows: a 64-voxel slice shown 64 pixels wide is no use to anyone.
    document.SetZoom(clientArea->MaxFitScale());
    clientArea->LayoutViews(document.Zoom());
    InvalidateAllViews();
    Refresh();
}

namespace {

// Changing the zoom re-renders the three views at their new sizes.
void ApplyZoom(MainWindow& window, double zoom) {
    window.GetDocument().SetZoom(zoom);
    window.GetClientArea()->LayoutViews(zoom);
    window.InvalidateAllViews();
    window.Refresh();
}

}  // namespace

void MainWindow::OnZoomIn(wxCommandEvent&) {
    if (!document.VolumeLoaded()) return;
    // Beyond the window's size a zoom would change nothing visible and only make the next
    // zoom-out seem dead.
    ApplyZoom(*this, std::min(clientArea->EffectiveScale(document.Zoom()) * kZoomStep, clientArea->MaxFitScale()));
}

void MainWindow::OnZoomOut(wxCommandEvent&) {
    if (!document.VolumeLoaded()) return;
    const FittedViewSizes& f = clientArea->GetFittedSizes();
    const int largest = std::max({f.xyWidth, f.xyHeight, f.xzHeight, f.yzWidth});
    // The largest view side stays at 16 pixels or more (or its fitted size, if smaller).
    const double smallest = std::min(1.0, 16.0 / largest);
    ApplyZoom(*this, std::max(clientArea->EffectiveScale(document.Zoom()) / kZoomStep, smallest));
}

void MainWindow::OnFitViews(wxCommandEvent&) {
    if (!document.VolumeLoaded()) return;
    ApplyZoom(*this, clientArea->MaxFitScale());
}

void MainWindow::OnBrightnessContrast(wxCommandEvent&) {
    brightnessContrastDialog->ShowModal();
    brightnessContrastDialog->SetFocus();
}

void MainWindow::ToggleInterpolation() {
    DisplaySettings d = document.Display();
    d.linear = !d.linear;
    document.SetDisplay(d);
}

void MainWindow::ToggleSegmentation() {
    DisplaySettings d = document.Display();
    d.segmentationVisible = !d.segmentationVisible;
    document.SetDisplay(d);
}

void MainWindow::ToggleSoftValues() {
    DisplaySettings d = document.Display();
    d.softValues = !d.softValues;
    document.SetDisplay(d);
    SavePreferences();
}

void MainWindow::OnToggleSoftValues(wxCommandEvent&) { ToggleSoftValues(); }
void MainWindow::OnUpdateSoftValues(wxUpdateUIEvent& event) { event.Check(document.Display().softValues); }

void MainWindow::OnToggleInterpolation(wxCommandEvent&) { ToggleInterpolation(); }
void MainWindow::OnToggleSegmentation(wxCommandEvent&) { ToggleSegmentation(); }

void MainWindow::LoadPreferences() {
    DisplaySettings d = document.Display();
    ::LoadPreferences(d);
    document.SetDisplay(d);
}

void MainWindow::SavePreferences() { ::SavePreferences(document.Display()); }

void MainWindow::ResetPreferences() {
    DisplaySettings d = document.Display();
    ::ResetPreferences(d);
    document.SetDisplay(d);
}

void MainWindow::OnPreferences(wxCommandEvent&) {
    preferencesDialog->ShowModal();
    preferencesDialog->SetFocus();
}

wxString MainWindow::AboutText() {
    return wxString("Carvell ") + CARVELL_VERSION + "\n" +
           "Written by The Carvell developers\n" +
           "\n" +
           "Built on " + __DATE__ + " at " + __TIME__ + ".\n";
}

void MainWindow::OnStatistics(wxCommandEvent&) {
    if (wxTheClipboard->Open()) {
        wxTheClipboard->SetData(new wxTextDataObject(ClipboardVolumeText()));
        wxTheClipboard->Close();
    }
    wxMessageDialog dialog(this, StatisticsText(), "Statistics", wxOK | wxCENTRE);
    dialog.ShowModal();
}

void MainWindow::OnStatisticsDetails(wxCommandEvent&) {
    const SegmentationStatistics figures = SegmentationStatistics::Compute(document.Volume(), document.Segmentation());
    const wxString text = wxString::FromUTF8(figures.ToText());
    const std::string csv = figures.ToCsv();
    wxDialog dialog(this, wxID_ANY, "Statistics details", wxDefaultPosition, wxDefaultSize,
                    wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER);
    auto* column = new wxBoxSizer(wxVERTICAL);
    auto* figuresText = new wxTextCtrl(&dialog, wxID_ANY, text, wxDefaultPosition, wxSize(520, 300),
                                       wxTE_MULTILINE | wxTE_READONLY | wxTE_DONTWRAP);
    column->Add(figuresText, 1, wxEXPAND | wxALL, 8);
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    auto* copy = new wxButton(&dialog, wxID_COPY, "Copy");
    auto* save = new wxButton(&dialog, wxID_SAVE, "Save as CSV...");
    buttons->Add(copy, 0, wxRIGHT, 8);
    buttons->Add(save, 0, wxRIGHT, 8);
    buttons->Add(new wxButton(&dialog, wxID_OK, "Close"), 0);
    column->Add(buttons, 0, wxALIGN_RIGHT | wxLEFT | wxRIGHT | wxBOTTOM, 8);
    dialog.SetSizerAndFit(column);
    copy->Bind(wxEVT_BUTTON, [&](wxCommandEvent&) {
        if (wxTheClipboard->Open()) {
            wxTheClipboard->SetData(new wxTextDataObject(text));
            wxTheClipboard->Close();
        }
    });
    save->Bind(wxEVT_BUTTON, [&](wxCommandEvent&) {
        wxFileDialog files(&dialog, "Save statistics", "", ProposedName("-statistics.csv"), "CSV files (*.csv)|*.csv",
                           wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
        if (files.ShowModal() != wxID_OK) return;
        std::ofstream out(std::string(files.GetPath().fn_str()), std::ios::binary);
        out << csv;
        if (!out.flush()) {
            wxMessageDialog failed(&dialog, "Could not save the statistics.", "Message", wxOK | wxCENTRE);
            failed.ShowModal();
        }
    });
    dialog.ShowModal();
}

void MainWindow::OnAbout(wxCommandEvent&) {
    wxMessageDialog dialog(this, AboutText(), "About", wxOK | wxCENTRE);
    dialog.ShowModal();
}
