#pragma once

#include <QLabel>
#include <QWidget>

#include "app/ports/HotKey.h"
#include "notch/NotchTexts.h"

class QHBoxLayout;
class QVariantAnimation;

namespace corvane {

class AppModel;
class NotchKeys;
class PanelPushButton;

// The large sign at the top of the calibration view: the counting-down number, a spinner while
// measuring, a checkmark when done, the face symbol at the offer.
class CalibrationIndicator : public QWidget {
    Q_OBJECT
public:
    explicit CalibrationIndicator(QWidget* parent = nullptr);
    void show(CalibrationContent::Indicator indicator, int number);
    QSize sizeHint() const override { return {64, 64}; }

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    void paintNumber(QPainter& painter, int number, double offset, double opacity);

    CalibrationContent::Indicator indicator_ = CalibrationContent::Indicator::none;
    int number_ = 0;
    int previous_ = 0;
    QVariantAnimation* countdown_;  // 0 → 1 as the old number leaves and the new one comes
    QVariantAnimation* spin_;
};

// Guides the user through the calibration the application model runs, and may offer face
// recognition at its end. Shown inside the top panel, 320 pt wide.
class CalibrationView : public QWidget {
    Q_OBJECT
public:
    CalibrationView(AppModel& model, HotKeyFactory& hotKeys, QWidget* parent = nullptr);

    const CalibrationContent& content() const { return content_; }
    QLabel* title() const { return title_; }
    QLabel* subtitle() const { return subtitle_; }
    QList<PanelPushButton*> buttons() const;
    NotchKeys& keys() const { return *keys_; }

    void cancel();
    void notNow();
    void setUp();

private:
    void refresh();

    AppModel& model_;
    CalibrationContent content_;
    CalibrationIndicator* indicator_;
    QLabel* title_;
    QLabel* subtitle_;
    QWidget* buttonRow_;
    QHBoxLayout* buttonLayout_;
    NotchKeys* keys_;
};

}  // namespace corvane
