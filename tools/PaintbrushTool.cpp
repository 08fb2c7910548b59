/*
 * Feeds the brush stroke from mouse events in the order press, drags, release, each with the
 * position and the plane of the view. The cursor and its bounds read the same radius.
 */
#include "PaintbrushTool.h"

#include "BrushCursor.h"
#include "ToolEvents.h"

void PaintbrushTool::OnMouseDown(const Point3d& position, int plane, wxMouseEvent& event) {
    Press(document, position, plane, ButtonsOf(event));
}

void PaintbrushTool::OnMouseMotion(const Point3d& position, int plane, wxMouseEvent& event) {
    // Motion events also arrive while the pointer merely hovers, and those must not paint.
    if (event.ButtonIsDown(wxMOUSE_BTN_ANY)) Drag(document, position, plane);
}

void PaintbrushTool::OnMouseUp(const Point3d& position, int plane, wxMouseEvent&) {
    Release(document, position, plane);
}

bool PaintbrushTool::OnMouseWheel(wxMouseEvent& event) { return ApplyWheelEvent(*this, event); }

void PaintbrushTool::DrawCursor(const CursorInfo& info, wxGraphicsContext* gc) {
    DrawBrushCursor(info, gc, radius, sensitivity);
}

wxRect PaintbrushTool::CursorBounds(const CursorInfo& info) const { return BrushCursorBounds(info, radius); }
