#pragma once
#include "Tool.h"

// The soft, intensity-aware brush: each dab pulls the segmentation near the pointer towards 1
// (left button) or 0 (right button), the harder the closer a voxel's grey value is to the one
// under the pointer. A press takes the undo snapshot; motions with a button held and the
// release add dabs to the same stroke.
class PaintbrushTool : public Tool, public BrushSettings {
public:
    void DrawCursor(const CursorInfo& info, wxGraphicsContext* gc) override;
    void OnMouseUp(const Point3d& position, wxMouseEvent& event) override;
    void OnMouseDown(const Point3d& position, wxMouseEvent& event) override;
    void OnMouseMotion(const Point3d& position, wxMouseEvent& event) override;
    bool OnMouseWheel(wxMouseEvent& event) override;

    // One dab at the position; reports the brush box to the views first.
    void PaintAt(const Point3d& position);

    // 1 adds, 0 erases; set at each left or right press. A release that reaches the tool
    // without a press (the press was in another window) adds.
    double paintValue = 1.0;
};
