#pragma once
// The strip of tool buttons along the top of the main frame; a button's release selects its
// tool in the tool box. Beside the buttons: which grey values the intensity-aware tools weigh
// (ToolWindowText) and the choice between the window the views show and the whole range.

#include <wx/bitmap.h>
#include <wx/panel.h>

#include <functional>

class Document;
class ToolBox;
class ToolButton;
class wxChoice;
class wxStaticText;

// Height of the tool strip above the views.
constexpr int kToolPanelHeight = 43;

class ToolPanel : public wxPanel {
public:
    // Shows the document's choice of tool window as it is now.
    ToolPanel(wxWindow* parent, ToolBox& tools, Document& document);

    // The handler of the buttons' posted events: marks the button selected and selects its tool.
    void OnButton(wxCommandEvent& event);
    // The handler of the window choice: tells the document, then `onWindowChosen`.
    void OnWindowChoice(wxCommandEvent& event);
    // Says again which window the tools use: after a change of brightness, contrast or volume.
    void ShowToolWindow();
    // Called with true when the user chooses "Whole range", false for the window shown; the
    // main window remembers it.
    std::function<void(bool wholeRange)> onWindowChosen;

    // "Paint over": how a tool's rise of the active label is paid for by the others; the
    // document takes it, then `onPaintOverChosen` (the main window remembers it).
    void OnPaintOverChoice(wxCommandEvent& event);
    std::function<void(int choice)> onPaintOverChosen;
    static constexpr int kPaintOverChoiceId = 1011;
    static constexpr int kAllLabels = 0, kEmptyVoxelsOnly = 1;  // the choice's items
    wxChoice* paintOverChoice = nullptr;
    // Shows the document's paint-over mode.
    void ShowPaintOver();

    static constexpr int kWindowChoiceId = 1010;
    static constexpr int kWindowShown = 0, kWholeRange = 1;  // the choice's items
    wxStaticText* windowText = nullptr;
    wxChoice* windowChoice = nullptr;

    static constexpr int kButtonCount = 5;
    static constexpr int kFirstButtonId = 1000;

    ToolButton* buttons[kButtonCount] = {};
    wxBitmap icons[kButtonCount];

private:
    ToolBox& tools;
    Document& document;
    wxDECLARE_EVENT_TABLE();
};
