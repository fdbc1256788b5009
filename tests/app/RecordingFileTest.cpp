/*
 * Checks how recordings are named and written: the local date and a cleaned label make the name,
 * and a finished JSON file appears in the folder or an error is thrown. The name tests call
 * fileName and slug directly, while the others save into a temporary folder or scratch disk and
 * then list what is there. Some tests change the time zone, the data folder or the application's
 * names, which belong to the whole process, and put them back at the end.
 */
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "app/RecordingFile.h"
#include "fakes/ScratchDisk.h"
#include "engine/SnapshotRecording.h"

using namespace corvane;
using nlohmann::json;
using Clock = std::chrono::system_clock;

namespace {

// 2025-03-07 14:25:09 in the local time zone.
Clock::time_point localAfternoon() {
    // The year counts from 1900 and the month from 0, so 2 is March. With -1 for daylight saving,
    // mktime works out itself whether it applies.
    std::tm tm{};
    tm.tm_year = 2025 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 7;
    tm.tm_hour = 14;
    tm.tm_min = 25;
    tm.tm_sec = 9;
    tm.tm_isdst = -1;
    return Clock::from_time_t(std::mktime(&tm));
}

// Hidden files are listed too, so a temporary file left behind under a dot name would also be
// noticed.
QStringList filesIn(const QString& folder) { return QDir(folder).entryList(QDir::Files | QDir::Hidden); }

class RecordingFileTest : public ::testing::Test {
  protected:
    QTemporaryDir scratch;
    // Nothing below the scratch folder exists at first, so a test creates this path itself or
    // relies on saveIn to do so.
    QString folder() const { return scratch.filePath("data/Corvane/Recordings"); }
};

}  // namespace

TEST(RecordingFileName, DateInLocalTimeOnATwentyFourHourClock) {
    EXPECT_EQ(RecordingFile::fileName("snapshots", "", localAfternoon()), "snapshots-2025-03-07-142509.json");

    // The local zone decides, not UTC: 08:55:09 UTC is 14:25:09 at UTC+5:30.
    const char* previous = std::getenv("TZ");
    // Copied, because the pointer from getenv may no longer be valid once setenv has changed the
    // variable.
    const std::string saved = previous ? previous : "";
    // POSIX writes the offset with its sign turned round: "-5:30" lies east of UTC, so 08:55:09
    // becomes 14:25:09.
    setenv("TZ", "IST-5:30", 1);
    // Makes the C library take up the new zone, since not every time function reads TZ again by
    // itself.
    tzset();
    const auto utc = Clock::from_time_t(1741337709);  // 2025-03-07T08:55:09Z
    // The 999 milliseconds are cut off and not rounded, so the name still ends in 09 seconds.
    EXPECT_EQ(RecordingFile::fileName("signal", "Desk", utc + std::chrono::milliseconds(999)),
              "signal-2025-03-07-142509-desk.json");
    // A null pointer means the variable was unset, and it has to be unset again, as an empty TZ is
    // not the same.
    previous ? setenv("TZ", saved.c_str(), 1) : unsetenv("TZ");
    tzset();
}

TEST(RecordingFileName, Slugs) {
    struct Case {
        const char* label;
        const char* slug;
    };
    // Spaces and signs between words shrink to one dash, with none at either end: the " #" in
    // "test #2" gives "test-2". A label of signs alone gives an empty slug.
    for (const auto& c : std::vector<Case>{
             {"  Desk test #2, Lights OFF ", "desk-test-2-lights-off"},
             {"Café_Ünter", "café-ünter"},
             {" #!?, .;_ ", ""},
             {"", ""},
             {"Cafe\u0301 Noir", "cafe\u0301-noir"},  // a combining mark stays with its letter
             {"ΩΜΈΓΑ 12", "ωμέγα-12"},                // any script, lower-cased
             {"٣٤ Zimmer", "٣٤-zimmer"},              // digits of any script
             {"a🙂b ★ c", "a-b-c"},               // symbols split
             {"INSIDE", "inside"},                    // no Turkish dotless i, whatever the locale
         }) {
        EXPECT_EQ(RecordingFile::slug(c.label), c.slug) << c.label;
    }
    // A label with nothing usable leaves out its dash as well, so the name is the same as for no
    // label.
    EXPECT_EQ(RecordingFile::fileName("following", " ?! ", localAfternoon()), "following-2025-03-07-142509.json");
    EXPECT_EQ(RecordingFile::fileName("following", "Kitchen run", localAfternoon()),
              "following-2025-03-07-142509-kitchen-run.json");
}

TEST(RecordingFileName, VeryLongLabelsStayWithinTheFileSystemLimit) {
    // The pieces are chosen for the cut: letters of two and three bytes can be split in the
    // middle, and "ab " can leave a dash at the end.
    for (const std::string& piece : {std::string("é"), std::string("ab "), std::string("漢字"), std::string("🙂x")}) {
        std::string label;
        while (label.size() < 1000) label += piece;
        const std::string name = RecordingFile::fileName("snapshots", label, localAfternoon());
        // A file name may take 255 bytes, not characters. Six are kept free for an added "-2" or
        // higher, so the name itself stays within 249.
        EXPECT_LE(name.size() + 6, 255u) << piece;  // room for a counter
        EXPECT_TRUE(name.ends_with(".json"));
        EXPECT_FALSE(name.ends_with("-.json"));
        // Qt replaces broken UTF-8 with another character, so a name cut inside a letter would
        // come back changed.
        EXPECT_EQ(QString::fromUtf8(name).toStdString(), name) << "cut inside a character";
    }
}

TEST_F(RecordingFileTest, WritesPrettySortedJsonAndCreatesTheFolder) {
    const auto at = localAfternoon();
    SnapshotRecording recording{"Desk", at, 640, 360, {}};
    const QString path = RecordingFile::saveIn(folder(), recording, "snapshots", "Desk", at);
    EXPECT_EQ(path, QDir(folder()).filePath("snapshots-2025-03-07-142509-desk.json"));

    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const std::string text = file.readAll().toStdString();
    // One search covers both the indent of two spaces and the keys in alphabetical order.
    EXPECT_NE(text.find("\n  \"frameHeight\": 360,\n  \"frameWidth\": 640,\n  \"label\": \"Desk\""), std::string::npos)
        << text;
    const json written = json::parse(text);
    // The time inside the file is in UTC, unlike the local time in its name.
    EXPECT_TRUE(written["recordedAt"].get<std::string>().ends_with("Z"));
    EXPECT_EQ(written.get<SnapshotRecording>().frameWidth, 640);

    // Into the existing folder, again.
    EXPECT_NO_THROW(RecordingFile::saveIn(folder(), json{{"b", 1}, {"a", 2}}, "signal", "", at));
    EXPECT_EQ(filesIn(folder()).size(), 2);
}

TEST_F(RecordingFileTest, SameNameWithinOneSecondNeverReplacesAFile) {
    const auto at = localAfternoon();
    QStringList paths;
    // The time is the same for all three, so their names collide. The first keeps the plain name
    // and counting starts at 2.
    for (int i = 1; i <= 3; ++i) paths << RecordingFile::saveIn(folder(), json{{"take", i}}, "signal", "Desk", at);
    EXPECT_EQ(paths, (QStringList{QDir(folder()).filePath("signal-2025-03-07-142509-desk.json"),
                                  QDir(folder()).filePath("signal-2025-03-07-142509-desk-2.json"),
                                  QDir(folder()).filePath("signal-2025-03-07-142509-desk-3.json")}));
    for (int i = 0; i < 3; ++i) {
        QFile file(paths[i]);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // Each file still holds its own number, which shows that no later save went into an
        // earlier file.
        EXPECT_EQ(json::parse(file.readAll().toStdString())["take"], i + 1);
    }
}

TEST_F(RecordingFileTest, ARecordingsNameAppearsOnlyWithItsWholeContent) {
    // Whoever watches the folder (a file manager, a test waiting for the file) must never find the
    // name holding an empty or half-written file: the name may not be written to, only appear.
    ASSERT_TRUE(QDir().mkpath(folder()));
    // Without blocking, read returns an error once no events are left, which ends the loop below
    // instead of hanging the test.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Set up before the saves, as inotify reports nothing from earlier. Creating or moving a name
    // is watched as well but is allowed; the check below picks out writing.
    ASSERT_GE(inotify_add_watch(watch, QFile::encodeName(folder()).constData(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO), 0);
    for (int i = 1; i <= 2; ++i) RecordingFile::saveIn(folder(), json{{"take", i}}, "signal", "Desk", localAfternoon());

    std::vector<std::string> touched;
    // The bytes are read as event structures, so the buffer needs their alignment.
    alignas(inotify_event) char buffer[8192];
    for (ssize_t n; (n = read(watch, buffer, sizeof buffer)) > 0;)
        for (char* at = buffer; at < buffer + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            const std::string name = event->len ? event->name : "";
            // A temporary file may be written to as long as its name doesn't end in ".json".
            if (name.ends_with(".json") && (event->mask & (IN_MODIFY | IN_CLOSE_WRITE))) touched.push_back(name);
            // Events differ in size: the name follows the header and its length includes the
            // padding, so both are added to reach the next event.
            at += sizeof(inotify_event) + event->len;
        }
    close(watch);
    // The message is built only when the check fails, and then the list has a first entry.
    EXPECT_TRUE(touched.empty()) << "written under its own name: " << touched.front();
    // The dash sorts before the dot, so the "-2" file is listed first.
    EXPECT_EQ(filesIn(folder()), (QStringList{"signal-2025-03-07-142509-desk-2.json", "signal-2025-03-07-142509-desk.json"}));
}

TEST_F(RecordingFileTest, NonFiniteNumbersFailAfterTheFolderExists) {
    // JSON has no form for these values and the library would write null, so a sample would be
    // lost without a word if saving didn't refuse them.
    for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        try {
            RecordingFile::saveIn(folder(), json{{"samples", {1.0, bad}}}, "signal", "", localAfternoon());
            ADD_FAILURE() << "no error for " << bad;
        } catch (const RecordingFile::Error& e) {
            EXPECT_FALSE(std::string(e.what()).empty());
        }
        EXPECT_TRUE(QDir(folder()).exists());
        EXPECT_TRUE(filesIn(folder()).isEmpty());
    }
}

TEST_F(RecordingFileTest, FolderThatCannotBeCreatedFails) {
    // A file where the folder should be stops even root.
    ASSERT_TRUE(QDir().mkpath(scratch.filePath("blocked")));
    QFile blocker(scratch.filePath("blocked/Recordings"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_THROW(
        RecordingFile::saveIn(scratch.filePath("blocked/Recordings"), json{{"a", 1}}, "signal", "", localAfternoon()),
        RecordingFile::Error);
    // An empty folder name has to fail too, and not put the file into the current directory.
    EXPECT_THROW(RecordingFile::saveIn(QString(), json{{"a", 1}}, "signal", "", localAfternoon()),
                 RecordingFile::Error);
}

TEST_F(RecordingFileTest, ReadOnlyFolderFailsWithoutLeavingAFile) {
    if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    ASSERT_TRUE(QDir().mkpath(folder()));
    // Without the write permission the folder can still be entered and listed, but no file can be
    // made in it.
    QFile::setPermissions(folder(), QFile::ReadOwner | QFile::ExeOwner);
    EXPECT_THROW(RecordingFile::saveIn(folder(), json{{"a", 1}}, "signal", "", localAfternoon()), RecordingFile::Error);
    // Given back so that the scratch folder can be removed at the end.
    QFile::setPermissions(folder(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    EXPECT_TRUE(filesIn(folder()).isEmpty());
}

TEST(RecordingFileDisk, AFullOrReadOnlyDiskSaysSoAndLeavesNoFile) {
    ScratchDisk disk(64 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a scratch disk: " << disk.why();
    const QString folder = QString::fromStdString((disk.path() / "Recordings").string());
    // Made while the disk still takes writes, so the failures below come from the file and not
    // from the folder.
    ASSERT_TRUE(QDir().mkpath(folder));
    const std::string big(200 * 1024, 'x');  // larger than the disk

    struct Case {
        const char* name;
        std::function<void()> fail, mend;
        const char* says;
    };
    // "full" leaves the disk alone and saves 200 KiB onto 64 KiB, so space runs out during the
    // save. "filled" uses up the space first, so even a tiny value fails.
    const Case cases[] = {
        {"full", [] {}, [] {}, "the disk is full"},
        {"filled", [&] { disk.fill(); }, [&] { disk.empty(); }, "the disk is full"},
        {"read-only", [&] { ASSERT_TRUE(disk.setReadOnly(true)); }, [&] { ASSERT_TRUE(disk.setReadOnly(false)); },
         "Read-only file system"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.fail();
        const json value = std::string(c.name) == "full" ? json{{"a", big}} : json{{"a", 1}};
        try {
            RecordingFile::saveIn(folder, value, "snapshots", c.name, localAfternoon());
            ADD_FAILURE() << "saved";
        } catch (const RecordingFile::Error& error) {
            EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << error.what();
            // This is Qt's stock text when it knows no cause, and it would tell the user nothing.
            EXPECT_EQ(std::string(error.what()).find("Unknown error"), std::string::npos) << error.what();
        }
        // Mended before the listing and before the next case, which expects a disk that works.
        c.mend();
        EXPECT_TRUE(filesIn(folder).isEmpty()) << filesIn(folder).join(' ').toStdString();
    }
    // After all the failures an ordinary save succeeds, so none of them left the disk unusable.
    EXPECT_NO_THROW(RecordingFile::saveIn(folder, json{{"a", 1}}, "snapshots", "", localAfternoon()));
}

TEST(RecordingFileFolder, RecordingsUnderTheApplicationData) {
    EXPECT_TRUE(RecordingFile::recordingsFolder().endsWith("/Recordings"));
    // Named as the program names itself: one "Corvane" folder, not one per name.
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const char* previous = std::getenv("XDG_DATA_HOME");
    // Keeps "not set" apart from "set but empty", so the right one of the two is restored.
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    setenv("XDG_DATA_HOME", home.path().toLocal8Bit().constData(), 1);
    const QString organisation = QCoreApplication::organizationName(), application = QCoreApplication::applicationName();
    QCoreApplication::setOrganizationName(QStringLiteral("Corvane"));
    QCoreApplication::setApplicationName(QStringLiteral("Corvane"));
    // Qt's own application data path joins organisation and application, which would give
    // "Corvane/Corvane" here. One folder is expected.
    EXPECT_EQ(RecordingFile::recordingsFolder(), home.filePath("Corvane/Recordings"));
    QCoreApplication::setOrganizationName(organisation);
    QCoreApplication::setApplicationName(application);
    saved ? setenv("XDG_DATA_HOME", saved->c_str(), 1) : unsetenv("XDG_DATA_HOME");
}
