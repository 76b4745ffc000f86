#include "bridge/bridge_start.h"

#include <memory>

#include "base/encoding.h"
#include "base/format.h"
#include "bridge/bridge.h"
#include "connectors/registry.h"
#include "daemon/daemon.h"
#include "daemon/invocation.h"
#include "observability/log.h"
#include "runtimes/opencode/opencode_serve.h"
#include "runtimes/scaffolder.h"

namespace corund::bridge {

base::Error StartMCPServer(Daemon& d, const base::Context& ctx) {
  if (d.MCPPort < 0) return {};
  // The bridge writes only plain lines, which are never filtered out.
  auto server = std::make_shared<MCPServer>(
      [](LogLevel, std::string_view message, std::vector<LogAttr>) { observability::Logf("%s", message); });
  Daemon* hub = &d;
  BridgeInvocations inv;
  inv.ForRun = [hub](const std::string& run_id, const std::string& credential) -> base::Result<InvocationContext> {
    const daemon::InvocationRegistry* runs = hub->Runs().Invocations.get();
    if (runs) {
      if (auto ctx = runs->Authenticate(run_id, credential)) return *ctx;
      if (runs->InvocationContextFor(run_id))
        return base::Errorf(
            "the call does not carry run %q's credential; a tool call acts only for the run it comes from", run_id);
    }
    return base::Errorf("run %q is not live; its tools can no longer be called", run_id);
  };
  // OpenCode's serve process carries every OpenCode run and names none: its
  // credential says the call is its own, and its runs' event streams say
  // whose.
  inv.ForSharedCall = [hub](const std::string& credential, const std::string& tool,
                            const base::json::Value& arguments) -> base::Result<InvocationContext> {
    auto serve = std::dynamic_pointer_cast<runtimes::OpenCodeServeSession>(hub->Serve().Session.Load());
    if (!serve || !base::ConstantTimeEqual(credential, serve->BridgeCredential()))
      return base::Error::New(
          "the call names no run of this daemon; a tool call acts only for the run it comes from (X-Kelvane-Run-Id "
          "and that run's credential)");
    auto run = serve->RunForBridgeCall(base::Context::Background(), tool, arguments);
    if (!run.ok()) return run.error();
    const daemon::InvocationRegistry* runs = hub->Runs().Invocations.get();
    if (auto ctx = runs ? runs->InvocationContextFor(*run) : std::nullopt) return *ctx;
    return base::Errorf("run %q is not live; its tools can no longer be called", *run);
  };
  server->SetInvocations(std::move(inv));
  d.SetMCPServer(server);
  if (auto err = server->Start(ctx, d.MCPPort)) return err;
  d.Services.StopMCPServer = [server] { return server->Stop(); };
  // The scaffolded agents reach the bridge through the serve process's
  // environment; the scaffolder keeps where it listens and what it expects.
  if (d.Scaffolder) {
    d.Scaffolder->SetChatBridgeURL(server->URL());
    d.Scaffolder->SetChatBridgeBearer(d.Bearer.Load());
  }
  // Claude Code reaches Google connectors on the same bridge.
  connectors::SetConnectorBridgeURL(server->URL());
  return {};
}

std::string MCPServerURL(const Daemon& d) { return d.MCPServer() ? d.MCPServer()->URL() : std::string(); }

}  // namespace corund::bridge
