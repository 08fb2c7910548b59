#pragma once
#include "Tool.h"
#include "ToolActions.h"

// Fills, on release, the connected region of grey values like the one under the pointer,
// never farther than the radius; left adds, right erases. One fill is one undo step.
class BucketTool : public Tool, public FillAction {
public:
    explicit BucketTool(Document& doc) : Tool(doc) {}
    void DrawCursor(const CursorInfo& info, wxGraphicsContext* gc) override;
    wxRect CursorBounds(const CursorInfo& info) const override;
    void OnMouseUp(const Point3d& position, int plane, wxMouseEvent& event) override;
    void OnMouseDown(const Point3d& position, int plane, wxMouseEvent& event) override;
    bool OnMouseWheel(wxMouseEvent& event) override;
};
