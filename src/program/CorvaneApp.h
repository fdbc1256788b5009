#pragma once

#include <memory>

#include <QObject>

#include "app/MenuContent.h"

namespace corvane {

class AppModel;
class MenuBarItem;
class ProgramCamera;

// The application: the real adapters, the one application model, made on the main thread the first
// time it is asked for and kept for the whole run, and the tray item that shows it.
class CorvaneApp : public QObject {
    Q_OBJECT
public:
    // Touches no system service yet.
    explicit CorvaneApp(std::unique_ptr<ProgramCamera> camera, QObject* parent = nullptr);
    ~CorvaneApp() override;

    // Builds the model and its tray item on first use.
    AppModel& model();

    // Writes the stored values out; call once the event loop has returned.
    void finish();

private:
    struct Services;
    void showModel();
    MenuState menuState();
    void choose(MenuAction action, bool altHeld);

    std::unique_ptr<ProgramCamera> camera_;
    std::unique_ptr<Services> services_;
    std::unique_ptr<AppModel> model_;
    std::unique_ptr<MenuBarItem> menuBarItem_;
};

}  // namespace corvane
