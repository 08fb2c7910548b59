#pragma once
#include "Tool.h"

// Evens out the segmentation inside a ball on each release: every voxel becomes the mean of
// its face neighbours, weighed by how alike their grey values are, so borders stay on edges.
class SmoothTool : public Tool, public BrushSettings {
public:
    // Takes a full copy of the segmentation, from which every pass reads neighbour values.
    void Activate() override;
    // Releases the copy while another tool is in use.
    void Deactivate() override;
    void DrawCursor(const CursorInfo& info, wxGraphicsContext* gc) override;
    void OnMouseUp(const Point3d& position, wxMouseEvent& event) override;
    bool OnMouseWheel(wxMouseEvent& event) override;

    // One pass at the position. A copy that no longer fits the segmentation (a volume or a
    // segmentation was loaded while the tool stayed selected) is taken again first.
    void SmoothAt(const Point3d& position);

    VoxelVolume workingCopy;
};
