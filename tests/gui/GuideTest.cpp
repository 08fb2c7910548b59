// The user guide and the README tell users which keys to press. These tests hold their key
// tables to the real menu bar and to the keys the slice views take, so that a key changed in
// the program or in a document, or a command added or renamed, fails here instead of
// misleading a reader.
//
// Only the frame's own menu bar and its child windows are read: the documents describe what a
// user meets, whatever the main window's internals look like.
#include "ImageWindow.h"
#include "KeysAndMouseDialog.h"
#include "MainWindow.h"

#include <gtest/gtest.h>
#include <wx/accel.h>
#include <wx/app.h>
#include <wx/listctrl.h>
#include <wx/menu.h>

#include <fstream>
#include <map>
#include <set>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Trim(const std::string& s) {
    const size_t first = s.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// A Markdown table with the heading ("## ..." or "### ...") it stands under.
struct Table {
    std::string heading;
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
};

std::vector<std::string> Cells(const std::string& line) {
    std::vector<std::string> cells;
    std::string rest = Trim(line);
    if (rest.size() < 2 || rest.front() != '|' || rest.back() != '|') return cells;
    rest = rest.substr(1, rest.size() - 2);
    size_t start = 0;
    for (;;) {
        const size_t bar = rest.find('|', start);
        cells.push_back(Trim(rest.substr(start, bar - start)));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    return cells;
}

std::vector<Table> Tables(const std::string& text) {
    std::vector<Table> tables;
    std::istringstream in(text);
    std::string line, heading;
    bool inTable = false;
    while (std::getline(in, line)) {
        if (line.rfind("#", 0) == 0) heading = Trim(line.substr(line.find_first_not_of('#')));
        const std::vector<std::string> cells = Cells(line);
        if (cells.empty()) {
            inTable = false;
            continue;
        }
        if (!inTable) {
            tables.push_back({heading, cells, {}});
            inTable = true;
        } else if (cells[0].find("---") != 0) {
            tables.back().rows.push_back(cells);
        }
    }
    return tables;
}

// An accelerator written as the documents write keys: "Ctrl-O", "Ctrl-Backspace", "Space".
std::string KeyName(const wxAcceleratorEntry& accel) {
    std::string name;
    if (accel.GetFlags() & wxACCEL_CTRL) name += "Ctrl-";
    if (accel.GetFlags() & wxACCEL_ALT) name += "Alt-";
    if (accel.GetFlags() & wxACCEL_SHIFT) name += "Shift-";
    const int code = accel.GetKeyCode();
    if (code == WXK_BACK) return name + "Backspace";
    if (code == WXK_SPACE) return name + "Space";
    if (code == WXK_DELETE) return name + "Delete";
    if (code == WXK_RETURN) return name + "Enter";
    if (code >= WXK_F1 && code <= WXK_F12) return name + "F" + std::to_string(code - WXK_F1 + 1);
    if (code > ' ' && code < 127) return name + char(code >= 'a' && code <= 'z' ? code - 'a' + 'A' : code);
    return name + "<key code " + std::to_string(code) + ">";
}

struct MenuCommand {
    std::string menu;   // "File"
    std::string label;  // "Load volume"
    std::string key;    // "Ctrl-O", or empty when the command has none
};

std::vector<MenuCommand> MenuCommands(wxMenuBar* bar) {
    std::vector<MenuCommand> commands;
    for (size_t m = 0; m < bar->GetMenuCount(); ++m) {
        const std::string menu = bar->GetMenuLabelText(m).ToStdString();
        for (wxMenuItem* item : bar->GetMenu(m)->GetMenuItems()) {
            if (item->IsSeparator()) continue;
            std::unique_ptr<wxAcceleratorEntry> accel(item->GetAccel());
            commands.push_back({menu, item->GetItemLabelText().ToStdString(), accel ? KeyName(*accel) : ""});
        }
    }
    return commands;
}

// Keys that reach a view rather than a menu, as the documents name them.
const std::map<std::string, int> kViewKeyCodes = {
    {"Up arrow", WXK_UP}, {"Down arrow", WXK_DOWN},
    {"Left arrow", WXK_LEFT}, {"Right arrow", WXK_RIGHT},
    {"Page up", WXK_PAGEUP}, {"Page down", WXK_PAGEDOWN},
    {"Home", WXK_HOME}, {"End", WXK_END},
};

// Keys a tool takes with the pointer over a view (tested with the tool in ToolsTest).
const std::map<std::string, int> kToolKeys = {{"R", ClonebrushTool::kPickReferenceKey}};
// Keys the frame hands to the label table with the pointer over a view (tested in LabelPanelTest).
const std::set<std::string> kLabelKeys = {"1 to 9"};

void CollectViews(wxWindow* window, std::vector<ImageWindow*>& views) {
    for (wxWindow* child : window->GetChildren()) {
        if (auto* view = dynamic_cast<ImageWindow*>(child)) views.push_back(view);
        CollectViews(child, views);
    }
}

// True when every view handles the key itself instead of passing it on.
bool ViewsTakeKey(const std::vector<ImageWindow*>& views, int code) {
    for (ImageWindow* view : views) {
        wxKeyEvent event(wxEVT_KEY_DOWN);
        event.m_keyCode = code;
        event.SetEventObject(view);
        if (!view->ProcessWindowEvent(event)) return false;
    }
    return !views.empty();
}

class GuideKeys : public ::testing::Test {
protected:
    void SetUp() override {
        window = new MainWindow("Carvell");
        commands = MenuCommands(window->GetMenuBar());
        CollectViews(window, views);
    }
    void TearDown() override {
        window->Destroy();
        wxTheApp->ProcessPendingEvents();
        wxYield();
    }

    // Every table headed "Key" must name each menu accelerator once, in a row that names its
    // command as "Menu > Command", and may name besides only keys that the views take.
    void CheckKeyTables(const std::string& document) {
        SCOPED_TRACE(document);
        const std::string text = ReadText(std::string(CARVELL_SOURCE_DIR) + "/" + document);
        ASSERT_FALSE(text.empty());
        int keyTables = 0;
        for (const Table& table : Tables(text)) {
            if (table.header.empty() || table.header[0] != "Key") continue;
            ++keyTables;
            SCOPED_TRACE("table under \"" + table.heading + "\"");
            std::map<std::string, std::string> listed;
            for (const auto& row : table.rows) {
                ASSERT_GE(row.size(), 2u);
                const std::string key = row[0];
                EXPECT_EQ(listed.count(key), 0u) << key << " is listed twice";
                listed[key] = row[1];
                bool known = false;
                for (const MenuCommand& c : commands) known = known || c.key == key;
                if (known || kToolKeys.count(key) || kLabelKeys.count(key)) continue;
                const auto code = kViewKeyCodes.find(key);
                if (code == kViewKeyCodes.end()) {
                    ADD_FAILURE() << "\"" << key << "\" is neither a menu key nor a key the views know";
                } else {
                    EXPECT_TRUE(ViewsTakeKey(views, code->second)) << "the views do not take " << key;
                }
            }
            for (const MenuCommand& c : commands) {
                if (c.key.empty()) continue;
                const auto row = listed.find(c.key);
                if (row == listed.end()) {
                    ADD_FAILURE() << c.key << " (" << c.menu << " > " << c.label << ") is missing";
                    continue;
                }
                EXPECT_NE(row->second.find(c.menu + " > " + c.label), std::string::npos)
                    << c.key << " is " << c.menu << " > " << c.label << ", but the row says: " << row->second;
            }
        }
        EXPECT_EQ(keyTables, 1) << "one key table";
    }

    MainWindow* window = nullptr;
    std::vector<MenuCommand> commands;
    std::vector<ImageWindow*> views;
};

}  // namespace

TEST_F(GuideKeys, TheProbesCanFail) {
    // Without these the tests below could pass by reading nothing.
    ASSERT_EQ(views.size(), 3u);
    EXPECT_TRUE(ViewsTakeKey(views, WXK_UP));
    EXPECT_FALSE(ViewsTakeKey(views, WXK_F12));
    int withKeys = 0;
    for (const MenuCommand& c : commands) withKeys += c.key.empty() ? 0 : 1;
    EXPECT_GE(withKeys, 10);
    for (const MenuCommand& c : commands) EXPECT_EQ(c.key.find("<key code"), std::string::npos) << c.label;
}

TEST_F(GuideKeys, GuideKeyTableMatchesTheProgram) { CheckKeyTables("docs/user-guide.md"); }

TEST_F(GuideKeys, ReadmeKeyTableMatchesTheProgram) { CheckKeyTables("README.md"); }

// Each menu's section in the guide has a table of its commands: every command of the menu
// bar is there under its menu with its key (none where it has none), and nothing else is.
TEST_F(GuideKeys, GuideMenuTablesMatchTheMenuBar) {
    const std::string text = ReadText(std::string(CARVELL_SOURCE_DIR) + "/docs/user-guide.md");
    ASSERT_FALSE(text.empty());
    std::map<std::string, std::string> documented;  // "Menu > Command" to its key cell
    for (const Table& table : Tables(text)) {
        if (table.header.size() < 2 || table.header[0] != "Command" || table.header[1] != "Key") continue;
        for (const auto& row : table.rows) {
            ASSERT_GE(row.size(), 2u);
            documented[table.heading + " > " + row[0]] = row[1];
        }
    }
    for (const MenuCommand& c : commands) {
        const std::string name = c.menu + " > " + c.label;
        const auto row = documented.find(name);
        if (row == documented.end()) {
            ADD_FAILURE() << name << " is not in the guide's tables";
            continue;
        }
        EXPECT_EQ(row->second, c.key) << name;
        documented.erase(row);
    }
    for (const auto& stale : documented) ADD_FAILURE() << stale.first << " is in the guide but not in the menus";
}

// Help > Keys and mouse shows the guide's two tables, row for row: the window is where a user
// looks first, the guide where the tests hold keys to the program.
TEST_F(GuideKeys, KeysAndMouseWindowShowsTheGuideTables) {
    wxCommandEvent open(wxEVT_MENU, ID_KEYS_AND_MOUSE);
    open.SetEventObject(window);
    window->ProcessWindowEvent(open);
    KeysAndMouseDialog* dialog = window->GetKeysAndMouseDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->IsShown());
    EXPECT_EQ(dialog->GetTitle(), "Keys and mouse");

    const std::string text = ReadText(std::string(CARVELL_SOURCE_DIR) + "/docs/user-guide.md");
    auto rowsOf = [](const wxListCtrl* list) {
        std::vector<std::vector<std::string>> rows;
        for (long i = 0; i < list->GetItemCount(); ++i)
            rows.push_back({list->GetItemText(i, 0).utf8_string(), list->GetItemText(i, 1).utf8_string()});
        return rows;
    };
    int compared = 0;
    for (const Table& table : Tables(text)) {
        if (table.header.empty()) continue;
        const wxListCtrl* list = table.header[0] == "Key" ? dialog->keyList : table.header[0] == "Mouse" ? dialog->mouseList : nullptr;
        if (!list) continue;
        ++compared;
        SCOPED_TRACE("table headed " + table.header[0]);
        const auto shown = rowsOf(list);
        EXPECT_EQ(shown.size(), table.rows.size());
        for (size_t i = 0; i < std::max(shown.size(), table.rows.size()); ++i) {
            const std::string guide = i < table.rows.size() ? table.rows[i][0] + " | " + table.rows[i][1] : "(none)";
            const std::string window = i < shown.size() ? shown[i][0] + " | " + shown[i][1] : "(none)";
            EXPECT_EQ(window, guide) << "row " << i;
        }
    }
    EXPECT_EQ(compared, 2) << "the guide has a Key table and a Mouse table";
}
