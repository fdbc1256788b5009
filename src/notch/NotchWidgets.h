#pragma once

#include <string>

#include <QAbstractButton>
#include <QColor>
#include <QWidget>

// The small widgets the panel's views are built from.
namespace corvane {

// A symbol in a colour, fitted into a square of `side` points, in a frame of `frameWidth`.
class SymbolView : public QWidget {
public:
    SymbolView(int side, int frameWidth = 0, QWidget* parent = nullptr);
    void setSymbol(const std::string& name, const QColor& colour);
    const std::string& symbol() const { return name_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    int side_;
    int frameWidth_;
    std::string name_;
    QColor colour_;
};

// The capsule button of the panel: a symbol and a title on white at 14 % opacity; the whole
// capsule takes clicks. `fillsWidth`: takes any width offered, its content centred.
class NotchButton : public QAbstractButton {
public:
    NotchButton(const QString& title, const std::string& systemImage, bool fillsWidth, QWidget* parent = nullptr);
    void setContent(const QString& title, const std::string& systemImage);
    const std::string& systemImage() const { return systemImage_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    std::string systemImage_;
};

// An on/off switch, its label kept for accessibility only.
class NotchSwitch : public QAbstractButton {
public:
    explicit NotchSwitch(const QString& label, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {38, 22}; }

protected:
    void paintEvent(QPaintEvent*) override;
};

// A rounded push button of the calibration view; the default one is drawn in the accent colour.
class PanelPushButton : public QAbstractButton {
public:
    PanelPushButton(const QString& title, bool isDefault, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    bool isDefault_;
};

}  // namespace corvane
