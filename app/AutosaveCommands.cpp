// Autosave while there are unsaved changes, and the offer to recover one after a crash.
#include "MainWindow.h"

#include "AutosaveTracker.h"
#include "Preferences.h"

#include <chrono>
#include <ctime>

#include <wx/datetime.h>
#include <wx/msgdlg.h>

namespace {
// A pause this long after the last change is a good moment to write.
constexpr long kPauseMs = 4000;
// Each slice of copying on the painting thread stays well inside the 20 ms a user would feel,
// with room for the paint of the same frame; slices follow one another on a timer.
constexpr auto kSliceBudget = std::chrono::milliseconds(6);
constexpr int kStepMs = 15;
// A batch is at most this many blocks (4 MB of values), and the thread has at most this many
// waiting: the copy runs only a little ahead of the compression.
constexpr std::size_t kBatchBlocks = 256;
constexpr std::size_t kBatchesAhead = 2;
}  // namespace

// A negative interval is kept as 0, which OnAutosaveTimer takes as off; the saved preference gets
// the same clamped value.
void MainWindow::SetAutosaveInterval(int seconds) {
    autosaveInterval = seconds < 0 ? 0 : seconds;
    SaveAutosaveInterval(autosaveInterval);
}

bool MainWindow::AutosaveNow() {
    if (!autosaveWorker || !autosaveTracker || !autosaveKnown || !document.Modified() || document.EditOpen() ||
        autosaveTracker->Active())
        return false;
    // A batch the thread could not write leaves the file at its last commit: the next is whole.
    const bool whole = autosaveWorker->TakeJournalFailure() || autosaveWhole;
    autosaveWhole = whole;
    if (!autosaveTracker->Begin(whole)) return false;
    autosaveWhole = false;
    lastAutosave = wxGetLocalTimeMillis();
    changedSinceAutosave = false;
    StepAutosave();
    return true;
}

void MainWindow::StepAutosave() {
    // While the thread still has batches to compress, copying more would only hold memory.
    if (autosaveWorker->WaitingBatches() < kBatchesAhead) {
        JournalBatch batch = autosaveTracker->Step(kSliceBudget, kBatchBlocks, std::int64_t(std::time(nullptr)));
        if (batch.first || batch.last || !batch.blocks.empty()) autosaveWorker->SubmitBatch(autosaveIdentity, std::move(batch));
    }
    if (autosaveTracker->Active()) autosaveStepTimer.StartOnce(kStepMs);
}

void MainWindow::OnAutosaveStep(wxTimerEvent&) {
    if (autosaveWorker && autosaveTracker && autosaveTracker->Active()) StepAutosave();
}

void MainWindow::WaitForAutosave() {
    if (!autosaveWorker) return;
    while (autosaveTracker && autosaveTracker->Active()) {
        JournalBatch batch = autosaveTracker->Step(std::chrono::hours(1), kBatchBlocks, std::int64_t(std::time(nullptr)));
        if (batch.first || batch.last || !batch.blocks.empty()) autosaveWorker->SubmitBatch(autosaveIdentity, std::move(batch));
    }
    autosaveStepTimer.Stop();
    autosaveWorker->Wait();
}

void MainWindow::OnAutosaveTimer(wxTimerEvent&) {
    if (autosaveInterval <= 0 || !changedSinceAutosave || !document.Modified()) return;
    const wxLongLong now = wxGetLocalTimeMillis();
    const bool paused = now - lastChange >= kPauseMs;
    // Steady painting keeps paused false, so this limit forces a write: an interval of 60 gives
    // 60000 ms since the last one.
    const bool due = now - lastAutosave >= wxLongLong(autosaveInterval) * 1000;
    if (paused || due) AutosaveNow();
}

void MainWindow::DropAutosave() {
    if (autosaveTracker) autosaveTracker->Abandon();
    autosaveStepTimer.Stop();
    autosaveWhole = true;
    if (autosaveWorker && autosaveKnown) autosaveWorker->Remove(autosaveIdentity);
    changedSinceAutosave = false;
}

void MainWindow::OfferRecovery(const std::string& path) {
    // Another volume's journal is not this one's to add to.
    autosaveWhole = true;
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
