// Several labels in the real main window: Ctrl-N, the label panel's clicks, the keys 1 to 9
// over a view, the lock, the filter of a long table, delete and its undo, the readout, and the
// colours the three views draw, driven by real pointer moves, presses and keys through the X
// server on a volume of several history blocks.
#include "CommandsTestSupport.h"
#include "GuiTestSupport.h"

#include "LabelFiles.h"

#include "LabelPanel.h"

#include <wx/choice.h>
#include "ViewArea.h"

#include <wx/button.h>
#include <wx/eventfilter.h>
#include <wx/listctrl.h>
#include <wx/statusbr.h>
#include <wx/textctrl.h>
#include <wx/testing.h>
#include <wx/textdlg.h>
#include <wx/uiaction.h>

#include <cstring>
#include <filesystem>

namespace {

constexpr int kZoom = 6;
const Point3i kDims(40, 36, 20);

// A bright block, the organ (grey 200), in a dark background (grey 50), through the middle
// slice of every view (x 20, y 18, z 10).
bool InOrgan(int x, int y, int z) { return x >= 12 && x <= 28 && y >= 12 && y <= 24 && z >= 6 && z <= 14; }
float Organ(int x, int y, int z) { return InOrgan(x, y, z) ? 200.0f : 50.0f; }

class ButtonEvents : public wxEventFilter {
public:
    int presses = 0, releases = 0, keys = 0;
    int FilterEvent(wxEvent& event) override {
        const wxEventType type = event.GetEventType();
        if (type == wxEVT_LEFT_DOWN || type == wxEVT_RIGHT_DOWN) ++presses;
        else if (type == wxEVT_LEFT_UP || type == wxEVT_RIGHT_UP) ++releases;
        else if (type == wxEVT_KEY_UP) ++keys;
        return Event_Skip;
    }
};

// Answers the rename dialog with a name, as a user typing it and pressing OK.
class TypeName : public wxExpectModalBase<wxTextEntryDialog, TypeName> {
public:
    explicit TypeName(const wxString& name) : name(name) {}

protected:
    int OnInvoked(wxTextEntryDialog* dialog) const override {
        shown = dialog->GetValue();
        dialog->SetValue(name);
        return wxID_OK;
    }

public:
    wxString name;
    static inline wxString shown;
};

class LabelPanelTest : public guitest::MainWindowTest {
protected:
    void SetUp() override {
        wxEvtHandler::AddFilter(&events);
        guitest::MainWindowTest::SetUp();
        guitest::FillScreen(window);
        pointer.MouseMove(window->GetScreenPosition() + window->GetClientAreaOrigin() + wxPoint(700, 20));
        guitest::Pump(30);
        ASSERT_TRUE(LoadVolume(guitest::MakeVolume(kDims, Point3d(1, 1, 1), Organ)));
        window->GetDocument().SetZoom(kZoom);
        window->GetClientArea()->LayoutViews(kZoom);
        guitest::Pump();
        ASSERT_EQ(window->ViewOfPlane(1)->GetClientSize(), wxSize(kDims.x * kZoom, kDims.y * kZoom));
        panel = window->GetLabelPanel();
        ASSERT_NE(panel, nullptr);
        // Hidden with one label, so that the window looks as it always has.
        ASSERT_FALSE(panel->IsShown());
        ASSERT_EQ(window->GetClientArea()->GetSize().x, window->GetClientSize().x);
    }
    void TearDown() override {
        guitest::MainWindowTest::TearDown();
        wxEvtHandler::RemoveFilter(&events);
    }
    Document& Doc() { return window->GetDocument(); }
    // The table came beside the views and the views were fitted to what is left: back to the
    // test's zoom, so that voxels lie where the pixels say.
    void PanelShown() {
        ASSERT_TRUE(guitest::WaitFor([&] { return panel->IsShownOnScreen(); }));
        guitest::Pump(30);
        EXPECT_EQ(window->GetClientArea()->GetSize().x, window->GetClientSize().x - LabelPanel::kWidth);
        Doc().SetZoom(kZoom);
        window->GetClientArea()->LayoutViews(kZoom);
        guitest::Pump();
        ASSERT_EQ(window->ViewOfPlane(1)->GetClientSize(), wxSize(kDims.x * kZoom, kDims.y * kZoom));
    }

    // The client pixel of a view at the centre of voxel (a, b) of its two axes (across, down
    // counted in voxels along the view's axes, z upwards in XZ and YZ).
    wxPoint Pixel(int plane, int across, int up) {
        const int down = plane == 1 ? up : kDims.z - 1 - up;
        return wxPoint(across * kZoom + kZoom / 2, down * kZoom + kZoom / 2);
    }
    void MoveTo(ImageWindow* view, wxPoint client) {
        pointer.MouseMove(view->ClientToScreen(client));
        ASSERT_TRUE(guitest::WaitFor([&] { return view->mouseInside && view->mousePos == client; }));
        guitest::Pump(20);
    }
    void Click(int button = wxMOUSE_BTN_LEFT) {
        const int p = events.presses, r = events.releases;
        pointer.MouseDown(button);
        ASSERT_TRUE(guitest::WaitFor([&] { return events.presses > p; }));
        guitest::Pump(20);
        pointer.MouseUp(button);
        ASSERT_TRUE(guitest::WaitFor([&] { return events.releases > r; }));
        guitest::Pump(20);
    }
    void ClickOn(wxWindow* w, wxPoint client) {
        pointer.MouseMove(w->ClientToScreen(client));
        guitest::Pump(30);
        Click();
    }
    // A key with the pointer where it is, waited for until its release reached the program.
    void Key(int code, int modifiers = wxMOD_NONE) {
        const int before = events.keys;
        pointer.Char(code, modifiers);
        guitest::WaitFor([&] { return events.keys > before; });
        guitest::Pump(30);
    }
    // Fills the organ with the bucket from the middle voxel of the view of `plane`.
    void FillOrganIn(int plane, int button = wxMOUSE_BTN_LEFT) {
        ImageWindow* view = window->ViewOfPlane(plane);
        const wxPoint at = plane == 1 ? Pixel(1, 20, 18) : plane == 2 ? Pixel(2, 20, 10) : Pixel(3, 18, 10);
        MoveTo(view, at);
        Click(button);
    }
    float Value(std::uint32_t id) { return Doc().LabelValueAt(id, 20, 18, 10); }
    guitest::Rgb Blend(const std::array<std::uint8_t, 3>& c, int grey) {
        const double a = Doc().Display().overlayAlpha;
        return guitest::Rgb(int(c[0] * a + grey * (1 - a)), int(c[1] * a + grey * (1 - a)), int(c[2] * a + grey * (1 - a)));
    }
    guitest::Rgb Shown(int plane) {
        ImageWindow* view = window->ViewOfPlane(plane);
        const wxPoint at = plane == 1 ? Pixel(1, 20, 18) : plane == 2 ? Pixel(2, 20, 10) : Pixel(3, 18, 10);
        const wxImage image = guitest::RenderedImage(view);
        return guitest::PixelAt(view->displayImage, at.x, at.y);
    }
    wxPoint Cell(int item, int column) { return panel->CellRect(item, column).GetPosition() + wxPoint(8, 4); }

    wxUIActionSimulator pointer;
    ButtonEvents events;
    LabelPanel* panel = nullptr;
};

TEST_F(LabelPanelTest, CtrlNKeysAndFillsInEveryViewPaintTheActiveLabelAndTakeFromTheOther) {
    window->SelectTool(Bucket);
    Doc().SetPaintOverMode(PaintOver::AllLabels);
    ASSERT_EQ(1u, Doc().LabelRows().size());
    const std::uint32_t first = Doc().ActiveLabelId();
    // One label: the organ fills in the overlay colour, as always.
    FillOrganIn(1);
    ASSERT_GT(Value(first), 0.5f);
    const DisplaySettings& d = Doc().Display();
    EXPECT_EQ(Blend({std::uint8_t(d.overlayR), std::uint8_t(d.overlayG), std::uint8_t(d.overlayB)}, 255), Shown(1));
    Key(WXK_CONTROL_Z, wxMOD_CONTROL);
    Key('z', wxMOD_CONTROL);

    MoveTo(window->ViewOfPlane(1), Pixel(1, 2, 2));
    Key('n', wxMOD_CONTROL);
    ASSERT_EQ(2u, Doc().LabelRows().size());
    PanelShown();
    const std::uint32_t second = Doc().ActiveLabelId();
    ASSERT_NE(first, second);
    EXPECT_EQ(2, panel->list->GetItemCount());
    EXPECT_EQ("Label 2", panel->list->GetItemText(1, LabelPanel::kNameColumn));

    // Label 2 fills the organ from the XY view; each view draws it in its colour.
    FillOrganIn(1);
    ASSERT_GT(Value(second), 0.5f);
    const auto colour2 = Doc().LabelRows()[1].info.colour;
    for (int plane : {1, 2, 3}) EXPECT_EQ(Blend(colour2, 255), Shown(plane)) << "plane " << plane;

    // Key 1 over the XZ view: label 1 fills from there and takes all of the organ's value.
    MoveTo(window->ViewOfPlane(2), Pixel(2, 2, 2));
    Key('1');
    ASSERT_EQ(first, Doc().ActiveLabelId());
    FillOrganIn(2);
    EXPECT_GT(Value(first), 0.5f);
    EXPECT_LT(Value(second), 0.5f);
    EXPECT_LE(Value(first) + Value(second), 1.0f + 1e-6f);
    const auto colour1 = Doc().LabelRows()[0].info.colour;
    for (int plane : {1, 2, 3}) EXPECT_EQ(Blend(colour1, 255), Shown(plane)) << "plane " << plane;

    // The right button in the YZ view erases label 1 only: label 2 gets nothing back.
    const float secondBefore = Value(second);
    FillOrganIn(3, wxMOUSE_BTN_RIGHT);
    EXPECT_LT(Value(first), 0.5f);
    EXPECT_EQ(secondBefore, Value(second));

    // Key 2 over the YZ view makes label 2 active; keys past the table's end change nothing.
    MoveTo(window->ViewOfPlane(3), Pixel(3, 2, 2));
    Key('2');
    EXPECT_EQ(second, Doc().ActiveLabelId());
    Key('9');
    EXPECT_EQ(second, Doc().ActiveLabelId());

    // Two undos: the erase, then the fill that took from label 2, which gets its value back.
    Key('z', wxMOD_CONTROL);
    EXPECT_GT(Value(first), 0.5f);
    Key('z', wxMOD_CONTROL);
    EXPECT_GT(Value(second), 0.5f);
    EXPECT_EQ(0.0f, Value(first));
    for (int plane : {1, 2, 3}) EXPECT_EQ(Blend(colour2, 255), Shown(plane)) << "plane " << plane;
}

TEST_F(LabelPanelTest, TwoDimensionalStrokeTakesFromTheOtherLabelOnItsSliceOnly) {
    window->SelectTool(Bucket);
    Doc().SetPaintOverMode(PaintOver::AllLabels);
    const std::uint32_t first = Doc().ActiveLabelId();
    FillOrganIn(1);
    ASSERT_GT(Value(first), 0.5f);
    MoveTo(window->ViewOfPlane(2), Pixel(2, 2, 2));
    Key('n', wxMOD_CONTROL);
    PanelShown();
    const std::uint32_t second = Doc().ActiveLabelId();
    Key('m', wxMOD_CONTROL);
    ASSERT_FALSE(Doc().PaintMode3D());
    const float beside = Doc().LabelValueAt(first, 20, 17, 10);
    const float before = Value(first);
    // A stroke of the paint brush along x in the XZ view, which shows the slice y = 18.
    window->SelectTool(Paintbrush);
    ImageWindow* xz = window->ViewOfPlane(2);
    MoveTo(xz, Pixel(2, 14, 10));
    const int p = events.presses, r = events.releases;
    pointer.MouseDown(wxMOUSE_BTN_LEFT);
    ASSERT_TRUE(guitest::WaitFor([&] { return events.presses > p; }));
    for (int round = 0; round < 2; ++round)
        for (int x = 15; x <= 26; ++x) MoveTo(xz, Pixel(2, round ? 40 - x : x, 10));
    pointer.MouseUp(wxMOUSE_BTN_LEFT);
    ASSERT_TRUE(guitest::WaitFor([&] { return events.releases > r; }));
    guitest::Pump(30);
    EXPECT_GT(Value(second), 0.1f);
    EXPECT_LT(Value(first), before);
    EXPECT_LE(double(Value(first)) + Value(second), 1.0 + 1e-6);
    // The slice beside the stroke keeps label 1 as it was and gets nothing of label 2.
    EXPECT_EQ(beside, Doc().LabelValueAt(first, 20, 17, 10));
    EXPECT_EQ(0.0f, Doc().LabelValueAt(second, 20, 17, 10));
    // One undo step gives label 1 its value back on the slice.
    MoveTo(xz, Pixel(2, 2, 2));
    Key('z', wxMOD_CONTROL);
    EXPECT_EQ(before, Value(first));
    EXPECT_EQ(0.0f, Value(second));
}

TEST_F(LabelPanelTest, PanelClicksActivateLockDeleteAndTheReadoutNamesTheLabel) {
    window->SelectTool(Bucket);
    Doc().SetPaintOverMode(PaintOver::AllLabels);
    Doc().NewLabel();
    Doc().NewLabel();
    PanelShown();
    ASSERT_EQ(3, panel->list->GetItemCount());
    const std::uint32_t one = Doc().LabelRows()[0].id, two = Doc().LabelRows()[1].id;

    // A click on the second row's name makes it active; it fills the organ.
    ClickOn(panel->list, Cell(1, LabelPanel::kNameColumn));
    ASSERT_EQ(two, Doc().ActiveLabelId());
    FillOrganIn(1);
    ASSERT_GT(Value(two), 0.5f);
    const LabelLayers painted = Doc().Labels();

    // The readout names the label under the pointer.
    MoveTo(window->ViewOfPlane(1), Pixel(1, 20, 18));
    const wxString expected = wxString::Format("Label 2 %.3f", double(Value(two)));
    ASSERT_TRUE(guitest::WaitFor([&] { return window->GetStatusBar()->GetStatusText(4) == expected; }))
        << window->GetStatusBar()->GetStatusText(4) << " against " << expected;

    // Label 2 locked by a click in its Locked cell; label 1 fills over it and changes nothing.
    ClickOn(panel->list, Cell(0, LabelPanel::kValueColumn));
    ASSERT_EQ(one, Doc().ActiveLabelId());
    ClickOn(panel->list, Cell(1, LabelPanel::kLockedColumn));
    ASSERT_TRUE(Doc().LabelRows()[1].info.locked);
    EXPECT_EQ("yes", panel->list->GetItemText(1, LabelPanel::kLockedColumn));
    EXPECT_EQ(one, Doc().ActiveLabelId());
    FillOrganIn(1);
    EXPECT_EQ(0.0f, Value(one));
    const LabelLayers after = Doc().Labels();
    ASSERT_EQ(painted.layers[1].blocks.size(), after.layers[1].blocks.size());
    for (size_t i = 0; i < after.layers[1].blocks.size(); ++i)
        EXPECT_EQ(painted.layers[1].blocks[i].second, after.layers[1].blocks[i].second);

    // Hidden by a click in its Shown cell, label 2 is not drawn: the organ shows grey.
    ClickOn(panel->list, Cell(1, LabelPanel::kShownColumn));
    ASSERT_FALSE(Doc().LabelRows()[1].info.visible);
    EXPECT_EQ(guitest::Rgb(255), Shown(1));

    // Delete with the panel's button, then Ctrl-Z: the label and its voxels come back.
    ClickOn(panel->list, Cell(1, LabelPanel::kNameColumn));
    ASSERT_EQ(two, Doc().ActiveLabelId());
    wxButton* remove = nullptr;
    for (wxWindow* child : panel->GetChildren())
        if (auto* b = dynamic_cast<wxButton*>(child); b && b->GetLabel() == "Delete") remove = b;
    ASSERT_NE(remove, nullptr);
    ClickOn(remove, wxPoint(5, 5));
    ASSERT_EQ(2u, Doc().LabelRows().size());
    EXPECT_EQ(2, panel->list->GetItemCount());
    EXPECT_EQ(0.0f, Doc().LabelValueAt(Doc().ActiveLabelId(), 20, 18, 10));
    MoveTo(window->ViewOfPlane(1), Pixel(1, 2, 2));
    Key('z', wxMOD_CONTROL);
    ASSERT_EQ(3u, Doc().LabelRows().size());
    EXPECT_EQ(3, panel->list->GetItemCount());
    EXPECT_GT(Value(two), 0.5f);
}

TEST_F(LabelPanelTest, RenameFromTheLabelsMenuAndRecolourAreUndoSteps) {
    Doc().NewLabel();
    PanelShown();
    auto command = [&](int id) {
        wxCommandEvent event(wxEVT_MENU, id);
        event.SetEventObject(window);
        window->ProcessWindowEvent(event);
        guitest::Pump();
    };
    wxTEST_DIALOG(command(ID_RENAME_LABEL), TypeName("Tumour"));
    EXPECT_EQ("Label 2", TypeName::shown);
    EXPECT_EQ("Tumour", Doc().LabelRows()[1].info.name);
    EXPECT_EQ("Tumour", panel->list->GetItemText(1, LabelPanel::kNameColumn));
    EXPECT_EQ("rename label", Doc().UndoName());
    // A new colour, as the colour dialog's OK hands it over: one more step.
    ASSERT_TRUE(panel->RecolourRow(1, 10, 20, 250));
    EXPECT_EQ("recolour label", Doc().UndoName());
    MoveTo(window->ViewOfPlane(1), Pixel(1, 2, 2));
    Key('z', wxMOD_CONTROL);
    Key('z', wxMOD_CONTROL);
    EXPECT_EQ("Label 2", Doc().LabelRows()[1].info.name);
    EXPECT_EQ("Label 2", panel->list->GetItemText(1, LabelPanel::kNameColumn));
}

// The anatomy choice follows the active label and sets its property as one undo step.
TEST_F(LabelPanelTest, AnatomyChoiceFollowsTheActiveLabelAndIsAnUndoStep) {
    Doc().NewLabel();
    PanelShown();
    ASSERT_NE(panel->property, nullptr);
    EXPECT_EQ("Tissue", panel->property->GetStringSelection());
    // Chosen as the choice's own event hands it over.
    ASSERT_TRUE(panel->property->SetStringSelection("Liver"));
    wxCommandEvent chosen(wxEVT_CHOICE, panel->property->GetId());
    chosen.SetEventObject(panel->property);
    chosen.SetInt(panel->property->GetSelection());
    panel->property->ProcessWindowEvent(chosen);
    guitest::Pump();
    EXPECT_EQ("Liver", Doc().LabelRows()[1].info.property);
    EXPECT_EQ("Tissue", Doc().LabelRows()[0].info.property);
    EXPECT_EQ("change label property", Doc().UndoName());
    // The first row made active shows its own property; back on the second, Liver again.
    ClickOn(panel->list, Cell(0, LabelPanel::kNameColumn));
    ASSERT_EQ(Doc().LabelRows()[0].id, Doc().ActiveLabelId());
    EXPECT_EQ("Tissue", panel->property->GetStringSelection());
    ClickOn(panel->list, Cell(1, LabelPanel::kNameColumn));
    EXPECT_EQ("Liver", panel->property->GetStringSelection());
    MoveTo(window->ViewOfPlane(1), Pixel(1, 2, 2));
    Key('z', wxMOD_CONTROL);
    EXPECT_EQ("Tissue", Doc().LabelRows()[1].info.property);
    EXPECT_EQ("Tissue", panel->property->GetStringSelection());
}

TEST_F(LabelPanelTest, FilterNarrowsAnAtlasOfSevenHundredLabels) {
    LabelLayers atlas = Doc().Labels();
    atlas.table.clear();
    atlas.layers.clear();
    for (int v = 1; v <= 700; ++v) {
        LabelInfo l;
        l.value = std::uint16_t(v);
        l.name = "Region " + std::to_string(v);
        l.colour = {std::uint8_t(v * 7), std::uint8_t(v * 13), std::uint8_t(v * 29)};
        atlas.table.push_back(l);
        atlas.layers.emplace_back();
    }
    ASSERT_TRUE(Doc().ReplaceLabels(atlas));
    guitest::Pump();
    ASSERT_EQ(700, panel->list->GetItemCount());
    ClickOn(panel->filter, wxPoint(10, 5));
    // Typed in the box, a space is text (not Display > Toggle segmentation), and so are digits
    // (not the keys that pick a label): Region 69 and 690 ... 699.
    const bool segmentationShown = Doc().Display().segmentationVisible;
    pointer.Text("region 69");
    ASSERT_TRUE(guitest::WaitFor([&] { return panel->list->GetItemCount() == 11; })) << panel->list->GetItemCount() << " rows for " << panel->filter->GetValue();
    EXPECT_EQ("Region 69", panel->list->GetItemText(0, LabelPanel::kNameColumn));
    EXPECT_EQ("Region 699", panel->list->GetItemText(10, LabelPanel::kNameColumn));
    EXPECT_EQ(segmentationShown, Doc().Display().segmentationVisible);
    // A click on a filtered row activates the label of that row of the table.
    ClickOn(panel->list, Cell(3, LabelPanel::kNameColumn));
    EXPECT_EQ("Region 692", Doc().LabelRows()[size_t(Doc().ActiveRow())].info.name);
    // A value typed alone finds its label.
    panel->filter->SetFocus();
    panel->filter->SelectAll();
    pointer.Text("700");
    ASSERT_TRUE(guitest::WaitFor([&] { return panel->list->GetItemCount() == 1; })) << panel->filter->GetValue();
    EXPECT_EQ("700", panel->list->GetItemText(0, LabelPanel::kValueColumn));
}

}  // namespace

namespace {

// Every label's table row and values over the whole grid, bit for bit.
void ExpectSameLabels(const LabelLayers& a, const LabelLayers& b) {
    ASSERT_EQ(a.table.size(), b.table.size());
    for (size_t row = 0; row < a.table.size(); ++row) {
        SCOPED_TRACE("row " + std::to_string(row));
        EXPECT_EQ(a.table[row].value, b.table[row].value);
        EXPECT_EQ(a.table[row].name, b.table[row].name);
        EXPECT_EQ(a.table[row].colour, b.table[row].colour);
        const std::vector<float> x = denseLayer(a, row), y = denseLayer(b, row);
        ASSERT_EQ(x.size(), y.size());
        EXPECT_EQ(std::memcmp(x.data(), y.data(), x.size() * sizeof(float)), 0);
    }
}

}  // namespace

TEST_F(LabelPanelTest, CtrlSKeepsEveryLabelAndCtrlLBringsThemBackBitForBit) {
    window->SelectTool(Bucket);
    Doc().SetPaintOverMode(PaintOver::AllLabels);
    const std::uint32_t first = Doc().ActiveLabelId();
    FillOrganIn(1);
    MoveTo(window->ViewOfPlane(2), Pixel(2, 2, 2));
    Key('n', wxMOD_CONTROL);
    PanelShown();
    const std::uint32_t second = Doc().ActiveLabelId();
    // Label 2: a stroke of soft dabs across the organ in the YZ view, taking from label 1.
    window->SelectTool(Paintbrush);
    ImageWindow* yz = window->ViewOfPlane(3);
    MoveTo(yz, Pixel(3, 6, 10));
    const int p = events.presses, r = events.releases;
    pointer.MouseDown(wxMOUSE_BTN_LEFT);
    ASSERT_TRUE(guitest::WaitFor([&] { return events.presses > p; }));
    for (int y = 7; y <= 30; ++y) MoveTo(yz, Pixel(3, y, 10 + y % 3));
    pointer.MouseUp(wxMOUSE_BTN_LEFT);
    ASSERT_TRUE(guitest::WaitFor([&] { return events.releases > r; }));
    guitest::Pump(30);
    ASSERT_GT(Doc().LabelValueAt(second, 20, 18, 10), 0.0f);
    ASSERT_GT(Doc().LabelValueAt(first, 20, 14, 8), 0.5f);
    const LabelLayers painted = Doc().Labels();
    ASSERT_GT(voxelsAbove(painted)[0], 0);
    ASSERT_GT(painted.layers[1].blocks.size(), 1u) << "the stroke reaches several blocks";
    ASSERT_LT(Doc().LabelValueAt(first, 20, 18, 10), 1.0f) << "the stroke took from label 1";
    ASSERT_TRUE(Doc().Modified());

    // A VTK file would keep only the active label: refused, nothing written, still unsaved.
    {
        guitest::ScriptedDialogs user;
        user.Choose(temp.path("work.vtk"));
        Key('s', wxMOD_CONTROL);
        ASSERT_EQ(user.shown.size(), 2u);
        EXPECT_EQ(user.shown[0].caption, "Carvell segmentation (*.cseg)|*.cseg|VTK files (*.vtk)|*.vtk");
        EXPECT_EQ(user.shown[0].fileName, "volume-seg.cseg");
        EXPECT_EQ(user.shown[1].message,
                  "Could not save segmentation.\nA VTK file holds one label; save as .cseg to keep all 2 labels, or "
                  "export the active label with File > Export segmentation.");
        EXPECT_FALSE(std::filesystem::exists(temp.path("work.vtk")));
        EXPECT_TRUE(Doc().Modified());
    }
    // A name without a suffix becomes a .cseg with several labels.
    {
        guitest::ScriptedDialogs user;
        user.Choose(temp.path("work"));
        Key('s', wxMOD_CONTROL);
        EXPECT_EQ(user.shown.size(), 1u) << "no message on success";
    }
    ASSERT_TRUE(std::filesystem::exists(temp.path("work.cseg")));
    EXPECT_FALSE(Doc().Modified());

    // Starting again on the volume: the table stays but every value is gone; then Ctrl-L brings
    // every label back.
    ASSERT_TRUE(window->LoadVolumeFile(temp.path("volume.vtk")));
    guitest::Pump(30);
    for (const SparseLayer& layer : Doc().Labels().layers) ASSERT_TRUE(layer.blocks.empty());
    MoveTo(window->ViewOfPlane(1), Pixel(1, 2, 2));
    {
        guitest::ScriptedDialogs user;
        user.Choose(temp.path("work.cseg"));
        Key('l', wxMOD_CONTROL);
        EXPECT_EQ(user.shown.size(), 1u) << "no message on success";
    }
    ExpectSameLabels(Doc().Labels(), painted);
    EXPECT_FALSE(Doc().Modified()) << "a loaded .cseg counts as saved";
    PanelShown();
    EXPECT_EQ(2, panel->list->GetItemCount());
}
