#pragma once
#include "Tool.h"

#include <wx/string.h>

// Picks a voxel on release: the three views move to its slices and "x y z" and a line break
// go on the clipboard. Changes no voxel; the wheel always scrolls.
class TargetTool : public Tool {
public:
    explicit TargetTool(Document& doc) : Tool(doc) {}
    void DrawCursor(const CursorInfo& info, wxGraphicsContext* gc) override;
    wxRect CursorBounds(const CursorInfo& info) const override;
    void OnMouseUp(const Point3d& position, int plane, wxMouseEvent& event) override;

    // The clipboard text for a voxel, for example "12 40 7\n".
    static wxString ClipboardText(const Point3i& voxel);
};
