// A stand-in for a file manager in the drop test: a small window that starts a drag of the
// paths on its command line when the left button goes down on it, and ends when the drag does.
//   drag_source X Y PATH...
#include <wx/dnd.h>
#include <wx/frame.h>
#include <wx/wx.h>

#include <cstdlib>

namespace {

class SourceFrame : public wxFrame {
public:
    SourceFrame(const wxPoint& at, const wxArrayString& paths)
        : wxFrame(nullptr, wxID_ANY, "Drag source", at, wxSize(160, 120), wxBORDER_NONE), paths(paths) {
        SetBackgroundColour(*wxBLUE);
        Bind(wxEVT_LEFT_DOWN, &SourceFrame::OnLeftDown, this);
    }

private:
    void OnLeftDown(wxMouseEvent&) {
        wxFileDataObject data;
        for (const wxString& path : paths) data.AddFile(path);
        wxDropSource source(data, this);
        const wxDragResult result = source.DoDragDrop(wxDrag_CopyOnly);
        wxPrintf("drag ended: %s\n", result == wxDragCopy ? "copied" : "refused");
        fflush(stdout);
        Close();
    }

    wxArrayString paths;
};

class SourceApp : public wxApp {
public:
    bool OnInit() override {
        if (argc < 4) return false;
        wxArrayString paths;
        for (int i = 3; i < argc; ++i) paths.Add(argv[i]);
        auto* frame = new SourceFrame(wxPoint(std::atoi(argv[1].c_str()), std::atoi(argv[2].c_str())), paths);
        frame->Show();
        return true;
    }
};

}  // namespace

wxIMPLEMENT_APP(SourceApp);
