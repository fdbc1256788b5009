#pragma once

#include <QAbstractButton>
#include <QButtonGroup>
#include <QWidget>

namespace corvane {

// An on/off switch drawn as a pill with a knob; a checkable button with no text of its own.
class ToggleSwitch : public QAbstractButton {
    Q_OBJECT
public:
    explicit ToggleSwitch(const QString& accessibleName, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A segmented picker at its natural size: one button per choice, exactly one chosen. One stop for
// Tab; the arrow keys choose.
class SegmentedControl : public QWidget {
    Q_OBJECT
public:
    SegmentedControl(const QString& accessibleName, const QStringList& segments, QWidget* parent = nullptr);
    int index() const;
    // Shows a choice without reporting it.
    void setIndex(int index);

signals:
    // The user chose a segment.
    void chosen(int index);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    QButtonGroup group_;
};

}  // namespace corvane
