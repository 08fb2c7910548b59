// Starts wxWidgets once for the whole GUI test binary; the tests build real windows.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// A toolkit assertion in the program would show a modal message box to a user and stop the
// window until answered: in a test it fails the test that triggered it.
void FailOnAssert(const wxString& file, int line, const wxString& function, const wxString& condition,
                  const wxString& message) {
    ADD_FAILURE_AT(file.utf8_str().data(), line)
        << "wxWidgets assertion " << condition.utf8_str().data() << " in " << function.utf8_str().data() << ": "
        << message.utf8_str().data();
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();  // discovery needs no display
    // Every main window reads the preferences store in the home folder: the tests get their own.
    char home[] = "/tmp/carvell-gui-tests-XXXXXX";
    if (::mkdtemp(home)) ::setenv("HOME", home, 1);
    // Autosaves go under HOME too, never into a data folder of the user running the tests.
    ::unsetenv("XDG_DATA_HOME");
    wxApp::SetInstance(new wxApp());  // without it wxEntryStart makes a console app and GTK aborts
    if (!wxEntryStart(argc, argv)) return 1;
    wxTheApp->CallOnInit();
    wxSetAssertHandler(FailOnAssert);
    const int rc = RUN_ALL_TESTS();
    wxEntryCleanup();
    return rc;
}
