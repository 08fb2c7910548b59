/*
 * Shows a help window with two tables, one of keys and one of mouse actions, each row pairing an
 * input with its effect. The texts stand in two fixed tables, which MakeList copies into list
 * controls while the dialog is constructed. They are words only: no key or mouse button is bound
 * here, so editing a row changes what the help says, not what the program does. Closing hides the
 * window instead of destroying it, so the same object can be shown again.
 */
#include "KeysAndMouseDialog.h"

#include "DialogFit.h"

#include <wx/button.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

namespace {

// The list becomes a child of parent, which destroys it, so callers must not delete the returned
// pointer.
wxListCtrl* MakeList(wxWindow* parent, const char* heading, const std::vector<HelpRow>& rows) {
    auto* list = new wxListCtrl(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                wxLC_REPORT | wxLC_SINGLE_SEL | wxLC_HRULES | wxBORDER_SUNKEN);
    list->AppendColumn(heading);
    list->AppendColumn("What it does");
    for (const HelpRow& row : rows) {
        // Inserting at the current count appends, which keeps the order of the table.
        const long index = list->InsertItem(list->GetItemCount(), wxString::FromUTF8(row.input));
        list->SetItem(index, 1, wxString::FromUTF8(row.action));
    }
    // The columns take 140 + 560 = 700 device-independent pixels. The constructor's minimum width
    // of 740, less 8 of border on each side, leaves 24 for the list's own border and scroll bar.
    list->SetColumnWidth(0, list->FromDIP(140));
    list->SetColumnWidth(1, list->FromDIP(560));
    return list;
}

}  // namespace

// Built on the first call and kept until the program ends, so a caller may hold on to the
// reference. HelpRow stores bare pointers, which stay valid because they point to string literals.
const std::vector<HelpRow>& KeysAndMouseDialog::KeyRows() {
    static const std::vector<HelpRow> rows = {
        {"Ctrl-O", "File > Load volume"},
        {"Ctrl-Shift-O", "File > Load DICOM series..."},
        {"Ctrl-S", "File > Save segmentation"},
        {"Ctrl-L", "File > Load segmentation"},
        {"Ctrl-E", "File > Export segmentation..."},
        {"Ctrl-P", "File > Preferences"},
        {"Ctrl-Q", "File > Quit"},
        {"Ctrl-Z", "Edit > Undo"},
        {"Ctrl-Y", "Edit > Redo (Ctrl-Shift-Z too)"},
        {"Ctrl-Backspace", "Edit > Clear all"},
        {"Ctrl-M", "Edit > Toggle 3D paint mode"},
        {"Ctrl-J", "Edit > Fill between slices..."},
        {"Ctrl-B", "Display > Brightness-Contrast"},
        {"Ctrl-I", "Display > Change display interpolation"},
        {"Space", "Display > Toggle segmentation"},
        {"Ctrl-+", "Display > Zoom in (Ctrl-= and the keypad's + work too)"},
        {"Ctrl--", "Display > Zoom out (also with the keypad's -)"},
        {"Ctrl-0", "Display > Fit views to window"},
        {"Ctrl-3", "Display > Views in a row"},
        {"Ctrl-4", "Display > Views in a grid"},
        {"Ctrl-1", "Display > One view alone"},
        {"Ctrl-5", "Display > 3D view"},
        {"Ctrl-N", "Labels > New label"},
        {"1 to 9", "with the pointer over a view: the first to ninth label of the table becomes active"},
        {"F1", "Help > Keys and mouse"},
        {"Up arrow", "next slice of the view the pointer is in or was last in"},
        {"Down arrow", "previous slice of the view the pointer is in or was last in"},
        {"R", "clone brush: the grey value under the pointer becomes the reference"},
    };
    return rows;
}

const std::vector<HelpRow>& KeysAndMouseDialog::MouseRows() {
    // The two adjacent literals of the middle button row join into one action text, so the space
    // that ends the first one is needed.
    static const std::vector<HelpRow> rows = {
        {"Left button", "the current tool: paint, clone, fill, smooth, or move the views to the voxel (target)"},
        {"Right button", "erase with the paint brush, the clone brush or the bucket"},
        {"Wheel", "next or previous slice"},
        {"Ctrl + wheel", "brush radius (holding Ctrl shows it on the cursor)"},
        {"Shift + wheel", "brush sensitivity (holding Shift shows it on the cursor)"},
        {"Alt + click", "clone brush: pick the reference grey value (R does the same)"},
        {"Middle button drag",
         "in a magnified view, moves the slice under the pointer (the other views follow); elsewhere it paints, as the "
         "left button does"},
        {"Double-click a view's caption", "shows that view alone, or all views again"},
        {"Left drag in the 3-D view", "turns the surface"},
        {"Middle drag in the 3-D view", "moves the surface"},
        {"Wheel in the 3-D view", "zooms"},
        {"Double-click on the surface", "moves the slices to that point"},
        {"Drop a file or folder", "opens it as a volume"},
    };
    return rows;
}

KeysAndMouseDialog::KeysAndMouseDialog(wxWindow* parent)
    : wxDialog(parent, wxID_ANY, "Keys and mouse", wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    keyList = MakeList(this, "Key", KeyRows());
    mouseList = MakeList(this, "Mouse", MouseRows());
    // The proportions 3 and 2 share out the height the button leaves: of 500 spare pixels the keys
    // get 300 and the mouse actions 200.
    sizer->Add(keyList, 3, wxEXPAND | wxALL, FromDIP(8));
    sizer->Add(mouseList, 2, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, FromDIP(8));
    auto* close = new wxButton(this, wxID_OK, "Close");
    // The event is not skipped, so wxDialog's own handling of wxID_OK, which would end the dialog,
    // does not run.
    close->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Hide(); });
    sizer->Add(close, 0, wxALIGN_RIGHT | wxRIGHT | wxBOTTOM, FromDIP(8));
    // Escape is turned into a click on this button and so ends in the same Hide().
    SetEscapeId(wxID_OK);
    FitToContents(*this, sizer);
    // The lists scroll: room for most rows at once, and more when the user makes it larger.
    wxSize size = GetClientSize();
    // IncTo raises only a dimension that is too small: at normal scaling 600 x 700 becomes 740 x
    // 700.
    size.IncTo(FromDIP(wxSize(740, 640)));
    SetClientSize(size);
}
