/*
 * Answers signal and link queries from one map keyed by device and link kind, ignoring the adapter
 * argument. Paging works on a separate set of open devices, so a successful page() does not make
 * hasLink() true.
 */
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bluetooth/bluez/HciLinks.h"

namespace corvane {

// Signals and paging answers as a test sets them; records every page and close.
class FakeHciLinks final : public HciLinks {
public:
    Reading readRssi(const std::string&, const std::string& device, Link link) override {
        reads.push_back(device);
        readThreads.push_back(std::this_thread::get_id());
        auto found = rssi.find({device, link});
        // An entry holding nullopt is a link whose signal cannot be read: hasLink() is true for
        // it, yet this returns the failure text, just as for a missing entry.
        if (found == rssi.end() || !found->second) return {std::nullopt, failure};
        return {found->second, {}};
    }
    bool hasLink(const std::string&, const std::string& device, Link link) override {
        return rssi.contains({device, link});
    }
    bool page(const std::string&, const std::string& device) override {
        // Logged before the refusal check, so refused pages appear too.
        pages.push_back(device);
        if (refusePages) return false;
        open.insert(device);
        return true;
    }
    void close(const std::string& device) override {
        closed.push_back(device);
        open.erase(device);
    }

    std::map<std::pair<std::string, Link>, std::optional<int>> rssi;
    bool refusePages = false;
    // Why a connection without a reading has none.
    std::string failure = "the kernel has no such connection";
    std::vector<std::string> reads;
    std::vector<std::thread::id> readThreads;
    std::vector<std::string> pages;
    std::vector<std::string> closed;
    std::set<std::string> open;
};

}  // namespace corvane
