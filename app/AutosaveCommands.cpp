// Autosave while there are unsaved changes, and the offer to recover one after a crash.
#include "MainWindow.h"

#include "Preferences.h"

#include <wx/datetime.h>
#include <wx/msgdlg.h>

namespace {
// A pause this long after the last change is a good moment to write.
constexpr long kPauseMs = 4000;
}  // namespace

void MainWindow::SetAutosaveInterval(int seconds) {
    autosaveInterval = seconds < 0 ? 0 : seconds;
    SaveAutosaveInterval(autosaveInterval);
}

bool MainWindow::AutosaveNow() {
    if (!autosaveWorker || !autosaveKnown || !document.Modified() || document.EditOpen()) return false;
    // With several labels the snapshot is every label's painted blocks; with one, the dense
    // label as it always was.
    if (document.LabelRows().size() > 1) autosaveWorker->SubmitLabels(autosaveIdentity, document.Labels());
    else autosaveWorker->SubmitCopy(autosaveIdentity, document.Segmentation().voxels);
    lastAutosave = wxGetLocalTimeMillis();
    changedSinceAutosave = false;
    return true;
}

void MainWindow::WaitForAutosave() {
    if (autosaveWorker) autosaveWorker->Wait();
}

void MainWindow::OnAutosaveTimer(wxTimerEvent&) {
    if (autosaveInterval <= 0 || !changedSinceAutosave || !document.Modified()) return;
    const wxLongLong now = wxGetLocalTimeMillis();
    const bool paused = now - lastChange >= kPauseMs;
    const bool due = now - lastAutosave >= wxLongLong(autosaveInterval) * 1000;
    if (paused || due) AutosaveNow();
}

void MainWindow::DropAutosave() {
    if (autosaveWorker && autosaveKnown) autosaveWorker->Remove(autosaveIdentity);
    changedSinceAutosave = false;
}

void MainWindow::OfferRecovery(const std::string& path) {
    autosaveKnown = VolumeIdentity::Of(path, document.Volume().getDims(), autosaveIdentity);
    changedSinceAutosave = false;
    lastAutosave = wxGetLocalTimeMillis();
    if (!autosaveKnown || autosaveStore.Folder().empty()) return;
    const std::optional<AutosaveInfo> found = autosaveStore.Find(autosaveIdentity);
    if (!found) return;
    const wxString when = wxDateTime(time_t(found->savedAt)).Format("%Y-%m-%d %H:%M");
    wxMessageDialog question(this, wxString::Format(kRecoverQuestion, when), "Recover", wxYES_NO);
    // No keeps the autosave until the next one replaces it.
    if (question.ShowModal() != wxID_YES) return;
    std::string why;
    bool recovered = false;
    if (found->labels) {
        LabelLayers labels;
        recovered = autosaveStore.ReadLabels(*found, labels, &why) && document.ReplaceLabels(std::move(labels), &why);
    } else {
        VoxelBuffer values;
        recovered = autosaveStore.Read(*found, values, &why) && document.RecoverSegmentation(values);
    }
    if (!recovered) {
        wxMessageDialog failed(this, "Could not recover the segmentation.\n" + wxString::FromUTF8(why), "Message",
                               wxOK | wxCENTRE);
        failed.ShowModal();
    }
}
