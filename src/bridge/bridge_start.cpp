#include "bridge/bridge_start.h"

#include <memory>

#include "bridge/bridge.h"
#include "bridge/hub_invocations.h"
#include "connectors/registry.h"
#include "daemon/daemon.h"
#include "observability/log.h"
#include "runtimes/scaffolder.h"

namespace corund::bridge {

base::Error StartMCPServer(Daemon& d, const base::Context& ctx) {
  if (d.MCPPort < 0) return {};
  // The bridge writes only plain lines, which are never filtered out.
  auto server = std::make_shared<MCPServer>(
      [](LogLevel, std::string_view message, std::vector<LogAttr>) { observability::Logf("%s", message); });
  server->SetInvocations(HubInvocations(d));
  d.SetMCPServer(server);
  if (auto err = server->Start(ctx, d.MCPPort)) return err;
  d.Services.StopMCPServer = [server] { return server->Stop(); };
  // The scaffolded agents reach the bridge through the serve process's
  // environment; the scaffolder keeps where it listens.
  if (d.Scaffolder) d.Scaffolder->SetChatBridgeURL(server->URL());
  // Claude Code reaches Google connectors on the same bridge.
  connectors::SetConnectorBridgeURL(server->URL());
  return {};
}

std::string MCPServerURL(const Daemon& d) { return d.MCPServer() ? d.MCPServer()->URL() : std::string(); }

}  // namespace corund::bridge
