/*
 * Reads the signal strength of established Bluetooth links and pages Classic devices, using
 * libbluetooth calls and non-blocking L2CAP sockets. A reading goes from adapter address to device
 * index, then to connection handle, then to RSSI, and stops at the first step that fails. Paging
 * sockets are kept per device in a shared record under one mutex, where a delayed task closes
 * those that have not connected in time. That task holds the record weakly, so it may fire after
 * the links object is gone.
 */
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
#include <chrono>
#include <cstring>

#include "bluetooth/bluez/BluezLog.h"
#include "support/SerialQueue.h"

namespace corvane {

namespace {

// Seventeen characters are six two-digit hex bytes and five colons; text of another length is
// turned away before str2ba() sees it.
std::optional<bdaddr_t> parseAddress(const std::string& text) {
    bdaddr_t address{};
    if (text.size() != 17 || str2ba(text.c_str(), &address) != 0) return std::nullopt;
    return address;
}

// The kernel's link type of LE connections; libbluetooth's header predates it.
constexpr std::uint8_t leLink = 0x80;

// Why the last failing kernel call of this thread failed.
thread_local std::string lastFailure;

// Reads errno, so it has to run before any other call that could overwrite it.
void failed(std::string what) {
    lastFailure = std::move(what) + ": " + std::strerror(errno);
}

class KernelSockets final : public HciSockets {
public:
    int deviceId(const std::string& adapterAddress) override {
        // By the adapter's own address: hci_get_route() would give the first adapter whose address
        // differs from it.
        if (!parseAddress(adapterAddress)) return -1;
        const int id = hci_devid(adapterAddress.c_str());
        if (id < 0) {
            // A sandbox or a container may leave the process without the kernel's Bluetooth sockets.
            if (errno == EAFNOSUPPORT || errno == EPERM || errno == EACCES || errno == EPROTONOSUPPORT)
                failed("no Bluetooth sockets in this process");
            else
                failed("the kernel has no adapter " + adapterAddress);
        }
        return id;
    }

    std::optional<std::uint16_t> connection(int id, const std::string& device, HciLinks::Link link) override {
        const auto deviceAddress = parseAddress(device);
        if (!deviceAddress) return std::nullopt;
        const int dd = hci_open_dev(id);
        if (dd < 0) {
            failed("cannot open adapter hci" + std::to_string(id));
            qCDebug(lcBluetooth, "%s", lastFailure.c_str());
            return std::nullopt;
        }
        // The request struct ends in an array without a size, so the buffer adds room for the one
        // hci_conn_info the kernel writes behind it. The alignas makes the cast below valid for a
        // byte array.
        alignas(hci_conn_info_req) unsigned char buffer[sizeof(hci_conn_info_req) + sizeof(hci_conn_info)] = {};
        auto* request = reinterpret_cast<hci_conn_info_req*>(buffer);
        bacpy(&request->bdaddr, &*deviceAddress);
        request->type = link == HciLinks::Link::lowEnergy ? leLink : ACL_LINK;
        std::optional<std::uint16_t> handle;
        if (ioctl(dd, HCIGETCONNINFO, request) == 0) {
            handle = request->conn_info->handle;
        } else {
            // Recorded before hci_close_dev(), which may change errno.
            failed("the kernel has no such connection");
        }
        hci_close_dev(dd);
        return handle;
    }

    std::optional<int> readRssi(int id, std::uint16_t handle) override {
        const int dd = hci_open_dev(id);
        if (dd < 0) {
            failed("cannot open adapter hci" + std::to_string(id));
            return std::nullopt;
        }
        int8_t rssi = 0;
        std::optional<int> result;
        // The handle is in host order here, while the HCI command carries it little-endian, hence
        // htobs(). The wait is limited to 1000 ms. The result is a signed byte: 0xC4 reads as -60.
        if (hci_read_rssi(dd, htobs(handle), &rssi, 1000) == 0) {
            result = rssi;
        } else {
            failed("the controller did not answer Read RSSI");
            qCDebug(lcBluetooth, "Read RSSI failed on hci%d: %s", id, lastFailure.c_str());
        }
        hci_close_dev(dd);
        return result;
    }

    int connect(const std::string& adapter, const std::string& device) override {
        const auto adapterAddress = parseAddress(adapter);
        const auto deviceAddress = parseAddress(device);
        if (!adapterAddress || !deviceAddress) return -1;
        const int s = socket(AF_BLUETOOTH, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, BTPROTO_L2CAP);
        if (s < 0) return -1;
        sockaddr_l2 local{};
        local.l2_family = AF_BLUETOOTH;
        // Binding to the adapter's address makes the page go out through that adapter instead of
        // one the kernel picks.
        bacpy(&local.l2_bdaddr, &*adapterAddress);
        sockaddr_l2 remote{};
        remote.l2_family = AF_BLUETOOTH;
        bacpy(&remote.l2_bdaddr, &*deviceAddress);
        remote.l2_psm = htobs(0x0001);  // SDP
        // On a non-blocking socket EINPROGRESS is the normal answer: the page is under way and
        // state() learns its outcome later. Other errors mean that it never started.
        if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            (::connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS)) {
            qCDebug(lcBluetooth, "Paging %s refused: %s", device.c_str(), std::strerror(errno));
            ::close(s);
            return -1;
        }
        return s;
    }

    // Asks without waiting: the socket becomes writable once the attempt has ended either way, and
    // SO_ERROR then tells success from failure. Reading SO_ERROR also clears it, so a caller must
    // act on the first `failed`; page() and abandon() both close the socket at once.
    PageState state(int socket) override {
        pollfd p{socket, POLLOUT, 0};
        if (poll(&p, 1, 0) != 1) return PageState::connecting;
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length);
        return error == 0 ? PageState::connected : PageState::failed;
    }

    void close(int socket) override { ::close(socket); }

    std::string failure() const override { return lastFailure; }
};

}  // namespace

std::shared_ptr<HciSockets> HciSockets::kernel() { return std::make_shared<KernelSockets>(); }

// Runs when the page budget is over. The socket number tells attempts apart: if close() ended
// socket 7 and a new page opened 9, the task for 7 leaves 9 alone.
void SocketHciLinks::Pages::abandon(const std::string& device, int socket) {
    std::lock_guard guard(lock);
    const auto found = open.find(device);
    if (found == open.end() || found->second != socket) return;  // closed, or paged anew since
    if (sockets->state(socket) == HciSockets::PageState::connected) return;
    qCDebug(lcBluetooth, "Paging %s abandoned", device.c_str());
    sockets->close(socket);
    open.erase(found);
}

SocketHciLinks::SocketHciLinks(std::shared_ptr<HciSockets> sockets, Timer after)
    : sockets_(std::move(sockets)), pages_(std::make_shared<Pages>()), after_(std::move(after)) {
    // The record has its own share of the sockets, so abandon() can close one without reaching
    // back into SocketHciLinks.
    pages_->sockets = sockets_;
    if (!after_) {
        timerQueue_ = std::make_unique<SerialQueue>("Corvane.bluetooth.paging");
        // The lambda holds a bare pointer to the queue, so after_ must not be called once
        // timerQueue_ has been reset.
        after_ = [queue = timerQueue_.get()](double seconds, std::function<void()> task) {
            queue->after(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)),
                         std::move(task));
        };
    }
}

SocketHciLinks::~SocketHciLinks() {
    // The queue goes before the lock is taken, because a task already running on it needs the same
    // lock in abandon().
    timerQueue_.reset();
    std::lock_guard guard(pages_->lock);
    for (auto& [device, socket] : pages_->open) sockets_->close(socket);
    pages_->open.clear();
}

// The failure text is kept per thread, so it is fetched right after the failing step and on the
// same thread; the fixed text stands in when it is empty.
HciLinks::Reading SocketHciLinks::readRssi(const std::string& adapter, const std::string& device, Link link) {
    const auto failure = [&](const char* otherwise) {
        std::string why = sockets_->failure();
        return Reading{std::nullopt, why.empty() ? otherwise : std::move(why)};
    };
    const int id = sockets_->deviceId(adapter);
    if (id < 0) return failure("the kernel has no such adapter");
    const auto handle = sockets_->connection(id, device, link);
    if (!handle) return failure("the kernel has no such connection");
    const auto rssi = sockets_->readRssi(id, *handle);
    if (!rssi) return failure("the controller did not answer");
    return {rssi, {}};
}

// Failures count as no link, so false can also mean that the adapter could not be opened.
bool SocketHciLinks::hasLink(const std::string& adapter, const std::string& device, Link link) {
    const int id = sockets_->deviceId(adapter);
    return id >= 0 && sockets_->connection(id, device, link).has_value();
}

bool SocketHciLinks::page(const std::string& adapter, const std::string& device) {
    // Kept outside the locked block because the timer is set after unlocking: abandon() takes the
    // same non-recursive mutex, and a timer that ran its task at once would deadlock.
    int socket = -1;
    {
        // Held from the lookup to the insertion, so two simultaneous calls for one device cannot
        // both open a socket.
        std::lock_guard guard(pages_->lock);
        if (auto found = pages_->open.find(device); found != pages_->open.end()) {
            // An attempt still connecting or already connected is reused, and its original
            // deadline is not extended.
            if (sockets_->state(found->second) != HciSockets::PageState::failed) return true;
            sockets_->close(found->second);
            pages_->open.erase(found);
        }
        socket = sockets_->connect(adapter, device);
        if (socket < 0) return false;
        pages_->open[device] = socket;
    }
    // The controller would go on for its own page timeout (about 5 s); the budget is ours.
    after_(pageBudget, [pages = std::weak_ptr<Pages>(pages_), device, socket] {
        if (auto alive = pages.lock()) alive->abandon(device, socket);
    });
    return true;
}

void SocketHciLinks::close(const std::string& device) {
    std::lock_guard guard(pages_->lock);
    if (auto found = pages_->open.find(device); found != pages_->open.end()) {
        sockets_->close(found->second);
        // With the entry gone, a pending abandon() for this attempt finds nothing to close.
        pages_->open.erase(found);
    }
}

}  // namespace corvane
