/*
 * Works out what the enrolment screen shows, without any widget: the place, turn and colour of a
 * tick, and the instruction line for the current progress, snapshot and keyring problem.
 */
#include "onboarding/EnrolmentContent.h"

#include <cmath>
#include <numbers>

#include <QCoreApplication>

#include "ui/Theme.h"

namespace corvane::enrolment {

Tick tick(int index, bool completed, const QColor& secondary) {
    // Each tick sits in the middle of its 11.25° sector, counted counter-clockwise from the right.
    // Index 0 gives 84.375°, just above the rightmost point; index 8 gives -5.625°, just left of
    // the top.
    const double rotation = 90 - (index + 0.5) * 11.25;
    const double radians = rotation * std::numbers::pi / 180;
    // Straight up by the radius, then turned clockwise about the centre.
    const QPointF centre(tickRadius * std::sin(radians), -tickRadius * std::cos(radians));
    QColor colour = ui::colors::green;
    if (!completed) {
        colour = secondary;
        colour.setAlphaF(secondary.alphaF() * 0.35f);
    }
    return {centre, rotation, colour};
}

bool isComplete(const std::optional<FaceEnrolment>& enrolment) { return enrolment && enrolment->isComplete(); }

QString instruction(const std::optional<FaceEnrolment>& enrolment, const std::optional<FaceSnapshot>& snapshot,
                    const std::optional<std::string>& storeProblem) {
    auto tr = [](const char* text) { return QCoreApplication::translate("EnrolmentView", text); };
    // The order of the checks is their priority: completion outranks the face checks, so a
    // finished enrolment keeps its message even when the face has left the picture.
    if (isComplete(enrolment) && storeProblem) return tr("Not saved: the keyring can’t be changed");
    if (isComplete(enrolment)) return tr("Face enrolled");
    if (!snapshot || snapshot->faces.empty()) return tr("Position your face in the circle");
    if (!snapshot->dominantFace()) return tr("Make sure only you are close to the camera");
    if (!enrolment || !enrolment->neutral) return tr("Look straight at the screen");
    if (enrolment->completedSectors.empty()) return tr("Move your head slowly to complete the circle");
    return tr("Keep moving your head slowly to complete the circle");
}

}  // namespace corvane::enrolment
