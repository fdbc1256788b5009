#pragma once

#include <array>
#include <set>

#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

#include "onboarding/EnrolmentContent.h"

class QLabel;
class QPushButton;


namespace corvane {

class AppModel;
class CameraPreview;
class HotKeyFactory;
class NotchKeys;

// The ring of 32 ticks around the enrolment picture; a tick's change of colour eases out over 0.2 s.
class EnrolmentRing : public QWidget {
    Q_OBJECT

  public:
    explicit EnrolmentRing(QWidget* parent = nullptr);

    void setCompleted(const std::set<int>& sectors);
    // The colour tick `index` is painted in now (mid-animation included).
    QColor tickColour(int index) const;
    // The running change of tick `index`, if any.
    QVariantAnimation* tickAnimation(int index) const { return animations_.at(index); }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    QColor targetColour(int index) const;

    std::set<int> completed_;
    std::array<QColor, enrolment::tickCount> shown_;
    std::array<QPointer<QVariantAnimation>, enrolment::tickCount> animations_;
};

// The instruction: centred, wrapping to two lines within its fixed height; a new text fades in
// over the old one.
class InstructionLine : public QWidget {
    Q_OBJECT

  public:
    explicit InstructionLine(QWidget* parent = nullptr);

    const QString& text() const { return text_; }
    void setText(const QString& text, bool animated);
    // The running cross-fade, if any.
    QVariantAnimation* fade() const { return fade_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString text_;
    QString previous_;
    double progress_ = 1;
    QPointer<QVariantAnimation> fade_;
};

// Guides the user through setting up face recognition in the top panel: the live mirrored picture
// inside the ring, one instruction line, and the button that ends the enrolment ("Done" once every
// direction is captured, otherwise "Cancel").
class EnrolmentView : public QWidget {
    Q_OBJECT

  public:
    static constexpr int width = 400;

    // With `hotKeys`, Return (complete) and Esc (not complete) reach the button through system-wide
    // hot keys while the view shows, as the top panel never takes the keyboard focus.
    explicit EnrolmentView(AppModel& model, QWidget* parent = nullptr, HotKeyFactory* hotKeys = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    // The button's action, also what Return (complete) and Esc (not complete) do.
    void endEnrolment();
    bool isComplete() const;

    // The instruction on screen.
    QString instructionText() const;
    QPushButton* button() const { return button_; }
    EnrolmentRing* ring() const { return ring_; }
    CameraPreview* preview() const { return preview_; }
    QWidget* completionOverlay() const { return overlay_; }
    // The running cross-fade to a new instruction, if any.
    QVariantAnimation* instructionFade() const { return instruction_->fade(); }

  private:
    void refresh();

    AppModel& model_;
    InstructionLine* instruction_ = nullptr;
    EnrolmentRing* ring_ = nullptr;
    CameraPreview* preview_ = nullptr;
    QWidget* overlay_ = nullptr;
    QPushButton* button_ = nullptr;
    NotchKeys* keys_ = nullptr;
};

}  // namespace corvane
