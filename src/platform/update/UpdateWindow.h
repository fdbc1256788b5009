#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <QWidget>

class QLabel;
class QProgressBar;
class QPushButton;

namespace corvane {

// `installed`: the new version is in place and starts once the screens are unlocked.
enum class UpdatePhase { idle, checking, upToDate, available, elsewhere, downloading, installing, failed, installed };

// What the update window shows.
struct UpdateStatus {
    UpdatePhase phase = UpdatePhase::idle;
    std::string current;  // the running version
    std::string offered;  // the feed's version
    std::uint64_t received = 0;
    std::uint64_t total = 0;
    std::string message;  // the failure, or why this install cannot be replaced
    std::string address;  // where to get the release by hand
};

struct UpdateWindowContent {
    enum class Progress { none, busy, fraction };
    std::string title;
    std::string text;
    Progress progress = Progress::none;
    double fraction = 0;
    std::string accept;  // the default button; empty: none
    std::string reject;  // the other button; empty: none
    bool operator==(const UpdateWindowContent&) const = default;
};

UpdateWindowContent updateWindowContent(const UpdateStatus& status);

// The one window of the update checker: every step of a check, a download and an install.
class UpdateWindow : public QWidget {
    Q_OBJECT
  public:
    UpdateWindow(std::function<void()> accepted, std::function<void()> rejected);

    void show(const UpdateStatus& status);
    const UpdateWindowContent& content() const { return content_; }

  protected:
    void closeEvent(class QCloseEvent* event) override;

  private:
    std::function<void()> accepted_;
    std::function<void()> rejected_;
    UpdateWindowContent content_;
    QLabel* icon_;
    QLabel* title_;
    QLabel* text_;
    QProgressBar* progress_;
    QPushButton* accept_;
    QPushButton* reject_;
};

}  // namespace corvane
