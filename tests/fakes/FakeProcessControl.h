/*
 * Counts termination requests instead of ending the process, so tests can continue.
 */
#pragma once

#include "app/ports/ProcessControl.h"

namespace corvane {

class FakeProcessControl final : public ProcessControl {
  public:
    void terminate() override { ++terminations; }
    int terminations = 0;
};

}  // namespace corvane
