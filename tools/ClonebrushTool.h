#pragma once
#include "Tool.h"
#include "ToolActions.h"

// The paint brush with a fixed reference grey value, picked by releasing the button with Alt
// held over a voxel, or by the key R with the pointer over it (window managers take Alt with a
// press for moving windows); every dab then favours voxels close to that value wherever the
// pointer is.
class ClonebrushTool : public Tool, public BrushStroke {
public:
    explicit ClonebrushTool(Document& doc) : Tool(doc), BrushStroke(5, Reference::Picked) {}
    void DrawCursor(const CursorInfo& info, wxGraphicsContext* gc) override;
    wxRect CursorBounds(const CursorInfo& info) const override;
    void OnMouseUp(const Point3d& position, int plane, wxMouseEvent& event) override;
    void OnMouseDown(const Point3d& position, int plane, wxMouseEvent& event) override;
    void OnMouseMotion(const Point3d& position, int plane, wxMouseEvent& event) override;
    bool OnMouseWheel(wxMouseEvent& event) override;
    bool OnKey(int keyCode, const Point3d& position, int plane) override;
    static constexpr int kPickReferenceKey = 'R';
};
