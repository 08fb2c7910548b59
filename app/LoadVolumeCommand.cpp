// Loading a volume, fitting the views to it, and the views' common zoom.
#include "MainWindow.h"

#include "BrightnessContrastDialog.h"
#include "ImageWindow.h"
#include "SliceRenderKernel.h"
#include "ViewArea.h"

#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/msgdlg.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

constexpr double kZoomStep = 1.25;

bool UsableSpacing(double s) { return std::isfinite(s) && s > 0; }

// A reader's success still has to describe a grid the views can show.
bool UsableVolume(const VoxelVolume& v) {
    const Point3i d = v.getDims();
    const Point3d s = v.getSpacing();
    if (d.x < 1 || d.y < 1 || d.z < 1) return false;
    if (v.voxels.size() != size_t(d.x) * size_t(d.y) * size_t(d.z)) return false;
    return UsableSpacing(s.x) && UsableSpacing(s.y) && UsableSpacing(s.z);
}

// A zero volume of the given shape in `target`, reusing its buffer when it is large enough:
// freshly allocated memory is slow to touch for the first time.
void ResetToZero(VoxelVolume& target, const Point3i& dims, const Point3d& spacing) {
    const size_t count = size_t(dims.x) * size_t(dims.y) * size_t(dims.z);
    if (target.voxels.capacity() >= count && target.voxels.capacity() / 2 <= count) {
        target.voxels.assign(count, 0.0f);
    } else {
        std::vector<float>(count, 0.0f).swap(target.voxels);
    }
    target.dims = dims;
    target.spacing = spacing;
    target.meta = VolumeMetadata();
}

}  // namespace

const wxString MainWindow::kLoadVolumeFailedMessage = "Could not load volume.";

bool MainWindow::LoadVolumeFile(const std::string& path) {
    VoxelVolume loaded;
    if (!loaded.load(path) || !UsableVolume(loaded)) return false;

    const wxString name = wxFileName(wxString(path.c_str(), *wxConvFileName)).GetName();
    volumeFileName = name.ToStdString();
    SetTitle("Carvell - " + name);

    const Point3i dims = loaded.getDims();
    volume = std::move(loaded);
    ResetToZero(segmentation, dims, volume.getSpacing());
    ResetToZero(undoCopy, dims, Point3d(1, 1, 1));
    IntensityRange(volume, intensityMin, intensityMax);

    brightnessContrastDialog->Reset();
    viewXZ->SetupGeometry();
    viewYZ->SetupGeometry();
    viewXY->SetupGeometry();
    viewXZ->Show(true);
    viewYZ->Show(true);
    viewXY->Show(true);
    volumeLoaded = true;
    FitViewsToVolume();
    // The segmentation is already all zero: it was just made so.
    viewXZ->InvalidateAll();
    viewYZ->InvalidateAll();
    viewXY->InvalidateAll();
    Refresh();
    return true;
}

void MainWindow::OnLoadVolume(wxCommandEvent&) {
    wxFileDialog dialog(this, "Select volume", "", "", volumeWildcard, wxFD_OPEN | wxFD_FILE_MUST_EXIST,
                        wxDefaultPosition, wxDefaultSize, "filedlg");
    if (dialog.ShowModal() == wxID_CANCEL) return;
    // The file system's own encoding keeps every name that the dialog can show loadable.
    const wxCharBuffer path = dialog.GetPath().fn_str();
    if (!path.data() || !LoadVolumeFile(std::string(path.data()))) {
        wxMessageDialog message(this, kLoadVolumeFailedMessage, "Message", wxOK | wxCENTRE);
        message.ShowModal();
    }
}

void MainWindow::FitViewsToVolume() {
    clientArea->SetFittedSizes(FitViewSizes(volume.getDims(), volume.getSpacing()));
    viewZoom = 1.0;
    clientArea->LayoutViews(viewZoom);
    viewXZ->InvalidateAll();
    viewYZ->InvalidateAll();
    viewXY->InvalidateAll();
    Refresh();
}

void MainWindow::OnBrightnessContrast(wxCommandEvent&) {
    brightnessContrastDialog->ShowModal();
    brightnessContrastDialog->SetFocus();
}

namespace {

// Changing the zoom re-renders the three views at their new sizes.
void ApplyZoom(MainWindow& window) {
    window.GetClientArea()->LayoutViews(window.viewZoom);
    window.InvalidateAllViews();
    window.Refresh();
}

}  // namespace

void MainWindow::OnZoomIn(wxCommandEvent&) {
    if (!volumeLoaded) return;
    // Beyond the window's size a zoom would change nothing visible and only make the next
    // zoom-out seem dead.
    viewZoom = std::min(clientArea->EffectiveScale(viewZoom) * kZoomStep, clientArea->MaxFitScale());
    ApplyZoom(*this);
}

void MainWindow::OnZoomOut(wxCommandEvent&) {
    if (!volumeLoaded) return;
    const FittedViewSizes& f = clientArea->GetFittedSizes();
    const int largest = std::max({f.xyWidth, f.xyHeight, f.xzHeight, f.yzWidth});
    // The largest view side stays at 16 pixels or more (or its fitted size, if smaller).
    const double smallest = std::min(1.0, 16.0 / largest);
    viewZoom = std::max(clientArea->EffectiveScale(viewZoom) / kZoomStep, smallest);
    ApplyZoom(*this);
}

void MainWindow::OnFitViews(wxCommandEvent&) {
    if (!volumeLoaded) return;
    viewZoom = clientArea->MaxFitScale();
    ApplyZoom(*this);
}
