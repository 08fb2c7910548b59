#include "DialogFit.h"

#include <wx/dialog.h>
#include <wx/sizer.h>

#include <algorithm>

namespace {

// The client area grows to the sizer's minimum where it falls short, and never shrinks.
void GrowToSizer(wxDialog& dialog) {
    wxSizer* sizer = dialog.GetSizer();
    if (!sizer) return;
    const wxSize need = sizer->GetMinSize();
    const wxSize have = dialog.GetClientSize();
    dialog.SetMinClientSize(need);
    if (have.x < need.x || have.y < need.y) {
        dialog.SetClientSize(std::max(have.x, need.x), std::max(have.y, need.y));
        dialog.Layout();
    }
}

}  // namespace

void FitToContents(wxDialog& dialog, wxSizer* sizer) {
    dialog.SetSizer(sizer);
    FitToContents(dialog);
}

void FitToContents(wxDialog& dialog) {
    dialog.Fit();
    GrowToSizer(dialog);
    // GTK sends the show event once the dialog is mapped; the decorations are known after that.
    dialog.Bind(wxEVT_SHOW, [&dialog](wxShowEvent& event) {
        if (event.IsShown()) dialog.CallAfter([&dialog] { GrowToSizer(dialog); });
        event.Skip();
    });
}
