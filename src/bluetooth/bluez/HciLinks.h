#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace corvane {

class SerialQueue;

// The few radio operations BlueZ's D-Bus interface does not offer: reading the signal of an
// established connection ("Read RSSI", allowed to ordinary users) and paging a Classic device by
// opening an L2CAP connection to its SDP channel. Addresses are "AA:BB:CC:DD:EE:FF"; an adapter is
// named by its own address, as BlueZ reports it. May be called from any thread.
class HciLinks {
public:
    enum class Link { lowEnergy, classic };
    // A connection's signal in dBm, or why there is none.
    struct Reading {
        std::optional<int> rssi;
        std::string failure;  // when there is no reading
    };

    virtual ~HciLinks() = default;

    // The signal of the adapter's connection to the device; none when there is no such connection,
    // the process may not use the kernel's Bluetooth sockets or the controller does not answer.
    virtual Reading readRssi(const std::string& adapter, const std::string& device, Link link) = 0;
    // Whether the adapter has a connection of that kind to the device (no radio traffic).
    virtual bool hasLink(const std::string& adapter, const std::string& device, Link link) = 0;
    // Starts paging the device; true when the request was accepted. The attempt is abandoned when
    // it has not connected within the page budget; a connection that came up stays open until close().
    virtual bool page(const std::string& adapter, const std::string& device) = 0;
    // Closes what page() opened for the device; nothing else.
    virtual void close(const std::string& device) = 0;
};

// The kernel's Bluetooth calls SocketHciLinks makes (libbluetooth and L2CAP sockets).
class HciSockets {
public:
    enum class PageState { connecting, connected, failed };

    virtual ~HciSockets() = default;

    // The index of the adapter with this address (hci_devid), or -1.
    virtual int deviceId(const std::string& adapterAddress) = 0;
    // The handle of the adapter's connection of that kind to the device.
    virtual std::optional<std::uint16_t> connection(int deviceId, const std::string& device, HciLinks::Link link) = 0;
    // Read RSSI on that connection; none when the controller does not answer.
    virtual std::optional<int> readRssi(int deviceId, std::uint16_t handle) = 0;
    // Starts a non-blocking L2CAP connection to the device's SDP channel from the adapter; a socket,
    // or -1 when refused.
    virtual int connect(const std::string& adapterAddress, const std::string& device) = 0;
    virtual PageState state(int socket) = 0;
    virtual void close(int socket) = 0;
    // Why the last call on this thread that failed did; empty when it cannot say.
    virtual std::string failure() const { return {}; }

    // The real calls.
    static std::shared_ptr<HciSockets> kernel();
};

// Over the kernel's Bluetooth sockets.
class SocketHciLinks final : public HciLinks {
public:
    // Runs a task once `seconds` have passed, on any thread.
    using Timer = std::function<void(double seconds, std::function<void()> task)>;

    // Seconds a page may take before it is abandoned.
    static constexpr double pageBudget = 2;

    // Without a timer, pages are abandoned on a queue of the links' own.
    explicit SocketHciLinks(std::shared_ptr<HciSockets> sockets = HciSockets::kernel(), Timer after = {});
    ~SocketHciLinks() override;

    Reading readRssi(const std::string& adapter, const std::string& device, Link link) override;
    bool hasLink(const std::string& adapter, const std::string& device, Link link) override;
    bool page(const std::string& adapter, const std::string& device) override;
    void close(const std::string& device) override;

private:
    struct Pages {
        std::mutex lock;
        std::shared_ptr<HciSockets> sockets;
        std::map<std::string, int> open;  // device → socket
        void abandon(const std::string& device, int socket);
    };

    std::shared_ptr<HciSockets> sockets_;
    std::shared_ptr<Pages> pages_;
    std::unique_ptr<SerialQueue> timerQueue_;
    Timer after_;
};

}  // namespace corvane
