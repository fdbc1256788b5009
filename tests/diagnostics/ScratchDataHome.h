/*
 * Redirects an environment variable for the lifetime of one object: the constructor remembers the
 * old value and the destructor restores it.
 */
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include <QTemporaryDir>

namespace corvane::testing {

// Points XDG_DATA_HOME, where recordings are saved, at a scratch folder for its lifetime.
class ScratchDataHome {
  public:
    ScratchDataHome() {
        const char* previous = std::getenv("XDG_DATA_HOME");
        if (previous) saved_ = previous;
        setenv("XDG_DATA_HOME", folder_.path().toLocal8Bit().constData(), 1);
    }
    // Runs before the members are destroyed, so the variable stops naming the folder before the
    // folder is removed.
    ~ScratchDataHome() { saved_ ? setenv("XDG_DATA_HOME", saved_->c_str(), 1) : unsetenv("XDG_DATA_HOME"); }
    ScratchDataHome(const ScratchDataHome&) = delete;
    ScratchDataHome& operator=(const ScratchDataHome&) = delete;

    bool isValid() const { return folder_.isValid(); }

  private:
    QTemporaryDir folder_;
    // Empty when the variable was not set, which tells the destructor to unset it.
    std::optional<std::string> saved_;
};

}  // namespace corvane::testing
