#include "ClonebrushTool.h"

#include "BrushCursor.h"
#include "MainWindow.h"
#include "PaintKernel.h"
#include "ToolEvents.h"

void ClonebrushTool::PaintAt(const Point3d& position) {
    if (!mainWindow) return;
    MainWindow& m = *mainWindow;
    const VoxelVolume& volume = m.volume;
    if (volume.dims != m.segmentation.dims || volume.voxels.empty()) return;
    DabParams params;
    params.position = position;
    params.radiusSquared = radiusSquared;
    params.inverseRadiusSquared = inverseRadiusSquared;
    params.intensityMin = m.intensityMin;
    params.intensityMax = m.intensityMax;
    params.reference = referenceIntensity;
    params.exponent = SensitivityExponent(sensitivity, 5);
    params.paintValue = paintValue;
    const VoxelBox box = BrushBox(position, radius, volume.dims, volume.spacing, m.paintMode3D, m.GetActivePlane());
    m.MarkChanged(box.x0, box.x1, box.y0, box.y1, box.z0, box.z1);
    PaintDab(volume, m.segmentation, box, params);
}

void ClonebrushTool::OnMouseDown(const Point3d& position, wxMouseEvent& event) {
    if (!mainWindow) return;
    // No Alt test: a press that picks a reference also paints one dab with the old one.
    mainWindow->SetSlices(RoundToGrid(position, mainWindow->volume.dims));
    mainWindow->SaveUndoCopy();
    UpdatePaintValue(event, paintValue);
    PaintAt(position);
    mainWindow->Refresh();
}

void ClonebrushTool::OnMouseMotion(const Point3d& position, wxMouseEvent& event) {
    if (!mainWindow || event.AltDown()) return;
    if (event.ButtonIsDown(wxMOUSE_BTN_ANY)) PaintAt(position);
    mainWindow->Refresh();
}

void ClonebrushTool::OnMouseUp(const Point3d& position, wxMouseEvent& event) {
    if (!mainWindow) return;
    if (event.AltDown()) {
        const VoxelVolume& volume = mainWindow->volume;
        if (volume.voxels.empty()) return;
        const Point3i under = TruncToGrid(position, volume.dims);
        referenceIntensity = NormalizeIntensity(volume.at(under.x, under.y, under.z), mainWindow->intensityMin,
                                                mainWindow->intensityMax);
        return;
    }
    PaintAt(position);
    mainWindow->Refresh();
}

bool ClonebrushTool::OnMouseWheel(wxMouseEvent& event) { return ApplyWheelEvent(*this, event); }

void ClonebrushTool::DrawCursor(const CursorInfo& info, wxGraphicsContext* gc) {
    const wxString setReference = "Set reference";
    DrawBrushCursor(info, gc, radius, sensitivity, &setReference);
}
