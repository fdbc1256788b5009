#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QLabel>
#include <QWidget>

class QPushButton;

namespace corvane {

// Shows a file in the desktop's file manager; runs `notShown` (later, on the main thread) when
// nothing could show it.
using RevealFile = std::function<void(const QString& path, std::function<void()> notShown)>;

// A text shortened in the middle to the width it is given, on one line.
class ElidedLabel : public QLabel {
    Q_OBJECT

  public:
    explicit ElidedLabel(QWidget* parent = nullptr);
    void setFullText(const QString& text);
    const QString& fullText() const { return full_; }
    QSize minimumSizeHint() const override;

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void elide();
    QString full_;
};

// How the last recording went: its file's name with "Show in Files", and the error of the last
// failed save in red. Each line shows only while it has something to say; when nothing could show
// the file, a line says where it is.
class RecordingOutcome : public QWidget {
    Q_OBJECT

  public:
    RecordingOutcome(RevealFile reveal, QWidget* parent = nullptr);
    void set(const std::optional<std::string>& lastFile, const std::optional<std::string>& error);

    QWidget* lastFileRow() const { return lastFileRow_; }
    ElidedLabel* lastFileLabel() const { return lastFile_; }
    QPushButton* showInFilesButton() const { return showInFiles_; }
    QLabel* errorLabel() const { return error_; }
    QLabel* notShownLabel() const { return notShown_; }

  private:
    RevealFile reveal_;
    std::optional<std::string> path_;
    QWidget* lastFileRow_ = nullptr;
    ElidedLabel* lastFile_ = nullptr;
    QPushButton* showInFiles_ = nullptr;
    QLabel* error_ = nullptr;
    QLabel* notShown_ = nullptr;
};

}  // namespace corvane
