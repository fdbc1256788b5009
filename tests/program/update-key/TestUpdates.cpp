#include "program/BuiltInUpdates.h"

namespace corvane {

// The key of the test's own release maker: the Ed25519 pair of the seed 0x40, 0x41, ... 0x5f. The
// feed address comes from the settings.
BuiltInUpdates builtInUpdates() { return {"", "JUO5L/EJVRFHatyDadtt3JM2ZaEZeN2hQE7hBmypVZ0="}; }

}  // namespace corvane
