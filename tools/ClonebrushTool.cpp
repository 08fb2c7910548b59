/*
 * Routes mouse and key events either to the brush stroke or to picking the reference grey value,
 * with Alt deciding between them on motion and release.
 */
#include "ClonebrushTool.h"

#include "BrushCursor.h"
#include "ToolEvents.h"

void ClonebrushTool::OnMouseDown(const Point3d& position, int plane, wxMouseEvent& event) {
    // No Alt test: a press that picks a reference also paints one dab with the old one.
    Press(document, position, plane, ButtonsOf(event));
}

void ClonebrushTool::OnMouseMotion(const Point3d& position, int plane, wxMouseEvent& event) {
    // Moving with Alt held is aiming at a reference, so it must add no dabs on the way.
    if (event.AltDown()) return;
    if (event.ButtonIsDown(wxMOUSE_BTN_ANY)) Drag(document, position, plane);
}

void ClonebrushTool::OnMouseUp(const Point3d& position, int plane, wxMouseEvent& event) {
    // The Alt state at the release counts, not that at the press; picking replaces the stroke's
    // closing dab.
    if (event.AltDown()) PickReference(document, position);
    else Release(document, position, plane);
}

bool ClonebrushTool::OnKey(int keyCode, const Point3d& position, int) {
    if (keyCode != kPickReferenceKey) return false;
    PickReference(document, position);
    return true;
}

bool ClonebrushTool::OnMouseWheel(wxMouseEvent& event) { return ApplyWheelEvent(*this, event); }

void ClonebrushTool::DrawCursor(const CursorInfo& info, wxGraphicsContext* gc) {
    const wxString setReference = "Set reference";
    DrawBrushCursor(info, gc, radius, sensitivity, &setReference);
}

wxRect ClonebrushTool::CursorBounds(const CursorInfo& info) const { return BrushCursorBounds(info, radius); }
