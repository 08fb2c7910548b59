#include "MainWindow.h"

#include <wx/app.h>

#include <cstdlib>
#include <string>

namespace {

// Outside a desktop session (no session bus: a bare X server, a remote login) GTK's settings
// store and the accessibility bridge cannot reach their services, and print a warning each time
// they try: dozens per file dialog, none of them the user's business. Settings then live in
// memory for the run. A user's own choice of either variable stands.
void QuietToolkitWithoutSession() {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (bus && *bus) return;
    ::setenv("GSETTINGS_BACKEND", "memory", 0);
    ::setenv("NO_AT_BRIDGE", "1", 0);
}

// GDK probes OpenGL when it opens the display, to pick a visual for GL drawing; that loads the
// GL driver (Mesa's software one with LLVM on a bare X server), the largest single cost of the
// start. Carvell draws with Cairo only and never asks GTK for GL, so the probe is turned off
// unless the user's own GDK_GL says otherwise.
void SkipOpenGlProbe() { ::setenv("GDK_GL", "disable", 0); }

}  // namespace

class MyApp : public wxApp {
public:
    bool OnInit() override {
        mainWindow = new MainWindow("Carvell");
        mainWindow->ShowAtLastPlacement();
        mainWindow->Refresh();
        // `carvell PATH` opens a volume file or a DICOM folder once the window is up, so that
        // questions and messages have a window to belong to.
        if (argc > 1) mainWindow->OpenWhenPlaced(std::string(argv[1].fn_str()));
        return true;
    }

private:
    MainWindow* mainWindow = nullptr;
};

wxIMPLEMENT_APP_NO_MAIN(MyApp);

// The environment is set before GTK starts: it reads these variables once, when it loads.
int main(int argc, char** argv) {
    QuietToolkitWithoutSession();
    SkipOpenGlProbe();
    return wxEntry(argc, argv);
}
