#pragma once

#include <map>
#include <optional>
#include <string>

namespace corvane {

// The few radio operations BlueZ's D-Bus interface does not offer: reading the signal of an
// established connection ("Read RSSI", allowed to ordinary users) and paging a Classic device by
// opening an L2CAP connection to its SDP channel. Addresses are "AA:BB:CC:DD:EE:FF".
class HciLinks {
public:
    enum class Link { lowEnergy, classic };

    virtual ~HciLinks() = default;

    // The signal of the adapter's connection to the device in dBm; none when there is no such
    // connection or the controller does not answer.
    virtual std::optional<int> readRssi(const std::string& adapter, const std::string& device, Link link) = 0;
    // Starts paging the device; true when the request was accepted. The attempt gives up by itself
    // after the page timeout; a connection that came up stays open until close().
    virtual bool page(const std::string& adapter, const std::string& device) = 0;
    // Closes what page() opened for the device; nothing else.
    virtual void close(const std::string& device) = 0;
};

// Over the kernel's Bluetooth sockets (libbluetooth).
class SocketHciLinks final : public HciLinks {
public:
    // Seconds a page may take before it is abandoned.
    static constexpr int pageTimeoutSeconds = 2;

    ~SocketHciLinks() override;
    std::optional<int> readRssi(const std::string& adapter, const std::string& device, Link link) override;
    bool page(const std::string& adapter, const std::string& device) override;
    void close(const std::string& device) override;

private:
    struct Page {
        int socket = -1;
        double started = 0;  // seconds, monotonic
    };
    // Abandons pages that did not connect within the timeout.
    void dropStalePages();

    std::map<std::string, Page> pages_;
};

}  // namespace corvane
