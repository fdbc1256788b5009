/*
 * Declares the camera debug window's content and the overlay that draws face boxes on its preview.
 * The view holds references to the model and the scheduler, and pointers to widgets that Qt's
 * parent tree deletes. Changes in the model reach the private refresh methods through signals, and
 * each method redraws one part of the window. The public accessors hand out the live widgets, so a
 * test can click and read them as a user would.
 */
#pragma once

#include <functional>
#include <vector>

#include <QLabel>
#include <QPointer>
#include <QWidget>

#include "app/ports/Scheduler.h"
#include "diagnostics/RecordingOutcome.h"
#include "engine/DetectedFace.h"

class QGridLayout;
class QLineEdit;
class QPushButton;
class QScrollArea;

namespace corvane {

class AppModel;
class BluetoothDebugView;
class CameraPreview;
class ProximityMonitor;

// The numbered boxes of a snapshot's faces over the mirrored picture: the first green, the others
// orange.
class FaceBoxes : public QWidget {
    Q_OBJECT

  public:
    explicit FaceBoxes(QWidget* parent = nullptr);
    // Replaces the whole list. The order matters, as it sets each box's number and colour.
    void setFaces(std::vector<DetectedFace> faces);
    const std::vector<DetectedFace>& faces() const { return faces_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    std::vector<DetectedFace> faces_;
};

// The camera debug window's content: the mirrored preview with the face boxes, the statistics and
// face table with the recognition and recording controls, and the Bluetooth panel.
class DebugView : public QWidget {
    Q_OBJECT

  public:
    // The model, the monitor and the scheduler are kept by reference, here or in the Bluetooth
    // panel, so they must outlive this widget.
    DebugView(AppModel& model, ProximityMonitor& proximity, Scheduler& scheduler, RevealFile reveal,
              QWidget* parent = nullptr);
    ~DebugView() override;

    QSize sizeHint() const override;

    // What tests read.
    QWidget* previewStack() const { return stack_; }
    CameraPreview* cameraPreview() const { return preview_; }
    FaceBoxes* faceBoxes() const { return boxes_; }
    QLabel* statusBubble() const { return bubble_; }
    QWidget* statsColumn() const { return statsColumn_; }
    // Column two's scrolling frame.
    QScrollArea* statsScroll() const { return statsScroll_; }
    BluetoothDebugView* bluetooth() const { return bluetooth_; }
    QString statValue(const QString& label) const;
    // The face table's cells, header first.
    std::vector<std::vector<QString>> faceTable() const;
    QPushButton* setUpButton() const { return setUp_; }
    QPushButton* forgetButton() const { return forget_; }
    QLabel* printCountLabel() const { return printCount_; }
    QLineEdit* labelField() const { return label_; }
    QPushButton* recordButton() const { return record_; }
    QWidget* countdownRow() const { return countdownRow_; }
    QLabel* countdownLabel() const { return countdown_; }
    RecordingOutcome* outcome() const { return outcome_; }
    QPushButton* welcomeButton() const { return welcome_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QWidget* makePreview();
    QWidget* makeStatsColumn();
    // Ends by calling refreshPreview, so a caller that changes the geometry need not do so itself.
    void layOutPreview();
    void refreshPreview();
    void refreshStats();
    void refreshFaces();
    void refreshRecognition();
    void refreshRecording();
    // Schedules itself again until the recording's end time is reached.
    void tickCountdown();

    AppModel& model_;
    Scheduler& scheduler_;
    // Handed on to both the recording outcome and the Bluetooth panel, so it must be set before
    // either is built.
    RevealFile reveal_;

    QWidget* previewColumn_ = nullptr;
    // Placed by layOutPreview and not by a layout, as it has to keep the frame's proportions.
    QWidget* stack_ = nullptr;
    CameraPreview* preview_ = nullptr;
    FaceBoxes* boxes_ = nullptr;
    QLabel* bubble_ = nullptr;
    QWidget* statsColumn_ = nullptr;
    QScrollArea* statsScroll_ = nullptr;
    QGridLayout* stats_ = nullptr;
    // In the order of debug::statsRows; index i here belongs to row i there.
    std::vector<QLabel*> statValues_;
    QGridLayout* faces_ = nullptr;
    // Row 0 is the header, so the table holds one row more than there are faces.
    std::vector<std::vector<QLabel*>> faceCells_;
    QPushButton* setUp_ = nullptr;
    QPushButton* forget_ = nullptr;
    QLabel* printCount_ = nullptr;
    QLineEdit* label_ = nullptr;
    QPushButton* record_ = nullptr;
    QWidget* countdownRow_ = nullptr;
    QLabel* countdown_ = nullptr;
    RecordingOutcome* outcome_ = nullptr;
    QPushButton* welcome_ = nullptr;
    BluetoothDebugView* bluetooth_ = nullptr;
    // The one pending countdown call. It is replaced at each tick and cancelled in the destructor.
    Scheduler::Handle countdownTick_;
};

}  // namespace corvane
