/*
 * Builds the strip of tool buttons and the two choices beside it, and turns the user's picks into
 * calls on the tool box and the document. One table ties each button to its icon, label and tool,
 * and its row number, added to the first id, leads from a click back to the tool. The document
 * holds both settings: the handlers write to it first and call the optional callbacks last, while
 * the Show methods copy its state back into the controls.
 */
#include "ToolPanel.h"

#include "Document.h"
#include "Resources.h"
#include "ToolActions.h"
#include "ToolBox.h"
#include "ToolButton.h"

#include <wx/choice.h>
#include <wx/filename.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

namespace {

struct ButtonRow {
    const char* iconFile;
    ToolKind tool;
    const char* name;  // drawn when the icon cannot be read
};

// A row's place here sets its button's place and id. The table needs kButtonCount rows, and each
// id its own EVT_BUTTON line below.
const ButtonRow kRows[ToolPanel::kButtonCount] = {
    {"BrushIcon.png", Paintbrush, "Paint"},
    {"CloneBrushIcon.png", Clonebrush, "Clone"},
    {"BucketIcon.png", Bucket, "Fill"},
    {"SmoothIcon.png", Smooth, "Smooth"},
    {"TargetIcon.png", Target, "Target"},
};

// An invalid bitmap when the file is missing or unreadable; never a message box.
wxBitmap LoadIcon(const char* fileName) {
    const wxString path = ResourcePath(fileName);
    if (!wxFileName::FileExists(path)) return wxBitmap();
    // Silences wxWidgets' log until the function returns, so a damaged PNG yields an invalid
    // bitmap without an error dialog.
    wxLogNull quiet;
    wxBitmap bitmap;
    if (!bitmap.LoadFile(path, wxBITMAP_TYPE_PNG)) return wxBitmap();
    return bitmap;
}

}  // namespace

wxBEGIN_EVENT_TABLE(ToolPanel, wxPanel)
    EVT_BUTTON(1000, ToolPanel::OnButton)
    EVT_BUTTON(1001, ToolPanel::OnButton)
    EVT_BUTTON(1002, ToolPanel::OnButton)
    EVT_BUTTON(1003, ToolPanel::OnButton)
    EVT_BUTTON(1004, ToolPanel::OnButton)
    EVT_CHOICE(ToolPanel::kWindowChoiceId, ToolPanel::OnWindowChoice)
    EVT_CHOICE(ToolPanel::kPaintOverChoiceId, ToolPanel::OnPaintOverChoice)
wxEND_EVENT_TABLE()

ToolPanel::ToolPanel(wxWindow* parent, ToolBox& tools_, Document& document_)
    : wxPanel(parent, wxID_ANY, wxPoint(0, 0), wxSize(800, kToolPanelHeight), wxBORDER_NONE, "panel"),
      tools(tools_), document(document_) {
    // The window owns the sizer and every child made with it as parent, so nothing here is deleted
    // by hand.
    auto* sizer = new wxBoxSizer(wxHORIZONTAL);
    SetSizer(sizer);
    // Registering twice would add every handler again.
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxInitAllImageHandlers();
    for (int i = 0; i < kButtonCount; ++i) {
        icons[i] = LoadIcon(kRows[i].iconFile);
        buttons[i] = new ToolButton(this, kFirstButtonId + i, icons[i], kRows[i].name);
        sizer->Add(buttons[i], 0, wxALIGN_CENTER_VERTICAL, 0);
        // Matches the tool box, which starts with the paint brush; only the look changes, no tool
        // is activated.
        if (i == 0) buttons[i]->SetSelected(true);
    }
    // After the buttons, leaving the strip's far end empty as before.
    sizer->AddSpacer(16);
    // The order must match kWindowShown = 0 and kWholeRange = 1, since the handlers compare item
    // positions.
    const wxString choices[] = {"Window shown", "Whole range"};
    windowChoice = new wxChoice(this, kWindowChoiceId, wxDefaultPosition, wxDefaultSize, 2, choices);
    windowChoice->SetToolTip("The grey values over which the paint, clone, fill and smoothing tools weigh "
                             "their sensitivity");
    windowChoice->SetSelection(document.ToolsUseWholeRange() ? kWholeRange : kWindowShown);
    windowText = new wxStaticText(this, wxID_ANY, "");
    sizer->Add(windowChoice, 0, wxALIGN_CENTER_VERTICAL, 0);
    sizer->AddSpacer(8);
    sizer->Add(windowText, 0, wxALIGN_CENTER_VERTICAL, 0);
    sizer->AddSpacer(16);
    sizer->Add(new wxStaticText(this, wxID_ANY, "Paint over"), 0, wxALIGN_CENTER_VERTICAL, 0);
    sizer->AddSpacer(4);
    const wxString overChoices[] = {"All labels", "Empty voxels only"};
    paintOverChoice = new wxChoice(this, kPaintOverChoiceId, wxDefaultPosition, wxDefaultSize, 2, overChoices);
    paintOverChoice->SetToolTip("Whether painting a label takes value from the other unlocked labels in proportion, "
                                "or rises only into what they leave free");
    sizer->Add(paintOverChoice, 0, wxALIGN_CENTER_VERTICAL, 0);
    ShowPaintOver();
    ShowToolWindow();
}

void ToolPanel::ShowPaintOver() {
    // SetSelection sends no choice event, so showing the mode does not run the handler.
    paintOverChoice->SetSelection(document.PaintOverMode() == PaintOver::EmptyVoxelsOnly ? kEmptyVoxelsOnly : kAllLabels);
}

void ToolPanel::OnPaintOverChoice(wxCommandEvent&) {
    const int choice = paintOverChoice->GetSelection();
    document.SetPaintOverMode(choice == kEmptyVoxelsOnly ? PaintOver::EmptyVoxelsOnly : PaintOver::AllLabels);
    if (onPaintOverChosen) onPaintOverChosen(choice);
}

void ToolPanel::ShowToolWindow() {
    windowChoice->SetSelection(document.ToolsUseWholeRange() ? kWholeRange : kWindowShown);
    const wxString text = wxString::FromUTF8(ToolWindowText(document));
    // Skips a needless layout when the text is unchanged; the selection above has been updated by
    // then.
    if (windowText->GetLabel() == text) return;
    windowText->SetLabel(text);
    Layout();
}

void ToolPanel::OnWindowChoice(wxCommandEvent&) {
    const bool whole = windowChoice->GetSelection() == kWholeRange;
    document.SetToolsUseWholeRange(whole);
    ShowToolWindow();
    // An unset std::function throws when called, hence the test.
    if (onWindowChosen) onWindowChosen(whole);
}

void ToolPanel::OnButton(wxCommandEvent& event) {
    // Id 1003 gives index 3, whose row holds Smooth, numbered 4 in ToolKind: the index must go
    // through the table, never be cast to a tool.
    const int index = event.GetId() - kFirstButtonId;
    if (index < 0 || index >= kButtonCount) return;
    for (ToolButton* button : buttons) button->SetSelected(false);
    buttons[index]->SetSelected(true);
    tools.Select(kRows[index].tool);
}
