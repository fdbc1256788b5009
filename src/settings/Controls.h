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

// A segmented picker at its natural size: one button per choice, exactly one chosen.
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

private:
    QButtonGroup group_;
};

}  // namespace corvane
