/*
 * Hands the chat tools to the daemon's MCP server. The descriptor list goes in as a function, and
 * each tool call is forwarded to CallTool along with the hub and the invocation.
 */
#include "chatbridge/register.h"

#include "chatbridge/tools.h"
#include "bridge/bridge.h"
#include "observability/logger.h"

namespace chatbridge {

void Register(corund::daemon::Daemon& d) {
  if (!d.MCPServer()) {
    d.Log()->Error("chatbridge.Register: d.MCPServer() is nil — skipping wiring", {{"subsystem", "chatbridge"}});
    return;
  }
  d.Log()->Info("chatbridge.Register: wiring MCP tool callbacks",
                {{"subsystem", "chatbridge"}, {"tool_count", static_cast<int64_t>(AllToolDescriptors().size())}});
  // The callback keeps this raw pointer, so the daemon must outlive any tool call the server
  // makes.
  corund::daemon::Daemon* hub = &d;
  d.MCPServer()->SetTools(AllToolDescriptors, [hub](const std::string& name, const base::json::Value& args,
                                                  const corund::daemon::InvocationContext& inv) {
    return CallTool(hub, name, args, &inv);
  });
}

}  // namespace chatbridge
