#include "ImageWindow.h"

#include "Document.h"
#include "FillBetween.h"
#include "Resources.h"
#include "SliceRenderKernel.h"
#include "ToolBox.h"

#include <wx/bitmap.h>
#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/graphics.h>
#include <wx/log.h>
#include <wx/settings.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>

#ifdef _OPENMP
#include <omp.h>
#endif

wxBEGIN_EVENT_TABLE(ImageWindow, wxWindow)
    EVT_KEY_DOWN(ImageWindow::OnKeyDown)
    EVT_KEY_UP(ImageWindow::OnKeyUp)
    EVT_MOUSEWHEEL(ImageWindow::OnWheel)
    EVT_PAINT(ImageWindow::OnPaint)
    EVT_SIZE(ImageWindow::OnSize)
    EVT_LEFT_UP(ImageWindow::OnButtonUp)
    EVT_RIGHT_UP(ImageWindow::OnButtonUp)
    EVT_LEFT_DOWN(ImageWindow::OnButtonDown)
    EVT_RIGHT_DOWN(ImageWindow::OnButtonDown)
    EVT_MOTION(ImageWindow::OnMotion)
    EVT_ENTER_WINDOW(ImageWindow::OnEnter)
    EVT_LEAVE_WINDOW(ImageWindow::OnLeave)
    EVT_MIDDLE_DOWN(ImageWindow::OnMiddleDown)
    EVT_MIDDLE_UP(ImageWindow::OnMiddleUp)
    EVT_SCROLLWIN(ImageWindow::OnScrollWin)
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

// The slice counter in the top-left corner, with room for five digits each side at the
// views' 9-point font.
const wxRect kCounterArea(0, 0, 120, 30);

double MillisecondsSince(std::chrono::steady_clock::time_point& mark) {
    const auto now = std::chrono::steady_clock::now();
    const double ms = std::chrono::duration<double, std::milli>(now - mark).count();
    mark = now;
    return ms;
}

}  // namespace

ImageWindow::ImageWindow(wxWindow* area, Document& doc, ToolBox& tools_, ViewKind kind_)
    : wxWindow(area, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxWANTS_CHARS | wxHSCROLL | wxVSCROLL, "frame"),
      document(doc), tools(tools_), kind(kind_) {
    SetupGeometry();
    RebuildImages();
    SetCursor(BlankCursor());
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    Bind(wxEVT_MOUSE_CAPTURE_LOST, [this](wxMouseCaptureLostEvent&) { panning = false; });
    document.AddObserver(this);
}

ImageWindow::~ImageWindow() { document.RemoveObserver(this); }

void ImageWindow::SegmentationReplaced() {
    InvalidateAll();
    Refresh();
}

void ImageWindow::SliceChanged(int axis) {
    // This view shows a new slice only if it steps along the axis; otherwise its band moved.
    if (axis == axes.normal) InvalidateAll();
    Refresh();
}

void ImageWindow::DisplayChanged() {
    InvalidateAll();
    Refresh();
}

void ImageWindow::SetupGeometry() {
    const PatientAxes patient = MatchPatientAxes(document.Volume());
    axes = MakeViewAxes(kind, patient, convention);
    caption = wxString::FromUTF8(ViewCaption(kind, patient.obliquityDegrees));
    const Point3i d = document.Volume().getDims();
    const Point3d s = document.Volume().getSpacing();
    voxelsAcross = AxisOf(d, axes.across);
    voxelsDown = AxisOf(d, axes.down);
    spacingAcross = AxisOf(s, axes.across);
    spacingDown = AxisOf(s, axes.down);
    sliceCount = AxisOf(d, axes.normal);
    InvalidateAll();
}

void ImageWindow::SetConvention(Convention chosen) {
    convention = chosen;
    SetupGeometry();
    Refresh();
}

SliceGeometry ImageWindow::Geometry() const {
    const wxSize size = GetClientSize();
    SliceGeometry g = MakeSliceGeometry(axes, document.Volume().getDims(), GetSlice(),
                                        std::max(size.x, 1), std::max(size.y, 1));
    // Never smaller than the client: a view is not drawn stretched beyond its slice.
    g.contentWidth = std::max(content.x, g.width);
    g.contentHeight = std::max(content.y, g.height);
    g.offsetX = scroll.x;
    g.offsetY = scroll.y;
    return g;
}

Point3d ImageWindow::ViewToVolume(double px, double py) const { return ViewPixelToVolume(Geometry(), px, py); }

void ImageWindow::SetContentSize(const wxSize& size) {
    const wxSize wanted(std::max(size.x, 1), std::max(size.y, 1));
    if (wanted != content) {
        content = wanted;
        InvalidateAll();
    }
    ScrollTo(scroll);
    UpdateScrollbars();
}

void ImageWindow::ScrollTo(const wxPoint& offset) {
    const ScrollPosition kept = ClampScroll(Geometry(), {offset.x, offset.y});
    const wxPoint clamped(kept.x, kept.y);
    if (clamped == scroll) return;
    scroll = clamped;
    UpdateScrollbars();
    InvalidateAll();
    Refresh();
}

void ImageWindow::UserScrollTo(const wxPoint& offset) {
    ScrollTo(offset);
    if (userScrolled) userScrolled(this);
    RefreshFrame();
}

void ImageWindow::UpdateScrollbars() {
    // Whether a bar is needed is judged on the window's whole size: judged on the client, a bar
    // once shown would take the room that makes it needed, and a slice that fits exactly would
    // keep its bars and scroll by their width. A range of 0 hides a bar.
    const wxSize outer = GetSize();
    int bar = wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, this);
    if (bar <= 0) bar = 12;
    const bool wide = content.x > outer.x, tall = content.y > outer.y;
    const bool across = wide || (tall && content.x > outer.x - bar);
    const bool down = tall || (wide && content.y > outer.y - bar);
    const SliceGeometry g = Geometry();
    SetScrollbar(wxHORIZONTAL, scroll.x, g.width, across ? g.contentWidth : 0);
    SetScrollbar(wxVERTICAL, scroll.y, g.height, down ? g.contentHeight : 0);
    // A bar shown or hidden changes the client without a size event: the images and the
    // dirty rectangle, made for the old client, would leave a strip of it unpainted.
    if (GetClientSize() != wxSize(g.width, g.height)) RebuildImages();
}

Point3d ImageWindow::CentreVoxel() const {
    const SliceGeometry g = Geometry();
    return ViewPixelToVolume(g, g.width / 2.0, g.height / 2.0);
}

void ImageWindow::CentreOn(const Point3d& voxel) {
    const SliceGeometry g = Geometry();
    const ScrollPosition offset = ScrollPlacing(g, voxel, g.width / 2.0, g.height / 2.0);
    ScrollTo(wxPoint(offset.x, offset.y));
}

void ImageWindow::AddDirtyBox(const VoxelBox& box) {
    // A box off the shown slice changes nothing here: a stroke in one view leaves the views
    // whose slice it does not reach alone.
    const PixelRect r = DirtyPixels(Geometry(), Point3i(box.x0, box.y0, box.z0), Point3i(box.x1, box.y1, box.z1));
    if (r.empty()) return;
    const wxSize size = GetClientSize();
    const int x0 = r.x0, x1 = r.x1, y0 = r.y0, y1 = r.y1;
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
    // The composite reaches a pixel past the box (see CompositeRect).
    const wxRect changed = wxRect(x0 - 1, y0 - 1, x1 - x0 + 2, y1 - y0 + 2).Intersect(wxRect(size));
    if (!changed.IsEmpty()) RefreshRect(changed, false);
}

void ImageWindow::InvalidateAll() {
    const wxSize size = GetClientSize();
    dirtyX0 = 0;
    dirtyX1 = size.x;
    dirtyY0 = 0;
    dirtyY1 = size.y;
    dirty = true;
}

int ImageWindow::GetSlice() const { return document.Slice(axes.normal); }

void ImageWindow::SetSlice(int s) { document.SetSlice(axes.normal, s); }

wxRect ImageWindow::SideLetterArea(const wxSize& client, int edge) {
    // Room for a capital at the views' 9-point font on its backing, with a pixel to spare.
    constexpr int kSide = 16;
    const int midX = client.x / 2 - kSide / 2, midY = client.y / 2 - kSide / 2;
    switch (edge) {
    case 0: return wxRect(1, midY, kSide, kSide);
    case 1: return wxRect(client.x - kSide - 1, midY, kSide, kSide);
    case 2: return wxRect(midX, 1, kSide, kSide);
    default: return wxRect(midX, client.y - kSide - 1, kSide, kSide);
    }
}

// The slice's index and the last index, both counted from 0 as voxel indices are everywhere.
wxString ImageWindow::CounterText() const { return wxString::Format("%d/%d", GetSlice(), sliceCount - 1); }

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
    const SliceGeometry g = Geometry();
    // The images follow the client size (Draw rebuilds them first).
    if (g.width != greyImage.GetWidth() || g.height != greyImage.GetHeight()) return;
    const DisplaySettings& display = document.Display();
    GreyMapping mapping;
    mapping.intensityMin = document.IntensityMin();
    mapping.intensityMax = document.IntensityMax();
    mapping.brightness = display.brightness;
    mapping.contrast = display.contrast;
    mapping.linear = display.linear;
    PixelRect rect{dirtyX0, dirtyX1, dirtyY0, dirtyY1};
    RenderSliceRegion(document.Volume(), document.Segmentation(), g, mapping, rect, greyImage.GetData(),
                      maskImage.GetData());
    // One label draws as it always has; several add their values to the mask with their rows.
    const auto& rows = document.LabelRows();
    if (rows.size() > 1) {
        const int active = std::max(document.ActiveRow(), 0);
        std::vector<std::vector<float>> scratch;
        const std::vector<SliceLabel> others = document.SliceLabels(g.axes, g.slice, scratch);
        RenderLabelsRegion(document.Volume().getDims(), g, display.linear, rect, unsigned(active),
                           rows[size_t(active)].info.visible, others, maskImage.GetData());
    }
}

void ImageWindow::CompositeDirtyRegion() {
    const DisplaySettings& display = document.Display();
    OverlayStyle style;
    style.visible = display.segmentationVisible;
    style.r = display.overlayR;
    style.g = display.overlayG;
    style.b = display.overlayB;
    style.alpha = display.overlayAlpha;
    style.softValues = display.softValues;
    const wxRect r = CompositeRect();
    if (r.IsEmpty()) return;
    const PixelRect rect{r.GetLeft(), r.GetRight() + 1, r.GetTop(), r.GetBottom() + 1};
    const auto& rows = document.LabelRows();
    if (rows.size() > 1) {
        std::vector<std::array<unsigned char, 3>> colours;
        for (const StoredLabel& l : rows) colours.push_back({l.info.colour[0], l.info.colour[1], l.info.colour[2]});
        CompositeLabelsRegion(greyImage.GetData(), maskImage.GetData(), displayImage.GetData(), displayImage.GetWidth(),
                              displayImage.GetHeight(), rect, style, colours);
        return;
    }
    // The one label: drawn in the overlay colour (its own), hidden when it is.
    style.visible = style.visible && rows.front().info.visible;
    CompositeRegion(greyImage.GetData(), maskImage.GetData(), displayImage.GetData(), displayImage.GetWidth(),
                    displayImage.GetHeight(), rect, style);
}

void ImageWindow::CompositeFillPreview() {
    if (!fillPreview || !fillPreview->Active()) return;
    const wxRect r = CompositeRect();
    if (r.IsEmpty()) return;
    const DisplaySettings& display = document.Display();
    const unsigned char pure[3] = {static_cast<unsigned char>(display.overlayR & 0xff),
                                   static_cast<unsigned char>(display.overlayG & 0xff),
                                   static_cast<unsigned char>(display.overlayB & 0xff)};
    const double alpha = display.overlayAlpha;
    const SliceGeometry g = Geometry();
    const Point3i dims = document.Volume().getDims();
    auto nearest = [](double c, int n) { return std::clamp(int(std::floor(c + 0.5)), 0, n - 1); };
    const int w = displayImage.GetWidth();
    const unsigned char* grey = greyImage.GetData();
    const unsigned char* mask = maskImage.GetData();
    unsigned char* out = displayImage.GetData();
    // Shown whether or not the segmentation is: it is what Apply would write. Segmented pixels
    // keep their look; the preview's are the overlay blend crossed by diagonal stripes of the
    // pure colour, fixed to the slice so that they do not crawl when it scrolls.
    for (int y = r.GetTop(); y <= r.GetBottom(); ++y) {
        for (int x = r.GetLeft(); x <= r.GetRight(); ++x) {
            const size_t i = 3 * (size_t(w) * y + x);
            if (display.segmentationVisible && mask[i] >= 128) continue;
            const Point3d p = ViewPixelToVolume(g, x, y);
            if (!(fillPreview->ValueAt(nearest(p.x, dims.x), nearest(p.y, dims.y), nearest(p.z, dims.z)) > 0.5f))
                continue;
            const bool stripe = (x + g.offsetX + y + g.offsetY) % 6 < 2;
            for (int k = 0; k < 3; ++k)
                out[i + k] = stripe ? pure[k] : static_cast<unsigned char>(int(pure[k] * alpha + grey[i] * (1 - alpha)));
        }
    }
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
    // A brush dab changes a few pixels: only those are converted and copied into the bitmap,
    // which stays in the toolkit's own form for drawing.
    wxMemoryDC target(displayBitmap);
    target.DrawBitmap(wxBitmap(displayImage.GetSubImage(changed)), changed.GetTopLeft());
}

bool ImageWindow::CursorShown() const {
    const wxSize size = GetClientSize();
    const bool pointerInView = mousePos.x >= 0 && mousePos.x < size.x && mousePos.y >= 0 && mousePos.y < size.y;
    return pointerInView && HasFocus() && mouseInside && tools.Current() && document.VolumeLoaded();
}

CursorInfo ImageWindow::CursorNow() const {
    const DisplaySettings& display = document.Display();
    CursorInfo info;
    info.mouseX = mousePos.x;
    info.mouseY = mousePos.y;
    info.shiftDown = shiftDown;
    info.controlDown = controlDown;
    info.altDown = altDown;
    // The brush is drawn at the slice's magnification, not squeezed into the client.
    const SliceGeometry g = Geometry();
    info.viewWidth = g.contentWidth;
    info.viewHeight = g.contentHeight;
    info.voxelsAcross = voxelsAcross;
    info.voxelsDown = voxelsDown;
    info.spacingAcross = spacingAcross;
    info.spacingDown = spacingDown;
    info.colour = wxColour(display.interfaceR & 0xff, display.interfaceG & 0xff, display.interfaceB & 0xff, 255);
    return info;
}

void ImageWindow::RefreshCursor() {
    wxRect area = cursorOnScreen;
    if (CursorShown()) area.Union(tools.Current()->CursorBounds(CursorNow()));
    area.Intersect(wxRect(GetClientSize()));
    if (!area.IsEmpty()) RefreshRect(area, false);
}

wxRect ImageWindow::Draw(wxDC& dc, const wxRect& area) {
    lastPaintTimes = PaintTimes();
    auto mark = std::chrono::steady_clock::now();
    const wxSize size = GetClientSize();
    const int w = size.x, h = size.y;
    // A size change that arrived without a size event still gets images of the right size.
    if (greyImage.GetWidth() != std::max(w, 1) || greyImage.GetHeight() != std::max(h, 1)) RebuildImages();
    const bool loaded = document.VolumeLoaded();
    if (!loaded) {
        dc.SetBackground(*wxBLACK_BRUSH);
        dc.Clear();
    }
    if (loaded && dirty) {
        RenderDirtyRegion();
        lastPaintTimes.render = MillisecondsSince(mark);
        CompositeDirtyRegion();
        CompositeFillPreview();
        lastPaintTimes.composite = MillisecondsSince(mark);
        UpdateDisplayBitmap();
        lastPaintTimes.convert = MillisecondsSince(mark);
    }
    dirty = false;
    // The image covers the whole view; drawn through the DC, the bitmap's own surface is
    // painted within the clip of the paint, with no copy of the rest.
    if (loaded) {
        if (!displayBitmap.IsOk()) displayBitmap = wxBitmap(displayImage);
        dc.DrawBitmap(displayBitmap, 0, 0);
    }

    // Only the overlays inside the repainted area are drawn, and the graphics context is set
    // up only for them: a dab far from the counter and the band needs neither.
    const CursorInfo info = CursorNow();
    const wxColour& interfaceColour = info.colour;
    const int activePlane = document.ActivePlane();
    BandRect band;
    if (activePlane != axes.plane()) {
        // Placed on the whole slice at the zoom, then moved by the scroll into the client.
        const SliceGeometry g = Geometry();
        band = SliceBand(axes, activePlane, document.PlaneSlice(activePlane), g.contentWidth,
                         g.contentHeight, voxelsAcross, voxelsDown);
        band.x -= g.offsetX;
        band.y -= g.offsetY;
    }
    // The band's outline is a pixel wide and antialiased: a pixel more on every side.
    const wxRect bandArea(int(std::floor(band.x)) - 1, int(std::floor(band.y)) - 1, int(std::ceil(band.width)) + 3,
                          int(std::ceil(band.height)) + 3);
    const bool drawBand = band.visible && area.Intersects(bandArea);
    const bool drawCounter = area.Intersects(kCounterArea);
    bool drawLetters = false;
    for (int edge = 0; edge < 4 && loaded; ++edge) drawLetters |= area.Intersects(SideLetterArea(size, edge));
    Tool* tool = CursorShown() ? tools.Current() : nullptr;
    const wxRect cursor = tool ? tool->CursorBounds(info) : wxRect();
    const bool drawCursor = tool && area.Intersects(cursor);
    std::unique_ptr<wxGraphicsContext> gc;
    if (drawBand || drawCounter || drawLetters || drawCursor) gc.reset(wxGraphicsContext::CreateFromUnknownDC(dc));
    if (!gc) {
        lastPaintTimes.draw += MillisecondsSince(mark);
        return wxRect();
    }
    if (drawBand) {
        gc->SetPen(wxPen(interfaceColour, 1, wxPENSTYLE_SOLID));
        gc->SetBrush(wxBrush(wxColour(interfaceColour.Red(), interfaceColour.Green(), interfaceColour.Blue(), 128),
                             wxBRUSHSTYLE_SOLID));
        gc->DrawRectangle(band.x, band.y, band.width, band.height);
    }
    // The cursor's labels are measured and drawn in this font too, counter or not.
    gc->SetFont(wxFont(9, wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL, false, ""), interfaceColour);
    if (drawCounter) {
        // On a backing of the opposite brightness, so that the counter reads on a white image
        // as on a black one, whatever interface colour was chosen.
        const wxString counter = CounterText();
        double textWidth = 0, textHeight = 0;
        gc->GetTextExtent(counter, &textWidth, &textHeight);
        const double luma = 0.299 * interfaceColour.Red() + 0.587 * interfaceColour.Green() + 0.114 * interfaceColour.Blue();
        const unsigned char backing = luma >= 128 ? 0 : 255;
        gc->SetPen(*wxTRANSPARENT_PEN);
        gc->SetBrush(wxBrush(wxColour(backing, backing, backing, 190)));
        gc->DrawRoundedRectangle(2, 2, std::min(textWidth + 6, double(kCounterArea.width - 2)),
                                 std::min(textHeight + 6, double(kCounterArea.height - 2)), 3);
        gc->DrawText(counter, 5, 5);
    }
    if (drawLetters) {
        // Which of the patient's sides lies at each edge, on the counter's kind of backing.
        const double luma = 0.299 * interfaceColour.Red() + 0.587 * interfaceColour.Green() + 0.114 * interfaceColour.Blue();
        const unsigned char backing = luma >= 128 ? 0 : 255;
        const char letters[4] = {axes.left, axes.right, axes.top, axes.bottom};
        for (int edge = 0; edge < 4; ++edge) {
            const wxRect box = SideLetterArea(size, edge);
            if (!area.Intersects(box)) continue;
            const wxString letter(letters[edge]);
            double textWidth = 0, textHeight = 0;
            gc->GetTextExtent(letter, &textWidth, &textHeight);
            gc->SetPen(*wxTRANSPARENT_PEN);
            gc->SetBrush(wxBrush(wxColour(backing, backing, backing, 190)));
            gc->DrawRoundedRectangle(box.x, box.y, box.width, box.height, 3);
            gc->DrawText(letter, box.x + (box.width - textWidth) / 2, box.y + (box.height - textHeight) / 2);
        }
    }
    if (drawCursor) tool->DrawCursor(info, gc.get());
    gc.reset();
    lastPaintTimes.draw += MillisecondsSince(mark);
    return drawCursor ? cursor : wxRect();
}

void ImageWindow::OnPaint(wxPaintEvent&) {
    // The toolkit already paints into a buffer of its own (GTK 3 double-buffers every window):
    // a second buffer of the whole view would only add a full copy to each paint.
    wxPaintDC dc(this);
    const wxRect repainted = GetUpdateRegion().GetBox();
    const wxRect cursor = Draw(dc, repainted);
    // A cursor drawn where this paint did not reach is still on the screen.
    if (repainted.Contains(cursorOnScreen)) cursorOnScreen = cursor;
    else cursorOnScreen.Union(cursor);
}

wxImage ImageWindow::RenderToImage() {
    const wxSize size = GetClientSize();
    wxBitmap bitmap(std::max(size.x, 1), std::max(size.y, 1), 24);
    {
        wxMemoryDC dc(bitmap);
        Draw(dc, wxRect(bitmap.GetSize()));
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
    if (key == WXK_UP) SetSlice(GetSlice() + 1);
    else if (key == WXK_DOWN) SetSlice(GetSlice() - 1);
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
    Tool* tool = tools.Current();
    const bool scroll = !tool || tool->OnMouseWheel(event);
    // Touchpads send scroll events of no rotation at all; they step nowhere.
    if (scroll && event.GetWheelRotation() != 0) SetSlice(event.GetWheelRotation() < 0 ? GetSlice() - 1 : GetSlice() + 1);
    Refresh();
}

void ImageWindow::OnSize(wxSizeEvent&) {
    RebuildImages();
    // A larger client may leave the scroll past the content's end, and the bars' thumbs change.
    ScrollTo(scroll);
    UpdateScrollbars();
    Refresh();
}

void ImageWindow::OnScrollWin(wxScrollWinEvent& event) {
    const bool across = event.GetOrientation() == wxHORIZONTAL;
    const SliceGeometry g = Geometry();
    const int page = across ? g.width : g.height, end = across ? g.contentWidth : g.contentHeight;
    int position = across ? scroll.x : scroll.y;
    const wxEventType type = event.GetEventType();
    if (type == wxEVT_SCROLLWIN_LINEUP) position -= 16;
    else if (type == wxEVT_SCROLLWIN_LINEDOWN) position += 16;
    else if (type == wxEVT_SCROLLWIN_PAGEUP) position -= page;
    else if (type == wxEVT_SCROLLWIN_PAGEDOWN) position += page;
    else if (type == wxEVT_SCROLLWIN_TOP) position = 0;
    else if (type == wxEVT_SCROLLWIN_BOTTOM) position = end;
    else position = event.GetPosition();
    UserScrollTo(across ? wxPoint(position, scroll.y) : wxPoint(scroll.x, position));
}

void ImageWindow::OnMiddleDown(wxMouseEvent& event) {
    // Only a magnified view has anywhere to move to; elsewhere the middle button's drag keeps
    // its old meaning (the brushes paint with the last button's value).
    const SliceGeometry g = Geometry();
    if (g.contentWidth <= g.width && g.contentHeight <= g.height) return;
    panning = true;
    panStart = event.GetPosition();
    panStartScroll = scroll;
    if (!HasCapture()) CaptureMouse();
}

void ImageWindow::OnMiddleUp(wxMouseEvent&) {
    panning = false;
    if (HasCapture()) ReleaseMouse();
}

void ImageWindow::RefreshFrame() {
    // The frame, not only this view: the other views show the slice band and the strokes too.
    if (wxWindow* frame = wxGetTopLevelParent(this)) frame->Refresh();
}

template <typename Call>
void ImageWindow::ToTool(wxMouseEvent& event, Call call) {
    const Point3d p = ViewToVolume(event.GetX(), event.GetY());
    if (Tool* tool = tools.Current()) call(*tool, p);
    RefreshFrame();
}

// A stroke is a dab and a repaint of the views at every motion, a few milliseconds each, while
// the X server draws what the views painted on the other core. OpenMP's idle threads spin for a
// while after each parallel region before they sleep, and during a stroke they took that core:
// one motion event took 12.7 ms at the 95th percentile with two threads against 6 ms with one,
// the dab itself no slower. The release runs with every thread again: a fill happens then.
void ImageWindow::StrokeThreads(bool stroke) {
#ifdef _OPENMP
    if (stroke && threadsBeforeStroke == 0) {
        threadsBeforeStroke = omp_get_max_threads();
        omp_set_num_threads(1);
    } else if (!stroke && threadsBeforeStroke > 0) {
        omp_set_num_threads(threadsBeforeStroke);
        threadsBeforeStroke = 0;
    }
#else
    (void)stroke;
#endif
}

void ImageWindow::OnButtonUp(wxMouseEvent& event) {
    if (!event.LeftIsDown() && !event.RightIsDown()) StrokeThreads(false);
    ToTool(event, [&](Tool& tool, const Point3d& p) { tool.OnMouseUp(p, axes.plane(), event); });
}

void ImageWindow::OnButtonDown(wxMouseEvent& event) {
    mousePos = event.GetPosition();
    StrokeThreads(true);
    ToTool(event, [&](Tool& tool, const Point3d& p) { tool.OnMouseDown(p, axes.plane(), event); });
}

void ImageWindow::OnMotion(wxMouseEvent& event) {
    // A motion repaints only the cursor's old and new places here; what the tool changes
    // reaches the views as dirty boxes, slice changes or display changes, each of which
    // invalidates its own pixels.
    mousePos = event.GetPosition();
    if (panning && event.MiddleIsDown()) {
        // A pan is not a stroke, though the brushes paint on a motion with any button down.
        UserScrollTo(panStartScroll - (mousePos - panStart));
        return;
    }
    panning = false;
    // A release outside the view never reached it.
    if (!event.LeftIsDown() && !event.RightIsDown()) StrokeThreads(false);
    const Point3d p = ViewToVolume(event.GetX(), event.GetY());
    if (Tool* tool = tools.Current()) tool->OnMouseMotion(p, axes.plane(), event);
    RefreshCursor();
}

void ImageWindow::OnEnter(wxMouseEvent& event) {
    shiftDown = false;
    controlDown = false;
    mouseInside = true;
    SetFocus();
    document.SetActivePlane(axes.plane());
    mousePos = event.GetPosition();
    RefreshFrame();
}

void ImageWindow::OnLeave(wxMouseEvent& event) {
    mouseInside = false;
    shiftDown = false;
    controlDown = false;
    mousePos = event.GetPosition();
    RefreshFrame();
}
