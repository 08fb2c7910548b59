/*
 * Builds a row of icon buttons from a fixed table and turns each button event into a tool choice.
 * The constructor loads each row's icon and gives its button an id counted up from kFirstButtonId.
 * OnButton reverses that sum to find the row again, so table order, ids and the buttons array must
 * stay in step.
 */
#include "ToolPanel.h"

#include "Resources.h"
#include "ToolBox.h"
#include "ToolButton.h"

#include <wx/filename.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/sizer.h>

namespace {

struct ButtonRow {
    const char* iconFile;
    ToolKind tool;
    const char* name;  // drawn when the icon cannot be read
};

// A new row also needs a larger kButtonCount and its own id in the event table below, or its
// clicks reach no handler.
const ButtonRow kRows[ToolPanel::kButtonCount] = {
    {"BrushIcon.png", Paintbrush, "Paint"},
    {"CloneBrushIcon.png", Clonebrush, "Clone"},
    {"BucketIcon.png", Bucket, "Fill"},
    {"SmoothIcon.png", Smooth, "Smooth"},
    {"TargetIcon.png", Target, "Target"},
};

// An invalid bitmap when the file is missing or unreadable; never a message box.
wxBitmap LoadIcon(const char* fileName) {
    const wxString path = ResourcePath(fileName);
    if (!wxFileName::FileExists(path)) return wxBitmap();
    // Silences wxWidgets' own error reports until the function returns.
    wxLogNull quiet;
    wxBitmap bitmap;
    if (!bitmap.LoadFile(path, wxBITMAP_TYPE_PNG)) return wxBitmap();
    return bitmap;
}

}  // namespace

wxBEGIN_EVENT_TABLE(ToolPanel, wxPanel)
    EVT_BUTTON(1000, ToolPanel::OnButton)
    EVT_BUTTON(1001, ToolPanel::OnButton)
    EVT_BUTTON(1002, ToolPanel::OnButton)
    EVT_BUTTON(1003, ToolPanel::OnButton)
    EVT_BUTTON(1004, ToolPanel::OnButton)
wxEND_EVENT_TABLE()

ToolPanel::ToolPanel(wxWindow* parent, ToolBox& tools_)
    : wxPanel(parent, wxID_ANY, wxPoint(0, 0), wxSize(800, kToolPanelHeight), wxBORDER_NONE, "panel"),
      tools(tools_) {
    auto* sizer = new wxBoxSizer(wxHORIZONTAL);
    SetSizer(sizer);
    // Registering twice would add every handler again.
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxInitAllImageHandlers();
    for (int i = 0; i < kButtonCount; ++i) {
        icons[i] = LoadIcon(kRows[i].iconFile);
        buttons[i] = new ToolButton(this, kFirstButtonId + i, icons[i], kRows[i].name);
        sizer->Add(buttons[i], 0, wxALIGN_CENTER_VERTICAL, 0);
        // Marks the tile only; the tool box is not told here.
        if (i == 0) buttons[i]->SetSelected(true);
    }
}

void ToolPanel::OnButton(wxCommandEvent& event) {
    // Id 1002 gives index 2, the Bucket row.
    const int index = event.GetId() - kFirstButtonId;
    if (index < 0 || index >= kButtonCount) return;
    for (ToolButton* button : buttons) button->SetSelected(false);
    buttons[index]->SetSelected(true);
    tools.Select(kRows[index].tool);
}
