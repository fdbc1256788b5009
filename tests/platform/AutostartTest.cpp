/*
 * Exercises XdgAutostart against a throwaway config directory, so the login entries of whoever
 * runs the tests stay untouched. The tests register an entry, read the desktop file back from disk
 * and compare status() with it, including when the test itself has written the file. Quoting of
 * the program path is checked separately through the static execValue().
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <fstream>
#include <sstream>

#include "platform/autostart/XdgAutostart.h"

namespace corvane {
namespace {

std::string readFile(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(XdgAutostart, RegistersAndUnregistersAnEntryInTheConfigHome) {
    QTemporaryDir home;
    // This folder does not exist yet, so a successful registration has to create it along with the
    // autostart folder inside it.
    const std::string config = home.path().toStdString() + "/config";
    XdgAutostart item("/opt/Corvane App/bin/corvane", config);
    EXPECT_EQ(item.status(), LaunchAtLogin::Status::notRegistered);
    EXPECT_EQ(item.unregisterItem(), std::nullopt);  // nothing to remove is fine

    EXPECT_EQ(item.registerItem(), std::nullopt);
    EXPECT_EQ(item.entryPath(), config + "/autostart/corvane.desktop");
    EXPECT_EQ(item.status(), LaunchAtLogin::Status::enabled);
    const std::string entry = readFile(item.entryPath());
    EXPECT_NE(entry.find("[Desktop Entry]\nType=Application\nName=Corvane\n"), std::string::npos);
    EXPECT_NE(entry.find("\nExec=\"/opt/Corvane App/bin/corvane\"\n"), std::string::npos);

    EXPECT_EQ(item.registerItem(), std::nullopt);  // again: replaced, still one entry
    EXPECT_EQ(item.unregisterItem(), std::nullopt);
    EXPECT_EQ(item.status(), LaunchAtLogin::Status::notRegistered);
}

TEST(XdgAutostart, QuotesTheProgramPathForTheExecLine) {
    struct Case {
        std::string path;
        std::string exec;
    };
    // Two layers of escaping apply. Inside the quotes a backslash goes before ", $, ` and \, and
    // then the desktop file's string rules double each backslash. One backslash in the path thus
    // becomes two and then four. A percent sign is doubled because a single one would begin a
    // field code.
    const Case cases[] = {
        {"/usr/bin/corvane", R"("/usr/bin/corvane")"},
        {"/home/a b/corvane", R"("/home/a b/corvane")"},
        {"/x/\"q\"/c", R"("/x/\\"q\\"/c")"},
        {"/x/$HOME/`c`", R"("/x/\\$HOME/\\`c\\`")"},
        {"/x/back\\slash", R"("/x/back\\\\slash")"},
        {"/x/100%/c", R"("/x/100%%/c")"},
    };
    for (const auto& c : cases) EXPECT_EQ(XdgAutostart::execValue(c.path), c.exec) << c.path;
}

TEST(XdgAutostart, ReportsTheSystemErrorAndChangesNothingOnFailure) {
    QTemporaryDir home;
    const std::string config = home.path().toStdString();
    // A plain file under the folder's name makes the failure certain even for root, which a
    // read-only folder would not.
    std::ofstream(config + "/autostart") << "a file where the folder should be";
    XdgAutostart item("/usr/bin/corvane", config);
    const auto error = item.registerItem();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, config + "/autostart: Not a directory");
    EXPECT_EQ(item.status(), LaunchAtLogin::Status::notRegistered);
}

TEST(XdgAutostart, AnEntryDesktopsSkipIsNotEnabled) {
    QTemporaryDir home;
    const std::string config = home.path().toStdString();
    XdgAutostart item("/usr/bin/corvane", config);
    ASSERT_EQ(item.registerItem(), std::nullopt);
    for (const char* line : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
        // Opening the stream truncates the file, so each pass tests one line alone. The temporary
        // closes at the end of the statement, before status() looks.
        std::ofstream(item.entryPath()) << "[Desktop Entry]\nType=Application\nExec=corvane\n" << line << "\n";
        EXPECT_EQ(item.status(), LaunchAtLogin::Status::notRegistered) << line;
    }
}

}  // namespace
}  // namespace corvane
