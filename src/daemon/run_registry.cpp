/*
 * Defines RunRegistry's constructor and destructor as out-of-line defaults.
 */
#include "daemon/run_registry.h"

namespace corund::daemon {

RunRegistry::RunRegistry() = default;
RunRegistry::~RunRegistry() = default;

}  // namespace corund::daemon
