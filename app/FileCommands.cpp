// Loading a volume, loading and saving the segmentation, and leaving the program.
#include "MainWindow.h"

#include "DialogFit.h"
#include "DicomSeg.h"
#include "DicomSeries.h"
#include "FileKind.h"
#include "LabelFiles.h"
#include "Preferences.h"
#include "ProgressWait.h"
#include "SurfaceService.h"

#include <wx/choicdlg.h>
#include <wx/dirdlg.h>
#include <wx/filedlg.h>
#include <wx/filehistory.h>
#include <wx/filename.h>
#include <wx/msgdlg.h>
#include <wx/progdlg.h>
#include <wx/utils.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>

namespace {

void ShowMessage(wxWindow* parent, const wxString& text) {
    wxMessageDialog dialog(parent, text, "Message", wxOK | wxCENTRE);
    dialog.ShowModal();
}


}  // namespace

const wxString MainWindow::kLoadVolumeFailedMessage = "Could not load volume.";

// Reads into a local volume on another thread and hands it to the document on the calling thread
// once the read has succeeded. A failed read therefore leaves the document and volumeFolder as
// they were.
bool MainWindow::LoadVolumeFile(const std::string& path, std::string* why) {
    VoxelVolume read;
    std::string name;
    // The task writes to read and name by reference. Both are declared before the future, whose
    // destructor waits for a task started by std::async, so they outlive the task on every way
    // out. Keep that order.
    std::future<bool> reading =
        std::async(std::launch::async, [&] { return Document::ReadVolume(path, read, name, why); });
    if (!WaitShowingProgress(this, reading, "Loading volume", "Reading the volume...")) return false;
    // The document tells the frame, which sets the title and fits the views.
    if (!document.AdoptVolume(std::move(read), name, why)) return false;
    volumeFolder = wxFileName(wxString(path.c_str(), *wxConvFileName)).GetPath();
    return true;
}

void MainWindow::SegmentationFileUsed(const wxString& path) { segmentationFolder = wxFileName(path).GetPath(); }

// The volume's folder serves until a segmentation has been loaded, saved, imported or exported,
// and that file's folder after that.
wxString MainWindow::SegmentationFolder() const { return segmentationFolder.empty() ? volumeFolder : segmentationFolder; }

// An empty reason leaves just the general sentence; a reason is taken as UTF-8.
void MainWindow::ShowLoadFailure(const std::string& why) {
    wxString text = kLoadVolumeFailedMessage;
    if (!why.empty()) text += "\n" + wxString::FromUTF8(why);
    ShowMessage(this, text);
}

// The common end of a successful open, for single files and series alike. The document must
// already hold the new volume, as OfferRecovery takes its dimensions for the identity.
void MainWindow::Opened(const std::string& path, const std::string& note) {
    OfferRecovery(path);
    const wxString name(path.c_str(), *wxConvFileName);
    recentVolumes->AddFileToHistory(name);
    SaveRecentVolumes(*recentVolumes);
    // A folder of DICOM files is the volume's folder itself.
    volumeFolder = wxDirExists(name) ? name : wxFileName(name).GetPath();
    volumeNote = wxString::FromUTF8(note);
    ShowIdleStatus();
}

bool MainWindow::OpenPath(const std::string& path) {
    if (!ConfirmDiscard()) return false;
    // A path relative to the folder the program was started in means another file, or none,
    // from any other folder: the recent volumes and the autosave keep it absolute.
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    return OpenChecked(error || path.empty() ? path : absolute.lexically_normal().string());
}

bool MainWindow::OpenChecked(const std::string& path) {
    // With an error code the check does not throw: a path that cannot be examined counts as no
    // folder and goes on to the file reader, which reports the failure.
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) return OpenFolder(path);
    if (looksLikeDicomFile(path)) {
        DicomSeriesInfo series;
        wxBusyCursor busy;
        // The whole series is offered just when it adds something: several single-frame files
        // without a known problem. In all other cases the one file is loaded.
        if (findSeriesOfFile(path, series) && !series.multiFrame && series.fileCount > 1 && series.problem.empty()) {
            wxMessageDialog question(this, wxString::Format(kWholeSeriesQuestion, series.fileCount), "Load", wxYES_NO);
            // The picked file's path is passed on and not its folder, so the recent list keeps the
            // file. Any other answer goes on to load that file alone.
            if (question.ShowModal() == wxID_YES) return OpenSeries(series, path);
        }
    }
    std::string why;
    bool loaded = false;
    {
        // The inner block ends the busy cursor before a failure message or the recovery question
        // appears.
        wxBusyCursor busy;
        SetStatusText("Loading volume...", 0);
        loaded = LoadVolumeFile(path, &why);
        ShowIdleStatus();
    }
    if (!loaded) {
        ShowLoadFailure(why);
        return false;
    }
    Opened(path, "");
    return true;
}

namespace {

// wx's chooser always comes up with a row selected; this one can come up with none.
class SeriesChooser : public wxSingleChoiceDialog {
public:
    using wxSingleChoiceDialog::wxSingleChoiceDialog;
    void SelectNone() {
        m_listbox->SetSelection(wxNOT_FOUND);
        m_selection = wxNOT_FOUND;
    }
};

}  // namespace

bool MainWindow::OpenFolder(const std::string& folder) {
    std::vector<DicomSeriesInfo> found;
    std::string why;
    {
        wxBusyCursor busy;
        SetStatusText("Looking for DICOM series...", 0);
        found = findDicomSeries(folder, &why);
        ShowIdleStatus();
    }
    if (found.empty()) {
        ShowLoadFailure(why.empty() ? "The folder holds no DICOM images." : why);
        return false;
    }
    size_t chosen = 0;
    if (found.size() > 1) {
        wxArrayString rows;
        for (const DicomSeriesInfo& s : found) {
            const wxString description = s.description.empty() ? wxString("(no description)") : wxString::FromUTF8(s.description);
            rows.Add(wxString::Format("%s - %s - %d x %d x %d - %d files", description, wxString::FromUTF8(s.modality),
                                      s.columns, s.rows, s.slices, s.fileCount));
        }
        // Largest first, as the scan orders them, and the largest that can be loaded selected:
        // none when no series can be, so that OK does not go straight to a failure.
        SeriesChooser chooser(this, "The folder holds several series. Which one?", "Load DICOM series", rows);
        const auto loadable = std::find_if(found.begin(), found.end(),
                                           [](const DicomSeriesInfo& s) { return s.problem.empty(); });
        if (loadable == found.end()) chooser.SelectNone();
        else chooser.SetSelection(int(loadable - found.begin()));
        FitToContents(chooser);
        // Room for a few series at once, and for long descriptions.
        wxSize size = chooser.GetClientSize();
        size.IncTo(chooser.FromDIP(wxSize(560, 340)));
        chooser.SetClientSize(size);
        if (chooser.ShowModal() != wxID_OK || chooser.GetSelection() == wxNOT_FOUND) return false;
        chosen = size_t(chooser.GetSelection());
    }
    return OpenSeries(found[chosen], folder);
}

// The series says what to read; the path is what Opened records in the recent list and uses for
// the autosave identity, so it can be a folder or one file of the series.
bool MainWindow::OpenSeries(const DicomSeriesInfo& series, const std::string& path) {
    if (!series.problem.empty()) {
        ShowLoadFailure(series.problem);
        return false;
    }
    wxStopWatch watch;
    std::unique_ptr<wxProgressDialog> progress;
    bool cancelled = false;
    // Called back during the load; returning false asks the loader to stop. Once cancelled is set
    // it stays set, and it later tells a cancelled load from a failed one.
    auto report = [&](double fraction) {
        // Only a load that takes a while is worth a window.
        if (!progress && watch.Time() > 500)
            progress = std::make_unique<wxProgressDialog>("Loading DICOM series", "Reading the images...", 1000, this,
                                                          wxPD_APP_MODAL | wxPD_CAN_ABORT | wxPD_AUTO_HIDE);
        // The range is 1000, and reaching it would make the dialog count the work as finished and
        // hide. A fraction of 0.4567 gives 456, and 1.0 is held at 999.
        if (progress && !progress->Update(std::min(999, int(fraction * 1000)))) cancelled = true;
        return !cancelled;
    };
    std::string why, note;
    bool loaded = false;
    {
        wxBusyCursor busy;
        loaded = document.LoadSeries(series, &why, &note, report);
    }
    // The dialog is application-modal, so it has to go before a message or the recovery question
    // is shown.
    progress.reset();
    if (!loaded) {
        // A load that the user cancelled needs no error message.
        if (!cancelled) ShowLoadFailure(why);
        return false;
    }
    Opened(path, note);
    return true;
}

void MainWindow::OnLoadVolume(wxCommandEvent&) {
    if (!ConfirmDiscard()) return;
    wxFileDialog dialog(this, "Select volume", "", "", volumeWildcard, wxFD_OPEN | wxFD_FILE_MUST_EXIST,
                        wxDefaultPosition, wxDefaultSize, "filedlg");
    if (dialog.ShowModal() == wxID_CANCEL) return;
    // The file system's own encoding keeps every name that the dialog can show loadable.
    const wxCharBuffer path = dialog.GetPath().fn_str();
    // The conversion gives a null pointer for a name that the file system's encoding cannot hold,
    // and a std::string must not be built from null.
    if (!path.data()) {
        ShowLoadFailure("");
        return;
    }
    OpenChecked(std::string(path.data()));
}

void MainWindow::OnLoadDicomSeries(wxCommandEvent&) {
    if (!ConfirmDiscard()) return;
    wxDirDialog dialog(this, "Select a folder of DICOM images", "", wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST);
    if (dialog.ShowModal() != wxID_OK) return;
    OpenFolder(std::string(dialog.GetPath().fn_str()));
}

void MainWindow::OnRecentVolume(wxCommandEvent& event) {
    // Menu ids count up from wxID_FILE1. An id below it would turn into a huge unsigned number,
    // which the range test also rejects.
    const size_t index = size_t(event.GetId() - wxID_FILE1);
    if (index >= recentVolumes->GetCount()) return;
    // A copy, since the message below still needs the name after the entry has been removed.
    const wxString name = recentVolumes->GetHistoryFile(index);
    const std::string path(name.fn_str());
    std::error_code error;
    // Checked before OpenPath, so that a vanished volume does not first bring up the question
    // about unsaved changes. An entry whose path cannot be examined counts as gone too.
    if (!std::filesystem::exists(path, error)) {
        recentVolumes->RemoveFileFromHistory(index);
        SaveRecentVolumes(*recentVolumes);
        ShowMessage(this, "The volume is no longer there, and leaves the list:\n" + name);
        return;
    }
    OpenPath(path);
}

// Loaded gives an empty string. The switch has no default, so a compiler can warn when a new
// result is added without a message.
wxString MainWindow::SegmentationLoadMessage(SegmentationLoad result) {
    switch (result) {
    case SegmentationLoad::Unreadable: return "Could not load file.";
    case SegmentationLoad::WrongDimensions:
        return "The segmentation must have the same dimensions as the currently loaded volume.";
    case SegmentationLoad::Loaded: break;
    }
    return wxString();
}

std::string MainWindow::SegmentationSavePath(const wxString& chosen, bool severalLabels) {
    wxString path = chosen;
    const wxFileName name(chosen);
    if (name.GetExt().empty() && !name.GetName().empty()) {
        if (!path.EndsWith(".")) path += ".";
        path += severalLabels ? "cseg" : "vtk";
    }
    return std::string(path.fn_str());
}

MainWindow::SegmentationSave MainWindow::SaveSegmentation() {
    SetStatusText("Saving segmentation...", 0);
    const bool several = document.LabelRows().size() > 1;
    wxFileDialog dialog(this, "Save segmentation", SegmentationFolder(), ProposedName(several ? "-seg.cseg" : "-seg.vtk"),
                        "Carvell segmentation (*.cseg)|*.cseg|VTK files (*.vtk)|*.vtk", wxFD_SAVE);
    dialog.SetFilterIndex(several ? 0 : 1);
    if (dialog.ShowModal() != wxID_OK) {
        ShowIdleStatus();
        return SegmentationSave::Cancelled;
    }
    const std::string path = SegmentationSavePath(dialog.GetPath(), several);
    const bool labelFile = fileKindOf(path) == FileKind::CarvellSeg;
    if (!labelFile) {
        // A VTK file has room for one label: the others would be lost without a word.
        if (const std::string refusal = document.SingleLabelFileRefusal(); !refusal.empty()) {
            ShowIdleStatus();
            ShowMessage(this, wxString(kSaveFailedMessage) + "\n" + wxString::FromUTF8(refusal));
            return SegmentationSave::Failed;
        }
    }
    // Written on another thread, so that a large segmentation keeps the window drawn; the
    // progress dialog, modal, keeps the segmentation from changing under the writer. The labels'
    // snapshot copies only their painted blocks.
    std::string why;
    std::future<bool> saving;
    if (labelFile) {
        saving = std::async(std::launch::async, [this, path, &why, layers = document.Labels()] {
            return saveLabels(layers, document.Volume(), path, {}, &why);
        });
    } else {
        saving = std::async(std::launch::async, [this, path] { return document.Segmentation().saveVtk(path); });
    }
    const bool saved = WaitShowingProgress(this, saving, "Saving segmentation", "Writing the segmentation...");
    ShowIdleStatus();
    if (saved) {
        document.MarkSaved();
        DropAutosave();
        SegmentationFileUsed(wxString(path.c_str(), *wxConvFileName));
    }
    if (!saved) {
        wxString text = kSaveFailedMessage;
        if (!why.empty()) text += "\n" + wxString::FromUTF8(why);
        ShowMessage(this, text);
        return SegmentationSave::Failed;
    }
    return SegmentationSave::Saved;
}

void MainWindow::OnSaveSegmentation(wxCommandEvent&) { SaveSegmentation(); }

wxString MainWindow::ProposedName(const wxString& suffix) const {
    return wxString::FromUTF8(document.VolumeName()) + suffix;
}

namespace {

// BINARY or FRACTIONAL, asked once the user has chosen a DICOM SEG; false when cancelled.
bool AskSegKind(wxWindow* parent, bool& fractional) {
    const wxString choices[] = {"BINARY: 1 where the segmentation is above 0.5, else 0",
                                "FRACTIONAL: the soft values 0..1 as probabilities 0..255"};
    wxSingleChoiceDialog kind(parent, "Export the segmentation as a DICOM SEG of type", "Export segmentation", 2, choices);
    kind.SetSelection(0);
    if (kind.ShowModal() != wxID_OK) return false;
    fractional = kind.GetSelection() == 1;
    return true;
}

// Writes a DICOM SEG at `path` after asking its type; true when written. Refused, with the
// reason, before any question for a volume that came from no DICOM series: only such a volume
// has the UIDs and positions a SEG refers to.
bool ExportDicomSegAsked(wxWindow* parent, const Document& document, const wxString& path) {
    std::string why = document.DicomSegUnavailable();
    bool fractional = false;
    if (why.empty()) {
        if (!AskSegKind(parent, fractional)) return false;
        wxBusyCursor busy;
        if (document.ExportDicomSeg(std::string(path.fn_str()), fractional, &why)) return true;
    }
    wxString text = "Could not export segmentation.";
    if (!why.empty()) text += "\n" + wxString::FromUTF8(why);
    ShowMessage(parent, text);
    return false;
}

}  // namespace

void MainWindow::OnExportSegmentation(wxCommandEvent&) {
    if (!document.VolumeLoaded()) return;
    wxFileDialog dialog(this, "Export segmentation", SegmentationFolder(), ProposedName("-label.nii.gz"),
                        "NIfTI, compressed (*.nii.gz)|*.nii.gz|NIfTI (*.nii)|*.nii|NRRD (*.nrrd)|*.nrrd|"
                        "3D Slicer segmentation (*.seg.nrrd)|*.seg.nrrd|DICOM SEG (*.dcm)|*.dcm|"
                        "Legacy VTK, the active label (*.vtk)|*.vtk",
                        wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    if (dialog.ShowModal() != wxID_OK) return;
    wxString path = dialog.GetPath();
    // A name without one of the endings gets the chosen type's.
    const char* endings[] = {".nii.gz", ".nii", ".nrrd", ".seg.nrrd", ".dcm", ".vtk"};
    const wxString ending = endings[std::min(std::max(dialog.GetFilterIndex(), 0), 5)];
    const FileKind named = fileKindOf(std::string(path.fn_str()));
    if (named != FileKind::Nifti && named != FileKind::Nrrd && named != FileKind::SlicerSeg && named != FileKind::Dicom &&
        named != FileKind::Vtk)
        path += ending;
    const FileKind kind = fileKindOf(std::string(path.fn_str()));
    if (kind == FileKind::Dicom) {
        if (ExportDicomSegAsked(this, document, path)) SegmentationFileUsed(path);
        return;
    }
    std::string why;
    bool written = false;
    if (kind == FileKind::Vtk) {
        // Carvell's old segmentation file: the soft values of one label.
        wxBusyCursor busy;
        written = document.Segmentation().saveVtk(std::string(path.fn_str()));
    } else {
        bool labelMap = true;
        if (kind != FileKind::SlicerSeg) {
            const bool several = document.LabelRows().size() > 1;
            const wxString choices[] = {
                several ? "Label map: each voxel the value of the label above 0.5 there, else 0"
                        : "Label map: 1 where the segmentation is above 0.5, else 0 (8-bit)",
                several ? "Probability map: the soft values 0..1 of each label, a volume each (32-bit float)"
                        : "Probability map: the soft values 0..1 as they are (32-bit float)"};
            wxSingleChoiceDialog choice(this, "Export the segmentation as", "Export segmentation", 2, choices);
            choice.SetSelection(0);
            if (choice.ShowModal() != wxID_OK) return;
            labelMap = choice.GetSelection() == 0;
        }
        wxBusyCursor busy;
        written = document.ExportSegmentation(std::string(path.fn_str()), labelMap, &why);
    }
    if (!written) {
        wxString text = "Could not export segmentation.";
        if (!why.empty()) text += "\n" + wxString::FromUTF8(why);
        ShowMessage(this, text);
        return;
    }
    SegmentationFileUsed(path);
}

void MainWindow::OnExportDicomSeg(wxCommandEvent&) {
    if (!document.VolumeLoaded()) return;
    wxFileDialog dialog(this, "Export DICOM SEG", SegmentationFolder(), ProposedName("-seg.dcm"), "DICOM SEG (*.dcm)|*.dcm",
                        wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    if (dialog.ShowModal() != wxID_OK) return;
    wxString path = dialog.GetPath();
    if (fileKindOf(std::string(path.fn_str())) != FileKind::Dicom) path += ".dcm";
    if (ExportDicomSegAsked(this, document, path)) SegmentationFileUsed(path);
}

void MainWindow::OnUpdateExportDicomSeg(wxUpdateUIEvent& event) {
    const std::string why = document.DicomSegUnavailable();
    event.Enable(why.empty());
    // The reason shows where the help of a menu item shows, in the status bar.
    if (wxMenuBar* bar = GetMenuBar()) {
        const wxString help = why.empty() ? wxString(kDicomSegHelp) : "Not available: " + wxString::FromUTF8(why);
        if (bar->GetHelpString(ID_EXPORT_DICOM_SEG) != help) bar->SetHelpString(ID_EXPORT_DICOM_SEG, help);
    }
}

void MainWindow::OnExportSurface(wxCommandEvent&) {
    if (!document.VolumeLoaded()) return;
    wxFileDialog dialog(this, "Export surface", SegmentationFolder(), ProposedName("-surface.stl"),
                        "STL (*.stl)|*.stl|PLY (*.ply)|*.ply|Wavefront OBJ (*.obj)|*.obj", wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    if (dialog.ShowModal() != wxID_OK) return;
    wxString path = dialog.GetPath();
    const char* endings[] = {".stl", ".ply", ".obj"};
    MeshFormat format;
    if (!MeshFormatOfPath(std::string(path.fn_str()), format)) path += endings[std::min(std::max(dialog.GetFilterIndex(), 0), 2)];
    bool perLabel = false;
    if (SurfaceLabels(document).size() > 1) {
        const wxString choices[] = {"All labels in one file", "One file per label (the label's name added to the file name)"};
        wxSingleChoiceDialog kind(this, "Write the surfaces as", "Export surface", 2, choices);
        kind.SetSelection(0);
        if (kind.ShowModal() != wxID_OK) return;
        perLabel = kind.GetSelection() == 1;
    }
    SetStatusText("Exporting surface...", 0);
    wxBusyCursor busy;
    std::string why;
    std::vector<std::string> written;
    if (!ExportSurfaces(document, std::string(path.fn_str()), perLabel, 0, &why, &written)) {
        ShowIdleStatus();
        wxString text = "Could not export surface.";
        if (!why.empty()) text += "\n" + wxString::FromUTF8(why);
        ShowMessage(this, text);
        return;
    }
    SetStatusText(wxString::Format("Surface written to %s", wxString(written.empty() ? std::string() : written.front())), 0);
}

void MainWindow::OnImportSegmentation(wxCommandEvent&) {
    if (!document.VolumeLoaded()) return;
    wxFileDialog dialog(this, "Import segmentation", SegmentationFolder(), "", volumeWildcard,
                        wxFD_OPEN | wxFD_FILE_MUST_EXIST);
    if (dialog.ShowModal() != wxID_OK) return;
    std::string why, note;
    const std::string path(dialog.GetPath().fn_str());
    Document::LabelFileLoad labels;
    {
        wxBusyCursor busy;
        labels = document.LoadLabelFile(path, false, &why, &note);
    }
    if (labels == Document::LabelFileLoad::Loaded) {
        if (!note.empty()) ShowMessage(this, wxString::FromUTF8(note));
        SegmentationFileUsed(dialog.GetPath());
        return;
    }
    if (labels == Document::LabelFileLoad::Failed || !document.ImportSegmentation(path, &why)) {
        wxString text = "Could not import segmentation.";
        if (!why.empty()) text += "\n" + wxString::FromUTF8(why);
        ShowMessage(this, text);
        return;
    }
    SegmentationFileUsed(dialog.GetPath());
}

void MainWindow::OnLoadSegmentation(wxCommandEvent&) {
    if (!ConfirmDiscard()) return;
    SetStatusText("Loading segmentation...", 0);
    wxFileDialog dialog(this, "Select segmentation", SegmentationFolder(), "", volumeWildcard, wxFD_OPEN | wxFD_FILE_MUST_EXIST);
    // The progress text holds only while something is loading: a cancelled or failed load
    // leaves the paint mode, as before it.
    if (dialog.ShowModal() != wxID_OK) {
        ShowIdleStatus();
        return;
    }
    const std::string path(dialog.GetPath().fn_str());
    if (isDicomSegFile(path)) {
        std::string why, note;
        const bool loaded = document.LoadDicomSeg(path, &why, &note);
        ShowIdleStatus();
        if (!loaded) {
            ShowMessage(this, "Could not load segmentation.\n" + wxString::FromUTF8(why));
            return;
        }
        if (!note.empty()) ShowMessage(this, wxString::FromUTF8(note));
        SegmentationFileUsed(dialog.GetPath());
        return;
    }
    {
        std::string why, note;
        Document::LabelFileLoad labels;
        {
            wxBusyCursor busy;
            labels = document.LoadLabelFile(path, true, &why, &note);
        }
        if (labels != Document::LabelFileLoad::NotLabels) {
            ShowIdleStatus();
            if (labels == Document::LabelFileLoad::Failed) {
                ShowMessage(this, "Could not load segmentation.\n" + wxString::FromUTF8(why));
                return;
            }
            if (!note.empty()) ShowMessage(this, wxString::FromUTF8(note));
            SegmentationFileUsed(dialog.GetPath());
            return;
        }
    }
    const SegmentationLoad result = LoadSegmentationFile(path);
    ShowIdleStatus();
    if (result != SegmentationLoad::Loaded) {
        ShowMessage(this, SegmentationLoadMessage(result));
        return;
    }
    SegmentationFileUsed(dialog.GetPath());
}

// True means that the caller may replace the current work: nothing was unsaved, it was saved, or
// the user gave it up. On false the caller must stop and leave everything as it is.
bool MainWindow::ConfirmDiscard() {
    if (!document.Modified()) return true;
    wxMessageDialog question(this, kDiscardQuestion, "Save", wxYES_NO | wxCANCEL);
    question.SetYesNoCancelLabels("&Save", "&Don't save", "&Cancel");
    const int answer = question.ShowModal();
    if (answer == wxID_NO) {
        // Work given up on purpose should not be offered for recovery at the next opening.
        DropAutosave();
        return true;
    }
    // Cancel, Escape and the close box all end here.
    if (answer != wxID_YES) return false;
    // Only a save that really wrote the file lets the work go.
    return SaveSegmentation() == SegmentationSave::Saved;
}

// Differs from ConfirmDiscard in the end: here a save cancelled in the file dialog still allows
// leaving, and only a failed one prevents it.
bool MainWindow::ConfirmExit() {
    // Nothing unsaved, nothing to ask: a question asked every time trains people to answer
    // without reading.
    if (!document.VolumeLoaded() || !document.Modified()) return true;
    wxMessageDialog question(this, kExitQuestion, "Save", wxYES_NO);
    const int answer = question.ShowModal();
    // Escape or the dialog's close box answer neither question: the user has not agreed
    // to lose the painting, so the program stays open.
    if (answer == wxID_NO) {
        DropAutosave();
        return true;
    }
    if (answer != wxID_YES) return false;
    // Cancelling the file dialog is the user's way of leaving without saving; a save that
    // failed is not, and closing then would throw the painting away.
    return SaveSegmentation() != SegmentationSave::Failed;
}

void MainWindow::OnQuit(wxCommandEvent&) {
    if (!ConfirmExit()) return;
    // Set before Close, which runs OnClose at once; otherwise the user would be asked a second
    // time.
    exitConfirmed = true;
    Close(true);
}

void MainWindow::OnClose(wxCloseEvent& event) {
    // The close box and the window manager end the program as surely as Quit does.
    if (!exitConfirmed) {
        // When the close cannot be vetoed, as with a forced one, the question is still asked so
        // that the work can be saved, but a refusal no longer keeps the window open.
        const bool confirmed = ConfirmExit();
        if (!confirmed && event.CanVeto()) {
            event.Veto();
            return;
        }
        // A further close event then goes through without asking again.
        exitConfirmed = true;
    }
    // Kept for the next start, which puts the window back where the user left it.
    SaveWindowPlacement(CurrentPlacement());
    // Passes the event on to the default handler, which destroys the frame; without it the window
    // would stay open.
    event.Skip();
}
