// Where the hub's bridge finds the run a tool call acts for: a run named
// with its own credential, or the run of a shared serve process (any live
// one of the daemon) whose credential the call carries.
#pragma once

#include "bridge/bridge.h"

namespace corund::daemon {
class Daemon;
}

namespace corund::bridge {

// d must outlive the functions returned.
BridgeInvocations HubInvocations(daemon::Daemon& d);

}  // namespace corund::bridge
