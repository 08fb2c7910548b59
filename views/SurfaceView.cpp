#include "SurfaceView.h"

#include "Document.h"
#include "SurfaceModel.h"
#include "SurfaceService.h"
#include "ToolActions.h"
#include "VolumeWriters.h"

#include <wx/dcclient.h>

#include <GL/gl.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

constexpr int kBuildIntervalMs = 30;
// The least time between two full draws for changes of the document (not for the camera):
// longer while a stroke goes on, so that drawing the surface takes little from the stroke.
constexpr std::chrono::milliseconds kMinRedrawStroke(250), kMinRedrawIdle(60);
// What copying the changed blocks may take of the UI thread per tick: little while a stroke
// goes on, so that its motion events keep up; more once it is over.
constexpr double kCopyBudgetStroke = 0.003, kCopyBudgetIdle = 0.020;

wxGLAttributes CanvasAttributes() {
    wxGLAttributes a;
    a.PlatformDefaults().RGBA().DoubleBuffer().Depth(24).EndList();
    return a;
}

using Axes3 = std::array<std::array<double, 3>, 3>;

// An anterior view: the screen's right is the patient's left, up is superior, and the viewer
// stands in front of the patient (towards anterior, -P).
Axes3 AnteriorTurn() { return Axes3{{{1, 0, 0}, {0, 0, 1}, {0, -1, 0}}}; }

Axes3 Multiply(const Axes3& a, const Axes3& b) {
    Axes3 c{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) c[i][j] += a[i][k] * b[k][j];
    return c;
}

// Keeps the rows orthonormal after many small turns.
void Orthonormalise(Axes3& t) {
    auto normalise = [](std::array<double, 3>& v) {
        const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        for (double& c : v) c /= n;
    };
    normalise(t[0]);
    const double d = t[0][0] * t[1][0] + t[0][1] * t[1][1] + t[0][2] * t[1][2];
    for (int a = 0; a < 3; ++a) t[1][a] -= d * t[0][a];
    normalise(t[1]);
    t[2] = {t[0][1] * t[1][2] - t[0][2] * t[1][1], t[0][2] * t[1][0] - t[0][0] * t[1][2],
            t[0][0] * t[1][1] - t[0][1] * t[1][0]};
}

}  // namespace

wxBEGIN_EVENT_TABLE(SurfaceView, wxGLCanvas)
    EVT_PAINT(SurfaceView::OnPaint)
    EVT_SIZE(SurfaceView::OnSize)
    EVT_MOUSE_EVENTS(SurfaceView::OnMouse)
    EVT_TIMER(wxID_ANY, SurfaceView::OnTimer)
wxEND_EVENT_TABLE()

SurfaceView::SurfaceView(wxWindow* parent, Document& doc)
    : wxGLCanvas(parent, CanvasAttributes(), wxID_ANY, wxDefaultPosition, wxDefaultSize, wxFULL_REPAINT_ON_RESIZE),
      document(doc),
      context(std::make_unique<wxGLContext>(this)),
      model(std::make_unique<SurfaceModel>()),
      timer(this) {
    ResetCamera();
}

SurfaceView::~SurfaceView() {
    timer.Stop();
    model.reset();  // joins the worker before the window goes
    // The lists go with the context, which is destroyed with this window.
}

bool SurfaceView::FrameKey::SameView(const FrameKey& o) const {
    return turn == o.turn && zoom == o.zoom && panX == o.panX && panY == o.panY && width == o.width && height == o.height;
}

bool SurfaceView::FrameKey::operator==(const FrameKey& o) const {
    return SameView(o) && generation == o.generation && slices[0] == o.slices[0] && slices[1] == o.slices[1] &&
           slices[2] == o.slices[2] && looks == o.looks && editable == o.editable;
}

SurfaceView::FrameKey SurfaceView::CurrentKey() const {
    FrameKey k;
    k.generation = model->Generation();
    k.turn = turn;
    k.zoom = zoom;
    k.panX = panX;
    k.panY = panY;
    for (int a = 0; a < 3; ++a) k.slices[a] = document.Slice(a);
    const wxSize size = GetClientSize();
    k.width = size.x;
    k.height = size.y;
    // Toggle segmentation, a label shown, hidden or recoloured: the kept frame no longer shows it.
    uint64_t looks = document.Display().segmentationVisible ? 0x51ed27 : 0x2545f4;
    for (const SurfaceLabel& l : ShownSurfaceLabels(document)) {
        const uint64_t colour = uint64_t(l.info.colour[0]) << 16 | uint64_t(l.info.colour[1]) << 8 | l.info.colour[2];
        looks = (looks ^ (uint64_t(l.id) << 24 | colour)) * 0x100000001b3ull;
    }
    k.looks = looks;
    k.editable = document.Editable();
    return k;
}

void SurfaceView::UpdatePlacement() {
    const VoxelVolume& v = document.Volume();
    lpsTransform(v, columns, origin);
    // columns[axis] is the patient vector of one step along the axis; the matrix M has them as
    // its columns: M[row][axis] = columns[axis][row].
    double m[3][3];
    for (int r = 0; r < 3; ++r)
        for (int a = 0; a < 3; ++a) m[r][a] = columns[a][r];
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    leftHanded = det < 0;
    const double s = det != 0 ? 1 / det : 0;
    inverse[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) * s;
    inverse[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) * s;
    inverse[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) * s;
    inverse[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) * s;
    inverse[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) * s;
    inverse[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) * s;
    inverse[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) * s;
    inverse[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) * s;
    inverse[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) * s;
    const double half[3] = {(v.dims.x - 1) / 2.0, (v.dims.y - 1) / 2.0, (v.dims.z - 1) / 2.0};
    for (int r = 0; r < 3; ++r) {
        centre[r] = origin[r];
        for (int a = 0; a < 3; ++a) {
            centre[r] += m[r][a] * half[a];
        }
    }
    double r2 = 0;
    for (int a = 0; a < 3; ++a) {
        // The grid's half-diagonal along each axis, summed as lengths: every corner fits.
        const double len = std::sqrt(columns[a][0] * columns[a][0] + columns[a][1] * columns[a][1] +
                                     columns[a][2] * columns[a][2]) *
                           (half[a] + 1);
        r2 += len * len;
    }
    radius = std::max(1e-3, std::sqrt(r2));
}

void SurfaceView::VolumeReplaced() {
    UpdatePlacement();
    model->Reset(document.Volume().dims);
    ResetCamera();
    KeepBuilding();
}

void SurfaceView::SegmentationReplaced() {
    model->MarkAll();
    KeepBuilding();
}

void SurfaceView::VoxelsChanged(const VoxelBox& box) {
    // The voxels are written after this call: they are read at the next build tick.
    model->MarkChanged(box);
    KeepBuilding();
}

void SurfaceView::LabelsChanged() {
    // The model takes in the table at its next tick: a deleted label's surfaces go, a label come
    // back is built where it holds values; a label made active keeps its surfaces.
    KeepBuilding();
    Refresh(false);
}

void SurfaceView::KeepBuilding() {
    if (!timer.IsRunning()) timer.Start(kBuildIntervalMs);
}

void SurfaceView::OnTimer(wxTimerEvent&) {
    bool changed = model->Collect();
    const uint64_t before = model->Generation();
    model->Dispatch(SurfaceSourceOf(document), 4096, document.EditOpen() ? kCopyBudgetStroke : kCopyBudgetIdle);
    changed = changed || model->Generation() != before;
    const auto wait = document.EditOpen() ? kMinRedrawStroke : kMinRedrawIdle;
    if (changed || (redrawPending && std::chrono::steady_clock::now() - lastFullDraw >= wait)) Refresh(false);
    if (!model->Pending() && !redrawPending) timer.Stop();
}

bool SurfaceView::SurfaceUpToDate() const { return !model->Pending(); }

bool SurfaceView::FrameShowsSurface() const {
    // Everything the frame depends on, not only the surface: a label hidden or recoloured, a
    // slice moved, the camera turned.
    return !keptFrame.empty() && keptKey == CurrentKey() && !redrawPending;
}

void SurfaceView::ResetCamera() {
    turn = AnteriorTurn();
    zoom = 1;
    panX = panY = 0;
    Refresh(false);
}

double SurfaceView::PixelsPerMillimetre() const {
    const wxSize size = GetClientSize();
    return zoom * std::max(1, std::min(size.x, size.y)) / (2 * radius);
}

void SurfaceView::Turn(int dx, int dy) {
    // Turning about the screen's up axis by the horizontal drag and about its right axis by the
    // vertical one: the surface follows the hand.
    const double a = dx * 0.01, b = dy * 0.01;
    const Axes3 aboutUp{{{std::cos(a), 0, -std::sin(a)}, {0, 1, 0}, {std::sin(a), 0, std::cos(a)}}};
    const Axes3 aboutRight{{{1, 0, 0}, {0, std::cos(b), std::sin(b)}, {0, -std::sin(b), std::cos(b)}}};
    turn = Multiply(aboutRight, Multiply(aboutUp, turn));
    Orthonormalise(turn);
    Refresh(false);
}

wxPoint SurfaceView::PixelOfVoxel(const Point3d& voxel) const {
    const double v[3] = {voxel.x, voxel.y, voxel.z};
    double w[3];
    for (int r = 0; r < 3; ++r) w[r] = origin[r] + columns[0][r] * v[0] + columns[1][r] * v[1] + columns[2][r] * v[2] - centre[r];
    const double s = PixelsPerMillimetre();
    const double ex = turn[0][0] * w[0] + turn[0][1] * w[1] + turn[0][2] * w[2];
    const double ey = turn[1][0] * w[0] + turn[1][1] * w[1] + turn[1][2] * w[2];
    const wxSize size = GetClientSize();
    return wxPoint(int(std::floor(size.x / 2.0 + ex * s + panX)), int(std::floor(size.y / 2.0 - ey * s - panY)));
}

bool SurfaceView::SurfaceAtPixel(const wxPoint& pixel, Point3d& voxel) const {
    // Nothing drawn, nothing picked.
    if (!document.Editable() || !document.Display().segmentationVisible) return false;
    const wxSize size = GetClientSize();
    const double s = PixelsPerMillimetre();
    const double ex = (pixel.x + 0.5 - size.x / 2.0 - panX) / s, ey = (size.y / 2.0 - pixel.y - 0.5 - panY) / s;
    const double ez = 2 * radius;  // in front of everything
    double from[3], direction[3];
    for (int r = 0; r < 3; ++r) {
        const double w = centre[r] + turn[0][r] * ex + turn[1][r] * ey + turn[2][r] * ez - origin[r];
        const double d = -turn[2][r];
        from[r] = w;
        direction[r] = d;
    }
    double fv[3], dv[3];
    for (int a = 0; a < 3; ++a) {
        fv[a] = inverse[a][0] * from[0] + inverse[a][1] * from[1] + inverse[a][2] * from[2];
        dv[a] = inverse[a][0] * direction[0] + inverse[a][1] * direction[1] + inverse[a][2] * direction[2];
    }
    std::vector<std::uint32_t> shown;
    for (const SurfaceLabel& l : ShownSurfaceLabels(document)) shown.push_back(l.id);
    const auto isShown = [&](std::uint32_t id) { return std::find(shown.begin(), shown.end(), id) != shown.end(); };
    double hit[3];
    if (!model->FirstHit(fv, dv, isShown, hit)) return false;
    voxel = Point3d(hit[0], hit[1], hit[2]);
    return true;
}

void SurfaceView::OnSize(wxSizeEvent& event) {
    Refresh(false);
    event.Skip();
}

void SurfaceView::OnMouse(wxMouseEvent& event) {
    const wxPoint p = event.GetPosition();
    if (event.LeftDClick()) {
        Point3d voxel;
        if (SurfaceAtPixel(p, voxel)) TargetAt(document, voxel);
        return;
    }
    if (event.ButtonDown(wxMOUSE_BTN_LEFT) || event.ButtonDown(wxMOUSE_BTN_MIDDLE)) {
        lastMouse = p;
        SetFocus();
        if (!HasCapture()) CaptureMouse();
    } else if (event.Dragging()) {
        const int dx = p.x - lastMouse.x, dy = p.y - lastMouse.y;
        lastMouse = p;
        if (event.LeftIsDown()) {
            Turn(dx, dy);
        } else if (event.MiddleIsDown()) {
            panX += dx;
            panY -= dy;
            Refresh(false);
        }
    } else if (event.ButtonUp()) {
        if (HasCapture() && !event.LeftIsDown() && !event.MiddleIsDown()) ReleaseMouse();
    } else if (event.GetWheelRotation() != 0) {
        const double steps = double(event.GetWheelRotation()) / std::max(1, event.GetWheelDelta());
        zoom = std::clamp(zoom * std::pow(1.15, steps), 0.05, 50.0);
        Refresh(false);
    }
    event.Skip();
}

void SurfaceView::OnPaint(wxPaintEvent&) {
    wxPaintDC dc(this);  // the paint event must be answered even when GL draws everything
    if (!IsShownOnScreen()) return;
    SetCurrent(*context);
    const FrameKey key = CurrentKey();
    const auto now = std::chrono::steady_clock::now();
    const bool kept = !keptFrame.empty() && key.SameView(keptKey);
    const auto wait = document.EditOpen() ? kMinRedrawStroke : kMinRedrawIdle;
    if (kept && (key == keptKey || now - lastFullDraw < wait)) {
        DrawKept();
        SwapBuffers();
        if (!(key == keptKey)) {
            redrawPending = true;
            KeepBuilding();
        }
        return;
    }
    Draw();
    // Kept for the paints that follow without a change, and for those that come too soon.
    const wxSize size = GetClientSize();
    keptFrame.resize(3 * size_t(std::max(size.x, 0)) * size_t(std::max(size.y, 0)));
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, size.x, size.y, GL_RGB, GL_UNSIGNED_BYTE, keptFrame.data());
    keptKey = key;
    lastFullDraw = std::chrono::steady_clock::now();
    redrawPending = false;
    SwapBuffers();
}

void SurfaceView::DrawKept() {
    const wxSize size = GetClientSize();
    glViewport(0, 0, size.x, size.y);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_LIGHTING);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(0, size.x, 0, size.y, -1, 1);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glRasterPos2i(0, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glDrawPixels(size.x, size.y, GL_RGB, GL_UNSIGNED_BYTE, keptFrame.data());
}

bool SurfaceView::DrawCoarse() const {
    double smallest = 1e300;
    for (const auto& column : columns)
        smallest = std::min(smallest, std::sqrt(column[0] * column[0] + column[1] * column[1] + column[2] * column[2]));
    return smallest * PixelsPerMillimetre() < 1.5;
}

void SurfaceView::UpdateLists() {
    const bool coarse = DrawCoarse();
    if (coarse == listsCoarse && listsGeneration == model->Generation()) return;
    const bool remake = coarse != listsCoarse;
    listsCoarse = coarse;
    listsGeneration = model->Generation();
    const auto& surfaces = model->Surfaces();
    // Blocks that lost their surface, or whose label went.
    for (auto it = lists.begin(); it != lists.end();) {
        if (!surfaces.count(it->first)) {
            glDeleteLists(it->second.list, 1);
            it = lists.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto& [key, block] : surfaces) {
        BlockList& l = lists[key];
        if (l.list && l.version == block.version && !remake) continue;
        l.version = block.version;
        const SurfaceBlockMesh& m = coarse ? block.coarse : block.mesh;
        if (!l.list) l.list = glGenLists(1);
        // The driver keeps the block's vertices on its side: a frame sends nothing again.
        glNewList(l.list, GL_COMPILE);
        if (!m.empty()) {
            glVertexPointer(3, GL_FLOAT, 0, m.positions.data());
            glNormalPointer(GL_FLOAT, 0, m.normals.data());
            glDrawElements(GL_TRIANGLES, GLsizei(m.triangles.size()), GL_UNSIGNED_INT, m.triangles.data());
        }
        glEndList();
    }
}

wxImage SurfaceView::Capture() {
    const wxSize size = GetClientSize();
    if (!IsShownOnScreen() || size.x <= 0 || size.y <= 0) return wxImage();
    SetCurrent(*context);
    Draw();
    glFinish();
    std::vector<unsigned char> rgb(3 * size_t(size.x) * size_t(size.y));
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, size.x, size.y, GL_RGB, GL_UNSIGNED_BYTE, rgb.data());
    SwapBuffers();
    wxImage image(size.x, size.y);
    unsigned char* out = image.GetData();
    const size_t row = 3 * size_t(size.x);
    // GL's rows run from the bottom.
    for (int y = 0; y < size.y; ++y) std::copy_n(&rgb[row * size_t(size.y - 1 - y)], row, out + row * size_t(y));
    return image;
}

void SurfaceView::Draw() {
    const wxSize size = GetClientSize();
    glViewport(0, 0, size.x, size.y);
    glClearColor(0.12f, 0.12f, 0.14f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    if (!document.Editable()) return;

    const double s = PixelsPerMillimetre();
    const double depth = 4 * radius * s + 1;
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(-size.x / 2.0, size.x / 2.0, -size.y / 2.0, size.y / 2.0, -depth, depth);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    // A light from the viewer's side, fixed to the eye.
    const GLfloat lightDirection[4] = {0.2f, 0.3f, 1.0f, 0.0f};
    const GLfloat white[4] = {0.85f, 0.85f, 0.85f, 1.0f};
    const GLfloat ambient[4] = {0.25f, 0.25f, 0.25f, 1.0f};
    glLightfv(GL_LIGHT0, GL_POSITION, lightDirection);
    glLightfv(GL_LIGHT0, GL_DIFFUSE, white);
    glLightModelfv(GL_LIGHT_MODEL_AMBIENT, ambient);
    glLightModeli(GL_LIGHT_MODEL_TWO_SIDE, GL_TRUE);

    // Pixels ← pan ← scale ← turn ← (patient - centre) ← voxel.
    glTranslated(panX, panY, 0);
    glScaled(s, s, s);
    double m[16] = {0};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) m[c * 4 + r] = turn[r][c];
    m[15] = 1;
    glMultMatrixd(m);
    glTranslated(-centre[0], -centre[1], -centre[2]);
    double place[16] = {0};
    for (int a = 0; a < 3; ++a)
        for (int r = 0; r < 3; ++r) place[a * 4 + r] = columns[a][r];
    for (int r = 0; r < 3; ++r) place[12 + r] = origin[r];
    place[15] = 1;
    glMultMatrixd(place);

    glEnable(GL_DEPTH_TEST);
    // The triangles are wound outward in voxel space; a left-handed placement mirrors them.
    glFrontFace(leftHanded ? GL_CW : GL_CCW);

    // Display > Toggle segmentation hides the surfaces as it hides the overlay in the slices.
    if (document.Display().segmentationVisible) {
        glEnable(GL_LIGHTING);
        glEnable(GL_LIGHT0);
        glEnable(GL_NORMALIZE);
        glEnable(GL_COLOR_MATERIAL);
        glColorMaterial(GL_FRONT_AND_BACK, GL_AMBIENT_AND_DIFFUSE);
        glEnableClientState(GL_VERTEX_ARRAY);
        glEnableClientState(GL_NORMAL_ARRAY);
        UpdateLists();
        // Each shown label in its colour; the lists of a label lie together, ordered by its id.
        for (const SurfaceLabel& label : ShownSurfaceLabels(document)) {
            const auto& colour = label.info.colour;
            glColor3ub(colour[0], colour[1], colour[2]);
            const uint64_t first = SurfaceModel::KeyOf(label.id, 0), next = SurfaceModel::KeyOf(label.id + 1, 0);
            for (auto it = lists.lower_bound(first); it != lists.end() && it->first < next; ++it)
                glCallList(it->second.list);
        }
        glDisableClientState(GL_NORMAL_ARRAY);
        glDisableClientState(GL_VERTEX_ARRAY);
        glDisable(GL_COLOR_MATERIAL);
        glDisable(GL_LIGHTING);
    }

    // The three slice planes as outlines of the grid's extent at each slice, in the colours of
    // their axes.
    const Point3i d = document.Volume().dims;
    const double hi[3] = {d.x - 0.5, d.y - 0.5, d.z - 0.5};
    const unsigned char colours[3][3] = {{230, 90, 90}, {90, 210, 90}, {100, 140, 255}};
    glLineWidth(1.0f);
    for (int axis = 0; axis < 3; ++axis) {
        const int u = (axis + 1) % 3, w = (axis + 2) % 3;
        const double at = document.Slice(axis);
        glColor3ubv(colours[axis]);
        glBegin(GL_LINE_LOOP);
        const double corners[4][2] = {{-0.5, -0.5}, {hi[u], -0.5}, {hi[u], hi[w]}, {-0.5, hi[w]}};
        for (const auto& c : corners) {
            double p[3];
            p[axis] = at;
            p[u] = c[0];
            p[w] = c[1];
            glVertex3d(p[0], p[1], p[2]);
        }
        glEnd();
    }
    glDisable(GL_DEPTH_TEST);
}
