#include "chatbridge/tools.h"

#include "base/format.h"

namespace chatbridge {

// The chat tools arrive with the tool bridge; the table starts empty.
std::vector<corund::daemon::MCPToolDescriptor> AllToolDescriptors() { return {}; }

corund::daemon::ToolCallOutcome CallTool(corund::daemon::Daemon& d, const std::string& name,
                                         const base::json::Value& arguments,
                                         const corund::daemon::InvocationContext& ctx) {
  corund::daemon::ToolCallOutcome out;
  out.Error = corund::daemon::JSONRPCError{corund::daemon::kRPCInvalidParams,
                                           base::Sprintf("unknown tool %q", name), {}};
  return out;
}

}  // namespace chatbridge
