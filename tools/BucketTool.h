#pragma once
#include "Tool.h"

// Fills, on release, the connected region of grey values like the one under the pointer,
// never farther than the radius; left adds, right erases. One fill is one undo step.
class BucketTool : public Tool, public BrushSettings {
public:
    void DrawCursor(const CursorInfo& info, wxGraphicsContext* gc) override;
    void OnMouseUp(const Point3d& position, wxMouseEvent& event) override;
    void OnMouseDown(const Point3d& position, wxMouseEvent& event) override;
    bool OnMouseWheel(wxMouseEvent& event) override;

    // The fill from the voxel at the position; reports the box of every voxel it reached. It
    // spreads in three dimensions in both paint modes.
    void FillAt(const Point3d& position);

    double paintValue = 1.0;
};
