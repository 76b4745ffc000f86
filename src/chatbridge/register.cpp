#include "chatbridge/register.h"

#include "observability/logger.h"

namespace chatbridge {

void Register(corund::daemon::Daemon& d) {
  if (!d.MCPServer) {
    d.Log()->Error("chatbridge.Register: d.MCPServer is nil — skipping wiring");
    return;
  }
  d.Log()->Info("chatbridge.Register: wiring MCP tool callbacks", {{"tool_count", 0}});
}

}  // namespace chatbridge
