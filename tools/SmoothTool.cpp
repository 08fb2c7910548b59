/*
 * Smooths once per release, at the position where the button comes up; there is no press or motion
 * handler, so dragging does nothing more.
 */
#include "SmoothTool.h"

#include "BrushCursor.h"
#include "ToolEvents.h"

void SmoothTool::OnMouseUp(const Point3d& position, int plane, wxMouseEvent&) { Release(document, position, plane); }

bool SmoothTool::OnMouseWheel(wxMouseEvent& event) { return ApplyWheelEvent(*this, event); }

void SmoothTool::DrawCursor(const CursorInfo& info, wxGraphicsContext* gc) {
    DrawBrushCursor(info, gc, radius, sensitivity);
}

wxRect SmoothTool::CursorBounds(const CursorInfo& info) const { return BrushCursorBounds(info, radius); }
