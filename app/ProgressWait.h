#pragma once
// Waiting for work done on another thread without leaving the user in front of a frozen window.

#include <wx/progdlg.h>
#include <wx/stopwatch.h>

#include <chrono>
#include <future>
#include <memory>

// Waits for `work`, running on another thread, and shows a moving progress dialog once it has
// taken half a second, which keeps the window drawn. No events are handled before the dialog,
// and the dialog is modal, so nothing changes the document under the worker.
template <typename Result>
Result WaitShowingProgress(wxWindow* parent, std::future<Result>& work, const wxString& title, const wxString& message) {
    wxStopWatch watch;
    std::unique_ptr<wxProgressDialog> progress;
    while (work.wait_for(std::chrono::milliseconds(40)) != std::future_status::ready) {
        if (!progress && watch.Time() > 500)
            progress = std::make_unique<wxProgressDialog>(title, message, 100, parent,
                                                          wxPD_APP_MODAL | wxPD_AUTO_HIDE | wxPD_ELAPSED_TIME);
        if (progress) progress->Pulse();
    }
    return work.get();
}
