#pragma once

#include <functional>

#include <QPushButton>
#include <QWidget>

namespace corvane {

// The heading of a sub-page: the way back, named after the parent page, over the page's title.
class BackHeader : public QWidget {
    Q_OBJECT
public:
    BackHeader(const QString& title, const QString& parent, std::function<void()> back, QWidget* parentWidget = nullptr);
    QPushButton* backButton() const { return button_; }

private:
    QPushButton* button_;
};

}  // namespace corvane
