// The chat tool table the local MCP bridge serves to agents.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "daemon/bridge.h"
#include "daemon/daemon.h"

namespace chatbridge {

// One descriptor per chat tool, in table order.
std::vector<corund::daemon::MCPToolDescriptor> AllToolDescriptors();

// Runs one tool for the calling run's context. A name outside the table is
// answered with an invalid-params error naming it.
corund::daemon::ToolCallOutcome CallTool(corund::daemon::Daemon& d, const std::string& name,
                                         const base::json::Value& arguments,
                                         const corund::daemon::InvocationContext& ctx);

}  // namespace chatbridge
