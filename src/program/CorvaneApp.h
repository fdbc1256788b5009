#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <QObject>

#include "app/AppModel.h"
#include "app/MenuContent.h"
#include "camera/CameraSource.h"

namespace corvane {

class MenuBarItem;
struct UpdaterSettings;
class QSettingsStore;

// The terminal's words for what uncovered the screens, which showed `shown`.
const char* uncoverText(AppModel::UncoverCause cause, std::optional<ShieldReason> shown, bool isEnabled);

// The application: the real adapters, the one application model, made on the main thread the first
// time it is asked for and kept for the whole run, and the tray item that shows it.
class CorvaneApp : public QObject {
    Q_OBJECT
public:
    // Touches no system service yet.
    explicit CorvaneApp(CameraSource camera, QObject* parent = nullptr);
    ~CorvaneApp() override;

    // Shows the tray item at once and builds the model once the icon is drawn; started covered, it
    // builds the model at once, so the shield is up as soon as it can be.
    void start();
    // Call before start(): the screens are covered from the start until the owner's face is seen.
    void startCovered() { startsCovered_ = true; }
    // Builds the model and its tray item on first use.
    AppModel& model();

    // Writes the stored values out; call once the event loop has returned.
    void finish();
    // The installed update's program, and its release, to run in place of this one after finish().
    struct PendingRelaunch {
        std::filesystem::path program;
        std::string version;
        // The new release starts covered.
        bool covered = false;
    };
    const std::optional<PendingRelaunch>& pendingRelaunch() const { return relaunch_; }
    // finish(), then releases the tray item, the model (camera, grabs, threads) and the services.
    void shutDown();

signals:
    // The model has been built.
    void built();
    // The model ends the run with the owner's consent (a quit while unlocked, or confirmed).
    void quitConfirmed();
    // The rest-locked shield cannot keep the keyboard: the session's own locker must lock it.
    void sessionLockNeeded();

private:
    struct Services;
    // Started covered: the shield, then the model.
    void coverFirst();
    void showModel();
    MenuState menuState();
    void choose(MenuAction action, bool altHeld);
    UpdaterSettings updaterSettings();

    CameraSource camera_;
    std::unique_ptr<QSettingsStore> store_;
    std::unique_ptr<Services> services_;
    std::unique_ptr<AppModel> model_;
    std::unique_ptr<MenuBarItem> menuBarItem_;
    std::optional<PendingRelaunch> relaunch_;
    bool startsCovered_ = false;
};

}  // namespace corvane
