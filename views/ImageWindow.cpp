#include "ImageWindow.h"

#include "MainWindow.h"
#include "Resources.h"
#include "SliceRenderKernel.h"
#include "ViewArea.h"

#include <wx/bitmap.h>
#include <wx/dcbuffer.h>
#include <wx/dcmemory.h>
#include <wx/graphics.h>
#include <wx/log.h>

#include <algorithm>
#include <memory>

wxBEGIN_EVENT_TABLE(ImageWindow, wxWindow)
    EVT_KEY_DOWN(ImageWindow::OnKeyDown)
    EVT_KEY_UP(ImageWindow::OnKeyUp)
    EVT_MOUSEWHEEL(ImageWindow::OnWheel)
    EVT_PAINT(ImageWindow::OnPaint)
    EVT_SIZE(ImageWindow::OnSize)
    EVT_MOVE(ImageWindow::OnMove)
    EVT_LEFT_UP(ImageWindow::OnButtonUp)
    EVT_RIGHT_UP(ImageWindow::OnButtonUp)
    EVT_LEFT_DOWN(ImageWindow::OnButtonDown)
    EVT_RIGHT_DOWN(ImageWindow::OnButtonDown)
    EVT_MOTION(ImageWindow::OnMotion)
    EVT_ENTER_WINDOW(ImageWindow::OnEnter)
    EVT_LEAVE_WINDOW(ImageWindow::OnLeave)
wxEND_EVENT_TABLE()

namespace {

// The pointer over a view is the tool's own cursor, drawn by the paint handler; the system
// pointer is replaced by this image (transparent when the file is missing).
wxCursor BlankCursor() {
    wxImage image;
    {
        wxLogNull quiet;
        if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxInitAllImageHandlers();
        image.LoadFile(ResourcePath("BlankCursor.png"), wxBITMAP_TYPE_ANY);
    }
    if (!image.IsOk()) {
        image.Create(16, 16, true);
        image.InitAlpha();
        std::fill_n(image.GetAlpha(), 16 * 16, static_cast<unsigned char>(0));
    }
    image.SetOption(wxIMAGE_OPTION_CUR_HOTSPOT_X, 7);
    image.SetOption(wxIMAGE_OPTION_CUR_HOTSPOT_Y, 7);
    return wxCursor(image);
}

}  // namespace

ImageWindow::ImageWindow(MainWindow* parent, const wxString& title_, int orientation_)
    : wxWindow(parent->GetClientArea(), wxID_ANY, wxDefaultPosition, wxDefaultSize, wxWANTS_CHARS, "frame"),
      mainWindow(parent), orientation(orientation_), title(title_) {
    mousePos = wxPoint(0, 0);
    SetupGeometry();
    RebuildImages();
    SetCursor(BlankCursor());
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    shiftDown = controlDown = altDown = false;
    SetWindowStyleFlag(wxWANTS_CHARS);
    parent->GetClientArea()->AddView(this);
}

void ImageWindow::SetupGeometry() {
    const Point3i d = mainWindow->volume.getDims();
    const Point3d s = mainWindow->volume.getSpacing();
    switch (orientation) {
    case 0: plane = 1; voxelsAcross = d.x; spacingAcross = s.x; voxelsDown = d.y; spacingDown = s.y; sliceCount = d.z; break;
    case 1: plane = 3; voxelsAcross = d.y; spacingAcross = s.y; voxelsDown = d.z; spacingDown = s.z; sliceCount = d.x; break;
    default: plane = 2; voxelsAcross = d.x; spacingAcross = s.x; voxelsDown = d.z; spacingDown = s.z; sliceCount = d.y; break;
    }
    slice = sliceCount / 2;
    InvalidateAll();
}

Point3d ImageWindow::ViewToVolume(double px, double py) const {
    const wxSize size = GetClientSize();
    SliceGeometry g;
    g.orientation = orientation;
    g.slice = slice;
    g.voxelsAcross = voxelsAcross;
    g.voxelsDown = voxelsDown;
    g.width = std::max(size.x, 1);
    g.height = std::max(size.y, 1);
    return ViewPixelToVolume(g, px, py);
}

void ImageWindow::AddDirtyRegion(int acrossFrom, int acrossTo, int downFrom, int downTo) {
    const wxSize size = GetClientSize();
    const int w = size.x, h = size.y;
    const double fx = double(w) / voxelsAcross, fy = double(h) / voxelsDown;
    const int x0 = int(acrossFrom * fx), x1 = int(acrossTo * fx);
    int y0 = int(downFrom * fy), y1 = int(downTo * fy);
    if (orientation == 1 || orientation == 2) {
        const int flippedTop = h - y1, flippedBottom = h - y0;
        y0 = flippedTop;
        y1 = flippedBottom;
    }
    if (dirty) {
        dirtyX0 = std::min(dirtyX0, x0);
        dirtyX1 = std::max(dirtyX1, x1);
        dirtyY0 = std::min(dirtyY0, y0);
        dirtyY1 = std::max(dirtyY1, y1);
    } else {
        dirtyX0 = x0;
        dirtyX1 = x1;
        dirtyY0 = y0;
        dirtyY1 = y1;
    }
    dirty = true;
}

void ImageWindow::InvalidateAll() {
    const wxSize size = GetClientSize();
    dirtyX0 = 0;
    dirtyX1 = size.x;
    dirtyY0 = 0;
    dirtyY1 = size.y;
    dirty = true;
}

void ImageWindow::SetSlice(int s) {
    slice = std::clamp(s, 0, std::max(sliceCount - 1, 0));
    InvalidateAll();
    Refresh();
}

wxString ImageWindow::CounterText() const { return wxString::Format("%d/%d", slice + 1, sliceCount); }

void ImageWindow::RebuildImages() {
    const wxSize size = GetClientSize();
    // A wxImage cannot be empty-but-valid; a view squeezed to nothing keeps one black pixel.
    const int w = std::max(size.x, 1), h = std::max(size.y, 1);
    greyImage = wxImage(w, h, true);
    maskImage = wxImage(w, h, true);
    displayImage = wxImage(w, h, true);
    displayBitmap = wxNullBitmap;
    InvalidateAll();
}

void ImageWindow::RenderDirtyRegion() {
    if (!dirty) return;
    const MainWindow& m = *mainWindow;
    SliceGeometry g;
    g.orientation = orientation;
    g.slice = slice;
    g.voxelsAcross = voxelsAcross;
    g.voxelsDown = voxelsDown;
    g.width = greyImage.GetWidth();
    g.height = greyImage.GetHeight();
    GreyMapping mapping;
    mapping.intensityMin = m.intensityMin;
    mapping.intensityMax = m.intensityMax;
    mapping.brightness = m.GetBrightness();
    mapping.contrast = m.GetContrast();
    mapping.linear = m.linearInterpolation != 0;
    PixelRect rect{dirtyX0, dirtyX1, dirtyY0, dirtyY1};
    RenderSliceRegion(m.volume, m.segmentation, g, mapping, rect, greyImage.GetData(), maskImage.GetData());
}

void ImageWindow::CompositeDirtyRegion() {
    OverlayStyle style;
    style.visible = mainWindow->IsSegmentationVisible();
    style.r = mainWindow->overlayR;
    style.g = mainWindow->overlayG;
    style.b = mainWindow->overlayB;
    style.alpha = mainWindow->overlayAlpha;
    const wxRect r = CompositeRect();
    if (r.IsEmpty()) return;
    const PixelRect rect{r.GetLeft(), r.GetRight() + 1, r.GetTop(), r.GetBottom() + 1};
    CompositeRegion(greyImage.GetData(), maskImage.GetData(), displayImage.GetData(), displayImage.GetWidth(),
                    displayImage.GetHeight(), rect, style);
}

wxRect ImageWindow::CompositeRect() const {
    // One pixel wider than the dirty rectangle: a pixel just outside it is rim or interior
    // depending on its neighbours inside, which may just have changed.
    const int w = displayImage.GetWidth(), h = displayImage.GetHeight();
    const int x0 = std::max(dirtyX0 - 1, 0), x1 = std::min(dirtyX1 + 1, w);
    const int y0 = std::max(dirtyY0 - 1, 0), y1 = std::min(dirtyY1 + 1, h);
    if (x0 >= x1 || y0 >= y1) return wxRect();
    return wxRect(x0, y0, x1 - x0, y1 - y0);
}

void ImageWindow::UpdateDisplayBitmap() {
    const wxRect all(0, 0, displayImage.GetWidth(), displayImage.GetHeight());
    const wxRect changed = CompositeRect();
    if (changed.IsEmpty()) return;
    if (!displayBitmap.IsOk() || changed == all) {
        displayBitmap = wxBitmap(displayImage);
        return;
    }
    // A brush dab changes a few pixels: only those are converted again.
    wxMemoryDC target(displayBitmap);
    target.DrawBitmap(wxBitmap(displayImage.GetSubImage(changed)), changed.GetTopLeft());
}

void ImageWindow::Draw(wxMemoryDC& dc) {
    const wxSize size = GetClientSize();
    const int w = size.x, h = size.y;
    // A size change that arrived without a size event still gets images of the right size.
    if (greyImage.GetWidth() != std::max(w, 1) || greyImage.GetHeight() != std::max(h, 1)) RebuildImages();
    const MainWindow& m = *mainWindow;
    const wxColour interfaceColour(m.interfaceR & 0xff, m.interfaceG & 0xff, m.interfaceB & 0xff, 255);

    dc.SetBackground(*wxBLACK_BRUSH);
    dc.Clear();
    std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::Create(dc));
    const bool pointerInView = mousePos.x >= 0 && mousePos.x < w && mousePos.y >= 0 && mousePos.y < h;

    if (m.volumeLoaded && dirty) {
        RenderDirtyRegion();
        CompositeDirtyRegion();
        UpdateDisplayBitmap();
    }
    if (!gc) {
        dirty = false;
        return;
    }
    if (m.volumeLoaded) {
        if (!displayBitmap.IsOk()) displayBitmap = wxBitmap(displayImage);
        gc->DrawBitmap(displayBitmap, 0, 0, displayImage.GetWidth(), displayImage.GetHeight());
    }

    const int activePlane = m.GetActivePlane();
    if (activePlane != plane) {
        const BandRect band =
            SliceBand(plane, activePlane, m.GetPlaneSlice(activePlane), w, h, voxelsAcross, voxelsDown);
        if (band.visible) {
            gc->SetPen(wxPen(interfaceColour, 1, wxPENSTYLE_SOLID));
            gc->SetBrush(wxBrush(wxColour(interfaceColour.Red(), interfaceColour.Green(), interfaceColour.Blue(), 128),
                                 wxBRUSHSTYLE_SOLID));
            gc->DrawRectangle(band.x, band.y, band.width, band.height);
        }
    }

    gc->SetFont(wxFont(9, wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL, false, ""), interfaceColour);
    gc->DrawText(CounterText(), 5, 5);

    if (pointerInView && HasFocus() && mouseInside && m.currentTool) {
        CursorInfo info;
        info.mouseX = mousePos.x;
        info.mouseY = mousePos.y;
        info.shiftDown = shiftDown;
        info.controlDown = controlDown;
        info.altDown = altDown;
        info.viewWidth = w;
        info.viewHeight = h;
        info.voxelsAcross = voxelsAcross;
        info.voxelsDown = voxelsDown;
        info.spacingAcross = spacingAcross;
        info.spacingDown = spacingDown;
        info.colour = interfaceColour;
        info.view = this;
        m.currentTool->DrawCursor(info, gc.get());
    }
    dirty = false;
}

void ImageWindow::OnPaint(wxPaintEvent&) {
    wxBufferedPaintDC dc(this);
    Draw(dc);
}

wxImage ImageWindow::RenderToImage() {
    const wxSize size = GetClientSize();
    wxBitmap bitmap(std::max(size.x, 1), std::max(size.y, 1), 24);
    {
        wxMemoryDC dc(bitmap);
        Draw(dc);
    }
    return bitmap.ConvertToImage();
}

void ImageWindow::ModifiersFrom(const wxKeyEvent& event) {
    shiftDown = event.ShiftDown();
    controlDown = event.ControlDown();
    altDown = event.AltDown();
}

void ImageWindow::OnKeyDown(wxKeyEvent& event) {
    const int key = event.GetKeyCode();
    const bool sliceKey = key == WXK_UP || key == WXK_DOWN;
    if (key == WXK_UP) {
        slice = std::min(slice + 1, sliceCount - 1);
        InvalidateAll();
    } else if (key == WXK_DOWN) {
        slice = std::max(slice - 1, 0);
        InvalidateAll();
    }
    ModifiersFrom(event);
    Refresh();
    // Keys the view has no use for go on, so that Alt with a menu's letter and F10 still
    // open the menus while a view has the focus.
    if (!sliceKey) event.Skip();
}

void ImageWindow::OnKeyUp(wxKeyEvent& event) {
    ModifiersFrom(event);
    Refresh();
    event.Skip();
}

void ImageWindow::OnWheel(wxMouseEvent& event) {
    const bool scroll = !mainWindow->currentTool || mainWindow->currentTool->OnMouseWheel(event);
    // Touchpads send scroll events of no rotation at all; they step nowhere.
    if (scroll && event.GetWheelRotation() != 0) {
        slice = event.GetWheelRotation() < 0 ? slice - 1 : slice + 1;
        slice = std::clamp(slice, 0, std::max(sliceCount - 1, 0));
        InvalidateAll();
    }
    Refresh();
}

void ImageWindow::OnSize(wxSizeEvent&) {
    RebuildImages();
    Refresh();
}

void ImageWindow::OnMove(wxMoveEvent&) {}

void ImageWindow::OnButtonUp(wxMouseEvent& event) {
    const Point3d p = ViewToVolume(event.GetX(), event.GetY());
    if (mainWindow->currentTool) mainWindow->currentTool->OnMouseUp(p, event);
    mainWindow->Refresh();
}

void ImageWindow::OnButtonDown(wxMouseEvent& event) {
    mousePos = event.GetPosition();
    const Point3d p = ViewToVolume(event.GetX(), event.GetY());
    if (mainWindow->currentTool) mainWindow->currentTool->OnMouseDown(p, event);
    mainWindow->Refresh();
}

void ImageWindow::OnMotion(wxMouseEvent& event) {
    mousePos = event.GetPosition();
    const Point3d p = ViewToVolume(event.GetX(), event.GetY());
    if (mainWindow->currentTool) mainWindow->currentTool->OnMouseMotion(p, event);
    mainWindow->Refresh();
}

void ImageWindow::OnEnter(wxMouseEvent& event) {
    shiftDown = false;
    controlDown = false;
    mouseInside = true;
    SetFocus();
    mainWindow->SetActivePlane(plane);
    mousePos = event.GetPosition();
    mainWindow->Refresh();
}

void ImageWindow::OnLeave(wxMouseEvent& event) {
    mouseInside = false;
    shiftDown = false;
    controlDown = false;
    mousePos = event.GetPosition();
    mainWindow->Refresh();
}
