/*
 * Carries camera frames from the video thread to a mirrored picture on the main thread. The
 * observer puts each frame in the mailbox, a queued call takes out the newest, and `showFrame`
 * converts it and asks for a repaint. The mailbox's mutex guards the waiting frame and the queued
 * flag. The outer widget ties the inner view's life to its own show and hide events.
 */
#include "onboarding/CameraPreview.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>

#include <QCoreApplication>
#include <QPainter>

namespace corvane {

namespace {

// One pass from the camera's BGR rows to a mirrored 32-bit picture, the form the painter draws fastest.
QImage mirroredPicture(const Frame& frame) {
    QImage image(frame.width, frame.height, QImage::Format_RGB32);
    const std::uint8_t* source = frame.pixels->data();
    for (int y = 0; y < frame.height; ++y) {
        // Rows are stepped by the stride, not by three times the width, as a row may end in
        // padding.
        const std::uint8_t* in = source + static_cast<std::size_t>(y) * static_cast<std::size_t>(frame.stride);
        // Output starts at the row's last pixel and runs backwards, which does the mirroring: in a
        // row of 4, input pixel 0 lands at 3 and input pixel 3 at 0.
        auto* out = reinterpret_cast<QRgb*>(image.scanLine(y)) + frame.width - 1;
        for (int x = 0; x < frame.width; ++x, in += 3, --out) *out = qRgb(in[2], in[1], in[0]);
    }
    return image;
}

}  // namespace

// The slot between the camera's video thread and the main thread: holds the newest frame only,
// and at most one delivery is queued at a time.
struct PreviewView::Mailbox {
    std::mutex mutex;
    std::optional<Frame> newest;
    bool queued = false;
    QPointer<PreviewView> view;  // main thread only

    void put(const Frame& frame, const std::shared_ptr<Mailbox>& self) {
        {
            std::lock_guard lock(mutex);
            newest = frame;
            // A delivery already under way will pick up the frame just stored, so no second one is
            // posted.
            if (queued) return;
            queued = true;
        }
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [weak = std::weak_ptr<Mailbox>(self)] {
                // The weak pointer lets a delivery that outlives the view and its observer find no
                // mailbox and do nothing.
                if (auto mailbox = weak.lock()) mailbox->deliver();
            },
            Qt::QueuedConnection);
    }

    void deliver() {
        std::optional<Frame> frame;
        {
            std::lock_guard lock(mutex);
            // Taking the frame out by swap keeps the lock short: the conversion to a picture runs
            // after it is released and does not hold up the video thread.
            frame.swap(newest);
            queued = false;
        }
        if (frame && view) view->showFrame(*frame);
    }
};

PreviewView::PreviewView(Camera& session, VideoGravity gravity, QWidget* parent)
    : QWidget(parent), session_(session), gravity_(gravity), mailbox_(std::make_shared<Mailbox>()) {
    mailbox_->view = this;
    // The observer keeps the mailbox alive for a frame still in flight after `detach()`.
    token_ = session_.addPreviewObserver([mailbox = mailbox_](const Frame& frame) { mailbox->put(frame, mailbox); });
}

PreviewView::~PreviewView() { release(); }

void PreviewView::release() {
    if (!mailbox_) return;
    // The observer goes first, then the waiting frame. One still in flight may land in the mailbox
    // afterwards, but with `view` null its delivery shows nothing.
    session_.removePreviewObserver(token_);
    {
        std::lock_guard lock(mailbox_->mutex);
        mailbox_->newest.reset();
    }
    mailbox_->view = nullptr;
    mailbox_.reset();
}

void PreviewView::detach() {
    release();
    if (!picture_.isNull()) {
        picture_ = QImage();
        update();
        emit pictureChanged();
    }
}

void PreviewView::showFrame(const Frame& frame) {
    if (!mailbox_ || !frame.isValid()) return;
    picture_ = mirroredPicture(frame);
    update();
    emit pictureChanged();
}

QRectF PreviewView::pictureRect() const {
    if (picture_.isNull() || width() <= 0 || height() <= 0) return {};
    const double sx = double(width()) / picture_.width();
    const double sy = double(height()) / picture_.height();
    // The larger scale fills the view, the smaller fits the whole picture. For 640x480 in a
    // 240x240 view the scales are 0.375 and 0.5: filling gives 320x240 at x -40, fitting gives
    // 240x180 at y 30.
    const double scale = gravity_ == VideoGravity::resizeAspectFill ? std::max(sx, sy) : std::min(sx, sy);
    const double w = picture_.width() * scale;
    const double h = picture_.height() * scale;
    return {(width() - w) / 2, (height() - h) / 2, w, h};
}

void PreviewView::paintEvent(QPaintEvent*) {
    if (picture_.isNull()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setClipRect(rect());
    painter.drawImage(pictureRect(), picture_);
}

CameraPreview::CameraPreview(Camera& session, VideoGravity gravity, QWidget* parent)
    : QWidget(parent), session_(session), gravity_(gravity) {}

void CameraPreview::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (view_) return;
    view_ = new PreviewView(session_, gravity_, this);
    view_->setGeometry(rect());
    view_->show();
}

void CameraPreview::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    dismantle();
}

void CameraPreview::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (view_) view_->setGeometry(rect());
}

void CameraPreview::dismantle() {
    if (!view_) return;
    // Detaching already releases the mailbox, so the destructor's own release returns at once. The
    // `QPointer` turns null on deletion, which lets the next show event make a new view.
    view_->detach();
    delete view_.data();
}

}  // namespace corvane
