#pragma once

#include <map>
#include <memory>
#include <string>

#include <QDBusConnection>

#include "bluetooth/ClassicPoller.h"
#include "bluetooth/bluez/HciLinks.h"

namespace corvane {

// The computer's paired Classic devices as BlueZ lists them, with the signal of connected ones and
// paging of disconnected phones. Main thread only.
class BluezClassicPoller final : public ClassicPoller {
public:
    // Seconds between two pages of one phone.
    static constexpr double pagingInterval = 10;

    BluezClassicPoller(std::shared_ptr<HciLinks> links, QDBusConnection connection = QDBusConnection::systemBus());
    ~BluezClassicPoller() override;

    std::vector<BluetoothDevice> poll(double at) override;
    void stop() override;

private:
    std::shared_ptr<HciLinks> links_;
    QDBusConnection connection_;
    std::map<std::string, double> lastPaged_;  // by radio identifier
    std::map<std::string, std::string> opened_;  // radio identifier → address, pages that were accepted
};

}  // namespace corvane
