/*
 * Wires the Google connector tools into a running daemon. A token source mints access tokens
 * through the host with the daemon's current host address and bearer. An MCP server built on those
 * tokens answers connector requests. The connector layer gets hooks to invalidate cached tokens
 * and to revoke refresh tokens. If the bridge is up with a URL, its Google route forwards each
 * request to the server and copies back status, content type and body.
 */
#include "corund/google_wiring.h"

#include <chrono>
#include <memory>

#include "bridge/bridge.h"
#include "connectors/frames.h"
#include "connectors/guides.h"
#include "connectors/registry.h"
#include "connectors/store.h"
#include "googlemcp/tokens.h"
#include "observability/log.h"

namespace corund {

namespace {

// Bound of the HTTP client that asks the host to mint a token.
constexpr auto kMintTimeout = std::chrono::seconds(20);
// Deadline of each single revocation call, counted from when that call starts.
constexpr auto kRevokeDeadline = std::chrono::seconds(15);

}  // namespace

// Turns the registry's optional result into a (connector, found) pair. An unknown id yields a
// default-constructed connector and false.
GoogleServices AgentSetupGoogleServices() {
  GoogleServices services;
  services.ConnectorByID = [](const std::string& id) -> std::pair<agentproto::ScaffoldConnector, bool> {
    auto found = connectors::ConnectorByID(id);
    return found ? std::pair{std::move(*found), true} : std::pair{agentproto::ScaffoldConnector{}, false};
  };
  services.SetToolNames = connectors::SetGoogleToolNames;
  return services;
}

void WireGoogleConnectors(daemon::Daemon& d, const GoogleServices& services,
                          const std::function<std::string(const std::string&)>& getenv) {
  // A null getenv counts as unset. The empty base is passed on unchanged to EndpointsAt and
  // RevokeURL.
  const std::string api_base = getenv ? getenv("CORUND_GOOGLE_API_URL") : "";
  daemon::Daemon* hub = &d;
  // Host base and bearer are read through lambdas at each mint, so later changes to the daemon's
  // host or bearer are seen. The lambdas hold a raw daemon pointer, so the daemon must outlive the
  // token source.
  auto tokens = googlemcp::NewTokenSource(
      connectors::Lookup,
      googlemcp::HostMinter([hub] { return daemon::HostHTTPBase(hub->Host); }, [hub] { return hub->Bearer.Load(); },
                            googlemcp::HTTPClient{kMintTimeout}));
  googlemcp::ServerOptions options;
  options.endpoints = googlemcp::EndpointsAt(api_base);
  auto server = googlemcp::New(tokens, services.ConnectorByID, options);

  const std::string revoke_url = googlemcp::RevokeURL(api_base);
  connectors::GoogleHooks hooks;
  hooks.InvalidateToken = [tokens](const std::string& id) { tokens->Invalidate(id); };
  // Each revocation gets its own background context, so it does not end with any caller's request.
  // The cancel runs after the call to release the timer.
  hooks.RevokeToken = [revoke_url](const std::string& refresh_token) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kRevokeDeadline);
    base::Error err = googlemcp::Revoke(ctx, nullptr, refresh_token, revoke_url);
    cancel();
    return err;
  };
  connectors::SetGoogleHooks(std::move(hooks));
  if (services.SetToolNames)
    services.SetToolNames([](const std::string& service, bool read_only) {
      return googlemcp::ToolNames(service, read_only);
    });

  const std::shared_ptr<bridge::MCPServer>& bridge = d.MCPServer();
  // Without a bridge or its URL no route is installed. The hooks and tool names set above stay in
  // place either way.
  if (!bridge || bridge->URL().empty()) return;
  // A call ends with its request: when the agent gives up on it, or with
  // the daemon, a write not sent by then is not sent.
  bridge->SetGoogleRoute([server](const bridge::BridgeRequest& request, bridge::BridgeResponse& response,
                                  const std::string& connector_id) {
    googlemcp::HTTPAnswer answer =
        server->ServeConnector(request.Ctx, request.Method, request.Body, request.BodyTooLarge, connector_id);
    response.Status = answer.Status;
    // The header is added only when the server named a content type.
    if (!answer.ContentType.empty()) response.Headers.emplace_back("Content-Type", answer.ContentType);
    response.Body = std::move(answer.Body);
  });
  // Logged only when an override base is set.
  if (!api_base.empty()) observability::Logf("corund: Google APIs at %s", api_base);
}

}  // namespace corund
