#pragma once
// How the tools read a mouse event: which buttons a press means, and the wheel rule.

#include "BrushKernel.h"
#include "ToolActions.h"

#include <wx/event.h>

// The event's own button counts as down even where the toolkit reports the state from before
// the press.
inline Buttons ButtonsOf(const wxMouseEvent& event) {
    Buttons b;
    b.left = event.LeftDown() || event.LeftIsDown();
    b.right = event.RightDown() || event.RightIsDown();
    return b;
}

// Ctrl+wheel changes the radius, Shift+wheel the sensitivity; false when the wheel was used.
inline bool ApplyWheelEvent(BrushSettings& brush, const wxMouseEvent& event) {
    return brush.ApplyWheel(event.GetWheelRotation(), event.ControlDown(), event.ShiftDown());
}
