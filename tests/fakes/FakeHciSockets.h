#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bluetooth/bluez/HciLinks.h"

namespace corvane {

// The kernel's adapters as a test sets them: each with its address and the signal of its
// connections; pages stay connecting until the test says otherwise. Records what was opened and closed.
class FakeHciSockets final : public HciSockets {
public:
    struct Adapter {
        std::string address;
        std::map<std::pair<std::string, HciLinks::Link>, int> rssi;  // its connections
    };

    int deviceId(const std::string& adapterAddress) override {
        for (std::size_t i = 0; i < adapters.size(); ++i)
            if (adapters[i].address == adapterAddress) return int(i);
        return -1;
    }
    std::optional<std::uint16_t> connection(int id, const std::string& device, HciLinks::Link link) override {
        if (id < 0 || std::size_t(id) >= adapters.size()) return std::nullopt;
        const auto found = adapters[std::size_t(id)].rssi.find({device, link});
        if (found == adapters[std::size_t(id)].rssi.end()) return std::nullopt;
        const auto handle = std::uint16_t(handles.size() + 1);
        handles[handle] = found->second;
        return handle;
    }
    std::optional<int> readRssi(int, std::uint16_t handle) override {
        const auto found = handles.find(handle);
        return found == handles.end() ? std::nullopt : std::optional(found->second);
    }
    int connect(const std::string& adapter, const std::string& device) override {
        pages.push_back(adapter + " " + device);
        if (refusePages) return -1;
        const int socket = nextSocket++;
        states[socket] = PageState::connecting;
        return socket;
    }
    PageState state(int socket) override {
        const auto found = states.find(socket);
        return found == states.end() ? PageState::failed : found->second;
    }
    void close(int socket) override {
        closed.push_back(socket);
        states.erase(socket);
    }

    std::vector<Adapter> adapters;
    bool refusePages = false;
    std::vector<std::string> pages;       // "adapter device", in order
    std::map<int, PageState> states;      // open sockets
    std::vector<int> closed;
    std::map<std::uint16_t, int> handles;
    int nextSocket = 10;
};

}  // namespace corvane
