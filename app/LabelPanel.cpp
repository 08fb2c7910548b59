/*
 * Lists a document's labels in a table that can be filtered, and turns clicks, buttons and the
 * anatomy choice into changes of the document. Refill puts the table rows that match the filter
 * into shown, and the virtual list reads its texts and swatches from the document through those
 * indexes. The list therefore holds no label data of its own, and a list item must be translated
 * through shown before it is used as a table row. Edits go to the document alone, whose events
 * lead back to a refill. After a change of the table, shown has to be rebuilt before the list
 * draws again.
 */
#include "LabelPanel.h"

#include "DicomSeg.h"
#include "Document.h"

#include <wx/bitmap.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/colordlg.h>
#include <wx/dcmemory.h>
#include <wx/imaglist.h>
#include <wx/listctrl.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/textdlg.h>

#include <algorithm>
#include <cctype>

// A report list in virtual mode: it asks for the texts of the rows it draws only.
class LabelList : public wxListCtrl {
public:
    // Keeps references to the document and to the panel's shown, not copies, so both must outlive
    // the drawing of the list and a refilled shown takes effect at the next draw.
    LabelList(wxWindow* parent, const Document& document, const std::vector<int>& shown)
        : wxListCtrl(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                     wxLC_REPORT | wxLC_VIRTUAL | wxLC_SINGLE_SEL | wxLC_HRULES),
          document(document), shown(shown) {
        AppendColumn("Value", wxLIST_FORMAT_LEFT, 70);
        AppendColumn("Name", wxLIST_FORMAT_LEFT, 120);
        AppendColumn("Shown", wxLIST_FORMAT_LEFT, 50);
        AppendColumn("Locked", wxLIST_FORMAT_LEFT, 55);
    }
    void Swatches() {
        // One swatch per table row, made again only when the colours change: a key that makes
        // another of 700 labels active should not draw 700 bitmaps.
        std::vector<std::array<std::uint8_t, 3>> now;
        for (const StoredLabel& l : document.LabelRows()) now.push_back(l.info.colour);
        // The null check matters for an empty table: on the first call both colour vectors are
        // empty and equal, yet the image list still has to be made.
        if (swatches && now == colours) return;
        colours = now;
        swatches = std::make_unique<wxImageList>(14, 14, false);
        // Images are added for the whole table, filtered or not, so that an image's index equals
        // its table row and a new filter needs no new bitmaps.
        for (const StoredLabel& l : document.LabelRows()) {
            wxImage image(14, 14);
            image.SetRGB(wxRect(0, 0, 14, 14), l.info.colour[0], l.info.colour[1], l.info.colour[2]);
            swatches->Add(wxBitmap(image));
        }
        // SetImageList does not take ownership, so swatches has to keep the images alive while the
        // list uses them.
        SetImageList(swatches.get(), wxIMAGE_LIST_SMALL);
    }

private:
    wxString OnGetItemText(long item, long column) const override {
        // The bound is the size of shown, not the list's item count, because Refill empties shown
        // before it sets the new count.
        if (item < 0 || size_t(item) >= shown.size()) return wxString();
        const LabelInfo& l = document.LabelRows()[size_t(shown[size_t(item)])].info;
        switch (column) {
        case LabelPanel::kValueColumn: return wxString::Format("%d", int(l.value));
        case LabelPanel::kNameColumn: return wxString::FromUTF8(l.name);
        case LabelPanel::kShownColumn: return l.visible ? "yes" : "no";
        default: return l.locked ? "yes" : "no";
        }
    }
    int OnGetItemColumnImage(long item, long column) const override {
        if (column != LabelPanel::kValueColumn || item < 0 || size_t(item) >= shown.size()) return -1;
        // With shown = {4, 9}, item 1 gets image 9, the swatch of table row 9. A result of -1
        // means no image.
        return shown[size_t(item)];
    }
    int OnGetItemImage(long item) const override { return OnGetItemColumnImage(item, 0); }

    const Document& document;
    const std::vector<int>& shown;
    std::unique_ptr<wxImageList> swatches;
    std::vector<std::array<std::uint8_t, 3>> colours;
};

namespace {
std::string LowerCase(std::string s) {
    // The unsigned char parameter keeps bytes above 127 from reaching tolower as negative values,
    // which would be undefined. The work is done byte by byte, so this is no full Unicode case
    // folding of a UTF-8 name.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}
}  // namespace

// The closing Refill uses the filter, the list and the anatomy choice, so all three must exist
// before it.
LabelPanel::LabelPanel(wxWindow* parent, Document& document_)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxSize(kWidth, 400), wxBORDER_NONE, "labels"), document(document_) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    filter = new wxTextCtrl(this, wxID_ANY, "", wxDefaultPosition, wxDefaultSize);
    filter->SetHint("Filter by name or value");
    labelList = new LabelList(this, document, shown);
    list = labelList;
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    // The click handler copies this and action, since it outlives the helper. The button is
    // returned so that a tooltip can be chained on.
    auto button = [this, buttons](const char* label, void (LabelPanel::*action)()) {
        auto* b = new wxButton(this, wxID_ANY, label, wxDefaultPosition, wxDefaultSize, wxBU_EXACTFIT);
        b->Bind(wxEVT_BUTTON, [this, action](wxCommandEvent&) { (this->*action)(); });
        buttons->Add(b, 1, wxEXPAND);
        return b;
    };
    button("New", &LabelPanel::NewLabel)->SetToolTip("A label of the next free value (Ctrl-N)");
    button("Delete", &LabelPanel::DeleteActive)->SetToolTip("Deletes the active label and its voxels");
    button("Rename...", &LabelPanel::RenameActive);
    button("Colour...", &LabelPanel::RecolourActive);
    auto* kind = new wxBoxSizer(wxHORIZONTAL);
    kind->Add(new wxStaticText(this, wxID_ANY, "Anatomy:"), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 4);
    property = new wxChoice(this, wxID_ANY);
    // Appended in the order of segProperties() and not sorted, so that a selection's position is
    // also an index into that table, as the handler below relies on.
    for (const SegProperty& p : segProperties()) property->Append(p.name);
    property->SetToolTip("What the active label is, as a DICOM SEG names it (SNOMED CT)");
    kind->Add(property, 1, wxEXPAND);
    sizer->Add(filter, 0, wxEXPAND | wxALL, 2);
    sizer->Add(list, 1, wxEXPAND | wxLEFT | wxRIGHT, 2);
    sizer->Add(buttons, 0, wxEXPAND | wxALL, 2);
    sizer->Add(kind, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 2);
    SetSizer(sizer);
    filter->Bind(wxEVT_TEXT, [this](wxCommandEvent&) { OnFilter(); });
    property->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) {
        const int chosen = property->GetSelection();
        // With no active label the row is negative, and SetPropertyOfRow turns it down.
        if (chosen >= 0) SetPropertyOfRow(document.ActiveRow(), segProperties()[size_t(chosen)].name);
    });
    list->Bind(wxEVT_LEFT_DOWN, &LabelPanel::OnClick, this);
    list->Bind(wxEVT_LIST_ITEM_ACTIVATED, [this](wxListEvent&) { RenameActive(); });
    Refill();
}

void LabelPanel::OnFilter() { Refill(); }

// Rebuilds shown from the filter and then brings the list, its selection and the anatomy choice
// into line with the document. It changes nothing in the document.
void LabelPanel::Refill() {
    const std::string wanted = LowerCase(filter->GetValue().ToStdString(wxConvUTF8));
    shown.clear();
    const auto& rows = document.LabelRows();
    for (size_t i = 0; i < rows.size(); ++i) {
        // A row stays if its name contains the text in any case, or if its value equals it
        // exactly: "12" keeps value 12 and a name such as "T12", but not value 112. An empty
        // filter keeps every row.
        if (!wanted.empty() && LowerCase(rows[i].info.name).find(wanted) == std::string::npos &&
            std::to_string(rows[i].info.value) != wanted)
            continue;
        shown.push_back(int(i));
    }
    labelList->Swatches();
    list->SetItemCount(long(shown.size()));
    // If the filter hides the active label, or there is none, the search finds nothing and no item
    // is selected; the document's active label stays as it is.
    const auto at = std::find(shown.begin(), shown.end(), document.ActiveRow());
    // The list allows a single selection, so clearing the first selected item found is enough.
    const long selected = list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
    if (selected >= 0) list->SetItemState(selected, 0, wxLIST_STATE_SELECTED);
    if (at != shown.end()) {
        const long item = long(at - shown.begin());
        list->SetItemState(item, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
        list->EnsureVisible(item);
    }
    // The item count can stay the same while the texts behind it change, so a redraw is asked for
    // each time.
    list->Refresh();
    const int active = document.ActiveRow();
    // Follows the active label even when the filter hides its row.
    if (active >= 0) property->SetStringSelection(segPropertyNamed(rows[size_t(active)].info.property).name);
}

wxRect LabelPanel::CellRect(long item, int column) const {
    wxRect r;
    list->GetSubItemRect(item, column, r);
    return r;
}

void LabelPanel::OnClick(wxMouseEvent& event) {
    int flags = 0;
    const long item = list->HitTest(event.GetPosition(), flags);
    // The column from the widths: the generic list's hit test does not name one.
    long column = -1;
    int x = event.GetPosition().x + list->GetScrollPos(wxHORIZONTAL);
    // Takes off column widths until x falls inside one. Unscrolled and with the initial widths, x
    // = 200 leaves 130 after Value and 10 after Name, which is less than 50, so the column is
    // Shown. Right of the last column it stays -1, which counts as a click that activates the
    // label.
    for (int c = 0; c < list->GetColumnCount() && column < 0; ++c) {
        if (x < list->GetColumnWidth(c)) column = c;
        x -= list->GetColumnWidth(c);
    }
    if (item < 0 || size_t(item) >= shown.size()) {
        event.Skip();
        return;
    }
    const int row = shown[size_t(item)];
    // A copy, because the calls below change the document the row comes from.
    const StoredLabel label = document.LabelRows()[size_t(row)];
    if (column == kShownColumn || column == kLockedColumn) {
        // SetLabelInfo takes the whole record, so one flag is flipped in a copy and the other
        // fields go back unchanged. The active label does not change.
        LabelInfo info = label.info;
        (column == kShownColumn ? info.visible : info.locked) ^= true;
        document.SetLabelInfo(label.id, info);
    } else {
        document.SetActiveLabel(label.id);
    }
    // The document's events refilled the list; the click is not passed on, so that the list's
    // own selection follows the active label only.
}

void LabelPanel::NewLabel() {
    if (!document.NewLabel())
        wxMessageBox("Every label value from 1 to 65535 is in use.", "New label", wxOK | wxICON_INFORMATION, this);
}

void LabelPanel::DeleteActive() {
    std::string why;
    if (!document.DeleteLabel(document.ActiveLabelId(), &why))
        wxMessageBox(wxString::FromUTF8(why), "Delete label", wxOK | wxICON_INFORMATION, this);
}

// Takes a table row, not a list item. Returns false for a row out of range, including the negative
// one that stands for no active label, and otherwise what the document answers.
bool LabelPanel::RenameRow(int row, const std::string& name) {
    if (row < 0 || size_t(row) >= document.LabelRows().size()) return false;
    const StoredLabel label = document.LabelRows()[size_t(row)];
    LabelInfo info = label.info;
    info.name = name;
    return document.SetLabelInfo(label.id, info);
}

// Works as RenameRow does, with the same check, and replaces only the colour.
bool LabelPanel::RecolourRow(int row, unsigned char r, unsigned char g, unsigned char b) {
    if (row < 0 || size_t(row) >= document.LabelRows().size()) return false;
    const StoredLabel label = document.LabelRows()[size_t(row)];
    LabelInfo info = label.info;
    info.colour = {r, g, b};
    return document.SetLabelInfo(label.id, info);
}

// The name is stored as text, and Refill looks it up again to set the choice.
bool LabelPanel::SetPropertyOfRow(int row, const std::string& name) {
    if (row < 0 || size_t(row) >= document.LabelRows().size()) return false;
    const StoredLabel label = document.LabelRows()[size_t(row)];
    LabelInfo info = label.info;
    info.property = name;
    return document.SetLabelInfo(label.id, info);
}

void LabelPanel::RenameActive() {
    const int row = document.ActiveRow();
    if (row < 0) return;
    wxTextEntryDialog dialog(this, "Name of the label", "Rename label",
                             wxString::FromUTF8(document.LabelRows()[size_t(row)].info.name));
    // Cancelling leaves the name untouched.
    if (dialog.ShowModal() != wxID_OK) return;
    RenameRow(row, dialog.GetValue().ToStdString(wxConvUTF8));
}

void LabelPanel::RecolourActive() {
    const int row = document.ActiveRow();
    if (row < 0) return;
    // This refers into the document's table, so it is read only before the dialog runs.
    const auto& c = document.LabelRows()[size_t(row)].info.colour;
    wxColourData data;
    data.SetColour(wxColour(c[0], c[1], c[2]));
    wxColourDialog dialog(this, &data);
    if (dialog.ShowModal() != wxID_OK) return;
    // Only red, green and blue are passed on, as a label's colour has no alpha.
    const wxColour chosen = dialog.GetColourData().GetColour();
    RecolourRow(row, chosen.Red(), chosen.Green(), chosen.Blue());
}
