#pragma once
// The main frame: owns the whole document (volume, segmentation, undo copy, display
// settings, tools) and offers the operations through which views, tools and dialogs
// read and change it.

#include "BucketTool.h"
#include "ClonebrushTool.h"
#include "PaintbrushTool.h"
#include "SmoothTool.h"
#include "TargetTool.h"
#include "VoxelVolume.h"

#include <wx/frame.h>
#include <string>

class BrightnessContrastDialog;
class ImageWindow;
class PreferencesDialog;
class ToolPanel;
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
};

// Height of the tool strip above the client area.
constexpr int kToolPanelHeight = 43;

class MainWindow : public wxFrame {
public:
    explicit MainWindow(const wxString& title);

    // Operations for the views, tools and dialogs.
    void SelectTool(ToolKind kind);
    void SaveUndoCopy();
    void MarkChanged(int x0, int x1, int y0, int y1, int z0, int z1);
    void SetSlices(const Point3i& p);
    void InvalidateAllViews();
    int GetActivePlane() const { return activePlane; }
    void SetActivePlane(int plane) { activePlane = plane; }
    int GetPlaneSlice(int plane) const;
    bool IsSegmentationVisible() const { return segmentationVisible; }
    void SetBrightness(double value) { brightness = value; }
    void SetContrast(double value) { contrast = value; }
    double GetBrightness() const { return brightness; }
    double GetContrast() const { return contrast; }
    void ClearSegmentation();
    ViewArea* GetClientArea() const { return clientArea; }

    // ---- Volume loading and the views' layout ----
    void FitViewsToVolume();
    // Dialog-free load: true when the file was read and the document replaced; on false
    // nothing changed and the caller shows the message.
    bool LoadVolumeFile(const std::string& path);
    // What OnLoadVolume shows (caption "Message") when LoadVolumeFile fails.
    static const wxString kLoadVolumeFailedMessage;
    void OnLoadVolume(wxCommandEvent& event);
    void OnBrightnessContrast(wxCommandEvent& event);
    void OnZoomIn(wxCommandEvent& event);
    void OnZoomOut(wxCommandEvent& event);
    void OnFitViews(wxCommandEvent& event);
    // ---- end of volume loading ----

    // ---- Segmentation, edit, display and information commands, preferences ----
    // Each command is a dialog-free operation plus a handler that asks for the path or shows
    // the message; tests drive the operations directly.
    enum class SegmentationLoad { Loaded, Unreadable, WrongDimensions };
    enum class SegmentationSave { Saved, Cancelled, Failed };
    // Reads any volume file; adopts its values (8-bit files scaled by 1/255, all clamped to
    // 0..1, NaN to 0) and the volume's spacing only when its dims match the volume's.
    // Otherwise nothing changes. The undo copy is never touched.
    SegmentationLoad LoadSegmentationFile(const std::string& path);
    // The message a user sees for a load result; empty for Loaded.
    static wxString SegmentationLoadMessage(SegmentationLoad result);
    // False when the file could not be written; an earlier file of that name is left intact.
    bool SaveSegmentationFile(const std::string& path);
    // A name without extension gets ".vtk", so that the file can be loaded again.
    static std::string SegmentationSavePath(const wxString& chosen);
    // The whole save command, file dialog and failure message included.
    SegmentationSave SaveSegmentation();
    // Asks "Save segmentation before exit?" once a volume is loaded and saves on Yes.
    // False when the question was dismissed without an answer or the save failed, so that
    // the program stays open with the work.
    bool ConfirmExit();
    void Undo();
    void ClearAll();
    void Toggle3D();
    void ToggleInterpolation();
    void ToggleSegmentation();
    // Counted as in the statistics: a value counts unless it is 0.5 or below.
    long long SegmentedVoxelCount() const;
    wxString StatisticsText() const;
    wxString ClipboardVolumeText() const;
    static wxString AboutText();
    static constexpr const char* kExitQuestion = "Save segmentation before exit?";
    static constexpr const char* kSaveFailedMessage = "Could not save segmentation.";

    void OnSaveSegmentation(wxCommandEvent& event);
    void OnLoadSegmentation(wxCommandEvent& event);
    void OnQuit(wxCommandEvent& event);
    void OnClose(wxCloseEvent& event);
    void OnUndo(wxCommandEvent& event);
    void OnClearAll(wxCommandEvent& event);
    void OnToggle3D(wxCommandEvent& event);
    void OnToggleInterpolation(wxCommandEvent& event);
    void OnToggleSegmentation(wxCommandEvent& event);
    void OnStatistics(wxCommandEvent& event);
    void OnAbout(wxCommandEvent& event);
    void OnPreferences(wxCommandEvent& event);
    void LoadPreferences();
    void SavePreferences();
    void ResetPreferences();
    // Set once Quit has asked its question, so that the close that follows does not ask again.
    bool exitConfirmed = false;
    // ---- end of commands ----

    void OnSize(wxSizeEvent& event);
    void OnCharHook(wxKeyEvent& event);

    // The document and display state, read directly by views, tools and dialogs.
    VoxelVolume volume;
    VoxelVolume segmentation;
    VoxelVolume undoCopy;
    double intensityMin = 0;
    double intensityMax = 0;
    bool paintMode3D = true;
    bool volumeLoaded = false;
    Tool* currentTool = nullptr;
    BrightnessContrastDialog* brightnessContrastDialog = nullptr;
    PreferencesDialog* preferencesDialog = nullptr;
    int linearInterpolation = 1;
    int overlayR = 255, overlayG = 255, overlayB = 0;
    float overlayAlpha = 0.3f;
    int interfaceR = 150, interfaceG = 230, interfaceB = 150;
    ImageWindow* viewXY = nullptr;
    ImageWindow* viewXZ = nullptr;
    ImageWindow* viewYZ = nullptr;
    double brightness = 0;
    double contrast = 0;
    ToolPanel* toolPanel = nullptr;
    std::string volumeFileName = "None";
    int activePlane = 0;
    bool segmentationVisible = true;
    wxString volumeWildcard;
    PaintbrushTool paintbrushTool;
    ClonebrushTool clonebrushTool;
    BucketTool bucketTool;
    SmoothTool smoothTool;
    TargetTool targetTool;
    ViewArea* clientArea = nullptr;
    // Common zoom of the three views relative to the sizes FitViewsToVolume gives them.
    double viewZoom = 1.0;

private:
    wxMenuBar* BuildMenuBar();
    wxDECLARE_EVENT_TABLE();
};
