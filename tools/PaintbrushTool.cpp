#include "PaintbrushTool.h"

#include "BrushCursor.h"
#include "MainWindow.h"
#include "PaintKernel.h"
#include "ToolEvents.h"

void PaintbrushTool::PaintAt(const Point3d& position) {
    if (!mainWindow) return;
    MainWindow& m = *mainWindow;
    const VoxelVolume& volume = m.volume;
    if (volume.dims != m.segmentation.dims || volume.voxels.empty()) return;
    const Point3i under = RoundToGrid(position, volume.dims);
    DabParams params;
    params.position = position;
    params.radiusSquared = radiusSquared;
    params.inverseRadiusSquared = inverseRadiusSquared;
    params.intensityMin = m.intensityMin;
    params.intensityMax = m.intensityMax;
    params.reference = NormalizeIntensity(volume.at(under.x, under.y, under.z), m.intensityMin, m.intensityMax);
    params.exponent = SensitivityExponent(sensitivity, 6);
    params.paintValue = paintValue;
    const VoxelBox box = BrushBox(position, radius, volume.dims, volume.spacing, m.paintMode3D, m.GetActivePlane());
    m.MarkChanged(box.x0, box.x1, box.y0, box.y1, box.z0, box.z1);
    PaintDab(volume, m.segmentation, box, params);
}

void PaintbrushTool::OnMouseDown(const Point3d& position, wxMouseEvent& event) {
    if (!mainWindow) return;
    mainWindow->SaveUndoCopy();
    mainWindow->SetSlices(RoundToGrid(position, mainWindow->volume.dims));
    UpdatePaintValue(event, paintValue);
    PaintAt(position);
    mainWindow->Refresh();
}

void PaintbrushTool::OnMouseMotion(const Point3d& position, wxMouseEvent& event) {
    if (!mainWindow) return;
    if (event.ButtonIsDown(wxMOUSE_BTN_ANY)) PaintAt(position);
    mainWindow->Refresh();
}

void PaintbrushTool::OnMouseUp(const Point3d& position, wxMouseEvent&) {
    if (!mainWindow) return;
    PaintAt(position);
    mainWindow->Refresh();
}

bool PaintbrushTool::OnMouseWheel(wxMouseEvent& event) { return ApplyWheelEvent(*this, event); }

void PaintbrushTool::DrawCursor(const CursorInfo& info, wxGraphicsContext* gc) {
    DrawBrushCursor(info, gc, radius, sensitivity);
}
