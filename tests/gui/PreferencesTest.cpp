// The persistent display settings: the store in the home folder and the dialog that edits
// them. Every test has a home folder of its own, made before the main window reads the store.
#include "CommandsTestSupport.h"
#include "GuiTestSupport.h"
#include "MainWindow.h"
#include "PreferencesDialog.h"

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/clrpicker.h>
#include <wx/slider.h>

#include <fstream>
#include <iterator>
#include <sys/stat.h>

namespace {

// The helpers work the dialog through the events its controls would send. The tests then compare
// three places that have to agree: the document's display values, the dialog's controls and the
// text of the store.
class Preferences : public guitest::MainWindowTest {
protected:
    // Where the toolkit keeps the store of the application "Carvell" on Linux.
    std::string StorePath() const { return home.path(".Carvell"); }

    // Uses stat(), which cannot create the file it asks about.
    bool StoreExists() const {
        struct stat info;
        return ::stat(StorePath().c_str(), &info) == 0;
    }

    // A missing store reads as an empty string, so tests that need the file itself check
    // StoreExists() as well.
    std::string StoreText() const {
        std::ifstream in(StorePath());
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Replaces the whole store, so settings not named in the text are absent from it. The
    // temporary stream closes at the end of the statement, and the text is complete before
    // anything reads it.
    void WriteStore(const std::string& text) const { std::ofstream(StorePath()) << text; }

    // A new run of the program: a fresh main window reading the store as it is now.
    void Restart() {
        // The old window's dialog and controls go with it: a pointer to them must not be kept
        // across a restart.
        guitest::DestroyMainWindow(window);
        window = guitest::MakeMainWindow();
    }

    // Asks the current window at each call, so the helpers keep working after Restart().
    PreferencesDialog& Dialog() { return *window->GetPreferencesDialog(); }

    // SetValue() sends no event, so the one a user's drag would cause is built here. The slider is
    // set first, so the handler finds the same value in the control and in the event.
    void MoveSlider(int value) {
        Dialog().opacitySlider->SetValue(value);
        wxCommandEvent event(wxEVT_SLIDER, ID_OPACITY);
        event.SetEventObject(Dialog().opacitySlider);
        event.SetInt(value);
        Dialog().opacitySlider->ProcessWindowEvent(event);
    }

    // As with the slider, SetColour() alone sends nothing and the handler would not run.
    void PickColour(wxColourPickerCtrl* picker, const wxColour& colour) {
        picker->SetColour(colour);
        wxColourPickerEvent event(picker, picker->GetId(), colour);
        picker->ProcessWindowEvent(event);
    }

    // A failed ASSERT leaves only this helper, and the calling test goes on.
    void Click(int id) {
        wxWindow* button = Dialog().FindWindow(id);
        ASSERT_NE(button, nullptr);
        wxCommandEvent event(wxEVT_BUTTON, id);
        event.SetEventObject(button);
        button->ProcessWindowEvent(event);
    }

    // Checks the document and the dialog but not the store, as the defaults hold both with no
    // store and after a reset.
    void ExpectDefaults() {
        EXPECT_EQ(window->GetDocument().Display().overlayR, 255);
        EXPECT_EQ(window->GetDocument().Display().overlayG, 255);
        EXPECT_EQ(window->GetDocument().Display().overlayB, 0);
        EXPECT_EQ(window->GetDocument().Display().overlayAlpha, 0.3f);
        EXPECT_EQ(window->GetDocument().Display().interfaceR, 150);
        EXPECT_EQ(window->GetDocument().Display().interfaceG, 230);
        EXPECT_EQ(window->GetDocument().Display().interfaceB, 150);
        EXPECT_TRUE(window->GetDocument().Display().softValues);
        EXPECT_EQ(Dialog().overlayColourPicker->GetColour(), wxColour(255, 255, 0));
        EXPECT_EQ(Dialog().opacitySlider->GetValue(), 30);
        EXPECT_EQ(Dialog().interfaceColourPicker->GetColour(), wxColour(150, 230, 150));
    }

    guitest::TemporaryHome home;  // before the window: the constructor reads the store
};

// The restart closes one window and opens another, so neither starting nor closing may create the
// store.
TEST_F(Preferences, FirstStartUsesTheDefaultsAndWritesNothing) {
    ExpectDefaults();
    EXPECT_EQ(Dialog().GetTitle(), "Preferences");
    Restart();
    EXPECT_FALSE(StoreExists());
}

TEST_F(Preferences, EveryChangeIsStoredAtOnceInTheHomeFolder) {
    MoveSlider(35);
    EXPECT_EQ(window->GetDocument().Display().overlayAlpha, 0.35f);
    ASSERT_TRUE(StoreExists());
    // The whole text is compared: moving one slider writes all the settings, in this order. The
    // opacity is stored in its short form, 0.35, and not as the float's longer expansion
    // 0.34999999.
    EXPECT_EQ(StoreText(),
              "SegmentationOverlay_R=255\nSegmentationOverlay_G=255\nSegmentationOverlay_B=0\n"
              "SegmentationOverlay_ALPHA=0.35\n"
              "InterfaceColour_R=150\nInterfaceColour_G=230\nInterfaceColour_B=150\nShowSoftValues=1\n");

    PickColour(Dialog().overlayColourPicker, wxColour(10, 20, 30));
    EXPECT_EQ(window->GetDocument().Display().overlayR, 10);
    EXPECT_EQ(window->GetDocument().Display().overlayB, 30);
    PickColour(Dialog().interfaceColourPicker, wxColour(200, 100, 0));
    EXPECT_EQ(window->GetDocument().Display().interfaceG, 100);
    EXPECT_NE(StoreText().find("SegmentationOverlay_G=20\n"), std::string::npos);
    EXPECT_NE(StoreText().find("InterfaceColour_R=200\n"), std::string::npos);

    // The new window can know the changes only from the store.
    Restart();
    EXPECT_EQ(window->GetDocument().Display().overlayR, 10);
    EXPECT_EQ(window->GetDocument().Display().overlayAlpha, 0.35f);
    EXPECT_EQ(window->GetDocument().Display().interfaceR, 200);
    EXPECT_EQ(Dialog().opacitySlider->GetValue(), 35);
    EXPECT_EQ(Dialog().interfaceColourPicker->GetColour(), wxColour(200, 100, 0));
}

// The expected positions are what single precision gives for the value times 100 with the fraction
// dropped. 0.53f lies slightly below 0.53 and its product just below 53, which leaves 52; the
// product for 0.35f rounds to exactly 35, so that position survives. The rows share one home
// folder and run in order, each starting from the store the last one left.
TEST_F(Preferences, OpacityTakesTheSinglePrecisionRoundTrip) {
    struct Row {
        const char* name;
        int moved;         // slider position chosen, or -1
        const char* stored;  // the store's text, written by the program or by hand
        float alpha;
        int shown;  // slider position at the next start
    } rows[] = {
        {"53 comes back as 52", 53, "0.53", 0.53f, 52},
        {"59 comes back as 58", 59, "0.59", 0.59f, 58},
        {"100 is exact", 100, "1", 1.0f, 100},
        {"a stored 0.357", -1, "0.357", 0.357f, 35},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.moved >= 0) MoveSlider(row.moved);
        else WriteStore(std::string("SegmentationOverlay_ALPHA=") + row.stored + "\n");
        // The line break in the search ends the value: without it, a stored 1.5 would also match
        // the row that expects 1.
        EXPECT_NE(StoreText().find(std::string("SegmentationOverlay_ALPHA=") + row.stored + "\n"), std::string::npos);
        Restart();
        EXPECT_EQ(window->GetDocument().Display().overlayAlpha, row.alpha);
        EXPECT_EQ(Dialog().opacitySlider->GetValue(), row.shown);
    }
}

TEST_F(Preferences, StoredValuesAreTakenAsTheyAreAndUnreadableOnesGiveDefaults) {
    // Covers three cases: numbers outside 0 to 255, text that is no number or only begins with
    // one, and keys left out. 12abc must give the default 150, not 12.
    WriteStore("SegmentationOverlay_R=300\nSegmentationOverlay_G=-4\nSegmentationOverlay_ALPHA=half\n"
               "InterfaceColour_R=12abc\nInterfaceColour_B=7\n");
    Restart();
    EXPECT_EQ(window->GetDocument().Display().overlayR, 300);
    EXPECT_EQ(window->GetDocument().Display().overlayG, -4);
    EXPECT_EQ(window->GetDocument().Display().overlayB, 0);
    EXPECT_EQ(window->GetDocument().Display().overlayAlpha, 0.3f);
    EXPECT_EQ(window->GetDocument().Display().interfaceR, 150);
    EXPECT_EQ(window->GetDocument().Display().interfaceB, 7);
    // The document keeps 300 and -4, but a wxColour channel holds one byte: 300 - 256 = 44 and -4
    // + 256 = 252.
    EXPECT_EQ(Dialog().overlayColourPicker->GetColour(), wxColour(44, 252, 0));

    // Either picker stores both colours as the pickers show them.
    PickColour(Dialog().interfaceColourPicker, wxColour(1, 2, 3));
    EXPECT_EQ(window->GetDocument().Display().overlayR, 44);
    EXPECT_NE(StoreText().find("SegmentationOverlay_R=44\n"), std::string::npos);
}

TEST_F(Preferences, ResetDefaultsRestoresControlsAndRemovesTheStore) {
    MoveSlider(80);
    PickColour(Dialog().overlayColourPicker, wxColour(0, 0, 255));
    ASSERT_TRUE(StoreExists());
    Click(ID_RESET_DEFAULTS);
    ExpectDefaults();
    EXPECT_FALSE(StoreExists());
    // A new start after the reset must find the defaults without a store and must not write one.
    Restart();
    ExpectDefaults();
    EXPECT_FALSE(StoreExists());
}

TEST_F(Preferences, TheStoreFollowsTheHomeFolderOfTheMoment) {
    MoveSlider(70);
    ASSERT_TRUE(StoreExists());
    {
        // Nothing in the toolkit may keep the first home folder: a second one starts afresh.
        guitest::TemporaryHome another;
        // The second folder has no store, so loading must replace the 0.7 in memory with the
        // default.
        window->LoadPreferences();
        EXPECT_EQ(window->GetDocument().Display().overlayAlpha, 0.3f);
        window->SavePreferences();
        // StoreExists() looks in the fixture's own folder, so the second one is asked directly.
        struct stat info;
        EXPECT_EQ(::stat(another.path(".Carvell").c_str(), &info), 0);
    }
    // The second home folder ended with its block, and the first counts again. Had the save above
    // gone to the first store, this would read 0.3 and not 0.7.
    window->LoadPreferences();
    EXPECT_EQ(window->GetDocument().Display().overlayAlpha, 0.7f);
}

TEST_F(Preferences, CommandShowsTheDialogAndOkCloses) {
    // Must exist before the command is sent, to record the dialog it shows; the recorded message
    // is the dialog's title.
    guitest::ScriptedDialogs user;
    wxCommandEvent event(wxEVT_MENU, ID_PREFERENCES);
    window->ProcessWindowEvent(event);
    ASSERT_EQ(user.shown.size(), 1u);
    EXPECT_EQ(user.shown[0].message, "Preferences");
    MoveSlider(45);
    Click(ID_PREFERENCES_OK);  // OK stores nothing more and undoes nothing
    EXPECT_FALSE(Dialog().IsShown());
    EXPECT_EQ(window->GetDocument().Display().overlayAlpha, 0.45f);
}

}  // namespace
