#pragma once
// The preferences file (~/.Carvell): the overlay colour and opacity, the interface colour and
// whether soft values are shown ("ShowSoftValues", 0 or 1).
// Opened anew for every load, save and reset, so a file edited or deleted between two changes
// is seen as it is now.

struct DisplaySettings;

// Reads the stored settings into `display`; missing or unreadable keys take their defaults.
void LoadPreferences(DisplaySettings& display);
void SavePreferences(const DisplaySettings& display);
// Empties the file, then reads the defaults into `display`.
void ResetPreferences(DisplaySettings& display);

class wxFileHistory;
// The recent volumes, kept under "RecentVolumes" in the same file.
void LoadRecentVolumes(wxFileHistory& history);
void SaveRecentVolumes(wxFileHistory& history);

// Seconds between autosaves ("AutosaveInterval", 120 when missing; 0 is off).
int LoadAutosaveInterval();
void SaveAutosaveInterval(int seconds);

// The undo history's memory budget in MiB ("UndoMemoryMB"; when missing, the history's default:
// 1 GiB, or a quarter of the machine's memory if that is less).
int LoadUndoBudgetMB();
void SaveUndoBudgetMB(int megabytes);

// Where the main window was when the program last ended: its size and position while not
// maximised, and whether it was maximised. False when the file holds none (the first start) or
// a size that cannot be a window's.
struct WindowPlacement {
    int x = 0, y = 0, width = 0, height = 0;
    bool maximized = true;
};
bool LoadWindowPlacement(WindowPlacement& placement);
void SaveWindowPlacement(const WindowPlacement& placement);

// Whether the intensity-aware tools weigh the whole range rather than the window the views show
// ("ToolsWeighWholeRange", 0 or 1; 0 when missing).
bool LoadToolsWholeRange();
void SaveToolsWholeRange(bool wholeRange);

// Whether the axial and coronal views show the patient's left on the screen's left
// ("NeurologicalConvention", 0 or 1; 0, radiological, when missing).
bool LoadNeurologicalConvention();
void SaveNeurologicalConvention(bool neurological);

// Whether painting rises only into what the other labels leave free ("PaintOverEmptyOnly", 0 or
// 1; 0, "All labels", when missing).
bool LoadPaintOverEmptyOnly();
void SavePaintOverEmptyOnly(bool emptyOnly);
