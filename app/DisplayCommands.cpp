// The display: fitting and zooming the views, display toggles, brightness and contrast,
// preferences, statistics and the About box.
#include "MainWindow.h"

#include "BrightnessContrastDialog.h"
#include "DialogFit.h"
#include "ImageWindow.h"
#include "Preferences.h"
#include "PreferencesDialog.h"
#include "SliceRenderKernel.h"
#include "Statistics.h"
#include "SurfaceView.h"
#include "ViewArea.h"

#include <wx/button.h>
#include <wx/clipbrd.h>
#include <wx/dialog.h>
#include <wx/filedlg.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

#include <fstream>
#include <wx/msgdlg.h>

#include <wx/utils.h>

#include <algorithm>
#include <cmath>

namespace {
// Zooming in multiplies by this and zooming out divides, so one of each returns to the same zoom
// (2 to 2.5 and back to 2) unless a limit cut one of them short.
constexpr double kZoomStep = 1.25;
// Zooming in stops where one voxel of the smallest spacing covers this many pixels (or at the
// fitted size, for a volume so small that it is larger there).
constexpr double kMaxZoom = 40;
}  // namespace

void MainWindow::FitViewsToVolume() {
    const VoxelVolume& volume = document.Volume();
    clientArea->SetFittedSizes(FitViewSizes(volume.getDims(), volume.getSpacing()));
    // With 10 voxels along each axis, x and y come to 5 but z to 9 - 5 = 4.
    const Point3i d = volume.getDims();
    // The middle of the volume; z is counted upwards in the views that show it.
    clientArea->CentreOn(Point3d(d.x / 2.0, d.y / 2.0, (d.z - 1) - d.z / 2.0));
    FitViews();
}

namespace {

// Changing the zoom re-renders the three views at their new sizes.
void ApplyZoom(MainWindow& window, double zoom) {
    // The zoom is stored in the document and given to the layout as one number; OnZoomIn and
    // OnZoomOut take their next step from the stored one. The fitted flag is left to the caller,
    // because only the caller knows whether this zoom is a fit.
    window.GetDocument().SetZoom(zoom);
    window.GetClientArea()->LayoutViews(zoom);
    window.InvalidateAllViews();
    window.Refresh();
}

}  // namespace

void MainWindow::FitViews() {
    // Without a volume there is nothing to scale: the views are only laid out, and the zoom and
    // the fitted flag stay as they were.
    if (!document.VolumeLoaded()) {
        clientArea->LayoutViews();
        return;
    }
    // As large as the window allows: a 64-voxel slice shown 64 pixels wide is no use to anyone.
    ApplyZoom(*this, clientArea->MaxFitScale());
    clientArea->SetFitted(true);
}

// Keeps the point of the volume under the pointer where it is on the screen: the point is noted at
// the old zoom, the zoom is applied, and the view is then scrolled until the point is back under
// the pointer. The zoom is taken as given, so the callers must have limited it already.
void MainWindow::ZoomAboutPointer(double zoom) {
    const wxPoint pointer = wxGetMousePosition();
    ImageWindow* under = nullptr;
    // The pointer is in screen coordinates, so each view's client area is converted to them before
    // the test. Hidden views are passed over.
    for (ImageWindow* view : views)
        if (view->IsShown() && wxRect(view->ClientToScreen(wxPoint(0, 0)), view->GetClientSize()).Contains(pointer))
            under = view;
    // This has to be read before ApplyZoom, which changes the geometry it is worked out from. The
    // empty point is never used: with no view under the pointer the method returns before the
    // scrolling.
    const Point3d anchor = under ? under->ViewToVolume(under->ScreenToClient(pointer).x,
                                                       under->ScreenToClient(pointer).y)
                                 : Point3d();
    ApplyZoom(*this, zoom);
    // Cleared even when the pointer is over no view, since the zoom is then still one the user
    // chose and not a fit.
    clientArea->SetFitted(false);
    if (!under) return;
    // The views may have moved and changed size: the pointer's place in the view is asked again.
    const wxPoint at = under->ScreenToClient(pointer);
    const ScrollPosition offset = ScrollPlacing(under->Geometry(), anchor, at.x, at.y);
    under->ScrollTo(wxPoint(offset.x, offset.y));
    clientArea->FollowView(under);
}

// At a zoom of 35 the next step would be 43.75 and is held at 40, unless the fitted scale is
// larger and becomes the limit itself.
void MainWindow::OnZoomIn(wxCommandEvent&) {
    if (!document.VolumeLoaded()) return;
    // Past the window's size the views scroll.
    ZoomAboutPointer(std::min(document.Zoom() * kZoomStep, std::max(kMaxZoom, clientArea->MaxFitScale())));
}

void MainWindow::OnZoomOut(wxCommandEvent&) {
    if (!document.VolumeLoaded()) return;
    const FittedViewSizes& f = clientArea->GetFittedSizes();
    const int largest = std::max({f.along[0], f.along[1], f.along[2]});
    // The largest view side stays at 16 pixels or more (or its fitted size, if smaller).
    const double smallest = std::min(1.0, 16.0 / largest);
    // With a largest fitted side of 512 the limit is 16 / 512 = 0.03125, so a step from 0.035 to
    // 0.028 stops there. With a side of 10 the quotient is 1.6 and the limit is 1.
    ZoomAboutPointer(std::max(document.Zoom() / kZoomStep, smallest));
}

void MainWindow::OnFitViews(wxCommandEvent&) { FitViews(); }

void MainWindow::OnLayout(wxCommandEvent& event) {
    const int id = event.GetId();
    clientArea->SetLayout(id == ID_LAYOUT_ROW    ? ViewArea::Layout::Row
                          : id == ID_LAYOUT_GRID ? ViewArea::Layout::Grid
                                                 : ViewArea::Layout::Automatic);
    // A slot of -1 means that no view is alone. Choosing a layout brings all the views back, and
    // the fit follows because each view's share of the window may have changed.
    clientArea->ShowAlone(-1);
    FitViews();
}

void MainWindow::OnViewAlone(wxCommandEvent&) {
    // This also holds when the surface is alone: the command then brings the other views back and
    // does not go on to a single slice view.
    if (clientArea->AloneSlot() >= 0) {
        clientArea->ShowAlone(-1);
    } else {
        const ImageWindow* active = ViewOfPlane(document.ActivePlane());
        clientArea->ShowAlone(active ? active->Axes().slot() : 0);
    }
    FitViews();
}

void MainWindow::OnUpdateLayout(wxUpdateUIEvent& event) {
    const int id = event.GetId();
    // The surface view alone has a menu item of its own, so it does not tick this one.
    if (id == ID_VIEW_ALONE) {
        event.Check(clientArea->AloneSlot() >= 0 && clientArea->AloneSlot() != ViewArea::kSurfaceSlot);
        return;
    }
    const ViewArea::Layout layout = clientArea->GetLayout();
    event.Check((id == ID_LAYOUT_ROW && layout == ViewArea::Layout::Row) ||
                (id == ID_LAYOUT_GRID && layout == ViewArea::Layout::Grid) ||
                (id == ID_LAYOUT_AUTOMATIC && layout == ViewArea::Layout::Automatic));
}

void MainWindow::OnSurfaceViewAlone(wxCommandEvent&) {
    // When a slice view is alone this is false, and the command goes straight from that view to
    // the surface.
    const bool alone = clientArea->AloneSlot() == ViewArea::kSurfaceSlot;
    clientArea->ShowAlone(alone ? -1 : ViewArea::kSurfaceSlot);
    FitViews();
}

void MainWindow::OnUpdateSurfaceView(wxUpdateUIEvent& event) {
    event.Check(clientArea->AloneSlot() == ViewArea::kSurfaceSlot);
}

void MainWindow::OnResetSurfaceView(wxCommandEvent&) { surfaceView->ResetCamera(); }

void MainWindow::OnBrightnessContrast(wxCommandEvent&) {
    BrightnessContrastDialog* dialog = GetBrightnessContrastDialog();
    // The result is not needed: the sliders and presets have already changed the document by the
    // time the dialog closes.
    dialog->ShowModal();
    dialog->SetFocus();
}

void MainWindow::ToggleInterpolation() {
    // The settings are changed in a copy and handed back whole, so the other fields keep their
    // values. The toggles below work the same way.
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
    // Must follow SetDisplay, since SavePreferences reads the settings from the document. The
    // interpolation and segmentation toggles do not save.
    SavePreferences();
}

void MainWindow::ToggleNeurological() {
    neurological = !neurological;
    SaveNeurologicalConvention(neurological);
    // The mirrored views keep the voxel at their centre where it was.
    const Point3d centre = clientArea->Centre();
    for (ImageWindow* view : views) view->SetConvention(neurological ? Convention::Neurological : Convention::Radiological);
    clientArea->LayoutViews();
    clientArea->CentreOn(centre);
    ScheduleReadout();
    Refresh();
}

void MainWindow::OnToggleSoftValues(wxCommandEvent&) { ToggleSoftValues(); }
void MainWindow::OnToggleNeurological(wxCommandEvent&) { ToggleNeurological(); }
void MainWindow::OnUpdateNeurological(wxUpdateUIEvent& event) { event.Check(neurological); }
void MainWindow::OnUpdateSoftValues(wxUpdateUIEvent& event) { event.Check(document.Display().softValues); }

void MainWindow::OnToggleInterpolation(wxCommandEvent&) { ToggleInterpolation(); }
void MainWindow::OnToggleSegmentation(wxCommandEvent&) { ToggleSegmentation(); }

void MainWindow::LoadPreferences() {
    // Starts from the current settings, so a field the loading leaves alone keeps its value. The
    // leading :: picks the free function, as the plain name would find this method.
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
    PreferencesDialog* dialog = GetPreferencesDialog();
    dialog->ShowModal();
    dialog->SetFocus();
}

// The date and time are those at which this source file was compiled, so a build that recompiles
// only other files leaves them unchanged.
wxString MainWindow::AboutText() {
    return wxString("Carvell ") + CARVELL_VERSION + "\n" +
           "Written by The Carvell developers\n" +
           "\n" +
           "Built on " + __DATE__ + " at " + __TIME__ + ".\n";
}

void MainWindow::OnStatistics(wxCommandEvent&) {
    // The clipboard takes ownership of the data object. If it cannot be opened, the statistics are
    // still shown.
    if (wxTheClipboard->Open()) {
        wxTheClipboard->SetData(new wxTextDataObject(ClipboardVolumeText()));
        wxTheClipboard->Close();
    }
    wxMessageDialog dialog(this, StatisticsText(), "Statistics", wxOK | wxCENTRE);
    dialog.ShowModal();
}

void MainWindow::OnStatisticsDetails(wxCommandEvent&) {
    // Both texts are worked out once, before the dialog opens, so Copy and Save give the same
    // figures as the dialog shows. The button handlers hold them by reference, which works because
    // ShowModal returns before they go out of scope.
    wxString text;
    std::string csv;
    const bool several = document.LabelRows().size() > 1;
    std::vector<LabelStatistics> rows;
    if (several) {
        rows = LabelStatistics::Compute(document.Volume(), document.Labels());
        text = wxString::FromUTF8(LabelStatistics::TableText(rows));
        csv = LabelStatistics::TableCsv(rows);
    } else {
        const SegmentationStatistics figures = SegmentationStatistics::Compute(document.Volume(), document.Segmentation());
        text = wxString::FromUTF8(figures.ToText());
        csv = figures.ToCsv();
    }
    wxDialog dialog(this, wxID_ANY, "Statistics details", wxDefaultPosition, wxDefaultSize,
                    wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER);
    auto* column = new wxBoxSizer(wxVERTICAL);
    if (several) {
        // A row per label, the columns of the text that Copy takes.
        auto* table = new wxListCtrl(&dialog, wxID_ANY, wxDefaultPosition, wxSize(900, 300), wxLC_REPORT | wxLC_HRULES);
        // The 0 turns off wxSplit's escape character, a backslash by default: a label name ending
        // in one would otherwise swallow the tab after it and shift the row's cells.
        wxArrayString lines = wxSplit(text, '\n', 0);
        const wxArrayString head = wxSplit(lines[0], '\t', 0);
        for (const wxString& h : head) table->AppendColumn(h);
        for (size_t i = 1; i < lines.size(); ++i) {
            if (lines[i].empty()) continue;
            const wxArrayString cells = wxSplit(lines[i], '\t', 0);
            const long item = table->InsertItem(table->GetItemCount(), cells.empty() ? wxString() : cells[0]);
            // Column 0 was filled by InsertItem. Cells beyond the header's columns are dropped,
            // and a short line leaves its last cells blank.
            for (size_t c = 1; c < cells.size() && c < head.size(); ++c) table->SetItem(item, long(c), cells[c]);
        }
        column->Add(table, 1, wxEXPAND | wxALL, 8);
    } else {
        auto* figuresText = new wxTextCtrl(&dialog, wxID_ANY, text, wxDefaultPosition, wxSize(520, 300),
                                           wxTE_MULTILINE | wxTE_READONLY | wxTE_DONTWRAP);
        column->Add(figuresText, 1, wxEXPAND | wxALL, 8);
    }
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    auto* copy = new wxButton(&dialog, wxID_COPY, "Copy");
    auto* save = new wxButton(&dialog, wxID_SAVE, "Save as CSV...");
    buttons->Add(copy, 0, wxRIGHT, 8);
    buttons->Add(save, 0, wxRIGHT, 8);
    // Needs no handler: wxDialog itself closes on wxID_OK. Copy and Save leave the dialog open.
    buttons->Add(new wxButton(&dialog, wxID_OK, "Close"), 0);
    column->Add(buttons, 0, wxALIGN_RIGHT | wxLEFT | wxRIGHT | wxBOTTOM, 8);
    FitToContents(dialog, column);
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
        // Flushing brings out a write error, such as a full disk, while it can still be reported.
        // A file that could not be opened fails here too.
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
