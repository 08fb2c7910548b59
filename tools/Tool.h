#pragma once
// The interface through which the slice views drive the current tool, and the helpers
// the intensity-aware tools share.

#include "BrushKernel.h"
#include "VoxelVolume.h"

#include <wx/colour.h>

class MainWindow;
class ImageWindow;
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
    ImageWindow* view = nullptr;
};

class Tool {
public:
    virtual void SetMainWindow(MainWindow* window) { mainWindow = window; }
    virtual void Activate() {}
    virtual void Deactivate() {}
    virtual void DrawCursor(const CursorInfo& info, wxGraphicsContext* gc) {}
    virtual void OnMouseUp(const Point3d& position, wxMouseEvent& event) {}
    virtual void OnMouseDown(const Point3d& position, wxMouseEvent& event) {}
    virtual void OnMouseMotion(const Point3d& position, wxMouseEvent& event) {}
    // False when the tool used the wheel itself; true lets the view change slice.
    virtual bool OnMouseWheel(wxMouseEvent& event) { return true; }

protected:
    Tool() = default;
    ~Tool() = default;  // tools are members of the main window, never deleted through Tool*
    MainWindow* mainWindow = nullptr;
};
