// The preferences store and its dialog's entry point.
#include "MainWindow.h"

#include "PreferencesDialog.h"

#include <wx/fileconf.h>

#include <locale>
#include <memory>
#include <sstream>

namespace {

// Opened anew for every load, save and reset, so a file edited or deleted between two
// changes is seen as it is now.
std::unique_ptr<wxFileConfig> OpenStore() {
    return std::make_unique<wxFileConfig>("Carvell", wxEmptyString, wxEmptyString, wxEmptyString,
                                          wxCONFIG_USE_LOCAL_FILE, wxConvAuto());
}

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

void MainWindow::LoadPreferences() {
    const auto store = OpenStore();
    overlayR = ReadInt(*store, "SegmentationOverlay_R", 255);
    overlayG = ReadInt(*store, "SegmentationOverlay_G", 255);
    overlayB = ReadInt(*store, "SegmentationOverlay_B", 0);
    overlayAlpha = ReadAlpha(*store, "SegmentationOverlay_ALPHA", 0.3f);
    interfaceR = ReadInt(*store, "InterfaceColour_R", 150);
    interfaceG = ReadInt(*store, "InterfaceColour_G", 230);
    interfaceB = ReadInt(*store, "InterfaceColour_B", 150);
}

void MainWindow::SavePreferences() {
    const auto store = OpenStore();
    store->Write("SegmentationOverlay_R", long(overlayR));
    store->Write("SegmentationOverlay_G", long(overlayG));
    store->Write("SegmentationOverlay_B", long(overlayB));
    store->Write("SegmentationOverlay_ALPHA", FormatAlpha(overlayAlpha));
    store->Write("InterfaceColour_R", long(interfaceR));
    store->Write("InterfaceColour_G", long(interfaceG));
    store->Write("InterfaceColour_B", long(interfaceB));
    store->Flush();
}

void MainWindow::ResetPreferences() {
    {
        const auto store = OpenStore();
        store->DeleteAll();
    }
    LoadPreferences();
}

void MainWindow::OnPreferences(wxCommandEvent&) {
    preferencesDialog->ShowModal();
    preferencesDialog->SetFocus();
}
