#pragma once
// Helpers for tests of the commands: answers for the modal dialogs a command shows, and a
// home folder of the test's own so that the preferences store never touches the user's.

#include "GuiTestSupport.h"

#include <gtest/gtest.h>
#include <wx/dialog.h>
#include <wx/filedlg.h>
#include <wx/frame.h>
#include <wx/statusbr.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>

#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

namespace guitest {

// Points HOME at a fresh temporary folder for its lifetime. Create it before the window:
// the main window reads the preferences in its constructor.
class TemporaryHome {
public:
    TemporaryHome() {
        const char* home = std::getenv("HOME");
        hadHome = home != nullptr;
        if (hadHome) savedHome = home;
        ::setenv("HOME", folder.path("").c_str(), 1);
    }
    ~TemporaryHome() {
        if (hadHome) ::setenv("HOME", savedHome.c_str(), 1);
        else ::unsetenv("HOME");
    }
    std::string path(const std::string& fileName) const { return folder.path(fileName); }

private:
    TempDir folder;
    std::string savedHome;
    bool hadHome = false;
};

// Stands in for the user at every modal dialog while it exists: each dialog is recorded and,
// instead of being shown, answered from the script. A message box with only OK is answered
// OK unasked; a question or a file dialog with nothing scripted fails the test.
class ScriptedDialogs : public wxModalDialogHook {
public:
    struct Shown {
        std::string kind;     // "message", "file" or "dialog"
        std::string message;  // the text of a message box, the title of any other dialog
        std::string caption;  // the wildcard of a file dialog
        long style = 0;
        std::string directory, fileName;  // where a file dialog opens and the name it proposes
        std::string status;               // field 0 of the parent frame's status bar meanwhile
    };

    ScriptedDialogs() { Register(); }

    void Choose(const std::string& path) { answers.push_back({wxID_OK, path}); }
    void Cancel() { answers.push_back({wxID_CANCEL, ""}); }
    void Answer(int id) { answers.push_back({id, ""}); }
    bool AllAnswersUsed() const { return answers.empty(); }

    std::vector<Shown> shown;

protected:
    int Enter(wxDialog* dialog) override {
        if (auto* box = dynamic_cast<wxMessageDialogBase*>(dialog)) {
            shown.push_back({"message", box->GetMessage().utf8_string(), box->GetCaption().utf8_string(),
                             box->GetMessageDialogStyle(), "", "", StatusOf(dialog)});
            if (!(box->GetMessageDialogStyle() & (wxYES_NO | wxCANCEL))) return wxID_OK;
            if (answers.empty()) {
                ADD_FAILURE() << "unexpected question: " << box->GetMessage();
                return wxID_NO;
            }
            return Next().id;
        }
        if (auto* files = dynamic_cast<wxFileDialogBase*>(dialog)) {
            shown.push_back({"file", files->GetMessage().utf8_string(), files->GetWildcard().utf8_string(),
                             files->GetWindowStyle(), files->GetDirectory().utf8_string(),
                             files->GetFilename().utf8_string(), StatusOf(dialog)});
            if (answers.empty()) {
                ADD_FAILURE() << "unexpected file dialog: " << files->GetMessage();
                return wxID_CANCEL;
            }
            const Script answer = Next();
            if (answer.id == wxID_OK) {
                files->SetPath(wxString(answer.path));
                // The GTK chooser takes the path in asynchronously, folder first.
                const bool taken = WaitFor([&] { return files->GetPath() == wxString(answer.path); }, 2000);
                if (!taken) ADD_FAILURE() << "file dialog did not take " << answer.path << ", has " << files->GetPath();
            }
            return answer.id;
        }
        shown.push_back({"dialog", dialog->GetTitle().utf8_string(), "", dialog->GetWindowStyle(), "", "", StatusOf(dialog)});
        return answers.empty() ? wxID_OK : Next().id;
    }

private:
    static std::string StatusOf(wxDialog* dialog) {
        auto* frame = dynamic_cast<wxFrame*>(dialog->GetParent());
        if (!frame || !frame->GetStatusBar()) return std::string();
        return frame->GetStatusBar()->GetStatusText(0).utf8_string();
    }
    struct Script {
        int id;
        std::string path;
    };
    Script Next() {
        Script s = answers.front();
        answers.pop_front();
        return s;
    }
    std::deque<Script> answers;
};

}  // namespace guitest
