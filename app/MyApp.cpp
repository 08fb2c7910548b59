#include "MainWindow.h"

#include <wx/app.h>

#include <string>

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

wxIMPLEMENT_APP(MyApp);
