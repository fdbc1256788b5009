#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "bluetooth/LowEnergyScanner.h"

namespace corvane {

// Records what the monitor asks of the LE radio; the test sends ticks and answers the
// connected-peripherals requests when it chooses.
class FakeLowEnergyScanner final : public LowEnergyScanner {
public:
    void start() override {
        calls.push_back("start");
        isActive = true;
    }
    void stop() override {
        calls.push_back("stop");
        ++stops;
        isActive = false;
    }
    void setNeedsAllDevices(bool value) override {
        calls.push_back(value ? "allDevices:on" : "allDevices:off");
        needsAllDevices = value;
    }
    void link(std::optional<Uuid> peripheral) override {
        calls.push_back(peripheral ? "link:" + peripheral->toString() : "link:none");
        linked = peripheral;
    }
    Stream<BluetoothTick> ticks() const override { return stream; }
    void systemConnectedDevices(ConnectedAnswer answer) override {
        ++connectedRequests;
        pendingAnswers.push_back(std::move(answer));
    }

    // Yields a tick as the radio's queue would, with the service, errors and bonded link set below.
    void tick(double time, std::vector<BluetoothDevice> devices = {},
              BluetoothAvailability availability = BluetoothAvailability::on) {
        BluetoothTick t{time, availability, std::move(devices), service};
        t.scanError = scanError;
        t.signalError = signalError;
        t.bondedLink = bondedLink;
        t.serviceError = serviceError;
        stream.yield(std::move(t));
    }
    // Answers every waiting request with `connected`.
    void answerConnected() {
        auto answers = std::move(pendingAnswers);
        pendingAnswers.clear();
        for (auto& answer : answers) answer(connected);
    }

    std::vector<std::string> calls;
    int stops = 0;
    BluetoothService service = BluetoothService::running;
    std::optional<std::string> serviceError;
    std::optional<std::string> scanError;
    std::optional<std::string> signalError;
    std::optional<std::string> bondedLink;
    bool isActive = false;
    bool needsAllDevices = false;
    std::optional<Uuid> linked;
    std::vector<ConnectedPeripheral> connected;
    int connectedRequests = 0;
    std::deque<ConnectedAnswer> pendingAnswers;
    Stream<BluetoothTick> stream{StreamBuffering::newest(bufferedTicks)};
};

}  // namespace corvane
