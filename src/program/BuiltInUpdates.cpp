/*
 * Fills the update feed and key from constants compiled into the program.
 */
#include "program/BuiltInUpdates.h"

#include "support/Version.h"

namespace corvane {

BuiltInUpdates builtInUpdates() { return {kUpdateFeedURL, kUpdatePublicKey}; }

}  // namespace corvane
