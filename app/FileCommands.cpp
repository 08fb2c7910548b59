// Loading a volume, loading and saving the segmentation, and leaving the program.
#include "MainWindow.h"

#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/msgdlg.h>

namespace {

void ShowMessage(wxWindow* parent, const wxString& text) {
    wxMessageDialog dialog(parent, text, "Message", wxOK | wxCENTRE);
    dialog.ShowModal();
}

}  // namespace

const wxString MainWindow::kLoadVolumeFailedMessage = "Could not load volume.";

bool MainWindow::LoadVolumeFile(const std::string& path, std::string* why) {
    // The document tells the frame, which sets the title and fits the views.
    return document.LoadVolume(path, why);
}

void MainWindow::OnLoadVolume(wxCommandEvent&) {
    if (!ConfirmDiscard()) return;
    wxFileDialog dialog(this, "Select volume", "", "", volumeWildcard, wxFD_OPEN | wxFD_FILE_MUST_EXIST,
                        wxDefaultPosition, wxDefaultSize, "filedlg");
    if (dialog.ShowModal() == wxID_CANCEL) return;
    // The file system's own encoding keeps every name that the dialog can show loadable.
    const wxCharBuffer path = dialog.GetPath().fn_str();
    std::string why;
    if (!path.data() || !LoadVolumeFile(std::string(path.data()), &why)) {
        wxString text = kLoadVolumeFailedMessage;
        if (!why.empty()) text += "\n" + wxString::FromUTF8(why);
        ShowMessage(this, text);
    }
}

wxString MainWindow::SegmentationLoadMessage(SegmentationLoad result) {
    switch (result) {
    case SegmentationLoad::Unreadable: return "Could not load file.";
    case SegmentationLoad::WrongDimensions:
        return "The segmentation must have the same dimensions as the currently loaded volume.";
    case SegmentationLoad::Loaded: break;
    }
    return wxString();
}

std::string MainWindow::SegmentationSavePath(const wxString& chosen) {
    wxString path = chosen;
    const wxFileName name(chosen);
    if (name.GetExt().empty() && !name.GetName().empty()) {
        if (!path.EndsWith(".")) path += ".";
        path += "vtk";
    }
    return std::string(path.fn_str());
}

MainWindow::SegmentationSave MainWindow::SaveSegmentation() {
    SetStatusText("Saving segmentation...", 0);
    wxFileDialog dialog(this, "Save segmentation", "", "", "VTK files (*.vtk)|*.vtk", wxFD_SAVE);
    if (dialog.ShowModal() != wxID_OK) return SegmentationSave::Cancelled;
    const bool saved = SaveSegmentationFile(SegmentationSavePath(dialog.GetPath()));
    SetStatusText("", 0);
    if (!saved) {
        ShowMessage(this, kSaveFailedMessage);
        return SegmentationSave::Failed;
    }
    return SegmentationSave::Saved;
}

void MainWindow::OnSaveSegmentation(wxCommandEvent&) { SaveSegmentation(); }

void MainWindow::OnLoadSegmentation(wxCommandEvent&) {
    if (!ConfirmDiscard()) return;
    SetStatusText("Loading segmentation...", 0);
    wxFileDialog dialog(this, "Select volume", "", "", volumeWildcard, wxFD_OPEN | wxFD_FILE_MUST_EXIST);
    if (dialog.ShowModal() != wxID_OK) return;
    const SegmentationLoad result = LoadSegmentationFile(std::string(dialog.GetPath().fn_str()));
    if (result != SegmentationLoad::Loaded) {
        ShowMessage(this, SegmentationLoadMessage(result));
        return;
    }
    SetStatusText("", 0);
}

bool MainWindow::ConfirmDiscard() {
    if (!document.Modified()) return true;
    wxMessageDialog question(this, kDiscardQuestion, "Save", wxYES_NO | wxCANCEL);
    question.SetYesNoCancelLabels("&Save", "&Don't save", "&Cancel");
    const int answer = question.ShowModal();
    if (answer == wxID_NO) return true;
    if (answer != wxID_YES) return false;
    // Only a save that really wrote the file lets the work go.
    return SaveSegmentation() == SegmentationSave::Saved;
}

bool MainWindow::ConfirmExit() {
    // Nothing unsaved, nothing to ask: a question asked every time trains people to answer
    // without reading.
    if (!document.VolumeLoaded() || !document.Modified()) return true;
    wxMessageDialog question(this, kExitQuestion, "Save", wxYES_NO);
    const int answer = question.ShowModal();
    // Escape or the dialog's close box answer neither question: the user has not agreed
    // to lose the painting, so the program stays open.
    if (answer == wxID_NO) return true;
    if (answer != wxID_YES) return false;
    // Cancelling the file dialog is the user's way of leaving without saving; a save that
    // failed is not, and closing then would throw the painting away.
    return SaveSegmentation() != SegmentationSave::Failed;
}

void MainWindow::OnQuit(wxCommandEvent&) {
    if (!ConfirmExit()) return;
    exitConfirmed = true;
    Close(true);
}

void MainWindow::OnClose(wxCloseEvent& event) {
    // The close box and the window manager end the program as surely as Quit does.
    if (!exitConfirmed) {
        const bool confirmed = ConfirmExit();
        if (!confirmed && event.CanVeto()) {
            event.Veto();
            return;
        }
        exitConfirmed = true;
    }
    event.Skip();
}
