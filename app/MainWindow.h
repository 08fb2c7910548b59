#pragma once
// The main frame: the menus and their commands, the tool strip, the three views and the
// dialogs, over one document that it owns (the views hear the document's changes themselves).

#include "Autosave.h"
#include "Document.h"
#include "FillBetween.h"
#include "ToolBox.h"
#include "ToolPanel.h"

#include <wx/frame.h>
#include <wx/timer.h>
#include <array>
#include <memory>
#include <string>
#include <vector>

struct DicomSeriesInfo;
class BrightnessContrastDialog;
class wxDialog;
class wxFileHistory;
class wxStaticText;
class ImageWindow;
class KeysAndMouseDialog;
class LabelPanel;
struct WindowPlacement;
class PreferencesDialog;
class SurfaceView;
class ViewArea;

enum {
    ID_QUIT = 5006,
    ID_SAVE_SEGMENTATION = 5007,
    ID_LOAD_VOLUME = 5008,
    ID_LOAD_SEGMENTATION = 5009,
    ID_PREFERENCES = 5010,
    ID_TOGGLE_INTERPOLATION = 5011,
    ID_UNDO = 5012,
    ID_CLEAR_ALL = 5014,
    ID_TOGGLE_SEGMENTATION = 5015,
    ID_TOGGLE_3D = 5016,
    ID_BRIGHTNESS_CONTRAST = 5017,
    ID_STATISTICS = 5019,
    ID_ABOUT = 5020,
    // The views sit side by side in our own client area and share one zoom.
    ID_ZOOM_IN = 5021,
    ID_ZOOM_OUT = 5022,
    ID_FIT_VIEWS = 5023,
    ID_LOAD_DICOM_SERIES = 5024,
    ID_REDO = 5025,
    ID_EXPORT_SEGMENTATION = 5026,
    ID_IMPORT_SEGMENTATION = 5027,
    ID_STATISTICS_DETAILS = 5028,
    ID_SHOW_SOFT_VALUES = 5040,
    ID_NEUROLOGICAL = 5041,
    ID_KEYS_AND_MOUSE = 5080,
    ID_FILL_BETWEEN_SLICES = 5090,
    // The arrangement of the views (Display menu).
    ID_NEW_LABEL = 5100,
    ID_DELETE_LABEL = 5101,
    ID_RENAME_LABEL = 5102,
    ID_RECOLOUR_LABEL = 5103,
    ID_LAYOUT_AUTOMATIC = 5060,
    ID_LAYOUT_ROW = 5061,
    ID_LAYOUT_GRID = 5062,
    ID_VIEW_ALONE = 5063,
    // The 3-D view alone, and its camera back to the anterior view.
    ID_SURFACE_VIEW = 5064,
    ID_RESET_SURFACE_VIEW = 5065,
    ID_EXPORT_SURFACE = 5029,
    ID_EXPORT_DICOM_SEG = 5030,
};

// The DICOM SEG item's help while it can be used; otherwise its help says why it cannot.
inline constexpr const char* kDicomSegHelp = "Write every label as a DICOM Segmentation object over the loaded series";

class AutosaveTracker;

class MainWindow : public wxFrame, private DocumentObserver {
public:
    explicit MainWindow(const wxString& title);
    ~MainWindow() override;

    Document& GetDocument() { return document; }
    ToolBox& GetTools() { return tools; }
    void SelectTool(ToolKind kind) { tools.Select(kind); }
    ViewArea* GetClientArea() const { return clientArea; }
    SurfaceView* GetSurfaceView() const { return surfaceView; }
    // The view of a plane (1 XY, 2 XZ, 3 YZ), or of a slot in the row (0 XY, 1 XZ, 2 YZ).
    ImageWindow* ViewOfPlane(int plane) const;
    ImageWindow* ViewInSlot(int slot) const { return views[slot]; }
    void InvalidateAllViews();

    // ---- Volume loading and the views' layout ----
    void FitViewsToVolume();
    // Dialog-free load: true when the file was read and the document replaced; on false
    // nothing changed and `why` holds the reader's reason, if it gave one.
    bool LoadVolumeFile(const std::string& path, std::string* why = nullptr);
    // What OnLoadVolume shows (caption "Message") when LoadVolumeFile fails.
    static const wxString kLoadVolumeFailedMessage;
    // Opens what a user names: a volume file, a DICOM folder (with a chooser when it holds
    // several series), or one file of a series (asking whether to load the whole series). Asks
    // first when there are unsaved changes, shows why a load failed, and keeps the path among
    // the recent volumes. False when nothing was loaded.
    bool OpenPath(const std::string& path);
    static constexpr const char* kWholeSeriesQuestion = "Load the whole series of %d images?";
    void OnLoadVolume(wxCommandEvent& event);
    void OnLoadDicomSeries(wxCommandEvent& event);
    void OnRecentVolume(wxCommandEvent& event);
    wxFileHistory& RecentVolumes() { return *recentVolumes; }
    void OnBrightnessContrast(wxCommandEvent& event);
    void OnZoomIn(wxCommandEvent& event);
    void OnZoomOut(wxCommandEvent& event);
    void OnFitViews(wxCommandEvent& event);
    // The views as large as their arrangement allows in the window, unscrolled.
    void FitViews();
    // Sets the views' zoom; with the pointer over a view, the voxel under it stays under it
    // and the other views centre on that view's centre.
    void ZoomAboutPointer(double zoom);
    void OnLayout(wxCommandEvent& event);
    // Shows the view the pointer is in or was last in alone, or the layout again.
    void OnViewAlone(wxCommandEvent& event);
    void OnSurfaceViewAlone(wxCommandEvent& event);
    void OnResetSurfaceView(wxCommandEvent& event);
    void OnUpdateSurfaceView(wxUpdateUIEvent& event);
    void OnExportSurface(wxCommandEvent& event);
    // File > Export DICOM SEG: greyed, with the reason as its help, for a volume from no series.
    void OnExportDicomSeg(wxCommandEvent& event);
    void OnUpdateExportDicomSeg(wxUpdateUIEvent& event);
    void OnUpdateLayout(wxUpdateUIEvent& event);

    // ---- Segmentation, edit, display and information commands, preferences ----
    // Each command is a dialog-free operation plus a handler that asks for the path or shows
    // the message; tests drive the operations directly.
    using SegmentationLoad = Document::SegmentationLoad;
    enum class SegmentationSave { Saved, Cancelled, Failed };
    SegmentationLoad LoadSegmentationFile(const std::string& path) { return document.LoadSegmentation(path); }
    // The message a user sees for a load result; empty for Loaded.
    static wxString SegmentationLoadMessage(SegmentationLoad result);
    bool SaveSegmentationFile(const std::string& path) { return document.SaveSegmentation(path); }
    // A name without extension gets ".vtk" (".cseg" with several labels), so that the file can
    // be loaded again.
    static std::string SegmentationSavePath(const wxString& chosen, bool severalLabels = false);
    // The whole save command, file dialog and failure message included.
    SegmentationSave SaveSegmentation();
    // Asks "Save segmentation before exit?" when the segmentation has unsaved changes and saves
    // on Yes. False when the question was dismissed without an answer or the save failed, so
    // that the program stays open with the work.
    bool ConfirmExit();
    // Before work would be replaced (another volume, a segmentation file): with unsaved changes,
    // asks kDiscardQuestion with Save, Don't save and Cancel. True when the replacement may go
    // on: nothing unsaved, the work saved, or the user chose not to save.
    bool ConfirmDiscard();
    static constexpr const char* kDiscardQuestion = "The segmentation has unsaved changes. Save them first?";
    void Toggle3D();
    void ToggleInterpolation();
    void ToggleSegmentation();
    // Shows or hides segmentation values below one half, and keeps the choice in the preferences.
    void ToggleSoftValues();
    // Mirrors the axial and coronal views (neurological convention) or shows them radiologically
    // again, and keeps the choice in the preferences.
    void ToggleNeurological();
    bool Neurological() const { return neurological; }
    wxString StatisticsText() const { return wxString::FromUTF8(document.StatisticsText()); }
    wxString ClipboardVolumeText() const { return wxString::FromUTF8(document.ClipboardVolumeText()); }
    static wxString AboutText();
    static constexpr const char* kExitQuestion = "Save segmentation before exit?";
    static constexpr const char* kSaveFailedMessage = "Could not save segmentation.";
    // The preferences file, read into and written from the document's display settings.
    void LoadPreferences();
    void SavePreferences();
    void ResetPreferences();

    void OnSaveSegmentation(wxCommandEvent& event);
    void OnExportSegmentation(wxCommandEvent& event);
    void OnImportSegmentation(wxCommandEvent& event);
    void OnStatisticsDetails(wxCommandEvent& event);
    // The file name the save and export dialogs propose: the volume's name and `suffix`.
    wxString ProposedName(const wxString& suffix) const;
    void OnLoadSegmentation(wxCommandEvent& event);
    void OnQuit(wxCommandEvent& event);
    void OnClose(wxCloseEvent& event);
    void OnUndo(wxCommandEvent& event);
    void OnRedo(wxCommandEvent& event);
    // Names the steps in the Undo and Redo items ("Undo paint stroke") and greys them when
    // there is nothing to take back or apply again.
    void OnUpdateUndoRedo(wxUpdateUIEvent& event);
    void OnClearAll(wxCommandEvent& event);
    // Fill between slices along the axis of the view the pointer is in or was last in: shows
    // the fill hatched in the views with a panel to apply or cancel it (Escape cancels), or a
    // message when there is nothing to fill. Any edit of the segmentation meanwhile cancels it.
    void OnFillBetweenSlices(wxCommandEvent& event);
    FillBetweenPreview& GetFillPreview() { return fillPreview; }
    // The panel of the preview (null before the first); shown while a preview is.
    wxDialog* GetFillPanel() const { return fillPanel; }
    static constexpr const char* kFillCaption = "Fill between slices";
    void OnToggle3D(wxCommandEvent& event);
    void OnToggleInterpolation(wxCommandEvent& event);
    void OnToggleSegmentation(wxCommandEvent& event);
    void OnToggleSoftValues(wxCommandEvent& event);
    void OnUpdateSoftValues(wxUpdateUIEvent& event);
    void OnToggleNeurological(wxCommandEvent& event);
    void OnUpdateNeurological(wxUpdateUIEvent& event);
    void OnStatistics(wxCommandEvent& event);
    void OnAbout(wxCommandEvent& event);
    void OnPreferences(wxCommandEvent& event);
    void OnSize(wxSizeEvent& event);
    void OnMove(wxMoveEvent& event);
    void OnActivate(wxActivateEvent& event);
    void OnCharHook(wxKeyEvent& event);
    void OnKeysAndMouse(wxCommandEvent& event);
    KeysAndMouseDialog* GetKeysAndMouseDialog() const { return keysAndMouseDialog; }

    // ---- The frame on the screen ----
    // Shows the frame where it was when the program last ended (maximised, or at its size and
    // position), or maximised on the first start. The program shows its frame so; tests that
    // want a known size show theirs plainly.
    void ShowAtLastPlacement();
    // Opens the path (OpenPath) once ShowAtLastPlacement's frame has its place and size on the
    // screen, or at once when it has them already: a load or a question while the window
    // manager maps and maximises the frame kept it at its normal size or put the question
    // behind it.
    void OpenWhenPlaced(const std::string& path);
    // What ShowAtLastPlacement reads back: the size and position the frame has when not maximised,
    // and whether it is maximised now.
    WindowPlacement CurrentPlacement() const;
    // A saved rectangle moved and shrunk as little as needed to lie on one of the displays (their
    // work areas, the first being the primary): a monitor unplugged since, or a smaller screen,
    // must not leave the window out of reach.
    static wxRect PlaceOnDisplays(const wxRect& saved, const std::vector<wxRect>& displays);

    // ---- Status bar, field 0 ----
    // What field 0 shows when no load or save is going on: the paint mode, and the note the
    // last volume load left, if any.
    wxString IdleStatusText() const;
    void ShowIdleStatus() { SetStatusText(IdleStatusText(), 0); }
    // The ends of the keys Ctrl and Shift can happen while another window has the keyboard (a
    // dialog opened by a shortcut): the views take the keys' real state again.
    void SyncModifierKeys();

    // Where the save and export dialogs open: the folder of the last segmentation saved,
    // loaded, exported or imported, or else that of the volume; empty when neither is known.
    wxString SegmentationFolder() const;

    // ---- Readouts of the voxel under the pointer ----
    // Status bar fields 1 to 4: voxel, position, grey value, segmentation value; empty while
    // the pointer is over no view.
    static constexpr int kReadoutFields = 4;
    // The readout lines of the voxel under the pointer (empty when it is over no view).
    const std::vector<std::string>& ReadoutLinesShown() const { return readoutLines; }

    // Made when first asked for (the menu or a test), not at the start: each costs the start
    // a measurable share of its time.
    BrightnessContrastDialog* GetBrightnessContrastDialog();
    PreferencesDialog* GetPreferencesDialog();
    ToolPanel* GetToolPanel() const { return toolPanel; }
    // The label table beside the views, shown while the document has more than one label.
    LabelPanel* GetLabelPanel() const { return labelPanel; }
    int LabelPanelWidth() const;
    // ---- Autosave ----
    // Starts an autosave now, when there are unsaved changes, the volume came from a file or
    // folder and none is under way; false when there was nothing to do. The blocks changed since
    // the last one are copied a slice at a time on later timer ticks and written by the
    // autosave thread.
    bool AutosaveNow();
    // Finishes copying the autosave under way at once and waits until the autosave thread has
    // written everything it was given (for tests).
    void WaitForAutosave();
    static constexpr const char* kRecoverQuestion = "Recover the unsaved segmentation from %s?";
    // Seconds between autosaves while painting goes on; 0 turns autosave off.
    int AutosaveInterval() const { return autosaveInterval; }
    void SetAutosaveInterval(int seconds);

    // The file types the volume and segmentation dialogs offer.
    const wxString& VolumeWildcard() const { return volumeWildcard; }

private:
    // What the document tells the frame; passed on to the views.
    void VoxelsChanged(const VoxelBox& box) override;
    void SegmentationReplaced() override;
    void SliceChanged(int axis) override;
    void DisplayChanged() override;
    void VolumeReplaced() override;
    void ModifiedChanged() override;
    void LabelsChanged() override;
    void OnLabelCommand(wxCommandEvent& event);
    // Keys 1 to 9 with the pointer over a view: the first to ninth label of the table becomes
    // active; true when the key was taken.
    bool LabelKeyUnderPointer(int keyCode);
    // "Carvell - name", with " *" while there are unsaved changes.
    void UpdateTitle();
    // The frame is on the screen: ShowAtLastPlacement's place and maximised state are applied.
    void Mapped();
    // Asks the window manager to maximise the frame, and waits for it (a while at most).
    void MaximizeForPlacement();
    // The frame is where ShowAtLastPlacement wanted it: OpenWhenPlaced's path opens now.
    void Placed();
    void OnPlacementTimer(wxTimerEvent& event);
    void OnMaximize(wxMaximizeEvent& event);
    // Hands a letter key to the current tool with the voxel under the pointer, when the pointer
    // is over a view; true when the tool took it.
    bool KeyToToolUnderPointer(int keyCode);
    // Remembers the folder of a segmentation file that was read or written.
    void SegmentationFileUsed(const wxString& path);

    wxMenuBar* BuildMenuBar();
    // The pointer over a view, or over none (view null); the readout follows after the event.
    void PointerAt(ImageWindow* view, wxPoint position);
    void ScheduleReadout();
    void UpdateReadout();
    // OpenPath without the question about unsaved changes.
    bool OpenChecked(const std::string& path);
    bool OpenFolder(const std::string& folder);
    // Loads the series with a progress dialog (after half a second) that can cancel it.
    bool OpenSeries(const DicomSeriesInfo& series, const std::string& path);
    // After a successful open: the path goes to the top of the recent volumes, a note to the
    // status bar.
    void Opened(const std::string& path, const std::string& note);
    void ShowLoadFailure(const std::string& why);
    // After a load from `path`: remembers what the autosaves belong to and offers a newer one.
    void OfferRecovery(const std::string& path);
    void OnAutosaveTimer(wxTimerEvent& event);
    // Hands the next slice of the autosave under way to the autosave thread.
    void StepAutosave();
    void OnAutosaveStep(wxTimerEvent& event);
    // The autosave is no longer wanted: the work was saved, or left without saving.
    void DropAutosave();

    Document document;
    ToolBox tools{document};
    FillBetweenPreview fillPreview{document};
    wxDialog* fillPanel = nullptr;
    wxStaticText* fillPanelText = nullptr;
    // The preview ended, applied or not: its panel goes and the views draw without it.
    void FillPreviewEnded();
    // Set once Quit has asked its question, so that the close that follows does not ask again.
    bool exitConfirmed = false;
    wxString volumeWildcard;
    ViewArea* clientArea = nullptr;
    SurfaceView* surfaceView = nullptr;
    // Slot order: XY, XZ, YZ.
    std::array<ImageWindow*, 3> views{};
    ToolPanel* toolPanel = nullptr;
    LabelPanel* labelPanel = nullptr;
    BrightnessContrastDialog* brightnessContrastDialog = nullptr;
    PreferencesDialog* preferencesDialog = nullptr;
    KeysAndMouseDialog* keysAndMouseDialog = nullptr;
    std::unique_ptr<wxFileHistory> recentVolumes;
    // The frame's rectangle the last time it was neither maximised nor minimised.
    wxRect normalRect;
    wxRect placeWhenMapped;
    bool maximizeWhenMapped = false, maximizeOnNextSize = false;
    int sizesBeforeMaximize = 0;
    // Between ShowAtLastPlacement and Placed: the frame is being mapped, sized and maximised.
    bool placing = false, awaitingMaximized = false;
    int maximizeRequests = 0;
    // Bounds each wait of the placement, for window managers that answer late or not at all
    // (and for no window manager).
    wxTimer placementTimer;
    static constexpr int kPlacementWaitMs = 500;
    std::string pathWhenPlaced;
    wxPoint moveWhenPlaced = wxDefaultPosition;
    // Folders of the volume and of the last segmentation file, for the file dialogs.
    wxString volumeFolder, segmentationFolder;
    // What the last volume load had to say (a series' uneven spacing), until the next load.
    wxString volumeNote;
    AutosaveStore autosaveStore{AutosaveStore::DefaultFolder()};
    std::unique_ptr<AutosaveWorker> autosaveWorker;
    // Lists what changed since the last autosave; made with the worker, after the document.
    std::unique_ptr<AutosaveTracker> autosaveTracker;
    wxTimer autosaveStepTimer;
    // The next autosave starts its file anew (a new volume, or the last one removed).
    bool autosaveWhole = true;
    VolumeIdentity autosaveIdentity;
    bool autosaveKnown = false;  // the volume came from a file or folder we can name
    int autosaveInterval = 120;
    // Display > Neurological convention, from the preferences.
    bool neurological = false;
    wxTimer autosaveTimer;
    wxLongLong lastChange = 0, lastAutosave = 0;  // milliseconds
    bool changedSinceAutosave = false;
    ImageWindow* pointerView = nullptr;
    wxPoint pointerPosition;
    bool readoutPending = false;
    std::vector<std::string> readoutLines;
    wxDECLARE_EVENT_TABLE();
};
