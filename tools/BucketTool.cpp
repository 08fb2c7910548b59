/*
 * Passes mouse events on to the fill action: the press hands over only the buttons, and the
 * release supplies the document and the position, so the fill starts where the button comes up.
 */
#include "BucketTool.h"

#include "BrushCursor.h"
#include "ToolEvents.h"

void BucketTool::OnMouseDown(const Point3d&, int, wxMouseEvent& event) { Press(ButtonsOf(event)); }

void BucketTool::OnMouseUp(const Point3d& position, int, wxMouseEvent&) { Release(document, position); }

bool BucketTool::OnMouseWheel(wxMouseEvent& event) { return ApplyWheelEvent(*this, event); }

void BucketTool::DrawCursor(const CursorInfo& info, wxGraphicsContext* gc) {
    DrawBrushCursor(info, gc, radius, sensitivity);
}

wxRect BucketTool::CursorBounds(const CursorInfo& info) const { return BrushCursorBounds(info, radius); }
