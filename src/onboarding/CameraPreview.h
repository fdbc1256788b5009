#pragma once

#include <memory>

#include <QImage>
#include <QPointer>
#include <QWidget>

#include "app/ports/Camera.h"

namespace corvane {

// How the camera picture fills a preview of another shape.
enum class VideoGravity {
    resizeAspect,      // the whole picture, letter-boxed
    resizeAspectFill,  // the view filled, the picture cropped
};

// The live camera picture, mirrored like a looking-glass. It only shows the camera: it never starts,
// stops or configures it. It listens to the camera's preview tap from the moment it is made until
// `detach()` or its destruction; frames come only while the camera runs, so a preview made while
// the camera is off stays empty and picks the picture up when the camera starts.
//
// Frames arrive on the camera's video thread; only the newest waits for the main thread, so a slow
// paint never lets frames pile up. The view keeps no picture beyond the one it shows.
class PreviewView : public QWidget {
    Q_OBJECT

  public:
    PreviewView(Camera& session, VideoGravity gravity, QWidget* parent = nullptr);
    ~PreviewView() override;

    // Stops listening to the camera and lets go of the picture; the camera keeps running.
    void detach();
    bool isAttached() const { return mailbox_ != nullptr; }

    VideoGravity gravity() const { return gravity_; }
    // The mirrored picture being shown; null before the first frame and after `detach()`.
    const QImage& picture() const { return picture_; }
    // Where the picture is drawn within the view (larger than the view when cropped).
    QRectF pictureRect() const;

    // Shows one frame at once (what the main thread does with each newest frame).
    void showFrame(const Frame& frame);

  signals:
    void pictureChanged();

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    struct Mailbox;

    void release();

    Camera& session_;
    const VideoGravity gravity_;
    std::shared_ptr<Mailbox> mailbox_;
    Camera::PreviewToken token_ = 0;
    QImage picture_;
};

// The preview as views place it: it makes its `PreviewView` when it comes on screen and removes it
// (releasing the camera's tap) when it leaves the screen or is destroyed.
class CameraPreview : public QWidget {
    Q_OBJECT

  public:
    CameraPreview(Camera& session, VideoGravity gravity, QWidget* parent = nullptr);

    // The view while the preview is on screen; null otherwise.
    PreviewView* view() const { return view_; }

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void dismantle();

    Camera& session_;
    const VideoGravity gravity_;
    QPointer<PreviewView> view_;
};

}  // namespace corvane
