#include "BucketTool.h"

#include "BrushCursor.h"
#include "FillKernel.h"
#include "MainWindow.h"
#include "ToolEvents.h"

void BucketTool::FillAt(const Point3d& position) {
    if (!mainWindow) return;
    MainWindow& m = *mainWindow;
    if (m.volume.dims != m.segmentation.dims || m.volume.voxels.empty()) return;
    FillParams params;
    params.position = position;
    params.radiusSquared = radiusSquared;
    params.inverseRadiusSquared = inverseRadiusSquared;
    params.exponent = SensitivityExponent(sensitivity, 6);
    params.paintValue = paintValue;
    params.intensityMin = m.intensityMin;
    params.intensityMax = m.intensityMax;
    const VoxelBox box = BucketFill(m.volume, m.segmentation, params);
    m.MarkChanged(box.x0, box.x1, box.y0, box.y1, box.z0, box.z1);
}

void BucketTool::OnMouseDown(const Point3d&, wxMouseEvent& event) { UpdatePaintValue(event, paintValue); }

void BucketTool::OnMouseUp(const Point3d& position, wxMouseEvent&) {
    if (!mainWindow) return;
    mainWindow->SaveUndoCopy();
    FillAt(position);
    mainWindow->Refresh();
}

bool BucketTool::OnMouseWheel(wxMouseEvent& event) { return ApplyWheelEvent(*this, event); }

void BucketTool::DrawCursor(const CursorInfo& info, wxGraphicsContext* gc) {
    DrawBrushCursor(info, gc, radius, sensitivity);
}
