/*
 * Judges camera permission by opening each video node and closing it again, without reading from
 * it. `requestAccess` answers through the same check before it returns.
 */
#include "camera/DeviceNodeCameraAccess.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "camera/V4l2Devices.h"

namespace corvane {

DeviceNodeCameraAccess::DeviceNodeCameraAccess(std::string deviceDirectory)
    : deviceDirectory_(std::move(deviceDirectory)) {}

CameraAuthorization DeviceNodeCameraAccess::status() const {
    std::vector<int> results;
    for (const auto& node : v4l2::videoNodes(deviceDirectory_)) {
        int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        results.push_back(fd >= 0 ? 0 : errno);
        if (fd >= 0) ::close(fd);
    }
    return statusFor(results);
}

void DeviceNodeCameraAccess::requestAccess(std::function<void(bool granted)> completion) {
    completion(status() == CameraAuthorization::authorized);
}

CameraAuthorization DeviceNodeCameraAccess::statusFor(const std::vector<int>& openResults) {
    bool refused = false;
    for (int result : openResults) {
        if (result == 0) return CameraAuthorization::authorized;
        // Other errors, such as EBUSY, are no refusal: {EBUSY} gives authorized, {EBUSY, EACCES}
        // gives denied, and {EACCES, 0} gives authorized, since one node that opens is enough.
        if (result == EACCES || result == EPERM) refused = true;
    }
    return refused ? CameraAuthorization::denied : CameraAuthorization::authorized;
}

}  // namespace corvane
