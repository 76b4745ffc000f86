// The host dashboard's provider, connector and activity-detail requests,
// and the runtime capability map the daemon announces at attestation.
//
// Provider and connector requests are passed to their services, except that
// a model list for an ACP agent is answered by asking the agent program
// itself; each answer is written on the connection the request came on.
// The daemon keeps no activity details: every detail request gets one
// empty final chunk.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "daemon/connection_ws.h"

namespace agentproto {
class Typed;
struct ActivityDetailRequest;
}  // namespace agentproto

namespace runtimes {
class ACPModelProbe;
}

namespace corund::daemon {
class Daemon;
}  // namespace corund::daemon

namespace corund {

using daemon::Daemon;
using daemon::HostConnPtr;

// Whether each runtime can run on this computer: "claude_code", "opencode",
// every ACP agent, "antigravity_cli", and "builtin" and "http_generic"
// (always true).
std::map<std::string, bool> detectCapabilities();

// The provider store's answer to one provider request (15 s limit in ctx).
using ProviderAnswerFunc =
    std::function<std::unique_ptr<agentproto::Typed>(const base::Context& ctx, const agentproto::Typed& payload)>;
// The connector secret store's answer to one connector request, or none.
using ConnectorAnswerFunc = std::function<std::unique_ptr<agentproto::Typed>(const agentproto::Typed& payload)>;

// The handler of the provider and connector frames.
class ProviderFrames {
 public:
  struct Options {
    // Empty: the provider service (providers::HandleProvider) answers.
    ProviderAnswerFunc Provider;
    // Empty: the process-wide connector secret store answers
    // (connectors::HandleFrame over connectors::Default()).
    ConnectorAnswerFunc Connector;
  };
  // models: where an ACP agent's model list comes from.
  explicit ProviderFrames(std::shared_ptr<runtimes::ACPModelProbe> models, Options opts = {});

  void HandleProvider(Daemon& d, const HostConnPtr& conn, const agentproto::Typed& payload);
  void HandleConnector(Daemon& d, const HostConnPtr& conn, const agentproto::Typed& payload);

 private:
  const std::shared_ptr<runtimes::ACPModelProbe> models_;
  const Options opts_;
};

void HandleDetailRequest(Daemon& d, const HostConnPtr& conn, const agentproto::ActivityDetailRequest& request);

}  // namespace corund
