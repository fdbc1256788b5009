#pragma once

#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/ports/OwnerAuthenticator.h"

namespace corvane {

// Keeps each request open until the test answers it, unless an automatic answer is set.
class FakeOwnerAuthenticator : public OwnerAuthenticator {
public:
    void authenticate(const std::string& reason, Completion completion) override {
        reasons.push_back(reason);
        if (autoAnswer) {
            if (completion) completion(*autoAnswer);
            return;
        }
        pending_.push_back({reason, std::move(completion)});
    }

    void withdraw(const std::string& reason) override {
        withdrawn.push_back(reason);
        std::deque<Request> kept;
        std::vector<Completion> dropped;
        for (auto& request : pending_) {
            if (request.reason == reason) {
                dropped.push_back(std::move(request.completion));
            } else {
                kept.push_back(std::move(request));
            }
        }
        pending_ = std::move(kept);
        for (auto& completion : dropped) {
            if (completion) completion(false);
        }
    }

    // Answers the oldest open request; false when none is open.
    bool answer(bool authenticated) {
        if (pending_.empty()) return false;
        auto completion = std::move(pending_.front().completion);
        pending_.pop_front();
        if (completion) completion(authenticated);
        return true;
    }

    std::size_t pendingCount() const { return pending_.size(); }
    // The reasons of the open requests, oldest first.
    std::vector<std::string> pendingReasons() const {
        std::vector<std::string> out;
        for (const auto& request : pending_) out.push_back(request.reason);
        return out;
    }

    std::vector<std::string> reasons;    // every reason asked, in order
    std::vector<std::string> withdrawn;  // every reason withdrawn, in order
    std::optional<bool> autoAnswer;

private:
    struct Request {
        std::string reason;
        Completion completion;
    };
    std::deque<Request> pending_;
};

}  // namespace corvane
