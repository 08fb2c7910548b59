/*
 * Turns a release into a chosen voxel, and puts its coordinates on the clipboard as text.
 */
#include "TargetTool.h"

#include "BrushCursor.h"
#include "ToolActions.h"

#include <wx/clipbrd.h>
#include <wx/dataobj.h>

wxString TargetTool::ClipboardText(const Point3i& voxel) {
    return wxString::Format("%d %d %d\n", voxel.x, voxel.y, voxel.z);
}

void TargetTool::OnMouseUp(const Point3d& position, int, wxMouseEvent&) {
    const Point3i voxel = TargetAt(document, position);
    // Open can fail, for instance while another program holds the clipboard; the target is then
    // still set and only the text is skipped.
    if (wxTheClipboard->Open()) {
        // The clipboard takes ownership of the data object.
        wxTheClipboard->SetData(new wxTextDataObject(ClipboardText(voxel)));
        wxTheClipboard->Close();
    }
}

void TargetTool::DrawCursor(const CursorInfo& info, wxGraphicsContext* gc) { DrawCrossCursor(info, gc); }

wxRect TargetTool::CursorBounds(const CursorInfo& info) const { return CrossCursorBounds(info); }
