#pragma once
#include "Tool.h"

// The paint brush with a fixed reference grey value, picked by releasing the button with Alt
// held over a voxel; every dab then favours voxels close to that value wherever the pointer is.
class ClonebrushTool : public Tool, public BrushSettings {
public:
    void DrawCursor(const CursorInfo& info, wxGraphicsContext* gc) override;
    void OnMouseUp(const Point3d& position, wxMouseEvent& event) override;
    void OnMouseDown(const Point3d& position, wxMouseEvent& event) override;
    void OnMouseMotion(const Point3d& position, wxMouseEvent& event) override;
    bool OnMouseWheel(wxMouseEvent& event) override;

    // One dab at the position against referenceIntensity, with the tolerant power 5.
    void PaintAt(const Point3d& position);

    double paintValue = 1.0;
    // Normalised grey value; kept across tool changes and volume loads.
    double referenceIntensity = 0.0;
};
