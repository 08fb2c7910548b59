#pragma once
#include "Tool.h"
#include "ToolActions.h"

// Evens out the segmentation inside a ball on each release: every voxel becomes the mean of
// its face neighbours, weighed by how alike their grey values are, so borders stay on edges.
class SmoothTool : public Tool, public SmoothAction {
public:
    explicit SmoothTool(Document& doc) : Tool(doc) {}
    void Activate() override { Begin(document); }
    void Deactivate() override { End(); }
    void DrawCursor(const CursorInfo& info, wxGraphicsContext* gc) override;
    wxRect CursorBounds(const CursorInfo& info) const override;
    void OnMouseUp(const Point3d& position, int plane, wxMouseEvent& event) override;
    bool OnMouseWheel(wxMouseEvent& event) override;
};
