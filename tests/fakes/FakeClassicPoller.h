#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bluetooth/ClassicPoller.h"

namespace corvane {

// Reports the paired Classic devices the test sets; records the poll times and stops.
class FakeClassicPoller final : public ClassicPoller {
public:
    std::vector<BluetoothDevice> poll(double at) override {
        polls.push_back(at);
        return devices;
    }
    std::optional<std::string> error() const override { return listingError; }
    void stop() override { ++stops; }

    std::vector<BluetoothDevice> devices;
    std::optional<std::string> listingError;
    std::vector<double> polls;
    int stops = 0;
};

}  // namespace corvane
