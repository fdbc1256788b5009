/*
 * Judges camera access by opening each video node, closing it again at once and reducing the
 * results to a single status.
 */
#include "camera/CameraAuthorization.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "camera/V4l2Devices.h"

namespace corvane {

DeviceNodeAuthorization::DeviceNodeAuthorization(std::string deviceDirectory)
    : deviceDirectory_(std::move(deviceDirectory)) {}

CameraAuthorization::Status DeviceNodeAuthorization::status() {
    std::vector<int> results;
    for (const auto& node : v4l2::videoNodes(deviceDirectory_)) {
        int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        results.push_back(fd >= 0 ? 0 : errno);
        if (fd >= 0) ::close(fd);
    }
    return statusFor(results);
}

// Calls `completion` before returning, on the caller's own thread.
void DeviceNodeAuthorization::requestAccess(std::function<void(bool granted)> completion) {
    completion(status() == Status::authorised);
}

// One node that opens outweighs refusals: {EACCES, 0} is authorised and {EBUSY, EACCES} is denied,
// while {EBUSY} alone is authorised because nothing was refused.
CameraAuthorization::Status DeviceNodeAuthorization::statusFor(const std::vector<int>& openResults) {
    bool refused = false;
    for (int result : openResults) {
        if (result == 0) return Status::authorised;
        if (result == EACCES || result == EPERM) refused = true;
    }
    return refused ? Status::denied : Status::authorised;
}

}  // namespace corvane
