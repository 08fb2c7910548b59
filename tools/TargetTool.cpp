#include "TargetTool.h"

#include "BrushCursor.h"
#include "MainWindow.h"

#include <wx/clipbrd.h>
#include <wx/dataobj.h>

wxString TargetTool::ClipboardText(const Point3i& voxel) {
    return wxString::Format("%d %d %d\n", voxel.x, voxel.y, voxel.z);
}

void TargetTool::OnMouseUp(const Point3d& position, wxMouseEvent&) {
    if (!mainWindow) return;
    // The text names the voxel the views move to, so the rounded index is kept inside the grid.
    const Point3i voxel = RoundToGrid(position, mainWindow->volume.dims);
    if (wxTheClipboard->Open()) {
        // The clipboard takes ownership of the data object.
        wxTheClipboard->SetData(new wxTextDataObject(ClipboardText(voxel)));
        wxTheClipboard->Close();
    }
    mainWindow->SetSlices(voxel);
    mainWindow->Refresh();
}

void TargetTool::DrawCursor(const CursorInfo& info, wxGraphicsContext* gc) { DrawCrossCursor(info, gc); }
