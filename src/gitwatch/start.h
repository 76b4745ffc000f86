// The change watcher as the daemon runs it: started once at start-up,
// stopped by a shut-down hook, its notices sent to the host while a
// connection is attested and dropped otherwise.
#pragma once

#include "daemon/daemon.h"

namespace gitwatch {

// Starts the watch of the daemon's project root on the hub's task group
// (nothing without a root). When the watch cannot start, the warning
// "device: change watcher unavailable — the dashboard falls back to
// polling" says why and the daemon runs on without it.
void StartChangeWatch(corund::daemon::Daemon& d);

}  // namespace gitwatch
