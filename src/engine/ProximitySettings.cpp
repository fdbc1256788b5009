/*
 * Gives each proximity state its fixed text; a value outside the enumeration reads the same as
 * unknown.
 */
#include "engine/ProximitySettings.h"

namespace corvane {

std::string_view rawValue(ProximityState state) {
    switch (state) {
        case ProximityState::unknown:
            return "unknown";
        case ProximityState::near:
            return "near";
        case ProximityState::away:
            return "away";
    }
    return "unknown";
}

}  // namespace corvane
