/*
 * Draws the tools' cursors around the pointer and computes the rectangles that enclose them.
 * Drawing and bounds take their ellipse from the same BrushEllipse call, so both must be given the
 * same CursorInfo and radius. A change to a pen, an arm or a label's place in the drawing needs
 * the matching margin in the bounds.
 */
#include "BrushCursor.h"

#include "SliceGeometry.h"

#include <wx/graphics.h>

#include <cmath>

namespace {

// DrawText takes the top left corner, so the text starts 1.3 heights above the ellipse and ends
// 0.3 heights above it. With h 10 and ry 20 it spans my - 33 to my - 23.
void DrawLabel(wxGraphicsContext* gc, const wxString& text, int mx, int my, double ry) {
    wxDouble w = 0, h = 0;
    gc->GetTextExtent(text, &w, &h);
    gc->DrawText(text, mx - w / 2, my - (1.3 * h + ry));
}

// The second MoveToPoint starts a new subpath; without it a line would join the two arms.
void StrokeCross(wxGraphicsContext* gc, int mx, int my) {
    wxGraphicsPath path = gc->CreatePath();
    path.MoveToPoint(mx - 5, my);
    path.AddLineToPoint(mx + 5, my);
    path.MoveToPoint(mx, my - 5);
    path.AddLineToPoint(mx, my + 5);
    gc->StrokePath(path);
}

}  // namespace

wxString RadiusLabel(int radius) { return wxString::Format("Radius %d mm", radius); }

// FromCDouble: a German locale would otherwise show "0,55" here and "0.55" in the guide.
wxString SensitivityLabel(double sensitivity) { return "Sensitivity " + wxString::FromCDouble(sensitivity, 2); }

// The odd size keeps the pointer's pixel in the centre: a mouse at 100 covers 93 to 107.
wxRect CrossCursorBounds(const CursorInfo& c) {
    // The 5-pixel arms, a pixel of antialiasing and the pen's width around them.
    return wxRect(c.mouseX - 7, c.mouseY - 7, 15, 15);
}

wxRect BrushCursorBounds(const CursorInfo& c, int radius) {
    const Ellipse e =
        BrushEllipse(c.viewWidth, c.viewHeight, c.voxelsAcross, c.voxelsDown, c.spacingAcross, c.spacingDown, radius);
    const double rx = e.rx, ry = e.ry;
    // The radii are fractional, so they are rounded up before the margin is added: 10.2 becomes 11
    // + 3 = 14.
    const int halfWidth = int(std::ceil(rx)) + 3, halfHeight = int(std::ceil(ry)) + 3;
    wxRect bounds(c.mouseX - halfWidth, c.mouseY - halfHeight, 2 * halfWidth + 1, 2 * halfHeight + 1);
    // With a small brush the cross reaches further than the ellipse.
    bounds.Union(CrossCursorBounds(c));
    // Alt reserves the label's room even when no label is drawn for it, as altLabel is not known
    // here.
    if (!c.controlDown && !c.altDown && !c.shiftDown) return bounds;
    // A label sits centred above the ellipse, its baseline 1.3 text heights over the top:
    // room for "Set reference" at the views' 9-point font, with a margin for larger fonts.
    constexpr int kLabelHalfWidth = 90, kLabelHeight = 48;
    // The extra pixel of height makes this box overlap the top row of the ellipse's box.
    bounds.Union(wxRect(c.mouseX - kLabelHalfWidth, c.mouseY - halfHeight - kLabelHeight, 2 * kLabelHalfWidth + 1,
                        kLabelHeight + 1));
    return bounds;
}

void DrawCrossCursor(const CursorInfo& c, wxGraphicsContext* gc) {
    if (!gc) return;
    gc->SetPen(wxPen(c.colour, 1, wxPENSTYLE_SOLID));
    gc->SetBrush(*wxTRANSPARENT_BRUSH);
    StrokeCross(gc, c.mouseX, c.mouseY);
}

void DrawBrushCursor(const CursorInfo& c, wxGraphicsContext* gc, int radius, double sensitivity,
                     const wxString* altLabel) {
    if (!gc) return;
    const int mx = c.mouseX, my = c.mouseY;
    gc->SetPen(wxPen(c.colour, 1, wxPENSTYLE_SOLID));
    gc->SetBrush(*wxTRANSPARENT_BRUSH);
    const Ellipse e =
        BrushEllipse(c.viewWidth, c.viewHeight, c.voxelsAcross, c.voxelsDown, c.spacingAcross, c.spacingDown, radius);
    const double rx = e.rx, ry = e.ry;
    gc->DrawEllipse(mx - rx, my - ry, 2 * rx, 2 * ry);
    StrokeCross(gc, mx, my);
    if (c.controlDown) {
        DrawLabel(gc, RadiusLabel(radius), mx, my, ry);
    } else if (altLabel && c.altDown) {
        // Alt without an altLabel falls through to Shift.
        DrawLabel(gc, *altLabel, mx, my, ry);
    } else if (c.shiftDown) {
        // An alpha of 50 out of 255 lets the image show through. The disc scales with the
        // sensitivity: 0.5 gives half the radii, 1 fills the ellipse, and up to there it stays
        // inside BrushCursorBounds.
        gc->SetBrush(wxBrush(wxColour(c.colour.Red(), c.colour.Green(), c.colour.Blue(), 50), wxBRUSHSTYLE_SOLID));
        gc->DrawEllipse(mx - sensitivity * rx, my - sensitivity * ry, 2 * sensitivity * rx, 2 * sensitivity * ry);
        DrawLabel(gc, SensitivityLabel(sensitivity), mx, my, ry);
    }
}
