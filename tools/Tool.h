#pragma once
// The interface through which the slice views drive the current tool. A tool translates the
// mouse into the plain operations of ToolActions and draws its cursor; it never reaches the
// frame or a view.

#include "BrushKernel.h"
#include "VoxelVolume.h"

#include <wx/colour.h>
#include <wx/gdicmn.h>

class Document;
class wxGraphicsContext;
class wxMouseEvent;

enum ToolKind { Paintbrush = 0, Clonebrush = 1, Bucket = 2, Smooth = 4, Target = 5 };

// What a view knows when it asks the tool under the pointer to draw its cursor.
struct CursorInfo {
    int mouseX = 0, mouseY = 0;
    bool shiftDown = false, controlDown = false, altDown = false;
    int viewWidth = 0, viewHeight = 0;
    int voxelsAcross = 0, voxelsDown = 0;
    double spacingAcross = 1, spacingDown = 1;
    wxColour colour;
};

class Tool {
public:
    virtual void Activate() {}
    virtual void Deactivate() {}
    virtual void DrawCursor(const CursorInfo& info, wxGraphicsContext* gc) {}
    // Every pixel DrawCursor may touch for `info`, so that a moving pointer repaints only the
    // cursor's old and new places; by default the whole view.
    virtual wxRect CursorBounds(const CursorInfo& info) const { return wxRect(0, 0, info.viewWidth, info.viewHeight); }
    // `position` is the continuous voxel position under the pointer, `plane` that of the view
    // (1 XY, 2 XZ, 3 YZ).
    virtual void OnMouseUp(const Point3d& position, int plane, wxMouseEvent& event) {}
    virtual void OnMouseDown(const Point3d& position, int plane, wxMouseEvent& event) {}
    virtual void OnMouseMotion(const Point3d& position, int plane, wxMouseEvent& event) {}
    // False when the tool used the wheel itself; true lets the view change slice.
    virtual bool OnMouseWheel(wxMouseEvent& event) { return true; }
    // A letter key ('A' to 'Z', no modifier) pressed with the pointer over a view, at the voxel
    // position under the pointer; true when the tool took it.
    virtual bool OnKey(int keyCode, const Point3d& position, int plane) { return false; }

protected:
    explicit Tool(Document& doc) : document(doc) {}
    ~Tool() = default;  // tools are members of the tool box, never deleted through Tool*
    Document& document;
};
