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
        pending_.push_back(std::move(completion));
    }

    // Answers the oldest open request; false when none is open.
    bool answer(bool authenticated) {
        if (pending_.empty()) return false;
        auto completion = std::move(pending_.front());
        pending_.pop_front();
        if (completion) completion(authenticated);
        return true;
    }

    std::size_t pendingCount() const { return pending_.size(); }

    std::vector<std::string> reasons;  // every reason asked, in order
    std::optional<bool> autoAnswer;

private:
    std::deque<Completion> pending_;
};

}  // namespace corvane
