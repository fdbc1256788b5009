#pragma once

#include <functional>
#include <string>

namespace corvane {

// Asks the person at the screen to prove they are the session's owner (password or fingerprint).
class OwnerAuthenticator {
public:
    using Completion = std::function<void(bool)>;

    virtual ~OwnerAuthenticator() = default;
    // Returns at once; `completion` runs later on the main thread with true only when the owner
    // authenticated. Failure, cancelling and an unavailable check all answer false. `reason` is the
    // localised phrase the prompt shows after "Corvane is trying to".
    virtual void authenticate(const std::string& reason, Completion completion) = 0;
    // Drops every request for `reason`, the one on screen included; each answers false.
    virtual void withdraw(const std::string& reason) = 0;
};

}  // namespace corvane
