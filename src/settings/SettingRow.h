#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QColor>
#include <QLabel>
#include <QWidget>

namespace corvane {

// The standard row of a settings form: a coloured symbol tile, a title, an optional explanation that
// wraps onto as many lines as it needs, and a trailing control.
class SettingRow : public QWidget {
    Q_OBJECT
public:
    SettingRow(const std::string& symbol, const QColor& colour, const QString& title,
               std::optional<QString> subtitle = std::nullopt, QWidget* control = nullptr, QWidget* parent = nullptr);

    void setTitle(const QString& title);
    // None: a single line, centred against the tile and the control.
    void setSubtitle(const std::optional<QString>& subtitle);
    void setSymbol(const std::string& symbol);
    QString title() const;
    std::optional<QString> subtitle() const;
    QWidget* control() const { return control_; }

    // The 28 × 28 tile: the symbol in white over the colour's gradient.
    static QPixmap tile(const std::string& symbol, const QColor& colour, qreal devicePixelRatio);

private:
    QColor colour_;
    QLabel* tile_;
    QLabel* title_;
    QLabel* subtitle_;
    QWidget* control_;
};

// A row that opens a sub-page: a click anywhere in it runs `open`. As a button, it takes the
// keyboard focus with Tab and opens with Space or Return.
class NavigationRow : public SettingRow {
    Q_OBJECT
public:
    NavigationRow(const std::string& symbol, const QColor& colour, const QString& title,
                  std::optional<QString> subtitle, std::function<void()> open, QWidget* parent = nullptr);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    std::function<void()> open_;
    bool pressed_ = false;
};

}  // namespace corvane
