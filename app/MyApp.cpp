#include "MainWindow.h"

#include <wx/app.h>

class MyApp : public wxApp {
public:
    bool OnInit() override {
        mainWindow = new MainWindow("Carvell");
        mainWindow->Show(true);
        mainWindow->Refresh();
        return true;
    }

private:
    MainWindow* mainWindow = nullptr;
};

wxIMPLEMENT_APP(MyApp);
