#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Checks a password for a user through PAM. Blocking (modules may wait seconds after a wrong
// password), so it runs off the main thread.
class PamPasswordCheck {
public:
    explicit PamPasswordCheck(std::string service);

    bool check(const std::string& user, std::string_view password) const;

    const std::string& service() const { return service_; }

    // "corvane" when its service file is installed in one of `dirs`, "login" otherwise.
    static std::string defaultService(const std::vector<std::string>& dirs = {"/etc/pam.d", "/usr/lib/pam.d"});
    // The account this process runs as: the session's own user.
    static std::string sessionUser();

private:
    std::string service_;
};

}  // namespace corvane
