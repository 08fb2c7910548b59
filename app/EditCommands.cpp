// Undo, clear, the paint mode and filling between slices.
#include "MainWindow.h"

#include "DialogFit.h"
#include "ImageWindow.h"

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

void MainWindow::Toggle3D() {
    document.SetPaintMode3D(!document.PaintMode3D());
    // Nothing to redraw: the tools read the mode when the next edit begins.
    ShowIdleStatus();
}

void MainWindow::OnUndo(wxCommandEvent&) { document.Undo(); }
void MainWindow::OnRedo(wxCommandEvent&) { document.Redo(); }

void MainWindow::OnUpdateUndoRedo(wxUpdateUIEvent& event) {
    const bool undo = event.GetId() == ID_UNDO;
    const std::string name = undo ? document.UndoName() : document.RedoName();
    const wxString verb = undo ? "U&ndo" : "&Redo";
    const wxString key = undo ? "\tCtrl-z" : "\tCtrl-y";
    event.SetText(name.empty() ? verb + key : verb + " " + wxString::FromUTF8(name) + key);
    event.Enable(undo ? document.CanUndo() : document.CanRedo());
}
void MainWindow::OnClearAll(wxCommandEvent&) { document.ClearSegmentation(); }
void MainWindow::OnToggle3D(wxCommandEvent&) { Toggle3D(); }

void MainWindow::OnFillBetweenSlices(wxCommandEvent&) {
    std::string message;
    if (!fillPreview.Start(message)) {
        wxMessageDialog dialog(this, wxString::FromUTF8(message), kFillCaption, wxOK | wxCENTRE);
        dialog.ShowModal();
        return;
    }
    if (!fillPanel) {
        // Modeless, so that the views can be scrolled and stepped through while the preview
        // is judged.
        fillPanel = new wxDialog(this, wxID_ANY, kFillCaption, wxDefaultPosition, wxDefaultSize,
                                 wxCAPTION | wxCLOSE_BOX, "fillBetweenSlices");
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        fillPanelText = new wxStaticText(fillPanel, wxID_ANY, "");
        sizer->Add(fillPanelText, 0, wxALL, 10);
        sizer->Add(new wxStaticText(fillPanel, wxID_ANY, "The views show the fill hatched until it is applied."), 0,
                   wxLEFT | wxRIGHT, 10);
        auto* buttons = new wxBoxSizer(wxHORIZONTAL);
        auto* apply = new wxButton(fillPanel, wxID_APPLY, "&Apply");
        buttons->Add(apply, 0, wxRIGHT, 8);
        buttons->Add(new wxButton(fillPanel, wxID_CANCEL, "&Cancel"));
        sizer->Add(buttons, 0, wxALL | wxALIGN_RIGHT, 10);
        apply->SetDefault();
        fillPanel->SetEscapeId(wxID_CANCEL);
        fillPanel->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { fillPreview.Apply(); }, wxID_APPLY);
        fillPanel->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { fillPreview.Cancel(); }, wxID_CANCEL);
        fillPanel->Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { fillPreview.Cancel(); });
        FitToContents(*fillPanel, sizer);
    }
    fillPanelText->SetLabel(wxString::FromUTF8(message));
    fillPanel->Fit();
    // At the top right of the views, where it hides the least of the slices.
    const wxPoint corner = ClientToScreen(wxPoint(GetClientSize().x, kToolPanelHeight));
    fillPanel->Move(corner.x - fillPanel->GetSize().x - 10, corner.y + 10);
    InvalidateAllViews();
    Refresh();
    fillPanel->Show();
    fillPanel->Raise();
}

void MainWindow::FillPreviewEnded() {
    if (fillPanel) fillPanel->Hide();
    InvalidateAllViews();
    Refresh();
    // The keys go back to the view the pointer was last in, where the panel took them from.
    if (ImageWindow* view = ViewOfPlane(document.ActivePlane())) view->SetFocus();
}
