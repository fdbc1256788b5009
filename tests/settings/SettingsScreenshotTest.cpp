/*
 * Renders the settings pages and the add-device sheet to PNG files for people to look at. Nothing
 * is compared with a reference: a picture fails its test only when it can't be saved. The tests
 * put the model and the proximity view into a telling state, open the window through its
 * controller and pass widgets to save(), or to saveWhole() for a page taller than the window.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QScrollArea>

#include "app/AppModelHarness.h"
#include "fakes/FakeLaunchAtLogin.h"
#include "settings/BluetoothSection.h"
#include "settings/MainSettings.h"
#include "settings/SettingsView.h"
#include "settings/SettingsWindowController.h"

namespace corvane {
namespace {

class SettingsScreenshots : public ModelHarness {
public:
    FakeLaunchAtLogin login;
    settings::ProximityView proximityView;

    // Observers are dropped here, so a widget already open does not hear of changes to
    // proximityView. A test has to refresh it by hand, as it does with the sheet.
    SettingsEnvironment environment() {
        return {.launchAtLogin = &login,
                .screenCaptureAllowed = [] { return false; },
                .requestScreenCapture = [] {},
                .proximity = [this] { return proximityView; },
                .observeProximity = [](QObject*, std::function<void()>) {}};
    }

    // The folder is made when missing, and a picture of the same name is overwritten, so names
    // have to differ between the tests.
    static QString save(QWidget& widget, const QString& name) {
        // Layout requests are posted: let them run before the picture is taken.
        for (int i = 0; i < 3; ++i) QApplication::processEvents();
        QDir().mkpath(CORVANE_SCREENSHOTS);
        const QString path = QStringLiteral(CORVANE_SCREENSHOTS "/%1.png").arg(name);
        EXPECT_TRUE(widget.grab().save(path)) << path.toStdString();
        return path;
    }
    // The whole page, also what lies below the window's height.
    static void saveWhole(QScrollArea& page, const QString& name) {
        QWidget* content = page.widget();
        // heightForWidth() is not positive for content whose height doesn't depend on its width,
        // and the size hint is used then. The content keeps its new size afterwards.
        content->resize(page.viewport()->width(), content->heightForWidth(page.viewport()->width()) > 0
                                                     ? content->heightForWidth(page.viewport()->width())
                                                     : content->sizeHint().height());
        save(*content, name);
    }
};

TEST_F(SettingsScreenshots, EveryPage) {
    watching();
    auto prefs = model->preferences();
    prefs.detectionMode = Preferences::DetectionMode::cameraAndBluetooth;
    model->setPreferences(prefs);
    BluetoothDevice phone;
    phone.id = "le:phone";
    phone.name = "Ana’s Phone";
    model->addDevice(phone);
    model->setEnrolledPrintCount(2);
    proximityView.now = 200;
    proximityView.lastHeard = {{"le:phone", 80}, {"le:watch", 199}, {"classic:buds", 199}};
    BluetoothDevice watch;
    watch.id = "le:watch";
    watch.name = "Garmin Forerunner";
    watch.rssi = -48;
    BluetoothDevice buds;
    buds.id = "classic:buds";
    buds.name = "Buds";
    buds.kind = BluetoothDevice::Kind::classic;
    buds.isConnected = true;
    buds.rssi = -52;
    proximityView.devices = {phone, watch, buds};
    // The list holds copies, so the signal is set on the copy in the view and not on phone. With
    // −41, −48 and −52, each heard one second before now, the three are strong and recent enough
    // for the sheet's plain list.
    proximityView.devices[0].rssi = -41;
    proximityView.lastHeard["le:phone"] = 199;

    SettingsWindowController controller(environment());
    controller.show(*model, [](bool) {});
    SettingsView& view = *controller.view();
    // The window is pictured before saveWhole() stretches the page's content.
    save(*controller.window(), "main");
    saveWhole(*view.mainPage(), "main-whole");

    view.open(AppModel::SettingsPage::sensitivity, false);
    save(*controller.window(), "sensitivity");
    view.back();
    view.open(AppModel::SettingsPage::acknowledgements, false);
    save(*controller.window(), "acknowledgements");

    AddDeviceSheet sheet(*model, environment());
    sheet.show();
    save(sheet, "add-device");
    proximityView.devices.clear();
    // With the devices gone, the sheet shows what it says while it is still listening.
    sheet.refresh();
    save(sheet, "add-device-listening");
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

TEST_F(SettingsScreenshots, StorageFailures) {
    watching();
    model->setEnrolledPrintCount(2);
    // Set before the update, so that the save it causes fails. The window is opened afterwards and
    // has to show troubles that arose while it was closed.
    store.failing = "the disk is full";
    model->updatePreferences([](Preferences& p) { p.dimming = 0.2; });
    detector->reportStore({FaceDetection::StoreReport::Kind::notSaved, false});
    scheduler.runPending();
    SettingsWindowController controller(environment());
    controller.show(*model, [](bool) {});
    saveWhole(*controller.view()->mainPage(), "main-storage-failures");

    // Stored prints the keyring would not give.
    model->setEnrolledPrintCount(0);
    detector->reportStore({FaceDetection::StoreReport::Kind::notLoaded, false, "the keyring is locked"});
    scheduler.runPending();
    saveWhole(*controller.view()->mainPage(), "main-keyring-unread");
}

}  // namespace
}  // namespace corvane
