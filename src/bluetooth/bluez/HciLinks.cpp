#include "bluetooth/bluez/HciLinks.h"

#include <bluetooth/bluetooth.h>
#include <bluetooth/hci.h>
#include <bluetooth/hci_lib.h>
#include <bluetooth/l2cap.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstring>
#include <memory>

#include "bluetooth/bluez/BluezLog.h"

namespace corvane {

namespace {

std::optional<bdaddr_t> parseAddress(const std::string& text) {
    bdaddr_t address{};
    if (text.size() != 17 || str2ba(text.c_str(), &address) != 0) return std::nullopt;
    return address;
}

// The kernel's link type of LE connections; libbluetooth's header predates it.
constexpr std::uint8_t leLink = 0x80;

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

SocketHciLinks::~SocketHciLinks() {
    for (auto& [device, page] : pages_) ::close(page.socket);
}

std::optional<int> SocketHciLinks::readRssi(const std::string& adapter, const std::string& device, Link link) {
    const auto adapterAddress = parseAddress(adapter);
    const auto deviceAddress = parseAddress(device);
    if (!adapterAddress || !deviceAddress) return std::nullopt;
    const int id = hci_get_route(const_cast<bdaddr_t*>(&*adapterAddress));
    if (id < 0) return std::nullopt;
    const int dd = hci_open_dev(id);
    if (dd < 0) {
        qCDebug(lcBluetooth, "Cannot open adapter %s to read a signal: %s", adapter.c_str(), std::strerror(errno));
        return std::nullopt;
    }
    std::optional<int> result;
    auto request = std::unique_ptr<hci_conn_info_req, decltype(&std::free)>(
        static_cast<hci_conn_info_req*>(std::calloc(1, sizeof(hci_conn_info_req) + sizeof(hci_conn_info))), &std::free);
    bacpy(&request->bdaddr, &*deviceAddress);
    request->type = link == Link::lowEnergy ? leLink : ACL_LINK;
    if (ioctl(dd, HCIGETCONNINFO, request.get()) == 0) {
        int8_t rssi = 0;
        if (hci_read_rssi(dd, htobs(request->conn_info->handle), &rssi, 1000) == 0) {
            result = rssi;
        } else {
            qCDebug(lcBluetooth, "Read RSSI failed for %s: %s", device.c_str(), std::strerror(errno));
        }
    }
    hci_close_dev(dd);
    return result;
}

bool SocketHciLinks::page(const std::string& adapter, const std::string& device) {
    dropStalePages();
    if (pages_.count(device)) return true;
    const auto adapterAddress = parseAddress(adapter);
    const auto deviceAddress = parseAddress(device);
    if (!adapterAddress || !deviceAddress) return false;
    const int s = socket(AF_BLUETOOTH, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, BTPROTO_L2CAP);
    if (s < 0) return false;
    sockaddr_l2 local{};
    local.l2_family = AF_BLUETOOTH;
    bacpy(&local.l2_bdaddr, &*adapterAddress);
    sockaddr_l2 remote{};
    remote.l2_family = AF_BLUETOOTH;
    bacpy(&remote.l2_bdaddr, &*deviceAddress);
    remote.l2_psm = htobs(0x0001);  // SDP
    if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        (connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS)) {
        qCDebug(lcBluetooth, "Paging %s refused: %s", device.c_str(), std::strerror(errno));
        ::close(s);
        return false;
    }
    pages_[device] = {s, now()};
    return true;
}

void SocketHciLinks::close(const std::string& device) {
    if (auto found = pages_.find(device); found != pages_.end()) {
        ::close(found->second.socket);
        pages_.erase(found);
    }
}

void SocketHciLinks::dropStalePages() {
    const double t = now();
    for (auto it = pages_.begin(); it != pages_.end();) {
        pollfd p{it->second.socket, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        const bool ready = poll(&p, 1, 0) == 1;
        getsockopt(it->second.socket, SOL_SOCKET, SO_ERROR, &error, &length);
        const bool failed = ready && error != 0;
        const bool connected = ready && error == 0;
        if (failed || (!connected && t - it->second.started > pageTimeoutSeconds)) {
            ::close(it->second.socket);
            it = pages_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace corvane
