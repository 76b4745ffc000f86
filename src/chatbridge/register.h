// Wiring the chat tools into the daemon's local MCP bridge.
#pragma once

#include "daemon/daemon.h"

namespace chatbridge {

// Installs the chat tool table as the bridge's tool list and tool call.
// Without a bridge it logs the omission at error level and does nothing.
void Register(corund::daemon::Daemon& d);

}  // namespace chatbridge
