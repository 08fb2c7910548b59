#pragma once
// Help > Keys and mouse: every key and mouse action the program handles, in two lists. Not
// modal, created on first use and kept. The rows are the user guide's "Keys" and "Mouse"
// tables, word for word (a test holds them together).

#include <wx/dialog.h>

#include <vector>

class wxListCtrl;

struct HelpRow {
    const char* input;   // "Ctrl-O", "Left button"
    const char* action;  // "File > Load volume"
};

class KeysAndMouseDialog : public wxDialog {
public:
    explicit KeysAndMouseDialog(wxWindow* parent);

    static const std::vector<HelpRow>& KeyRows();
    static const std::vector<HelpRow>& MouseRows();

    wxListCtrl* keyList = nullptr;
    wxListCtrl* mouseList = nullptr;
};
