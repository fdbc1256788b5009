#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>

#include "settings/Form.h"

namespace corvane {

class LicenceWindow;

// The sub-page that credits the open-source parts Corvane ships or links. It lists the parts; a
// part's licence, as installed with the program, is read only when asked for and shown in a window
// of its own.
class AcknowledgementsSettings : public FormPage {
    Q_OBJECT
public:
    struct Part {
        QString name;
        QString use;
        QString source;
        // The licence text's path below the data directory.
        std::string file;
    };
    static const std::vector<Part>& parts();
    // The whole licence text, or empty when the file is missing, unreadable or not UTF-8.
    static QString licence(const std::string& file);
    // Whether the text is already broken into lines of a readable width, as most licences are:
    // such a text is shown as written, never wrapped a second time.
    static bool isWrapped(const QString& text);

    explicit AcknowledgementsSettings(std::function<void()> back, QWidget* parent = nullptr);
    ~AcknowledgementsSettings() override;

    // Reads the part's licence and shows it.
    void showLicence(const Part& part);
    QPushButton* licenceButton(const Part& part) const;
    // The licence window; none until a licence was asked for.
    LicenceWindow* licenceWindow() const { return window_; }

private:
    std::vector<QPushButton*> buttons_;
    QPointer<LicenceWindow> window_;
};

// A licence in a text view made for long text: laid out as it scrolls, selectable, and kept as
// written when it is already wrapped.
class LicenceWindow : public QWidget {
    Q_OBJECT
public:
    LicenceWindow();
    void show(const QString& name, const QString& text);
    QPlainTextEdit* textView() const { return text_; }

private:
    QPlainTextEdit* text_;
};

}  // namespace corvane
