#pragma once
#include "Tool.h"
#include "ToolActions.h"

// The soft, intensity-aware brush: each dab pulls the segmentation near the pointer towards 1
// (left button) or 0 (right button), the harder the closer a voxel's grey value is to the one
// under the pointer. A press takes the undo snapshot; motions with a button held and the
// release add dabs to the same stroke.
class PaintbrushTool : public Tool, public BrushStroke {
public:
    explicit PaintbrushTool(Document& doc) : Tool(doc), BrushStroke(6, Reference::UnderPointer) {}
    void DrawCursor(const CursorInfo& info, wxGraphicsContext* gc) override;
    wxRect CursorBounds(const CursorInfo& info) const override;
    void OnMouseUp(const Point3d& position, int plane, wxMouseEvent& event) override;
    void OnMouseDown(const Point3d& position, int plane, wxMouseEvent& event) override;
    void OnMouseMotion(const Point3d& position, int plane, wxMouseEvent& event) override;
    bool OnMouseWheel(wxMouseEvent& event) override;
};
