#pragma once
// The label table beside the views: a swatch, the value, the name, shown and locked for each
// label, a filter box for long tables, and buttons for the edits of the Labels menu. A click on
// a row makes its label active; a click in the Shown or Locked column toggles that. The list
// is virtual, so that an atlas of hundreds of labels fills and scrolls at once.

#include <wx/panel.h>

#include <memory>
#include <string>
#include <vector>

class Document;
class LabelList;
class wxChoice;
class wxListCtrl;
class wxTextCtrl;

class LabelPanel : public wxPanel {
public:
    LabelPanel(wxWindow* parent, Document& document);

    // The table changed: the rows, the swatches and the active row are shown again.
    void Refill();
    // The table rows the filter lets through, in table order.
    const std::vector<int>& ShownRows() const { return shown; }
    // Where list row `item` and column `column` lie, in the list's client pixels (for tests).
    wxRect CellRect(long item, int column) const;

    // The edits, as the buttons and the Labels menu make them.
    void NewLabel();
    void DeleteActive();
    void RenameActive();
    void RecolourActive();
    // Changes row `row` of the table as the dialogs would (the rename and recolour dialogs
    // end here).
    bool RenameRow(int row, const std::string& name);
    bool RecolourRow(int row, unsigned char r, unsigned char g, unsigned char b);
    // The segmented property a DICOM SEG gives the label of row `row` (a name of segProperties).
    bool SetPropertyOfRow(int row, const std::string& property);

    static constexpr int kWidth = 300;
    enum Column { kValueColumn, kNameColumn, kShownColumn, kLockedColumn };

    wxListCtrl* list = nullptr;
    wxTextCtrl* filter = nullptr;
    // What the active label is, as a DICOM SEG names it: one of segProperties.
    wxChoice* property = nullptr;

private:
    void OnFilter();
    void OnClick(wxMouseEvent& event);
    Document& document;
    std::vector<int> shown;
    LabelList* labelList = nullptr;
};
