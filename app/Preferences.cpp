/*
 * Keeps the program's settings as named values in one configuration file per user, read and
 * written through wxFileConfig. The load and save functions each open their own store and share no
 * state in memory, so what ties a load to its save is only the key's spelling and its group, which
 * have to change together. Simple settings fall back to a built-in value when the key is missing
 * or unreadable, while the window placement is reported as absent instead. Recent volumes and the
 * window placement have groups of their own; the other keys sit at the top level.
 */
#include "Preferences.h"

#include "Document.h"
#include "UndoHistory.h"

#include <wx/filehistory.h>
#include <wx/fileconf.h>

#include <locale>
#include <memory>
#include <sstream>

namespace {

// Opened anew for every load, save and reset, so a file edited or deleted between two
// changes is seen as it is now.
std::unique_ptr<wxFileConfig> OpenStore() {
    // Only the user's local file is consulted, with no system-wide file merged in, so a key
    // missing there goes straight to the fallback given in the code.
    return std::make_unique<wxFileConfig>("Carvell", wxEmptyString, wxEmptyString, wxEmptyString,
                                          wxCONFIG_USE_LOCAL_FILE, wxConvAuto());
}

// Text that is not a number gives the fallback too, as the typed Read fails on it. Ranges are left
// to the callers.
int ReadInt(const wxFileConfig& store, const wxString& key, int fallback) {
    long value = 0;
    if (!store.Read(key, &value)) return fallback;
    return int(value);
}

// Written and read in the C locale: under a German or French locale the toolkit's own
// double conversion would turn "0.35" into 0.
float ReadAlpha(const wxFileConfig& store, const wxString& key, float fallback) {
    wxString text;
    if (!store.Read(key, &text)) return fallback;
    std::istringstream in(text.ToStdString());
    in.imbue(std::locale::classic());
    double value = 0;
    if (!(in >> value)) return fallback;
    in >> std::ws;
    // The whole text must be the number, apart from trailing white space: "0,35" parses as 0 and
    // stops at the comma, so the fallback is used rather than a fully transparent overlay.
    if (!in.eof()) return fallback;
    return float(value);
}

wxString FormatAlpha(float alpha) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << double(alpha);
    return wxString::FromUTF8(out.str());
}

}  // namespace

// The fallbacks here are also the factory settings, since ResetPreferences gets its values by
// running this on an emptied store.
void LoadPreferences(DisplaySettings& d) {
    const auto store = OpenStore();
    d.overlayR = ReadInt(*store, "SegmentationOverlay_R", 255);
    d.overlayG = ReadInt(*store, "SegmentationOverlay_G", 255);
    d.overlayB = ReadInt(*store, "SegmentationOverlay_B", 0);
    d.overlayAlpha = ReadAlpha(*store, "SegmentationOverlay_ALPHA", 0.3f);
    d.interfaceR = ReadInt(*store, "InterfaceColour_R", 150);
    d.interfaceG = ReadInt(*store, "InterfaceColour_G", 230);
    d.interfaceB = ReadInt(*store, "InterfaceColour_B", 150);
    d.softValues = ReadInt(*store, "ShowSoftValues", 1) != 0;
}

void SavePreferences(const DisplaySettings& d) {
    const auto store = OpenStore();
    store->Write("SegmentationOverlay_R", long(d.overlayR));
    store->Write("SegmentationOverlay_G", long(d.overlayG));
    store->Write("SegmentationOverlay_B", long(d.overlayB));
    store->Write("SegmentationOverlay_ALPHA", FormatAlpha(d.overlayAlpha));
    store->Write("InterfaceColour_R", long(d.interfaceR));
    store->Write("InterfaceColour_G", long(d.interfaceG));
    store->Write("InterfaceColour_B", long(d.interfaceB));
    store->Write("ShowSoftValues", long(d.softValues ? 1 : 0));
    store->Flush();
}

// Empties the entire store, not just the display settings: recent volumes, window placement,
// autosave interval and undo budget go as well. Only `d` is refreshed here; values held elsewhere
// stay as they are.
void ResetPreferences(DisplaySettings& d) {
    {
        // The block destroys this store before LoadPreferences opens its own on the same file.
        const auto store = OpenStore();
        store->DeleteAll();
    }
    LoadPreferences(d);
}

void LoadRecentVolumes(wxFileHistory& history) {
    const auto store = OpenStore();
    store->SetPath("/RecentVolumes");
    history.Load(*store);
}

void SaveRecentVolumes(wxFileHistory& history) {
    const auto store = OpenStore();
    // Removing the group first leaves no entries from an earlier list beside those written now.
    store->DeleteGroup("/RecentVolumes");
    store->SetPath("/RecentVolumes");
    history.Save(*store);
    store->Flush();
}

int LoadAutosaveInterval() {
    const auto store = OpenStore();
    const int seconds = ReadInt(*store, "AutosaveInterval", 120);
    // Zero is kept, because it means autosave is off; only a negative number is replaced.
    return seconds < 0 ? 120 : seconds;
}

void SaveAutosaveInterval(int seconds) {
    const auto store = OpenStore();
    store->Write("AutosaveInterval", long(seconds));
    store->Flush();
}

int LoadUndoBudgetMB() {
    const auto store = OpenStore();
    // The shift turns bytes into megabytes of 1048576 bytes: 268435456 would give 256.
    const int fallback = int(UndoHistory::DefaultBudget() >> 20);
    const int megabytes = ReadInt(*store, "UndoMemoryMB", fallback);
    // Unlike the autosave interval, zero is refused here and gives the default.
    return megabytes < 1 ? fallback : megabytes;
}

void SaveUndoBudgetMB(int megabytes) {
    const auto store = OpenStore();
    store->Write("UndoMemoryMB", long(megabytes));
    store->Flush();
}

// All or nothing: one missing or unreadable key of the five, or one value out of range, returns
// false.
bool LoadWindowPlacement(WindowPlacement& p) {
    const auto store = OpenStore();
    store->SetPath("/Window");
    long x = 0, y = 0, width = 0, height = 0;
    bool maximized = true;
    if (!store->Read("X", &x) || !store->Read("Y", &y) || !store->Read("Width", &width) ||
        !store->Read("Height", &height) || !store->Read("Maximized", &maximized))
        return false;
    // A hand-edited or damaged file must not make a window of no size or of millions of pixels.
    if (width < 1 || height < 1 || width > 100000 || height > 100000 || x < -100000 || x > 100000 ||
        y < -100000 || y > 100000)
        return false;
    // Assigned only after every check, so on false the caller's placement is untouched; the limits
    // also make the narrowing to int lossless.
    p.x = int(x);
    p.y = int(y);
    p.width = int(width);
    p.height = int(height);
    p.maximized = maximized;
    return true;
}

void SaveWindowPlacement(const WindowPlacement& p) {
    const auto store = OpenStore();
    store->SetPath("/Window");
    store->Write("X", long(p.x));
    store->Write("Y", long(p.y));
    store->Write("Width", long(p.width));
    store->Write("Height", long(p.height));
    store->Write("Maximized", p.maximized);
    store->Flush();
}

// Stored as 0 or 1, but any nonzero number reads as true; without the key the answer is false.
bool LoadToolsWholeRange() {
    const auto store = OpenStore();
    return ReadInt(*store, "ToolsWeighWholeRange", 0) != 0;
}

void SaveToolsWholeRange(bool wholeRange) {
    const auto store = OpenStore();
    store->Write("ToolsWeighWholeRange", long(wholeRange ? 1 : 0));
    store->Flush();
}

bool LoadNeurologicalConvention() {
    const auto store = OpenStore();
    return ReadInt(*store, "NeurologicalConvention", 0) != 0;
}

void SaveNeurologicalConvention(bool neurological) {
    const auto store = OpenStore();
    store->Write("NeurologicalConvention", long(neurological ? 1 : 0));
}

bool LoadPaintOverEmptyOnly() {
    const auto store = OpenStore();
    return ReadInt(*store, "PaintOverEmptyOnly", 0) != 0;
}

void SavePaintOverEmptyOnly(bool emptyOnly) {
    const auto store = OpenStore();
    store->Write("PaintOverEmptyOnly", long(emptyOnly ? 1 : 0));
    store->Flush();
}
