#pragma once
// The cursors the tools draw into a view: the brush ellipse with its cross and labels, and
// the plain cross of the target tool.

#include "Tool.h"

#include <wx/string.h>

// The labels with their figures: "Radius 20 mm" (the radius is in spacing units, millimetres
// for the files Carvell reads) and "Sensitivity 0.55" (two decimals, always with a point).
wxString RadiusLabel(int radius);
wxString SensitivityLabel(double sensitivity);

// The brush's reach as an ellipse (a circle in spacing units seen through the view's pixels),
// the cross through the pointer, and with Ctrl the radius label; otherwise, when `altLabel`
// is given and Alt is held, that label; otherwise with Shift the sensitivity as an inner disc
// and the sensitivity label. Text uses the font the view set.
void DrawBrushCursor(const CursorInfo& c, wxGraphicsContext* gc, int radius, double sensitivity,
                     const wxString* altLabel = nullptr);

// What DrawBrushCursor may touch, labels included.
wxRect BrushCursorBounds(const CursorInfo& c, int radius);

// Pen of the interface colour and a transparent brush, then the cross of 5 pixels each way.
void DrawCrossCursor(const CursorInfo& c, wxGraphicsContext* gc);
wxRect CrossCursorBounds(const CursorInfo& c);
