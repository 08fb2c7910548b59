#include "MainWindow.h"

#include "AutosaveTracker.h"
#include "LabelPanel.h"

#include "BrightnessContrastDialog.h"
#include "ImageWindow.h"
#include "KeysAndMouseDialog.h"
#include "Preferences.h"
#include "PreferencesDialog.h"
#include "Readout.h"
#include "ReadoutPane.h"
#include "SurfaceView.h"
#include "Resources.h"
#include "ViewArea.h"

#include <wx/display.h>
#include <wx/dnd.h>
#include <wx/filehistory.h>
#include <wx/menu.h>
#include <wx/statusbr.h>
#include <wx/utils.h>

#include <algorithm>

namespace {
// Our command ids overlap wxWidgets' stock ids (5014, Clear all, is wxID_ABOUT), and the toolkit
// gives a stock item with an empty help text the stock one ("Show about dialog"), which the
// status bar would show; this item keeps exactly the help text it is given.
class PlainMenuItem : public wxMenuItem {
public:
    PlainMenuItem(wxMenu* menu, int id, const wxString& label, const wxString& help, wxItemKind kind = wxITEM_NORMAL)
        : wxMenuItem(menu, id, label, help, kind) {
        m_help = help;
    }
};
// A file or folder dropped on the window opens as if chosen in the menus.
class VolumeDropTarget : public wxFileDropTarget {
public:
    explicit VolumeDropTarget(MainWindow* window) : window(window) {}
    bool OnDropFiles(wxCoord, wxCoord, const wxArrayString& names) override {
        if (names.empty()) return false;
        // Opened once the drop is over: the load may ask questions, which the drag must not wait for.
        const std::string path(names[0].fn_str());
        window->CallAfter([w = window, path] { w->OpenPath(path); });
        return true;
    }

private:
    MainWindow* window;
};

}  // namespace

wxBEGIN_EVENT_TABLE(MainWindow, wxFrame)
    EVT_MENU(ID_LOAD_VOLUME, MainWindow::OnLoadVolume)
    EVT_MENU(ID_LOAD_DICOM_SERIES, MainWindow::OnLoadDicomSeries)
    EVT_MENU_RANGE(wxID_FILE1, wxID_FILE9, MainWindow::OnRecentVolume)
    EVT_MENU(ID_SAVE_SEGMENTATION, MainWindow::OnSaveSegmentation)
    EVT_MENU(ID_EXPORT_SEGMENTATION, MainWindow::OnExportSegmentation)
    EVT_MENU(ID_IMPORT_SEGMENTATION, MainWindow::OnImportSegmentation)
    EVT_MENU(ID_STATISTICS_DETAILS, MainWindow::OnStatisticsDetails)
    EVT_MENU(ID_LOAD_SEGMENTATION, MainWindow::OnLoadSegmentation)
    EVT_MENU(ID_PREFERENCES, MainWindow::OnPreferences)
    EVT_MENU(ID_QUIT, MainWindow::OnQuit)
    EVT_MENU(ID_UNDO, MainWindow::OnUndo)
    EVT_MENU(ID_REDO, MainWindow::OnRedo)
    EVT_UPDATE_UI(ID_UNDO, MainWindow::OnUpdateUndoRedo)
    EVT_UPDATE_UI(ID_REDO, MainWindow::OnUpdateUndoRedo)
    EVT_MENU(ID_CLEAR_ALL, MainWindow::OnClearAll)
    EVT_MENU(ID_FILL_BETWEEN_SLICES, MainWindow::OnFillBetweenSlices)
    EVT_MENU(ID_NEW_LABEL, MainWindow::OnLabelCommand)
    EVT_MENU(ID_DELETE_LABEL, MainWindow::OnLabelCommand)
    EVT_MENU(ID_RENAME_LABEL, MainWindow::OnLabelCommand)
    EVT_MENU(ID_RECOLOUR_LABEL, MainWindow::OnLabelCommand)
    EVT_MENU(ID_TOGGLE_3D, MainWindow::OnToggle3D)
    EVT_MENU(ID_BRIGHTNESS_CONTRAST, MainWindow::OnBrightnessContrast)
    EVT_MENU(ID_TOGGLE_INTERPOLATION, MainWindow::OnToggleInterpolation)
    EVT_MENU(ID_TOGGLE_SEGMENTATION, MainWindow::OnToggleSegmentation)
    EVT_MENU(ID_SHOW_SOFT_VALUES, MainWindow::OnToggleSoftValues)
    EVT_UPDATE_UI(ID_SHOW_SOFT_VALUES, MainWindow::OnUpdateSoftValues)
    EVT_MENU(ID_NEUROLOGICAL, MainWindow::OnToggleNeurological)
    EVT_UPDATE_UI(ID_NEUROLOGICAL, MainWindow::OnUpdateNeurological)
    EVT_MENU(ID_ZOOM_IN, MainWindow::OnZoomIn)
    EVT_MENU(ID_ZOOM_OUT, MainWindow::OnZoomOut)
    EVT_MENU(ID_FIT_VIEWS, MainWindow::OnFitViews)
    EVT_MENU_RANGE(ID_LAYOUT_AUTOMATIC, ID_LAYOUT_GRID, MainWindow::OnLayout)
    EVT_MENU(ID_VIEW_ALONE, MainWindow::OnViewAlone)
    EVT_MENU(ID_SURFACE_VIEW, MainWindow::OnSurfaceViewAlone)
    EVT_MENU(ID_RESET_SURFACE_VIEW, MainWindow::OnResetSurfaceView)
    EVT_UPDATE_UI(ID_SURFACE_VIEW, MainWindow::OnUpdateSurfaceView)
    EVT_MENU(ID_EXPORT_SURFACE, MainWindow::OnExportSurface)
    EVT_MENU(ID_EXPORT_DICOM_SEG, MainWindow::OnExportDicomSeg)
    EVT_UPDATE_UI(ID_EXPORT_DICOM_SEG, MainWindow::OnUpdateExportDicomSeg)
    EVT_UPDATE_UI_RANGE(ID_LAYOUT_AUTOMATIC, ID_VIEW_ALONE, MainWindow::OnUpdateLayout)
    EVT_MENU(ID_STATISTICS, MainWindow::OnStatistics)
    EVT_MENU(ID_ABOUT, MainWindow::OnAbout)
    EVT_MENU(ID_KEYS_AND_MOUSE, MainWindow::OnKeysAndMouse)
    EVT_SIZE(MainWindow::OnSize)
    EVT_MOVE(MainWindow::OnMove)
    EVT_ACTIVATE(MainWindow::OnActivate)
    EVT_CHAR_HOOK(MainWindow::OnCharHook)
    EVT_CLOSE(MainWindow::OnClose)
wxEND_EVENT_TABLE()

// A frame with wxBORDER_NONE gets neither decorations nor the window manager's functions on
// GTK (no move, resize or maximise), which left it at its first size under any desktop. The
// first size counts only without a window manager, where nothing maximises the frame: the tests
// run so and rely on it.
MainWindow::MainWindow(const wxString& title)
    : wxFrame(nullptr, wxID_ANY, title, wxDefaultPosition, wxSize(800, 800),
              wxDEFAULT_FRAME_STYLE | wxFULL_REPAINT_ON_RESIZE, "frame") {
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxInitAllImageHandlers();
    wxIcon icon;
    {
        wxLogNull quiet;  // a missing icon is not worth a message
        wxBitmap bitmap;
        if (bitmap.LoadFile(ResourcePath("BrushIcon.png"), wxBITMAP_TYPE_PNG)) {
            icon.CopyFromBitmap(bitmap);
            SetIcon(icon);
        }
    }

    recentVolumes = std::make_unique<wxFileHistory>(8);
    wxMenuBar* menuBar = BuildMenuBar();

    LoadPreferences();
    LoadRecentVolumes(*recentVolumes);
    autosaveInterval = LoadAutosaveInterval();
    neurological = LoadNeurologicalConvention();
    document.SetHistoryBudget(size_t(LoadUndoBudgetMB()) << 20);

    // DICOM files often have no extension at all: "All files" opens them by their content.
    volumeWildcard = wxString("All supported files|*.dcm;*.mha;*.mhd;*.nii;*.nii.gz;*.nrrd;*.vtk") + "|All files|*" +
                     "|DICOM files (*.dcm)|*.dcm" + "|MetaImage files (*.mhd;*.mha)|*.mhd;*.mha" +
                     "|NIFTI files (*.nii;*.nii.gz)|*.nii;*.nii.gz" + "|NRRD files (*.nrrd)|*.nrrd" +
                     "|VTK files (*.vtk)|*.vtk";

    clientArea = new ViewArea(this, document);
    clientArea->SetPosition(wxPoint(0, kToolPanelHeight));
    // Created XZ, YZ, XY, as the views have always been, which keeps their order among the
    // area's children.
    for (int slot : {1, 2, 0}) {
        views[slot] = new ImageWindow(clientArea, document, tools, kViewKinds[slot]);
        if (neurological) views[slot]->SetConvention(Convention::Neurological);
        views[slot]->Hide();
        clientArea->AddView(views[slot]);
        // Seen before the view's own handlers, which still run: the readout waits until the
        // tool has worked on the event, so that it shows the value a dab has just written.
        ImageWindow* view = views[slot];
        auto follow = [this, view](wxMouseEvent& event) {
            PointerAt(view, event.GetPosition());
            event.Skip();
        };
        view->Bind(wxEVT_MOTION, follow);
        view->Bind(wxEVT_ENTER_WINDOW, follow);
        view->Bind(wxEVT_LEAVE_WINDOW, [this](wxMouseEvent& event) {
            PointerAt(nullptr, wxPoint());
            event.Skip();
        });
        view->SetFillPreview(&fillPreview);
        views[slot]->Bind(wxEVT_SET_FOCUS, [this](wxFocusEvent& event) {
            SyncModifierKeys();
            event.Skip();
        });
    }
    surfaceView = new SurfaceView(clientArea, document);
    surfaceView->Hide();
    clientArea->SetSurfaceView(surfaceView);
    clientArea->OnRefit([this] { FitViews(); });
    fillPreview.OnEnded([this] { FillPreviewEnded(); });

    CreateStatusBar(1 + kReadoutFields);
    {
        // Field 0 keeps the messages; the readouts share the rest in proportion to their
        // widest usual texts ("Voxel 512, 512, 512", "LPS -188.88, -188.88, -188.88 mm",
        // "Grey -32768.5", "Segmentation 0.000"), so that a narrow window still shows them all.
        wxStatusBar* bar = GetStatusBar();
        const int widths[1 + kReadoutFields] = {-5, -3, -5, -2, -3};
        bar->SetStatusWidths(1 + kReadoutFields, widths);
    }
    document.SetToolsUseWholeRange(LoadToolsWholeRange());
    toolPanel = new ToolPanel(this, tools, document);
    toolPanel->onWindowChosen = [](bool wholeRange) { SaveToolsWholeRange(wholeRange); };
    document.SetPaintOverMode(LoadPaintOverEmptyOnly() ? PaintOver::EmptyVoxelsOnly : PaintOver::AllLabels);
    toolPanel->ShowPaintOver();
    toolPanel->onPaintOverChosen = [](int choice) { SavePaintOverEmptyOnly(choice == ToolPanel::kEmptyVoxelsOnly); };
    labelPanel = new LabelPanel(this, document);
    labelPanel->Hide();
    SetTitle("Carvell - " + wxString(document.VolumeName()));
    ShowIdleStatus();

    SetMenuBar(menuBar);
    document.AddObserver(this);
    SetDropTarget(new VolumeDropTarget(this));
    if (!autosaveStore.Folder().empty()) {
        autosaveStore.CleanUp();
        autosaveWorker = std::make_unique<AutosaveWorker>(autosaveStore);
        autosaveTracker = std::make_unique<AutosaveTracker>(document);
    }
    autosaveStepTimer.Bind(wxEVT_TIMER, &MainWindow::OnAutosaveStep, this);
    autosaveTimer.SetOwner(this);
    Bind(wxEVT_TIMER, &MainWindow::OnAutosaveTimer, this);
    autosaveTimer.Start(1000);
    Maximize();
    Refresh();
}

MainWindow::~MainWindow() {
    autosaveTimer.Stop();
    autosaveStepTimer.Stop();
    autosaveTracker.reset();
    document.RemoveObserver(this);

    // The views and dialogs hold references to the document and the tools, which are members
    // and go before the base class would destroy the child windows.
    DestroyChildren();
}

wxMenuBar* MainWindow::BuildMenuBar() {
    auto add = [](wxMenu* menu, int id, const wxString& label, const wxString& help) {
        menu->Append(new PlainMenuItem(menu, id, label, help));
    };
    auto* file = new wxMenu;
    add(file, ID_LOAD_VOLUME, "L&oad volume\tCtrl-O", "Open a new volume");
    add(file, ID_LOAD_DICOM_SERIES, "Load &DICOM series...\tCtrl-Shift-O", "Open a folder of DICOM images");
    auto* recent = new wxMenu;
    recentVolumes->UseMenu(recent);
    file->AppendSubMenu(recent, "&Recent volumes", "Open a volume opened before");
    add(file, ID_SAVE_SEGMENTATION, "S&ave segmentation\tCtrl-S", "Save segmentation results");
    add(file, ID_LOAD_SEGMENTATION, "L&oad segmentation\tCtrl-L", "Load segmentation");
    add(file, ID_EXPORT_SEGMENTATION, "&Export segmentation...\tCtrl-E",
        "Write the segmentation as NIfTI or NRRD in the volume's geometry");
    add(file, ID_EXPORT_DICOM_SEG, "Export DICOM SE&G...", kDicomSegHelp);
    add(file, ID_IMPORT_SEGMENTATION, "&Import segmentation...",
        "Read a label map or probability map made here or elsewhere");
    add(file, ID_EXPORT_SURFACE, "Export sur&face...",
        "Write the shown labels' surfaces as STL, PLY or OBJ in millimetres, in the patient's LPS coordinates");
    add(file, ID_PREFERENCES, "P&references\tCtrl-P", "Edit preferences");
    add(file, ID_QUIT, "Q&uit\tCtrl-Q", "Quit the program");

    auto* edit = new wxMenu;
    add(edit, ID_UNDO, "U&ndo\tCtrl-z", "Undo");
    add(edit, ID_REDO, "&Redo\tCtrl-y", "Redo");
    add(edit, ID_CLEAR_ALL, "C&lear all\tCtrl-BACKSPACE", "");
    add(edit, ID_TOGGLE_3D, "T&oggle 3D paint mode\tCtrl-m", "");
    add(edit, ID_FILL_BETWEEN_SLICES, "&Fill between slices...\tCtrl-J",
        "Fill the empty slices between painted ones along the axis of the view the pointer is in");

    auto* labels = new wxMenu;
    add(labels, ID_NEW_LABEL, "&New label\tCtrl-N", "A label of the next free value and a colour of its own, made active");
    add(labels, ID_DELETE_LABEL, "&Delete label", "Deletes the active label and its voxels");
    add(labels, ID_RENAME_LABEL, "&Rename label...", "Gives the active label another name");
    add(labels, ID_RECOLOUR_LABEL, "&Colour of label...", "Gives the active label another colour");

    auto* display = new wxMenu;
    add(display, ID_BRIGHTNESS_CONTRAST, "B&rightness-Contrast\tCtrl-b", "");
    add(display, ID_TOGGLE_INTERPOLATION, "C&hange display interpolation\tCtrl-i", "");
    add(display, ID_TOGGLE_SEGMENTATION, "T&oggle segmentation\tSPACE", "");
    display->AppendCheckItem(ID_SHOW_SOFT_VALUES, "Show &soft values",
                             "Tint segmentation values below one half too, fainter the lower they are");
    display->AppendCheckItem(ID_NEUROLOGICAL, "&Neurological convention",
                             "Show the patient's left on the left of the axial and coronal views");
    display->AppendSeparator();
    add(display, ID_ZOOM_IN, "Zoom &in\tCtrl-+", "Enlarge the three views");
    add(display, ID_ZOOM_OUT, "Zoom ou&t\tCtrl--", "Shrink the three views");
    add(display, ID_FIT_VIEWS, "&Fit views to window\tCtrl-0", "Make the views as large as the window allows");
    display->AppendSeparator();
    auto radio = [display](int id, const wxString& label, const wxString& help) {
        display->Append(new PlainMenuItem(display, id, label, help, wxITEM_RADIO));
    };
    radio(ID_LAYOUT_AUTOMATIC, "Layout by window &shape", "A row in a wide window, a 2 x 2 grid in a squarish one");
    radio(ID_LAYOUT_ROW, "Views in a ro&w\tCtrl-3", "The three views side by side");
    radio(ID_LAYOUT_GRID, "Views in a &grid\tCtrl-4", "Two views above two, the 3-D view in the fourth pane");
    display->Append(new PlainMenuItem(display, ID_VIEW_ALONE, "&One view alone\tCtrl-1",
                                   "Only the view the pointer is in, as large as the window allows", wxITEM_CHECK));
    display->Append(new PlainMenuItem(display, ID_SURFACE_VIEW, "3&D view\tCtrl-5",
                                   "The surface of the segmentation alone, as large as the window allows", wxITEM_CHECK));
    add(display, ID_RESET_SURFACE_VIEW, "R&eset 3D view", "Turn the 3-D view back to the anterior view, superior up");

    auto* statistics = new wxMenu;
    add(statistics, ID_STATISTICS, "S&how statistics", "");
    add(statistics, ID_STATISTICS_DETAILS, "&Details...", "Volumes, grey values, extent and centroid of the label");

    auto* about = new wxMenu;
    add(about, ID_ABOUT, "A&bout Carvell", "");

    auto* help = new wxMenu;
    add(help, ID_KEYS_AND_MOUSE, "&Keys and mouse\tF1", "Every key and mouse action the program knows");

    auto* bar = new wxMenuBar;
    bar->Append(file, "&File");
    bar->Append(edit, "&Edit");
    bar->Append(display, "&Display");
    bar->Append(labels, "&Labels");
    bar->Append(statistics, "&Statistics");
    bar->Append(about, "&About");
    bar->Append(help, "&Help");
    return bar;
}

ImageWindow* MainWindow::ViewOfPlane(int plane) const {
    for (ImageWindow* view : views)
        if (view->GetPlane() == plane) return view;
    return nullptr;
}

void MainWindow::InvalidateAllViews() {
    for (ImageWindow* view : views) view->InvalidateAll();
}

void MainWindow::VoxelsChanged(const VoxelBox& box) {
    // The views mark their own pixels; they are drawn when the event that made the change is
    // done and the frame repaints.
    surfaceView->VoxelsChanged(box);
    ScheduleReadout();
    lastChange = wxGetLocalTimeMillis();
    changedSinceAutosave = true;
}

void MainWindow::SegmentationReplaced() {
    surfaceView->SegmentationReplaced();
    lastChange = wxGetLocalTimeMillis();
    changedSinceAutosave = true;
    Refresh();
    ScheduleReadout();
}

void MainWindow::SliceChanged(int axis) {
    // The views hear the move themselves; the frame repaints them with their bands.
    surfaceView->Refresh(false);  // the slice's outline moved
    Refresh();
    ScheduleReadout();
}

void MainWindow::DisplayChanged() {
    if (toolPanel) toolPanel->ShowToolWindow();
    surfaceView->Refresh(false);  // the label's colour may have changed
    Refresh();
}

BrightnessContrastDialog* MainWindow::GetBrightnessContrastDialog() {
    if (!brightnessContrastDialog) {
        brightnessContrastDialog = new BrightnessContrastDialog(this, document);
        brightnessContrastDialog->Hide();
    }
    return brightnessContrastDialog;
}

PreferencesDialog* MainWindow::GetPreferencesDialog() {
    if (!preferencesDialog) {
        preferencesDialog = new PreferencesDialog(this, document, autosaveInterval);
        if (GetIcon().IsOk()) preferencesDialog->SetIcon(GetIcon());
        preferencesDialog->Hide();
    }
    return preferencesDialog;
}

void MainWindow::ModifiedChanged() { UpdateTitle(); }

int MainWindow::LabelPanelWidth() const { return labelPanel && labelPanel->IsShown() ? LabelPanel::kWidth : 0; }

void MainWindow::LabelsChanged() {
    if (labelPanel) {
        labelPanel->Refill();
        // One label keeps the window as it has always been; the table shows from the second on.
        const bool wanted = document.LabelRows().size() > 1;
        if (labelPanel->IsShown() != wanted) {
            labelPanel->Show(wanted);
            SendSizeEvent();
        }
    }
    InvalidateAllViews();
    surfaceView->LabelsChanged();
    Refresh();
    ScheduleReadout();
}

void MainWindow::OnLabelCommand(wxCommandEvent& event) {
    if (!labelPanel) return;
    switch (event.GetId()) {
    case ID_NEW_LABEL: labelPanel->NewLabel(); break;
    case ID_DELETE_LABEL: labelPanel->DeleteActive(); break;
    case ID_RENAME_LABEL: labelPanel->RenameActive(); break;
    case ID_RECOLOUR_LABEL: labelPanel->RecolourActive(); break;
    default: break;
    }
}

bool MainWindow::LabelKeyUnderPointer(int keyCode) {
    if (keyCode < '1' || keyCode > '9') return false;
    const wxPoint screen = wxGetMousePosition();
    for (ImageWindow* view : views) {
        if (!view || !view->IsShownOnScreen()) continue;
        if (!wxRect(view->GetClientSize()).Contains(view->ScreenToClient(screen))) continue;
        const size_t row = size_t(keyCode - '1');
        const auto& rows = document.LabelRows();
        if (row < rows.size()) document.SetActiveLabel(rows[row].id);
        return true;
    }
    return false;
}

void MainWindow::UpdateTitle() {
    wxString title = "Carvell - " + wxString::FromUTF8(document.VolumeName());
    if (document.Modified()) title += " *";
    SetTitle(title);
}

void MainWindow::VolumeReplaced() {
    // Autosaves belong to a volume named by its path; until OfferRecovery names it, none.
    autosaveKnown = false;
    // A note or a failure about the volume before no longer holds.
    volumeNote.clear();
    ShowIdleStatus();
    UpdateTitle();
    // The document has set brightness and contrast back to neutral; a dialog not made yet
    // shows them when it is.
    if (brightnessContrastDialog) brightnessContrastDialog->Reset();
    if (toolPanel) toolPanel->ShowToolWindow();
    for (ImageWindow* view : views) {
        view->SetupGeometry();
        view->Show(true);
    }
    surfaceView->VolumeReplaced();
    FitViewsToVolume();
    ScheduleReadout();
}

void MainWindow::OnSize(wxSizeEvent&) {
    if (!IsMaximized() && !IsIconized() && !IsFullScreen()) normalRect = GetRect();
    // A window manager that sizes the frame its own way (other decorations, a size limit) still
    // gets the maximising, a few size events later.
    if (maximizeOnNextSize && (GetSize() == normalRect.GetSize() || ++sizesBeforeMaximize > 3)) {
        maximizeOnNextSize = false;
        CallAfter([this] { MaximizeForPlacement(); });
    }
    if (awaitingMaximized && IsMaximized()) CallAfter([this] { Placed(); });
    const wxSize client = GetClientSize();
    // Views fitted to the old size are fitted to the new one: under a window manager the frame
    // reaches its maximised size only after a load from the command line has fitted them to
    // the size before, and a window made larger should show larger views. A zoom the user
    // chose stays.
    const bool fitted = clientArea && document.VolumeLoaded() && document.Zoom() == clientArea->MaxFitScale();
    if (clientArea) {
        clientArea->SetSize(0, kToolPanelHeight, std::max(client.x - LabelPanelWidth(), 0),
                            std::max(client.y - kToolPanelHeight, 0));
    }
    if (labelPanel)
        labelPanel->SetSize(std::max(client.x - LabelPanel::kWidth, 0), kToolPanelHeight, LabelPanel::kWidth,
                            std::max(client.y - kToolPanelHeight, 0));
    if (toolPanel) toolPanel->SetSize(client.x, kToolPanelHeight);
    if (fitted) FitViewsToVolume();
}

void MainWindow::OnMove(wxMoveEvent& event) {
    if (moveWhenPlaced != wxDefaultPosition) {
        const wxPoint wanted = moveWhenPlaced;
        moveWhenPlaced = wxDefaultPosition;
        if (GetPosition() != wanted) CallAfter([this, wanted] { Move(wanted, wxSIZE_FORCE); });
    }
    if (!IsMaximized() && !IsIconized() && !IsFullScreen()) normalRect = GetRect();
    event.Skip();
}

void MainWindow::OnActivate(wxActivateEvent& event) {
    if (event.GetActive()) SyncModifierKeys();
    event.Skip();
}

void MainWindow::SyncModifierKeys() {
    // Alt stays as the views' key events left it: its label only shows with the clone brush,
    // and the views keep it on entering, which Ctrl and Shift they clear.
    const bool shift = wxGetKeyState(WXK_SHIFT), control = wxGetKeyState(WXK_CONTROL);
    for (ImageWindow* view : views) {
        if (view->shiftDown == shift && view->controlDown == control) continue;
        view->shiftDown = shift;
        view->controlDown = control;
        view->Refresh();
    }
}

wxString MainWindow::IdleStatusText() const {
    const wxString mode = document.PaintMode3D() ? "3D paint mode" : "2D paint mode";
    return volumeNote.empty() ? mode : mode + " | " + volumeNote;
}

WindowPlacement MainWindow::CurrentPlacement() const {
    WindowPlacement p;
    // Never shown unmaximised (a first start under a window manager): the size it was made with.
    const wxRect normal = normalRect.IsEmpty() ? wxRect(GetPosition(), wxSize(800, 800)) : normalRect;
    p.x = normal.x;
    p.y = normal.y;
    p.width = normal.width;
    p.height = normal.height;
    p.maximized = IsMaximized();
    return p;
}

wxRect MainWindow::PlaceOnDisplays(const wxRect& saved, const std::vector<wxRect>& displays) {
    if (displays.empty()) return saved;
    // The display that shows most of the window, else the primary one.
    const wxRect* best = &displays.front();
    int bestArea = 0;
    for (const wxRect& d : displays) {
        const wxRect common = d.Intersect(saved);
        const int area = common.IsEmpty() ? 0 : common.width * common.height;
        if (area > bestArea) {
            bestArea = area;
            best = &d;
        }
    }
    const wxRect& d = *best;
    wxRect placed = saved;
    placed.width = std::min(placed.width, d.width);
    placed.height = std::min(placed.height, d.height);
    placed.x = std::max(d.x, std::min(placed.x, d.GetRight() + 1 - placed.width));
    placed.y = std::max(d.y, std::min(placed.y, d.GetBottom() + 1 - placed.height));
    return placed;
}

void MainWindow::ShowAtLastPlacement() {
    WindowPlacement saved;
    wxRect placed(GetPosition(), wxSize(800, 800));
    if (LoadWindowPlacement(saved)) {
        // The primary display first: it takes a window that lies on none of them.
        std::vector<wxRect> displays;
        for (unsigned i = 0; i < wxDisplay::GetCount(); ++i) {
            const wxDisplay display(i);
            displays.insert(display.IsPrimary() ? displays.begin() : displays.end(), display.GetClientArea());
        }
        placed = PlaceOnDisplays(wxRect(saved.x, saved.y, saved.width, saved.height), displays);
    }
    // Shown at its normal size first and maximised once on the screen: a frame mapped maximised
    // leaves the window manager nothing but GTK's minimum size to restore it to. The place is
    // given again then too, for window managers that place new windows their own way.
    Maximize(false);
    SetSize(placed);
    normalRect = placed;
    placeWhenMapped = placed;
    maximizeWhenMapped = saved.maximized;
    placing = true;
    placementTimer.Bind(wxEVT_TIMER, &MainWindow::OnPlacementTimer, this);
    Bind(wxEVT_MAXIMIZE, &MainWindow::OnMaximize, this);
    // GTK sends the show event once the frame is mapped, not when Show is called.
    Bind(wxEVT_SHOW, [this](wxShowEvent& event) {
        if (event.IsShown()) CallAfter([this] { Mapped(); });
        event.Skip();
    });
    Show(true);
}

void MainWindow::Mapped() {
    if (placeWhenMapped.IsEmpty()) return;  // once, after the first showing
    // GTK maps the frame at a size of its own choosing; the window manager keeps for restoring
    // whatever size the frame has when it is maximised, so the maximising waits for this size.
    SetSize(placeWhenMapped.x, placeWhenMapped.y, placeWhenMapped.width, placeWhenMapped.height, wxSIZE_FORCE);
    // The window manager may still place the frame its own way after this; the first move it
    // makes is answered once.
    moveWhenPlaced = placeWhenMapped.GetPosition();
    placeWhenMapped = wxRect();
    maximizeOnNextSize = maximizeWhenMapped;
    // The size event that sets off the maximising may have come and gone already.
    if (maximizeOnNextSize) placementTimer.StartOnce(kPlacementWaitMs);
    else CallAfter([this] { Placed(); });
}

void MainWindow::MaximizeForPlacement() {
    maximizeOnNextSize = false;
    awaitingMaximized = true;
    ++maximizeRequests;
    Maximize();
    placementTimer.StartOnce(kPlacementWaitMs);
}

void MainWindow::OnPlacementTimer(wxTimerEvent&) {
    if (maximizeOnNextSize) MaximizeForPlacement();
    // A request the window manager missed is made once more; one that has no answer at all
    // (no window manager) leaves the frame as it is.
    else if (awaitingMaximized && !IsMaximized() && maximizeRequests < 2) MaximizeForPlacement();
    else Placed();
}

void MainWindow::OnMaximize(wxMaximizeEvent& event) {
    if (awaitingMaximized) CallAfter([this] { Placed(); });
    event.Skip();
}

void MainWindow::Placed() {
    if (!placing) return;
    placing = awaitingMaximized = maximizeOnNextSize = false;
    placementTimer.Stop();
    if (pathWhenPlaced.empty()) return;
    const std::string path = std::move(pathWhenPlaced);
    pathWhenPlaced.clear();
    CallAfter([this, path] { OpenPath(path); });
}

void MainWindow::OpenWhenPlaced(const std::string& path) {
    if (placing) pathWhenPlaced = path;
    else CallAfter([this, path] { OpenPath(path); });
}

bool MainWindow::KeyToToolUnderPointer(int keyCode) {
    Tool* tool = tools.Current();
    if (!tool || !document.VolumeLoaded()) return false;
    // The pointer, not the keyboard focus: the key acts where the user looks.
    const wxPoint screen = wxGetMousePosition();
    for (ImageWindow* view : views) {
        if (!view->IsShownOnScreen()) continue;
        const wxPoint local = view->ScreenToClient(screen);
        if (!wxRect(view->GetClientSize()).Contains(local)) continue;
        const bool taken = tool->OnKey(keyCode, view->ViewToVolume(local.x, local.y), view->GetPlane());
        if (taken) view->Refresh();
        return taken;
    }
    return false;
}

void MainWindow::OnKeysAndMouse(wxCommandEvent&) {
    if (!keysAndMouseDialog) keysAndMouseDialog = new KeysAndMouseDialog(this);
    // Not modal: the list can stay open beside the views while one learns the keys.
    keysAndMouseDialog->Show();
    keysAndMouseDialog->Raise();
}

void MainWindow::OnCharHook(wxKeyEvent& event) {
    // GTK hands plain keys to the focused view before the menu sees them, so the
    // accelerators without Ctrl, and Ctrl with + or - on any keyboard, are caught here.
    const int key = event.GetKeyCode();
    const int mods = event.GetModifiers();
    // Typing in the label table's filter box: its letters, digits and spaces are text.
    if (labelPanel && wxWindow::FindFocus() == labelPanel->filter && !(mods & (wxMOD_CONTROL | wxMOD_ALT))) {
        event.Skip();
        return;
    }
    if (mods == wxMOD_NONE && key >= 'A' && key <= 'Z' && KeyToToolUnderPointer(key)) return;
    if (mods == wxMOD_NONE && LabelKeyUnderPointer(key)) return;
    if (key == WXK_ESCAPE && mods == wxMOD_NONE && fillPreview.Active()) {
        fillPreview.Cancel();
        return;
    }
    int command = wxID_NONE;
    if (key == WXK_SPACE && mods == wxMOD_NONE) command = ID_TOGGLE_SEGMENTATION;
    else if (key == WXK_F1 && mods == wxMOD_NONE) command = ID_KEYS_AND_MOUSE;
    else if (key == 'Z' && mods == (wxMOD_CONTROL | wxMOD_SHIFT)) command = ID_REDO;
    else if ((mods & wxMOD_CONTROL) && !(mods & wxMOD_ALT)) {
        if (key == '+' || key == '=' || key == WXK_NUMPAD_ADD) command = ID_ZOOM_IN;
        else if (key == '-' || key == WXK_NUMPAD_SUBTRACT) command = ID_ZOOM_OUT;
    }
    if (command == wxID_NONE) {
        event.Skip();
        return;
    }
    wxCommandEvent menuEvent(wxEVT_MENU, command);
    menuEvent.SetEventObject(this);
    ProcessWindowEvent(menuEvent);
}

void MainWindow::PointerAt(ImageWindow* view, wxPoint position) {
    pointerView = view;
    pointerPosition = position;
    if (view) ScheduleReadout();
    else UpdateReadout();
}

void MainWindow::ScheduleReadout() {
    if (readoutPending || !pointerView) return;
    readoutPending = true;
    CallAfter([this] { UpdateReadout(); });
}

void MainWindow::UpdateReadout() {
    readoutPending = false;
    std::vector<std::string> lines;
    if (pointerView && pointerView->IsShown()) {
        const Point3d p = pointerView->ViewToVolume(pointerPosition.x, pointerPosition.y);
        lines = ReadoutLines(ReadVoxel(document, p));
    }
    if (lines == readoutLines) return;
    readoutLines = lines;
    for (int field = 0; field < kReadoutFields; ++field)
        SetStatusText(size_t(field) < lines.size() ? wxString::FromUTF8(lines[size_t(field)]) : wxString(), field + 1);
    // The grid's fourth pane shows the same lines, larger.
    std::vector<wxString> pane;
    for (const std::string& line : lines) pane.push_back(wxString::FromUTF8(line));
    if (pane.empty()) pane.push_back("Readouts");
    clientArea->Readouts()->SetLines(pane);
}
