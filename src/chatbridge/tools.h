// The chat tools the local MCP bridge and the standard-input face serve to
// agents: the tool list, and one call of a tool for the run that made it.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "bridge/bridge.h"
#include "daemon/daemon.h"
#include "daemon/invocation.h"

namespace chatbridge {

// One descriptor per chat tool, in table order.
std::vector<corund::bridge::MCPToolDescriptor> AllToolDescriptors();

// Runs one tool call: the result text (compact JSON with sorted keys, empty
// when there is no object) or the JSON-RPC error the agent gets. The daemon
// and the invocation may be absent; arguments are an object or null.
corund::bridge::ToolCallOutcome CallTool(corund::daemon::Daemon* d, const std::string& name,
                                         const base::json::Value& arguments,
                                         const corund::daemon::InvocationContext* inv);
inline corund::bridge::ToolCallOutcome CallTool(corund::daemon::Daemon& d, const std::string& name,
                                                const base::json::Value& arguments,
                                                const corund::daemon::InvocationContext& inv) {
  return CallTool(&d, name, arguments, &inv);
}

}  // namespace chatbridge
