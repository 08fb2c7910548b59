#pragma once
// How the tools read a mouse event: which button a press means, and the wheel rule.

#include "BrushKernel.h"

#include <wx/event.h>

// A press with the left or the right button sets the paint value: 1 for the left (it wins when
// both are down), 0 for the right. Any other press leaves it as it was. The event's own button
// counts as down even where the toolkit reports the state from before the press.
inline void UpdatePaintValue(const wxMouseEvent& event, double& paintValue) {
    const bool left = event.LeftDown() || event.LeftIsDown();
    const bool right = event.RightDown() || event.RightIsDown();
    if (left) paintValue = 1.0;
    else if (right) paintValue = 0.0;
}

// Ctrl+wheel changes the radius, Shift+wheel the sensitivity; false when the wheel was used.
inline bool ApplyWheelEvent(BrushSettings& brush, const wxMouseEvent& event) {
    return brush.ApplyWheel(event.GetWheelRotation(), event.ControlDown(), event.ShiftDown());
}
