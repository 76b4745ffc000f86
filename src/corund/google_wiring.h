// The Google connector tools in the daemon: one token cache, one connector
// MCP server behind the bridge's google/<connector> route, and the connector
// frames' hooks into the cache. Built once at start-up, after the bridge has
// started; they live for the whole process.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "daemon/daemon.h"
#include "googlemcp/server.h"

namespace corund {

// What the Google tools take from the agent setup.
struct GoogleServices {
  // A recorded connector by id; empty: no connector is known (every
  // request is answered 404).
  googlemcp::Lookup ConnectorByID;
  // Receives the tool names the agent setup asks for per service (read-only
  // or not); empty: nothing to tell.
  std::function<void(std::function<std::vector<std::string>(const std::string& service, bool read_only)>)>
      SetToolNames;
};

// The agent setup's registry.
GoogleServices AgentSetupGoogleServices();

// CORUND_GOOGLE_API_URL: read here once. Unset, the tools call Google's
// public addresses; set, it is the base of every Google API and of the
// token revocation endpoint (base + "/revoke"), for a proxy or a stand-in.
void WireGoogleConnectors(daemon::Daemon& d, const GoogleServices& services,
                          const std::function<std::string(const std::string&)>& getenv);

}  // namespace corund
