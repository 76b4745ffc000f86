// Starting the local MCP bridge for the hub: the bridge finds each calling
// run's context in the hub's invocation registry, and with no run at all a
// bare context with the hub's host URL, bearer and session.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace corund::daemon {
class Daemon;
}

namespace corund::bridge {

using daemon::Daemon;

// With a negative MCPPort the bridge stays off. Otherwise builds the
// bridge into d.MCPServer(), starts it on 127.0.0.1:MCPPort and installs its
// stop into the shut-down. A start error is returned; the bridge then stays
// in place without an address and MCPServerURL is "".
base::Error StartMCPServer(Daemon& d, const base::Context& ctx);

// The bridge URL for agent configurations; "" when the bridge is off or
// not listening.
std::string MCPServerURL(const Daemon& d);

}  // namespace corund::bridge
