#include "SmoothTool.h"

#include "BrushCursor.h"
#include "MainWindow.h"
#include "SmoothKernel.h"
#include "ToolEvents.h"

void SmoothTool::Activate() {
    if (mainWindow) workingCopy = mainWindow->segmentation;
}

void SmoothTool::Deactivate() { workingCopy = VoxelVolume(); }

void SmoothTool::SmoothAt(const Point3d& position) {
    if (!mainWindow) return;
    MainWindow& m = *mainWindow;
    const VoxelVolume& volume = m.volume;
    if (volume.dims != m.segmentation.dims || volume.voxels.empty()) return;
    SmoothParams params;
    params.position = position;
    params.radiusSquared = radiusSquared;
    params.exponent = SensitivityExponent(sensitivity, 6);
    params.intensityMin = m.intensityMin;
    params.intensityMax = m.intensityMax;
    const VoxelBox box = BrushBox(position, radius, volume.dims, volume.spacing, m.paintMode3D, m.GetActivePlane());
    m.MarkChanged(box.x0, box.x1, box.y0, box.y1, box.z0, box.z1);
    SmoothPass(volume, m.segmentation, workingCopy, box, params);
}

void SmoothTool::OnMouseUp(const Point3d& position, wxMouseEvent&) {
    if (!mainWindow) return;
    mainWindow->SaveUndoCopy();
    SmoothAt(position);
    mainWindow->Refresh();
}

bool SmoothTool::OnMouseWheel(wxMouseEvent& event) { return ApplyWheelEvent(*this, event); }

void SmoothTool::DrawCursor(const CursorInfo& info, wxGraphicsContext* gc) {
    DrawBrushCursor(info, gc, radius, sensitivity);
}
