// The local MCP bridge: JSON-RPC 2.0 over HTTP on 127.0.0.1, one request per
// POST, at "/mcp/<token>" (chat tools) and "/mcp/<token>/google/<connector>"
// (Google connector tools). Agent processes that the daemon starts reach
// their tools through it; the token in the path, the loopback Host and
// Origin checks and the JSON content type keep web pages and other local
// users out.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "daemon/invocation.h"
#include "daemon/invocation_seams.h"

namespace corund::bridge {

// The run records and the log sink are the hub's (daemon/invocation*.h).
using daemon::DiscardLog;
using daemon::InvocationContext;
using daemon::LogAttr;
using daemon::LogFunc;
using daemon::LogLevel;

struct JSONRPCError {
  int64_t Code = 0;
  std::string Message;
  base::json::RawJSON Data;  // any JSON value; left out when empty
  static constexpr std::string_view kJsonName = "JSONRPCError";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("code", &JSONRPCError::Code), F("message", &JSONRPCError::Message),
                      F("data", &JSONRPCError::Data, base::json::kOmitEmpty)};
  }
  // "json-rpc <code> <message>".
  std::string String() const;
  // An error whose data is the text `data` (as a JSON string; none when empty).
  static JSONRPCError WithText(int64_t code, std::string message, std::string_view data);
  bool operator==(const JSONRPCError&) const = default;
};

// JSON-RPC and MCP error codes the bridge answers with.
inline constexpr int64_t kRPCParseError = -32700;
inline constexpr int64_t kRPCInvalidRequest = -32600;
inline constexpr int64_t kRPCMethodNotFound = -32601;
inline constexpr int64_t kRPCInvalidParams = -32602;
inline constexpr int64_t kRPCInternalError = -32603;

struct MCPToolDescriptor {
  std::string Name;
  std::string Description;
  base::json::RawJSON InputSchema;  // a JSON Schema object
  // May act on a channel other than the run's own; never sent.
  bool AllowOtherChannel = false;
  static constexpr std::string_view kJsonName = "MCPToolDescriptor";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("name", &MCPToolDescriptor::Name), F("description", &MCPToolDescriptor::Description),
                      F("inputSchema", &MCPToolDescriptor::InputSchema)};
  }
};

// What a tool call gives back: a text for the agent, or a JSON-RPC error.
struct ToolCallOutcome {
  std::string Text;
  std::optional<JSONRPCError> Error;
};

// One HTTP request as the bridge sees it, and its answer (the transport
// stays inside the bridge's own sources).
struct BridgeRequest {
  std::string Method;
  std::string Path;  // percent-decoded, without the query
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  bool BodyTooLarge = false;  // the body went past the 1 MiB cap
  // Ends when the client goes away (closes or resets its connection) or
  // the bridge's start context ends; work done for the request stops then.
  base::Context Ctx;
  // The first value of a header (case-insensitive name), "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct BridgeResponse {
  int Status = 200;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
};

// Where the bridge finds the run a tool call acts for. A call acts for the
// run it comes from and for no other: one that names no run the daemon can
// tell is refused, never acted on for another run.
struct BridgeInvocations {
  // The live run with this id when the credential is that run's; else why
  // the call cannot act for it.
  std::function<base::Result<InvocationContext>(const std::string& run_id, const std::string& credential)> ForRun;
  // A call that names no run but carries the credential of a program that
  // serves several runs (OpenCode's serve process): the run whose program
  // made this call of this tool with these arguments, or why none can be
  // told. ctx is the request's, which ends when its client goes away.
  // Absent: such calls are refused.
  std::function<base::Result<InvocationContext>(const base::Context& ctx, const std::string& credential,
                                                const std::string& tool, const base::json::Value& arguments)>
      ForSharedCall;
  // Whether the credential is a live shared program's: such a program may
  // open its servers and list their tools, which acts for no run. Absent:
  // no credential is.
  std::function<bool(const std::string& credential)> IsSharedCaller;
};

class MCPServer {
 public:
  using ListToolsFunc = std::function<std::vector<MCPToolDescriptor>()>;
  using CallToolFunc = std::function<ToolCallOutcome(const std::string& name, const base::json::Value& arguments,
                                                     const InvocationContext& ctx)>;
  using GoogleRouteFunc =
      std::function<void(const BridgeRequest& request, BridgeResponse& response, const std::string& connector_id)>;

  explicit MCPServer(LogFunc log = DiscardLog());
  // Stops the server and waits for the connections still being served.
  ~MCPServer();
  MCPServer(const MCPServer&) = delete;
  MCPServer& operator=(const MCPServer&) = delete;

  // Listens on 127.0.0.1:<port> (0 picks a free port); nothing when started.
  base::Error Start(const base::Context& ctx, int port);
  // Graceful stop within 2 s; connections still busy after that are closed.
  base::Error Stop();

  // "http://127.0.0.1:<port>/mcp/<token>"; "" until listening.
  std::string URL() const;
  std::string LocalAddr() const;

  // Installed at start-up, before agents run.
  void SetInvocations(BridgeInvocations invocations);
  void SetTools(ListToolsFunc list, CallToolFunc call);
  void SetGoogleRoute(GoogleRouteFunc route);

  // The whole HTTP exchange without the transport (used by the listener).
  BridgeResponse Handle(const BridgeRequest& request) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace corund::bridge
