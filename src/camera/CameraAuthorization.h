#pragma once

#include <functional>
#include <string>
#include <vector>

namespace corvane {

// Whether the program may use the camera, and a way to ask.
class CameraAuthorization {
public:
    enum class Status { authorised, denied, notDetermined };

    virtual ~CameraAuthorization() = default;
    virtual Status status() = 0;
    // Asks for access; `completion` gets the answer, possibly on another thread.
    virtual void requestAccess(std::function<void(bool granted)> completion) = 0;
};

// Video devices are files: access is granted when a camera's device node opens, and denied when
// the system refuses with EACCES or EPERM (the user is not in the "video" group, say). There is no
// prompt, so asking answers with the current status.
class DeviceNodeAuthorization : public CameraAuthorization {
public:
    explicit DeviceNodeAuthorization(std::string deviceDirectory = "/dev");

    Status status() override;
    void requestAccess(std::function<void(bool granted)> completion) override;

    // The status from the results of opening each video node: 0 for opened, else the errno.
    // Without any node nothing is refused; starting the camera then reports that none was found.
    static Status statusFor(const std::vector<int>& openResults);

private:
    std::string deviceDirectory_;
};

// A replayed file needs no permission.
class GrantedCameraAuthorization : public CameraAuthorization {
public:
    Status status() override { return Status::authorised; }
    void requestAccess(std::function<void(bool granted)> completion) override { completion(true); }
};

}  // namespace corvane
