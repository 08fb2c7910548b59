// Display toggles, statistics and the About box.
#include "MainWindow.h"

#include <wx/clipbrd.h>
#include <wx/msgdlg.h>

#include <algorithm>
#include <locale>
#include <sstream>

void MainWindow::ToggleInterpolation() {
    linearInterpolation = linearInterpolation == 0 ? 1 : 0;
    InvalidateAllViews();
    Refresh();
}

void MainWindow::ToggleSegmentation() {
    segmentationVisible = !segmentationVisible;
    InvalidateAllViews();
    Refresh();
}

long long MainWindow::SegmentedVoxelCount() const {
    const size_t n = std::min(size_t(std::max(volume.voxelCount(), 0)), segmentation.voxels.size());
    long long count = 0;
    for (size_t i = 0; i < n; ++i) {
        // Negated on purpose: a NaN value counts as segmented.
        if (!(segmentation.voxels[i] <= 0.5f)) ++count;
    }
    return count;
}

wxString MainWindow::StatisticsText() const {
    const long long count = SegmentedVoxelCount();
    const Point3d s = volume.getSpacing();
    const double voxelVolume = (s.y * s.x) * s.z;
    // The toolkit sets the user's locale; figures are always written with a decimal point.
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << "Voxel size: " << s.x << ' ' << s.y << ' ' << s.z << '\n'
         << "Segmented voxels: " << count << '\n'
         << "Segmented volume: " << double(count) * voxelVolume << '\n';
    return wxString::FromUTF8(text.str());
}

wxString MainWindow::ClipboardVolumeText() const {
    const Point3d s = volume.getSpacing();
    const double voxelVolume = (s.y * s.x) * s.z;
    // The clipboard figure takes the count through single precision, so above 2^24 voxels
    // it is rounded (16777217 gives 16777216) while the message box shows the exact count.
    const double segmented = double(float(SegmentedVoxelCount())) * voxelVolume;
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text.setf(std::ios::fixed, std::ios::floatfield);
    text.precision(6);
    text << segmented;
    return wxString::FromUTF8(text.str());
}

wxString MainWindow::AboutText() {
    return wxString("Carvell ") + CARVELL_VERSION + "\n" +
           "Written by The Carvell developers\n" +
           "\n" +
           "Built on " + __DATE__ + " at " + __TIME__ + ".\n";
}

void MainWindow::OnToggleInterpolation(wxCommandEvent&) { ToggleInterpolation(); }
void MainWindow::OnToggleSegmentation(wxCommandEvent&) { ToggleSegmentation(); }

void MainWindow::OnStatistics(wxCommandEvent&) {
    if (wxTheClipboard->Open()) {
        wxTheClipboard->SetData(new wxTextDataObject(ClipboardVolumeText()));
        wxTheClipboard->Close();
    }
    wxMessageDialog dialog(this, StatisticsText(), "Statistics", wxOK | wxCENTRE);
    dialog.ShowModal();
}

void MainWindow::OnAbout(wxCommandEvent&) {
    wxMessageDialog dialog(this, AboutText(), "About", wxOK | wxCENTRE);
    dialog.ShowModal();
}
