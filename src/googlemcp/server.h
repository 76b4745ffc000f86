// The Google connector MCP server: one MCP tool server per connected Google
// account and service, reached on the local bridge at
// /mcp/<bridge token>/google/<connector id>. JSON-RPC 2.0, one HTTP POST per
// message; tools/call runs one tool of the connector's service with a 60 s
// deadline, and a tool's failure is a result the agent reads, never a
// JSON-RPC error.
//
// The Server is built once at start-up and never changed, so it needs no
// lock; the token cache it shares has its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agentproto/global_agent.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "googlemcp/caller.h"
#include "googlemcp/tokens.h"

namespace googlemcp {

// The base URL of each service's API.
struct Endpoints {
  std::string Gmail;
  std::string Drive;
  std::string Calendar;
  std::string YouTube;
};
// Google's public addresses.
Endpoints DefaultEndpoints();
// Every API at one base (a proxy, or a stand-in for tests); "" gives the
// public addresses.
Endpoints EndpointsAt(const std::string& api_base);
// Google's token revocation endpoint, or `api_base` + "/revoke" when set.
std::string RevokeURL(const std::string& api_base);

// A connector by id; the daemon passes the agent setup's ConnectorByID.
using Lookup = std::function<std::pair<agentproto::ScaffoldConnector, bool>(const std::string& connector_id)>;

class Server;

// One tool of a service.
struct Tool {
  std::string Name;
  std::string Description;
  Value Schema;
  bool ReadOnly = false;
  std::function<base::Result<Value>(const base::Context& ctx, const Server& server, const Caller& caller,
                                    const Value& args)>
      Run;
};

// The argument schema: {"type":"object","properties":…,"additionalProperties":false,"required":[…]}
// with "required" only when some argument is.
struct Property {
  std::string Name;
  std::string Type;  // "string", "integer", "boolean" or "array" (of strings)
  std::string Description;
  bool Required = false;
  std::vector<std::string> Enum;
};
Value Schema(const std::vector<Property>& props);

// The HTTP answer of one POST.
struct HTTPAnswer {
  int Status = 200;
  std::string ContentType;  // "" with no body
  std::string Body;
};

struct ServerOptions {
  Endpoints endpoints = DefaultEndpoints();
  HTTPClient http{std::chrono::seconds(45)};
  NowFunc now;  // empty: the system clock
  // The zone the calendar's default times are written in: an IANA name, or
  // empty for this computer's local zone (TZ, else /etc/localtime).
  std::string zone;
};

class Server {
 public:
  Server(std::shared_ptr<TokenSource> tokens, Lookup connectors, ServerOptions options = {});

  // One POST to the connector's path, after the bridge's own checks;
  // `body_too_large` says the body went past the bridge's 1 MiB cap. `ctx`
  // is the request's cancellation.
  HTTPAnswer ServeConnector(const base::Context& ctx, std::string_view method, std::string_view body,
                            bool body_too_large, const std::string& connector_id) const;

  // The URL builders: the service's endpoint, its API prefix, the path.
  std::string GmailURL(std::string_view path, const Query& query = {}) const;
  std::string CalendarURL(std::string_view path, const Query& query = {}) const;
  std::string DriveURL(std::string_view path, const Query& query = {}) const;
  std::string YouTubeURL(std::string_view path, const Query& query = {}) const;

  TimePoint Now() const { return now_(); }
  // The IANA zone of ServerOptions::zone; empty for this computer's.
  const std::string& Zone() const { return zone_; }

  // The JSON-RPC answer to one request: {jsonrpc, id, result | error}.
  Value Dispatch(const base::Context& ctx, const agentproto::ScaffoldConnector& connector, const Value& request) const;
  // The tools/call result object.
  Value Call(const base::Context& ctx, const std::string& name, const Value& arguments,
             const agentproto::ScaffoldConnector& connector) const;

 private:
  std::shared_ptr<TokenSource> tokens_;
  Lookup connectors_;
  Endpoints endpoints_;
  HTTPClient http_;
  NowFunc now_;
  std::string zone_;
};

std::shared_ptr<Server> New(std::shared_ptr<TokenSource> tokens, Lookup connectors, ServerOptions options = {});

// The tools of a service, built anew for the account (their descriptions
// name it); an unrecognised service has none.
std::vector<Tool> ToolsFor(std::string_view service, std::string_view account);
// The service's tool names whose ReadOnly equals `read_only`, in byte order.
std::vector<std::string> ToolNames(std::string_view service, bool read_only);
// The server's instructions for the account.
std::string Instructions(std::string_view service, std::string_view account);

// {"content":[{"type":"text","text":…}]}, with "isError": true for a failure.
Value TextResult(const std::string& text, bool is_error);

// The tool table of each service.
std::vector<Tool> GmailTools(std::string_view account);
std::vector<Tool> CalendarTools(std::string_view account);
std::vector<Tool> DriveTools(std::string_view account);
std::vector<Tool> YouTubeTools(std::string_view account);

}  // namespace googlemcp
