#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QIcon>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "X11TestSupport.h"
#include "app/Updater.h"
#include "fakes/FakeKeyValueStore.h"
#include "platform/update/ReleaseInstall.h"
#include "platform/update/StandardUpdaterController.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

using testing::waitUntil;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const fs::path& path, const std::string& text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, perms);
}

// A stand-in for the program: it says its version when asked, and otherwise notes its version and
// arguments beside the install when run.
std::string standIn(const std::string& version) {
    return "#!/bin/sh\nif [ \"$1\" = --version ]; then echo \"Corvane " + version + " (1)\"; exit 0; fi\necho \"" + version +
           " $*\" >> \"$(dirname \"$0\")/../../relaunched.log\"\n";
}

struct Member {
    std::string path;
    std::string content;
    ArchiveEntry::Type type = ArchiveEntry::Type::file;
    std::string link;
    int mode = 0644;
};

std::vector<Member> release(const std::string& version, const std::string& top = "corvane-" + std::string("x")) {
    return {{top + "/", "", ArchiveEntry::Type::directory, "", 0755},
            {top + "/bin/corvane", standIn(version), ArchiveEntry::Type::file, "", 0755},
            {top + "/share/corvane/version", version},
            {top + "/.corvane-release", "bin/corvane\nshare/corvane/version\n.corvane-release\n"}};
}

void writeArchive(const fs::path& path, const std::vector<Member>& members) {
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
    for (const Member& m : members) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.path.c_str());
        archive_entry_set_perm(e, m.mode);
        switch (m.type) {
        case ArchiveEntry::Type::directory: archive_entry_set_filetype(e, AE_IFDIR); break;
        case ArchiveEntry::Type::symlink:
            archive_entry_set_filetype(e, AE_IFLNK);
            archive_entry_set_symlink(e, m.link.c_str());
            break;
        case ArchiveEntry::Type::hardlink:
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_hardlink(e, m.link.c_str());
            break;
        default:
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
        }
        archive_write_header(a, e);
        if (!m.content.empty()) archive_write_data(a, m.content.data(), m.content.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
}

// Every file below `dir` with its content, to see that nothing changed.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        files[fs::relative(entry.path(), dir).string()] = entry.is_regular_file() ? readFile(entry.path()) : "";
    return files;
}

// What a folder holds, by name.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class UpdateFlow : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        crypto_sign_keypair(publicKey.data(), secretKey.data());
        base = fs::path(tmp.path().toStdString());
        www = base / "www";
        apps = base / "apps";
        root = apps / "corvane";
        fs::create_directories(www);
        // The running release, 0.1.0 (1).
        writeFile(root / "bin/corvane", standIn("0.1.0"), fs::perms::owner_all);
        writeFile(root / "share/corvane/version", "0.1.0");
        writeFile(root / ".corvane-release", "bin/corvane\nshare/corvane/version\n.corvane-release\n");

        server.setProgram("python3");
        server.setArguments({"-u", CORVANE_FEED_SERVER, QString::fromStdString(www.string())});
        server.setProcessChannelMode(QProcess::SeparateChannels);
        server.start();
        ASSERT_TRUE(server.waitForStarted());
        QByteArray banner;
        while (!banner.contains(" ready")) {
            ASSERT_TRUE(server.waitForReadyRead(20000)) << "the feed server did not start";
            banner += server.readAllStandardOutput();
        }
        const QByteArray after = banner.mid(banner.indexOf("port ") + 5);
        port = after.left(after.indexOf(' ')).toInt();
        ASSERT_GT(port, 0) << banner.toStdString();
        store.setString("CorvaneFeedURL", address("feed.json"));
    }
    void TearDown() override {
        server.kill();
        server.waitForFinished();
        // A read-only folder of a test gets its permissions back so it can be removed.
        if (fs::exists(apps)) fs::permissions(apps, fs::perms::owner_all);
    }

    std::string address(const std::string& file) const { return "http://127.0.0.1:" + std::to_string(port) + "/" + file; }

    // Serves `members` as the release archive and a feed naming it, signed with `key`.
    void publish(const std::string& version, const std::string& build, const std::vector<Member>& members,
                 const std::array<std::uint8_t, 64>* key = nullptr) {
        writeArchive(www / "release.tar.gz", members);
        const std::string bytes = readFile(www / "release.tar.gz");
        writeFile(www / "feed.json",
                  signFeed({.version = version,
                            .build = build,
                            .url = address("release.tar.gz"),
                            .size = bytes.size(),
                            .sha256 = sha256Hex(bytes)},
                           key ? *key : secretKey));
    }

    StandardUpdaterController& controller() {
        return static_cast<StandardUpdaterController&>(updater.controller());
    }
    UpdatePhase phase() { return controller().status().phase; }
    bool reaches(UpdatePhase wanted) {
        return waitUntil([&] { return phase() == wanted; });
    }
    std::string log() const { return fs::exists(apps / "relaunched.log") ? readFile(apps / "relaunched.log") : ""; }
    // What is beside the install: nothing but the install and the stand-in's log.
    std::vector<std::string> besideTheInstall() const { return namesIn(apps); }

    QTemporaryDir tmp;
    fs::path base, www, apps, root;
    PublicKey publicKey{};
    std::array<std::uint8_t, 64> secretKey{};
    QProcess server;
    int port = 0;
    FakeKeyValueStore store;
    bool locked = false;
    int relaunches = 0;
    std::chrono::milliseconds checkLimit{10'000};
    std::optional<UndoneUpdate> undone;
    Updater updater{[this] { return locked; }, store, [this](UpdaterDelegate& delegate) {
                        return std::make_unique<StandardUpdaterController>(
                            delegate, UpdaterSettings{.publicKey = publicKey,
                                                      .version = "0.1.0",
                                                      .build = "1",
                                                      .program = root / "bin/corvane",
                                                      .relaunch = [this](const fs::path& program, const std::string&) {
                                                          ++relaunches;
                                                          QProcess::execute(QString::fromStdString(program.string()),
                                                                            {"--relaunched"});
                                                      },
                                                      .releaseCheckLimit = checkLimit,
                                                      .undoneUpdate = undone});
                    }};
};

TEST_F(UpdateFlow, TheSameReleaseIsUpToDate) {
    publish("0.1.0", "1", release("0.1.0"));
    updater.checkForUpdates();
    ASSERT_TRUE(reaches(UpdatePhase::upToDate)) << controller().status().message;
    EXPECT_EQ(controller().window().content().title, "Corvane is up to date");
    EXPECT_TRUE(controller().window().isVisible());
    controller().accept();
    EXPECT_FALSE(controller().window().isVisible());
}

TEST_F(UpdateFlow, ANewerReleaseIsDownloadedVerifiedSwitchedInAndRelaunched) {
    publish("0.2.0", "2", release("0.2.0"));
    const auto before = snapshot(root);
    updater.checkForUpdates();
    ASSERT_TRUE(reaches(UpdatePhase::available)) << controller().status().message;
    EXPECT_EQ(controller().window().content().title, "Corvane 0.2.0 is available");
    EXPECT_EQ(controller().window().content().accept, "Install");
    EXPECT_EQ(controller().window().content().reject, "Later");
    EXPECT_EQ(snapshot(root), before) << "nothing changes before Install";

    controller().accept();
    ASSERT_TRUE(waitUntil([&] { return relaunches > 0 || phase() == UpdatePhase::failed; }))
        << controller().status().message;
    EXPECT_EQ(relaunches, 1) << controller().status().message;
    EXPECT_EQ(log(), "0.2.0 --relaunched\n") << "the new build ran, and only its --version before";
    // The install stays the earlier release while the new one is on trial beside it, with its
    // note; no staging is left.
    EXPECT_EQ(readFile(root / "share/corvane/version"), "0.1.0");
    EXPECT_EQ(besideTheInstall(),
              (std::vector<std::string>{".corvane-trial", ".corvane-trial-note", "corvane", "relaunched.log"}));
    EXPECT_EQ(readFile(trialReleaseOf(root) / "share/corvane/version"), "0.2.0");
    EXPECT_FALSE(controller().window().isVisible());

    // Up under watch: it takes the install's place and the earlier release goes.
    EXPECT_EQ(acceptTrial(root), std::nullopt);
    EXPECT_EQ(readFile(root / "share/corvane/version"), "0.2.0");
    EXPECT_EQ(besideTheInstall(), (std::vector<std::string>{"corvane", "relaunched.log"}));
}

// A release whose program cannot even say its version would leave nothing running after the
// relaunch: it is never switched in.
TEST_F(UpdateFlow, AReleaseWhoseProgramDoesNotStartIsNotSwitchedIn) {
    const std::string top = "corvane-x";
    struct Case {
        const char* name;
        std::string program;
    };
    const Case cases[] = {
        {"fails", "#!/bin/sh\nexit 1\n"},
        {"says another version", standIn("0.1.5")},
        {"says a version that only contains it", standIn("10.2.0.1")},
        {"says a longer version", standIn("0.2.0.1")},
        {"cannot be run", "\x7f" "ELF\x02garbage"},
    };
    const auto before = snapshot(root);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto members = release("0.2.0");
        members[1].content = c.program;
        publish("0.2.0", "2", members);
        updater.checkForUpdates();
        ASSERT_TRUE(reaches(UpdatePhase::available)) << controller().status().message;
        controller().accept();
        ASSERT_TRUE(reaches(UpdatePhase::failed));
        EXPECT_NE(controller().status().message.find("does not start"), std::string::npos)
            << controller().status().message;
        EXPECT_EQ(snapshot(root), before);
        EXPECT_EQ(besideTheInstall(), std::vector<std::string>{"corvane"});
        EXPECT_EQ(relaunches, 0);
        controller().accept();
    }
}

TEST(ReleaseCheck, OnlyTheExactVersionIsTheRelease) {
    struct Case {
        const char* output;
        bool matches;
    };
    const Case cases[] = {
        {"Corvane 0.2.0 (2)\n", true},
        {"Corvane 0.2.0\n", true},
        {"Corvane 0.2.0", true},
        {"Corvane 0.2.0 (2)\nmore\n", true},
        {"Corvane 10.2.0.1\n", false},
        {"Corvane 0.2.0.1 (2)\n", false},
        {"Corvane 0.2.01\n", false},
        {"Corvane 0.2.0 (2) and more\n", false},
        {"Corvane 0.2.0 (2)) (\n", false},
        {"corvane 0.2.0\n", false},
        {"the new Corvane 0.2.0\n", false},
        {"\nCorvane 0.2.0\n", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(saysVersion(c.output, "0.2.0"), c.matches) << c.output;
}

// A new program that says its version, closes its output and goes on running (with a helper of its
// own): the check ends at its limit, the program and its helper are killed and reaped, nothing is
// installed, and the application's event loop runs all the while.
TEST_F(UpdateFlow, AReleaseCheckThatHangsEndsAtItsLimitWhileTheApplicationGoesOn) {
    checkLimit = std::chrono::milliseconds(1500);
    auto members = release("0.2.0");
    members[1].content = "#!/bin/sh\nif [ \"$1\" = --version ]; then\n  echo 'Corvane 0.2.0 (2)'\n  exec >&-\n"
                         "  sleep 600 &\n  echo $! > '" + (base / "helper.pid").string() + "'\n"
                         "  echo $$ > '" + (base / "program.pid").string() + "'\n  exec sleep 600\nfi\n";
    publish("0.2.0", "2", members);
    const auto before = snapshot(root);
    updater.checkForUpdates();
    ASSERT_TRUE(reaches(UpdatePhase::available)) << controller().status().message;

    int ticks = 0;
    QTimer beat;
    QObject::connect(&beat, &QTimer::timeout, [&] {
        if (phase() == UpdatePhase::installing) ++ticks;
    });
    beat.start(20);
    controller().accept();
    ASSERT_TRUE(waitUntil([&] { return phase() == UpdatePhase::failed || relaunches > 0; }, 60000));
    beat.stop();
    EXPECT_NE(controller().status().message.find("does not start"), std::string::npos) << controller().status().message;
    EXPECT_EQ(relaunches, 0);
    EXPECT_GE(ticks, 10) << "the event loop was held during the install";
    EXPECT_EQ(snapshot(root), before);
    EXPECT_EQ(besideTheInstall(), std::vector<std::string>{"corvane"});

    // Both ran and neither is left running: the program is reaped by us, its helper by whoever
    // adopted it.
    for (const char* file : {"program.pid", "helper.pid"}) {
        SCOPED_TRACE(file);
        const pid_t pid = std::stoi(readFile(base / file));
        EXPECT_TRUE(waitUntil([&] {
            const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
            return stat.empty() || stat.find(") Z ") != std::string::npos;
        }, 20000));
    }
    const pid_t program = std::stoi(readFile(base / "program.pid"));
    EXPECT_EQ(waitpid(program, nullptr, WNOHANG), -1) << "not reaped";
}

// The release an earlier start installed did not come up and was undone: the next start says so
// once, in the update window, and does not offer that release again at once.
TEST_F(UpdateFlow, AnUndoneUpdateIsToldOnceAtTheNextStart) {
    publish("0.2.0", "2", release("0.2.0"));
    undone = UndoneUpdate{"0.2.0", "Corvane 0.2.0 stopped before it had started (it was stopped by signal 11, "
                                   "Segmentation fault), so Corvane 0.1.0 was put back."};
    updater.start();
    EXPECT_EQ(phase(), UpdatePhase::failed);
    EXPECT_TRUE(controller().window().isVisible());
    EXPECT_EQ(controller().window().content().title, "Corvane 0.2.0 could not be installed");
    EXPECT_EQ(controller().window().content().text, undone->reason);
    // A quiet look would have been posted by now.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(phase(), UpdatePhase::failed) << "looked for the release again over the notice";
    controller().accept();
    EXPECT_FALSE(controller().window().isVisible());
}

// A release tree as its archive holds it: the program, `files` (each holding the version) and the
// list of them all.
void writeRelease(const fs::path& folder, const std::string& version, const std::vector<std::string>& files) {
    writeFile(folder / "bin/corvane", standIn(version), fs::perms::owner_all);
    std::string list = "bin/corvane\n.corvane-release\n";
    for (const std::string& file : files) {
        writeFile(folder / file, version);
        list += file + "\n";
    }
    writeFile(folder / ".corvane-release", list);
}

// Switches the release on trial in, in a process that ends at once after step `cut` (from 1) of the
// switch, as a kill or a power cut would end it. False when the switch has fewer steps: it was
// made whole.
bool switchCutAfter(const fs::path& root, bool canExchange, int cut) {
    constexpr int kCut = 42;
    const pid_t child = fork();
    if (child == 0) {
        int steps = 0;
        const auto failed = acceptTrial(root, {.canExchange = canExchange, .afterStep = [&] {
                                                   if (++steps == cut) _exit(kCut);
                                               }});
        _exit(failed ? 1 : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == kCut)) << status;
    return WIFEXITED(status) && WEXITSTATUS(status) == kCut;
}

std::string versionSaidBy(const fs::path& program) {
    QProcess run;
    run.start(QString::fromStdString(program.string()), {"--version"});
    if (!run.waitForFinished(30000)) return "did not end";
    return run.readAllStandardOutput().toStdString();
}

// A switch cut at any step (a kill, a power cut) leaves the install's program there and working, and
// the next start finishes the switch: the proven release is the install, whole, with nothing of the
// earlier one and nothing beside it. Where the file system cannot exchange two folders in one step,
// the new release is moved in entry by entry, the program in place throughout; cut before the
// program was switched, the earlier release's real program finishes the switch as it starts and
// runs the new program in its place. Each release has entries the other lacks, at the top and
// beside the program.
TEST(ReleaseSwitch, ASwitchCutAtAnyStepLeavesAProgramToRunAndTheNextStartFinishesIt) {
    QTemporaryDir tmp;
    const fs::path base(tmp.path().toStdString()), apps = base / "apps", root = apps / "corvane";
    writeRelease(base / "new", "99.0.0",
                 {"lib/corvane/corvane-relaunch", "lib/corvane/corvane-watchdog", "share/corvane/version", "doc/README"});
    const auto proven = snapshot(base / "new");
    const std::string earlier = "Corvane 0.1.0 (1)\n", fresh = "Corvane 99.0.0 (1)\n";
    // The earlier release (with `program` as its program, when given) and the new one on trial; then
    // the switch, cut after step `cut`.
    const auto switchCut = [&](bool canExchange, int cut, const fs::path& program) {
        fs::remove_all(apps);
        writeRelease(root, "0.1.0",
                     {"bin/corvane-helper", "lib/corvane/corvane-relaunch", "share/corvane/version", "etc/pam.d/corvane"});
        if (!program.empty()) {
            fs::remove(root / "bin/corvane");
            // Linked rather than copied where the file system allows.
            std::error_code linked;
            fs::create_hard_link(program, root / "bin/corvane", linked);
            if (linked) fs::copy_file(program, root / "bin/corvane");
        }
        fs::copy(base / "new", apps / "unpacked", fs::copy_options::recursive);
        EXPECT_EQ(putOnTrial(apps / "unpacked", root, "99.0.0"), std::nullopt);
        return switchCutAfter(root, canExchange, cut);
    };
    const auto expectFinished = [&] {
        EXPECT_FALSE(pendingTrial(root));
        // Compared whole, told by name: the earlier program is the real one, too large to show.
        const auto installed = snapshot(root);
        std::string names;
        for (const auto& [name, content] : installed) names += name + " ";
        EXPECT_TRUE(installed == proven) << names;
        EXPECT_EQ(namesIn(apps), std::vector<std::string>{"corvane"});
    };
    for (bool canExchange : {false, true}) {
        int lastCutBeforeTheProgram = 0;
        for (int cut = 1;; ++cut) {
            SCOPED_TRACE((canExchange ? "exchanged, cut after step " : "moved in place, cut after step ") +
                         std::to_string(cut));
            const bool cutShort = switchCut(canExchange, cut, {});
            // The login's start runs the install's program, the earlier or the new one; the new
            // one's start finishes the switch as main makes it, then the application's start looks.
            const std::string said = versionSaidBy(root / "bin/corvane");
            EXPECT_TRUE(said == earlier || said == fresh) << said;
            if (said == earlier) lastCutBeforeTheProgram = cut;
            finishSwitch(root);
            expectFinished();
            if (HasFailure() || !cutShort) break;
        }
        if (!canExchange) {
            SCOPED_TRACE("the real program, cut after step " + std::to_string(lastCutBeforeTheProgram));
            ASSERT_GT(lastCutBeforeTheProgram, 0);
            ASSERT_TRUE(switchCut(false, lastCutBeforeTheProgram, CORVANE_PROGRAM));
            EXPECT_EQ(versionSaidBy(root / "bin/corvane"), fresh);
            expectFinished();
        }
    }
}

// A switch under way is only ever finished: no start tries the release on trial or tidies it away,
// no install puts another on trial over it, no going back drops it, and it is finished once.
TEST(ReleaseTrial, ASwitchUnderWayIsOnlyEverFinished) {
    QTemporaryDir tmp;
    const fs::path base(tmp.path().toStdString()), apps = base / "apps", root = apps / "corvane";
    writeRelease(root, "0.1.0", {"share/corvane/version"});
    writeRelease(apps / "unpacked", "0.2.0", {"share/corvane/version", "lib/corvane/corvane-watchdog"});
    const auto proven = snapshot(apps / "unpacked");
    ASSERT_EQ(putOnTrial(apps / "unpacked", root, "0.2.0"), std::nullopt);
    ASSERT_TRUE(switchCutAfter(root, false, 2)) << "noted, one entry moved in";
    const auto beside = namesIn(apps);
    const auto installed = snapshot(root), onTrial = snapshot(trialReleaseOf(root));

    EXPECT_FALSE(pendingTrial(root));
    EXPECT_FALSE(TrialHold::take(root));
    dropTrial(root);
    writeRelease(base / "other", "0.3.0", {});
    EXPECT_NE(putOnTrial(base / "other", root, "0.3.0"), std::nullopt);
    EXPECT_EQ(namesIn(apps), beside);
    EXPECT_EQ(snapshot(root), installed);
    EXPECT_EQ(snapshot(trialReleaseOf(root)), onTrial);

    EXPECT_EQ(finishSwitch(root), "0.2.0");
    EXPECT_EQ(snapshot(root), proven);
    EXPECT_EQ(namesIn(apps), std::vector<std::string>{"corvane"});
    EXPECT_EQ(finishSwitch(root), std::nullopt);
}

// What a start finds beside the install: only the noted folder under the trial name is ever run,
// and only while no watch holds it; whatever a cut left half done is tidied away.
TEST(ReleaseTrial, OnlyTheNotedReleaseNoWatchHoldsIsTriedAgain) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& root)> leave;
        bool pending;
        std::vector<std::string> left;  // beside the install afterwards
        const char* installed;
    };
    const auto onTrial = [](const fs::path& root) {
        writeFile(root.parent_path() / "unpacked/version", "new");
        ASSERT_EQ(putOnTrial(root.parent_path() / "unpacked", root, "0.2.0"), std::nullopt);
    };
    const std::vector<Case> cases = {
        {"on trial", onTrial, true, {".corvane-trial", ".corvane-trial-note", "corvane"}, "old"},
        {"on trial, with a switch's leftover", [&](const fs::path& root) {
             onTrial(root);
             writeFile(previousReleaseOf(root) / "version", "older");
         }, true, {".corvane-trial", ".corvane-trial-note", "corvane"}, "old"},
        {"switched, not yet tidied", [&](const fs::path& root) {
             onTrial(root);
             ASSERT_EQ(renameat2(AT_FDCWD, trialReleaseOf(root).c_str(), AT_FDCWD, root.c_str(), RENAME_EXCHANGE), 0);
         }, false, {"corvane"}, "new"},
        {"unpacked, not yet noted", [](const fs::path& root) {
             writeFile(trialReleaseOf(root) / "version", "new");
         }, false, {"corvane"}, "old"},
        {"noted, folder gone", [&](const fs::path& root) {
             onTrial(root);
             fs::remove_all(trialReleaseOf(root));
         }, false, {"corvane"}, "old"},
        {"another folder under the trial name", [&](const fs::path& root) {
             onTrial(root);
             fs::rename(trialReleaseOf(root), root.parent_path() / "moved");
             writeFile(trialReleaseOf(root) / "version", "other");
         }, false, {"corvane", "moved"}, "old"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir tmp;
        const fs::path root = fs::path(tmp.path().toStdString()) / "corvane";
        writeFile(root / "version", "old");
        ASSERT_NO_FATAL_FAILURE(c.leave(root));
        const auto found = pendingTrial(root);
        EXPECT_EQ(found.has_value(), c.pending);
        if (found) {
            EXPECT_EQ(*found, (TrialRelease{"0.2.0", trialReleaseOf(root) / "bin/corvane"}));
        }
        EXPECT_EQ(namesIn(root.parent_path()), c.left);
        EXPECT_EQ(readFile(root / "version"), c.installed);
        EXPECT_EQ(installRootOf(trialReleaseOf(root) / "bin/corvane"), root) << "a release on trial knows its install";
    }
}

// A watch holds its trial: no start runs it again and no install replaces it meanwhile; once the
// watch has ended, however it ended, a start finds it again. Dropped, nothing of it is left.
TEST(ReleaseTrial, AWatchHoldsItsTrialUntilItEnds) {
    QTemporaryDir tmp;
    const fs::path root = fs::path(tmp.path().toStdString()) / "corvane";
    writeFile(root / "version", "old");
    writeFile(root.parent_path() / "unpacked/version", "new");
    ASSERT_EQ(putOnTrial(root.parent_path() / "unpacked", root, "0.2.0"), std::nullopt);
    {
        TrialHold hold = TrialHold::take(root);
        ASSERT_TRUE(hold);
        EXPECT_FALSE(TrialHold::take(root)) << "held twice";
        // Another process, as a second start would be.
        const pid_t other = fork();
        if (other == 0) _exit(pendingTrial(root) || TrialHold::take(root) ? 1 : 0);
        int status = 0;
        waitpid(other, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "found while held";
        writeFile(root.parent_path() / "unpacked/version", "newer");
        EXPECT_NE(putOnTrial(root.parent_path() / "unpacked", root, "0.3.0"), std::nullopt);
        EXPECT_EQ(readFile(trialReleaseOf(root) / "version"), "new");
    }
    EXPECT_TRUE(pendingTrial(root));
    dropTrial(root);
    EXPECT_FALSE(pendingTrial(root));
    // The install and the test's own "unpacked" folder, nothing else.
    EXPECT_EQ(std::distance(fs::directory_iterator(root.parent_path()), fs::directory_iterator{}), 2);
    EXPECT_EQ(readFile(root / "version"), "old");
}

// A start that finds a release still on trial relaunches into it, under the same rules as after an
// install, and offers nothing meanwhile.
TEST_F(UpdateFlow, AStartFindingAReleaseOnTrialRelaunchesIntoIt) {
    writeFile(base / "unpacked/bin/corvane", standIn("0.2.0"), fs::perms::owner_all);
    ASSERT_EQ(putOnTrial(base / "unpacked", root, "0.2.0"), std::nullopt);
    publish("0.3.0", "3", release("0.3.0"));
    updater.start();
    ASSERT_TRUE(waitUntil([&] { return relaunches > 0; }));
    EXPECT_EQ(log(), "0.2.0 --relaunched\n");
    EXPECT_EQ(phase(), UpdatePhase::idle);
    QCoreApplication::processEvents();
    EXPECT_FALSE(controller().window().isVisible());
    EXPECT_EQ(readFile(root / "share/corvane/version"), "0.1.0");
}

TEST_F(UpdateFlow, BadUpdatesAreRefusedAndTheInstallStaysAsItWas) {
    std::array<std::uint8_t, 64> otherSecret{};
    PublicKey otherPublic{};
    crypto_sign_keypair(otherPublic.data(), otherSecret.data());
    auto with = [](std::vector<Member> members, Member extra) {
        members.push_back(std::move(extra));
        return members;
    };
    const std::string top = "corvane-x";
    struct Case {
        const char* name;
        std::function<void()> publish;
        UpdatePhase refusedAt;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"signed by someone else", [&] { publish("0.2.0", "2", release("0.2.0"), &otherSecret); },
         UpdatePhase::failed, "signature"},
        {"older than the running one", [&] { publish("0.0.9", "9", release("0.0.9")); }, UpdatePhase::failed, "older"},
        {"tampered after signing",
         [&] {
             publish("0.2.0", "2", release("0.2.0"));
             std::string bytes = readFile(www / "release.tar.gz");
             bytes[bytes.size() / 2] ^= 0x20;
             writeFile(www / "release.tar.gz", bytes);
         },
         UpdatePhase::failed, "checksum"},
        {"absolute member", [&] { publish("0.2.0", "2", with(release("0.2.0"), {"/tmp/corvane-evil", "x"})); },
         UpdatePhase::failed, "was not installed"},
        {"member leading out",
         [&] { publish("0.2.0", "2", with(release("0.2.0"), {top + "/../escaped", "x"})); },
         UpdatePhase::failed, "leads out"},
        {"link leading out",
         [&] {
             publish("0.2.0", "2",
                     with(release("0.2.0"), {top + "/share/out", "", ArchiveEntry::Type::symlink, "../../.."}));
         },
         UpdatePhase::failed, "leads out"},
        {"two top-level folders", [&] { publish("0.2.0", "2", with(release("0.2.0"), {"other/file", "x"})); },
         UpdatePhase::failed, "not a Corvane release"},
        {"no program", [&] { publish("0.2.0", "2", {{top + "/share/readme", "x"}}); }, UpdatePhase::failed,
         "not a Corvane release"},
    };
    const auto before = snapshot(root);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.publish();
        updater.checkForUpdates();
        ASSERT_TRUE(waitUntil([&] { return phase() == UpdatePhase::available || phase() == UpdatePhase::failed; }));
        if (phase() == UpdatePhase::available) controller().accept();
        ASSERT_TRUE(reaches(c.refusedAt));
        EXPECT_NE(controller().status().message.find(c.says), std::string::npos) << controller().status().message;
        EXPECT_NE(controller().window().content().text.find(c.says), std::string::npos);
        EXPECT_EQ(snapshot(root), before);
        EXPECT_EQ(besideTheInstall(), std::vector<std::string>{"corvane"});
        EXPECT_FALSE(fs::exists("/tmp/corvane-evil"));
        EXPECT_FALSE(fs::exists(apps / "escaped"));
        EXPECT_EQ(relaunches, 0);
        controller().accept();  // OK
    }
}

TEST_F(UpdateFlow, WhileRestLockedTheRelaunchWaitsForTheUnlockAndRunsOnce) {
    publish("0.2.0", "2", release("0.2.0"));
    updater.checkForUpdates();
    ASSERT_TRUE(reaches(UpdatePhase::available));
    locked = true;
    controller().accept();
    ASSERT_TRUE(waitUntil([&] { return static_cast<bool>(updater.postponedRelaunch) || phase() == UpdatePhase::failed; }))
        << controller().status().message;
    EXPECT_EQ(readFile(trialReleaseOf(root) / "share/corvane/version"), "0.2.0") << "installed";
    EXPECT_EQ(relaunches, 0) << "not while locked";
    EXPECT_EQ(log(), "");

    // Nothing is offered while the relaunch waits: neither the daily look nor the user's check
    // brings the installed release up again.
    publish("0.3.0", "3", release("0.3.0"));
    controller().start();
    QCoreApplication::processEvents();
    EXPECT_EQ(phase(), UpdatePhase::idle);
    controller().checkForUpdates();  // the model would not ask while locked; the controller holds anyway
    EXPECT_EQ(phase(), UpdatePhase::installed);
    EXPECT_EQ(controller().window().content().title, "Corvane 0.2.0 is installed");
    controller().accept();
    EXPECT_EQ(readFile(trialReleaseOf(root) / "share/corvane/version"), "0.2.0");

    locked = false;
    auto relaunch = updater.takePostponedRelaunch();
    ASSERT_TRUE(relaunch);
    relaunch();
    EXPECT_EQ(log(), "0.2.0 --relaunched\n");
    EXPECT_FALSE(updater.takePostponedRelaunch());
}

TEST_F(UpdateFlow, AnInstallItCannotReplaceIsOnlyToldWhereToGetTheRelease) {
    publish("0.2.0", "2", release("0.2.0"));
    struct Case {
        const char* name;
        std::function<void()> prepare;
        const char* says;
    };
    std::vector<Case> cases = {
        {"installed by cmake into a shared prefix", [&] { fs::remove(root / ".corvane-release"); },
         "not installed from a release archive"},
        {"something else in its folder",
         [&] {
             writeFile(root / ".corvane-release", "bin/corvane\nshare/corvane/version\n.corvane-release\n");
             writeFile(root / "share/other/notes", "mine");
         },
         "not part of Corvane"},
    };
    // Permissions hold no one back who runs as root.
    if (geteuid() != 0)
        cases.push_back({"a folder the user cannot change",
                         [&] {
                             fs::remove_all(root / "share/other");
                             fs::permissions(apps, fs::perms::owner_read | fs::perms::owner_exec);
                         },
                         "cannot change"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        const auto before = snapshot(root);
        updater.checkForUpdates();
        ASSERT_TRUE(reaches(UpdatePhase::elsewhere)) << controller().status().message;
        const auto& content = controller().window().content();
        EXPECT_EQ(content.title, "Corvane 0.2.0 is available");
        EXPECT_NE(content.text.find(c.says), std::string::npos) << content.text;
        EXPECT_NE(content.text.find(address("release.tar.gz")), std::string::npos) << "where to get it";
        EXPECT_EQ(content.accept, "OK");
        EXPECT_EQ(content.reject, "");
        controller().accept();
        EXPECT_EQ(phase(), UpdatePhase::idle);
        EXPECT_EQ(snapshot(root), before);
        EXPECT_EQ(relaunches, 0);
    }
}

TEST_F(UpdateFlow, FeedAddressesAndStartingFollowTheSettings) {
    publish("0.2.0", "2", release("0.2.0"));
    // Made, not started: nothing is fetched until start() or a check.
    controller();
    QCoreApplication::processEvents();
    EXPECT_EQ(phase(), UpdatePhase::idle);
    EXPECT_FALSE(server.readAllStandardError().contains("GET"));

    store.setString("CorvaneFeedURL", "http://updates.example/feed.json");
    updater.checkForUpdates();
    ASSERT_EQ(phase(), UpdatePhase::failed);
    EXPECT_NE(controller().status().message.find("not secure"), std::string::npos);
    controller().accept();

    // Every hop of a redirect passes the same rule.
    store.setString("CorvaneFeedURL", address("redirect?http://updates.example/feed.json"));
    updater.checkForUpdates();
    ASSERT_TRUE(reaches(UpdatePhase::failed));
    EXPECT_NE(controller().status().message.find("not secure"), std::string::npos);
    controller().accept();
    store.setString("CorvaneFeedURL", address("redirect?" + address("feed.json")));
    updater.checkForUpdates();
    ASSERT_TRUE(reaches(UpdatePhase::available)) << controller().status().message;
    controller().reject();

    store.remove("CorvaneFeedURL");  // no built-in feed in this test
    updater.checkForUpdates();
    EXPECT_EQ(phase(), UpdatePhase::failed);
    EXPECT_NE(controller().status().message.find("no update feed"), std::string::npos);
    controller().accept();

    // Started, it looks quietly and shows only a newer release.
    store.setString("CorvaneFeedURL", address("feed.json"));
    updater.start();
    ASSERT_TRUE(reaches(UpdatePhase::available));
    EXPECT_TRUE(controller().window().isVisible());
    controller().reject();
    EXPECT_FALSE(controller().window().isVisible());
}

// Each step's window, side by side on the test's X server, in one picture for a person to look at.
TEST(UpdateWindows, EveryStepSaysWhatHappensInPlainWords) {
    const std::vector<UpdateStatus> steps = {
        {.phase = UpdatePhase::upToDate, .current = "0.1.0"},
        {.phase = UpdatePhase::available, .current = "0.1.0", .offered = "0.2.0"},
        {.phase = UpdatePhase::downloading, .current = "0.1.0", .offered = "0.2.0", .received = 4'200'000, .total = 11'800'000},
        {.phase = UpdatePhase::failed,
         .current = "0.1.0",
         .offered = "0.2.0",
         .message = "The downloaded update does not match the checksum its feed names, so it was not installed."},
        {.phase = UpdatePhase::elsewhere,
         .current = "0.1.0",
         .offered = "0.2.0",
         .message = "Corvane is installed in /usr, which you cannot change.",
         .address = "https://updates.example/corvane-0.2.0-2-linux-x86_64.tar.gz"},
        {.phase = UpdatePhase::failed, .current = "0.1.0", .message = "Corvane could not reach the update feed: Host updates.example not found."},
    };
    QApplication::setWindowIcon(QIcon(QStringLiteral(CORVANE_SOURCE_DIR "/resources/app/corvane.svg")));
    std::vector<std::unique_ptr<UpdateWindow>> windows;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        auto window = std::make_unique<UpdateWindow>([] {}, [] {});
        window->move(static_cast<int>(i % 2) * 620 + 20, static_cast<int>(i / 2) * 260 + 20);
        window->show(steps[i]);
        windows.push_back(std::move(window));
    }
    EXPECT_EQ(windows[0]->content().title, "Corvane is up to date");
    EXPECT_EQ(windows[1]->content().title, "Corvane 0.2.0 is available");
    EXPECT_EQ(windows[2]->content().text, "4.2 MB of 11.8 MB");
    EXPECT_NEAR(windows[2]->content().fraction, 4.2 / 11.8, 1e-9);
    EXPECT_EQ(windows[3]->content().title, "Corvane 0.2.0 could not be installed");
    EXPECT_EQ(windows[5]->content().title, "Corvane could not check for updates");
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& w : windows)
            if (!w->isVisible() || !w->windowHandle() || !w->windowHandle()->isExposed()) return false;
        return true;
    }));
    QCoreApplication::processEvents();
    const QString shot = QStringLiteral(CORVANE_TEST_OUTPUT "/update-windows.png");
    ASSERT_EQ(QProcess::execute("import", {"-window", "root", shot}), 0);
    EXPECT_TRUE(QFile::exists(shot));
}

}  // namespace
}  // namespace corvane
