#pragma once

namespace corvane {

// Ends the application.
class ProcessControl {
  public:
    virtual ~ProcessControl() = default;
    // Quits at once (after the event loop returns, stored values are written out).
    virtual void terminate() = 0;
};

}  // namespace corvane
