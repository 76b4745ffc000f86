// The wake function: where every routing decision goes. Start-up installs
// it as the hub's WakeFn.
#pragma once

#include "base/error.h"
#include "daemon/daemon.h"

namespace global {

// Logs and counts the decision. Starting the woken agent's run belongs to
// the run engine; until it is wired, a wake is recorded and nothing runs.
base::Error RealWakeFn(corund::daemon::Daemon& d, const corund::daemon::WakeDecision& decision);

}  // namespace global
