#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <QApplication>

#include "overlay/X11Screen.h"
#include "camera/CameraSource.h"
#include "program/CorvaneApp.h"
#include "program/ProgramOptions.h"

int main(int argc, char** argv) {
    corvane::ProgramOptions options;
    corvane::CameraSource camera;
    try {
        options = corvane::parseOptions(std::vector<std::string>(argv + 1, argv + argc));
        if (options.mode == corvane::ProgramOptions::Mode::run) {
            camera = corvane::makeCameraSource(options.camera);
        }
    } catch (const std::invalid_argument& error) {
        std::fprintf(stderr, "corvane: %s\n", error.what());
        return 2;
    }
    switch (options.mode) {
    case corvane::ProgramOptions::Mode::help: std::fputs(corvane::usageText().c_str(), stdout); return 0;
    case corvane::ProgramOptions::Mode::version: std::fputs(corvane::versionText().c_str(), stdout); return 0;
    case corvane::ProgramOptions::Mode::run: break;
    }

    // The shield panels, the hot keys and the screen capture are X11's.
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Corvane"));
    QApplication::setOrganizationName(QStringLiteral("Corvane"));
    // A tray application: closing a window (a prompt, a message) never ends it.
    QApplication::setQuitOnLastWindowClosed(false);

    try {
        corvane::CorvaneApp app(std::move(camera));
        app.model();
        const int status = QApplication::exec();
        app.finish();
        return status;
    } catch (const corvane::X11Error& error) {
        std::fprintf(stderr, "corvane: %s\n", error.what());
        return 1;
    }
}
