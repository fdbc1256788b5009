#pragma once

#include <functional>
#include <memory>

namespace corvane {

class AppModel;

// The status panel at the top of the main screen, as the application model moves it.
class Notch {
  public:
    virtual ~Notch() = default;
    virtual bool usesNotch() const = 0;
    virtual void setUsesNotch(bool usesNotch) = 0;
    // Moves the panel to where `usesNotch` puts it.
    virtual void place() = 0;
};

using NotchFactory = std::function<std::unique_ptr<Notch>(AppModel& model, bool usesNotch)>;

}  // namespace corvane
