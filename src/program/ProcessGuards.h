#pragma once

#include <optional>
#include <string>

#include <QObject>

class QSocketNotifier;

namespace corvane {

// Why no X display can be reached (a sentence for the terminal), or none when one answers.
std::optional<std::string> xDisplayProblem();

// One Corvane per user: an advisory lock on a file in the user's runtime folder, held until the
// process ends (the system drops it even after a crash).
class InstanceLock {
public:
    // Takes the lock on `path` when it is free.
    explicit InstanceLock(const std::string& path);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Another process holds the lock. A lock file that cannot be made at all stops no one.
    bool heldElsewhere() const { return heldElsewhere_; }
    // The lock file in the runtime folder ($XDG_RUNTIME_DIR, or the one Qt makes in its place).
    static std::string defaultPath();

private:
    int fd_ = -1;
    bool heldElsewhere_ = false;
};

// Ends the event loop at once, whatever windows are open. Qt's quit() first asks every window to
// close and gives up when one refuses (the update window does, to run its own button), so a Quit or
// a logout would leave the program running.
void endEventLoop();

// Turns SIGTERM, SIGINT and SIGHUP into `received` on the main thread. The handler only writes the
// signal number into a pipe; the rest happens in the event loop.
class QuitSignals : public QObject {
    Q_OBJECT
public:
    explicit QuitSignals(QObject* parent = nullptr);
    ~QuitSignals() override;

signals:
    void received(int signal);

private:
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace corvane
