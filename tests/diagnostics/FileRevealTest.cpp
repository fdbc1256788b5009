/*
 * Asks for a file to be revealed when nothing on the system can do it, and waits for the failure
 * callback. PATH is narrowed to a scratch folder and the bus connection is a dead one, so the real
 * desktop cannot answer. The loop runs first with no opener and then with a script that notes its
 * argument and fails.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDeadlineTimer>
#include <QFile>
#include <QTemporaryDir>

#include "diagnostics/FileReveal.h"

namespace corvane {
namespace {

// No file manager on the bus, and the desktop's opener missing or failing: the caller hears of it,
// after the opener was given the file's folder.
TEST(FileReveal, NothingToShowTheFileWithIsReported) {
    QTemporaryDir bin;
    ASSERT_TRUE(bin.isValid());
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", bin.path().toLocal8Bit());
    // No socket exists at this address, so the connection object is valid to pass on but never
    // connected.
    const QDBusConnection noBus = QDBusConnection::connectToBus(bin.filePath("no-bus"), QStringLiteral("no-bus"));
    ASSERT_FALSE(noBus.isConnected());

    for (const bool withOpener : {false, true}) {
        SCOPED_TRACE(withOpener ? "the opener fails" : "no opener");
        if (withOpener) {
            QFile opener(bin.filePath("xdg-open"));
            ASSERT_TRUE(opener.open(QIODevice::WriteOnly));
            // The script works with the narrowed PATH because its shell has an absolute path and
            // echo is built into the shell. The non-zero exit status is what counts as failure.
            opener.write("#!/bin/sh\necho \"$1\" > '" + bin.filePath("asked").toLocal8Bit() + "'\nexit 3\n");
            opener.close();
            opener.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        bool reported = false;
        revealInFiles(QStringLiteral("/home/a/Corvane/Recordings/snapshots-x.json"), noBus, openFolderOnDesktop,
                      [&] { reported = true; });
        // The wait is bounded, so a callback that never comes fails the test instead of hanging
        // it.
        const QDeadlineTimer deadline(30000);
        while (!reported && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
        EXPECT_TRUE(reported);
        if (withOpener) {
            QFile asked(bin.filePath("asked"));
            ASSERT_TRUE(asked.open(QIODevice::ReadOnly));
            // The opener gets the folder as a file URL, without the file name; trimming removes
            // the newline that echo adds.
            EXPECT_EQ(asked.readAll().trimmed(), "file:///home/a/Corvane/Recordings");
        }
    }
    qputenv("PATH", path);
}

}  // namespace
}  // namespace corvane
