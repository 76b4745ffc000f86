// The bridge's HTTP handling and JSON-RPC method table, independent of the
// transport that delivers the requests.
#include <algorithm>
#include <cctype>

#include "base/format.h"
#include "base/strings.h"
#include "bridge/bridge_auth.h"
#include "bridge/bridge_impl.h"
#include "connectors/registry.h"

namespace corund::bridge {
namespace {

using base::json::F;
using base::json::RawJSON;

// The protocol version Initialize reports when the client names none; a client that names one gets
// its own back.
constexpr std::string_view kDefaultProtocolVersion = "2024-11-05";
constexpr std::string_view kServerName = "kelvane-corund";
// Sent by JSONAnswer instead of the marshalled response when the error's data member is not valid
// JSON; it uses the internal-error code and a null id, since the original response cannot be sent.
constexpr std::string_view kMarshalFailedBody =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"marshal failed"}})";

struct RPCRequest {
  std::string JSONRPC;
  RawJSON ID;  // absent: empty; null: "null"
  std::string Method;
  RawJSON Params;
  static constexpr std::string_view kJsonName = "jsonRPCRequest";
  static constexpr auto JsonFields() {
    return std::tuple{F("jsonrpc", &RPCRequest::JSONRPC), F("id", &RPCRequest::ID),
                      F("method", &RPCRequest::Method), F("params", &RPCRequest::Params)};
  }
  // An absent id and a literal null id both count as a notification, so Handle answers either with
  // a bodiless 204 after dispatching.
  bool IsNotification() const { return ID.empty() || ID.text == "null"; }
};

struct RPCResponse {
  std::string JSONRPC = "2.0";
  RawJSON ID;  // written null when empty
  RawJSON Result;
  std::optional<JSONRPCError> Error;
  static constexpr std::string_view kJsonName = "jsonRPCResponse";
  static constexpr auto JsonFields() {
    return std::tuple{F("jsonrpc", &RPCResponse::JSONRPC), F("id", &RPCResponse::ID),
                      F("result", &RPCResponse::Result, base::json::kOmitEmpty),
                      F("error", &RPCResponse::Error, base::json::kOmitEmpty)};
  }
};

struct InitializeParams {
  std::string ProtocolVersion;
  static constexpr std::string_view kJsonName = "initializeParams";
  static constexpr auto JsonFields() { return std::tuple{F("protocolVersion", &InitializeParams::ProtocolVersion)}; }
};

struct ServerInfo {
  std::string Name;
  std::string Version;
  static constexpr std::string_view kJsonName = "serverInfo";
  static constexpr auto JsonFields() { return std::tuple{F("name", &ServerInfo::Name), F("version", &ServerInfo::Version)}; }
};

struct InitializeResult {
  std::string ProtocolVersion;
  // Only the tools capability is advertised; the object under it stays empty.
  RawJSON Capabilities{R"({"tools":{}})"};
  ServerInfo Info;
  static constexpr std::string_view kJsonName = "initializeResult";
  static constexpr auto JsonFields() {
    return std::tuple{F("protocolVersion", &InitializeResult::ProtocolVersion),
                      F("capabilities", &InitializeResult::Capabilities), F("serverInfo", &InitializeResult::Info)};
  }
};

struct ToolsList {
  std::vector<MCPToolDescriptor> Tools;
  static constexpr std::string_view kJsonName = "mcpToolsList";
  static constexpr auto JsonFields() { return std::tuple{F("tools", &ToolsList::Tools, base::json::kEmptyAsArray)}; }
};

struct ContentBlock {
  std::string Type;
  std::string Text;
  static constexpr std::string_view kJsonName = "mcpContentBlock";
  static constexpr auto JsonFields() { return std::tuple{F("type", &ContentBlock::Type), F("text", &ContentBlock::Text)}; }
};

struct CallResult {
  std::vector<ContentBlock> Content;
  // Left false for a successful call; with kOmitEmpty the member appears only when set.
  bool IsError = false;
  static constexpr std::string_view kJsonName = "mcpCallResult";
  static constexpr auto JsonFields() {
    return std::tuple{F("content", &CallResult::Content, base::json::kEmptyAsArray),
                      F("isError", &CallResult::IsError, base::json::kOmitEmpty)};
  }
};

struct ToolCallParams {
  std::string Name;
  RawJSON Arguments;
  static constexpr std::string_view kJsonName = "toolCallParams";
  static constexpr auto JsonFields() {
    return std::tuple{F("name", &ToolCallParams::Name), F("arguments", &ToolCallParams::Arguments)};
  }
};

// What one method gives: a result or an error.
struct Outcome {
  RawJSON Result;
  std::optional<JSONRPCError> Error;
};

// The data is plain text; WithText turns it into a JSON string, so it is always valid JSON in the
// answer.
Outcome Fail(int64_t code, std::string message, std::string_view data) {
  return {{}, JSONRPCError::WithText(code, std::move(message), data)};
}

template <class T>
Outcome Ok(const T& record) {
  return {RawJSON{base::json::Marshal(record)}, std::nullopt};
}

// Always labelled JSON, whatever the status, so MCP clients can read the error object even on 4xx
// answers.
BridgeResponse JSONAnswer(int status, const RPCResponse& response) {
  BridgeResponse out;
  out.Status = status;
  out.Headers.emplace_back("Content-Type", "application/json");
  out.Body = base::json::Marshal(response);
  // Error data may come from a tool as raw text; never send broken JSON.
  if (response.Error && !response.Error->Data.empty() && !base::json::Parse(response.Error->Data.text).ok())
    out.Body = std::string(kMarshalFailedBody);
  return out;
}

// The id defaults to empty, which RPCResponse writes as null; callers pass the request's id once
// it has been decoded.
BridgeResponse ErrorAnswer(int status, int64_t code, std::string message, std::string_view data, RawJSON id = {}) {
  RPCResponse r;
  r.ID = std::move(id);
  r.Error = JSONRPCError::WithText(code, std::move(message), data);
  return JSONAnswer(status, r);
}

// Matches "/mcp" and anything under "/mcp/", but not a sibling such as "/mcpx", whose first five
// bytes are "/mcpx" rather than "/mcp/".
bool IsBridgeRoute(std::string_view path) { return path == "/mcp" || path.substr(0, 5) == "/mcp/"; }

base::Error NoRunNamed() {
  return base::Error::New(
      "the call names no run of this daemon; a tool call acts only for the run it comes from (X-Kelvane-Run-Id and "
      "that run's credential)");
}

// Who a request says it comes from: the run its header names and the
// credential its Authorization header carries as a bearer.
struct Caller {
  std::string RunID;
  std::string Credential;
  base::Context Ctx;  // the request's
};

// The scheme word is matched case-insensitively and must be followed by at least one more byte;
// for "BEARER  tok " the first seven bytes lower to "bearer ", and the rest trims to "tok".
// "Bearer " alone leaves the credential empty.
Caller CallerOf(const BridgeRequest& request) {
  Caller c;
  c.RunID = request.Header("X-Kelvane-Run-Id");
  c.Ctx = request.Ctx;
  const std::string auth = request.Header("Authorization");
  constexpr std::string_view kBearer = "bearer ";
  if (auth.size() > kBearer.size() && base::Lower(std::string_view(auth).substr(0, kBearer.size())) == kBearer)
    c.Credential = std::string(base::TrimSpace(std::string_view(auth).substr(kBearer.size())));
  return c;
}

// The run a tool call acts for: the one it names, with that run's
// credential; without a name, the one a shared program's credential leads
// to; else none, and the call is refused.
base::Result<InvocationContext> CallersRun(const BridgeInvocations& inv, const Caller& caller, const std::string& tool,
                                           const base::json::Value& arguments) {
  // A named run always takes this path, even when a shared credential is also present; its
  // credential is passed on as is, possibly empty, for ForRun to judge.
  if (!caller.RunID.empty()) {
    if (!inv.ForRun) return base::Errorf("run %q is not live; its tools can no longer be called", caller.RunID);
    return inv.ForRun(caller.RunID, caller.Credential);
  }
  // The shared-program path is tried only without a run id, and only when that hook has been set.
  if (!caller.Credential.empty() && inv.ForSharedCall)
    return inv.ForSharedCall(caller.Ctx, caller.Credential, tool, arguments);
  return NoRunNamed();
}

// A tools/call's name and arguments; an error for params that are no
// object, a name that is no text or arguments that are no object.
struct ToolCall {
  std::string name;
  base::json::Value arguments;  // null when the call has none
};

// Empty params give an empty name and null arguments without error; an empty name is not rejected
// here and reaches the tool callback as is.
base::Result<ToolCall> DecodeToolCall(const RawJSON& params) {
  ToolCall call;
  if (params.empty()) return call;
  ToolCallParams p;
  if (auto err = base::json::Unmarshal(params.text, p)) return err;
  call.name = std::move(p.Name);
  if (p.Arguments.empty()) return call;
  auto parsed = base::json::Parse(p.Arguments.text);
  if (!parsed.ok()) return parsed.error();
  // A null is accepted like absent arguments; an array, number or string is refused with a type
  // error placed at "toolCallParams.arguments".
  if (!parsed->is_null() && !parsed->is_object()) {
    base::json::Where root{nullptr, ToolCallParams::kJsonName};
    base::json::Where at{&root, "arguments"};
    return base::json::TypeError(*parsed, "object", at);
  }
  call.arguments = std::move(*parsed);
  return call;
}

}  // namespace

// For example "json-rpc -32601 method not found"; the data member is not included.
std::string JSONRPCError::String() const { return base::Sprintf("json-rpc %d %s", Code, Message); }

JSONRPCError JSONRPCError::WithText(int64_t code, std::string message, std::string_view data) {
  JSONRPCError e;
  e.Code = code;
  e.Message = std::move(message);
  // Empty data leaves Data empty, so the error is written without a data member.
  if (!data.empty()) e.Data.text = base::json::Marshal(std::string(data));
  return e;
}

// Names compare ASCII case-insensitively and the first match wins; an absent header and an empty
// one both give "", which is why HasHeader exists.
std::string BridgeRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers)
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return v;
  return "";
}

bool BridgeRequest::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : Headers)
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return true;
  return false;
}

namespace {

// Holds only a reference to the server's state; Handle builds one for each request and drops it
// after the single Dispatch call.
class Dispatcher {
 public:
  explicit Dispatcher(const MCPServer::Impl& impl) : impl_(impl) {}

  Outcome Dispatch(const RPCRequest& req, const Caller& caller) const {
    const std::string& m = req.Method;
    if (m == "initialize") return Initialize(req.Params);
    if (m == "tools/list") return ListTools();
    if (m == "tools/call") return CallTool(req.Params, caller);
    // Its result is only seen when the message carries an id; sent as a notification, Handle
    // discards it and answers 204.
    if (m == "notifications/initialized") return {RawJSON{R"({"ok":true})"}, std::nullopt};
    if (m == "ping") return {RawJSON{"{}"}, std::nullopt};
    return Fail(kRPCMethodNotFound, "method not found", base::Sprintf("unknown method %q", m));
  }

 private:
  Outcome Initialize(const RawJSON& params) const {
    InitializeParams p;
    // Unmarshal returns a non-empty error on failure; the partly filled record is reset, so the
    // default version applies.
    if (!params.empty() && base::json::Unmarshal(params.text, p)) p = {};  // undecodable counts as absent
    InitializeResult r;
    r.ProtocolVersion = p.ProtocolVersion.empty() ? std::string(kDefaultProtocolVersion) : p.ProtocolVersion;
    // The server's reported version is the negotiated protocol version, not a build version.
    r.Info = {std::string(kServerName), r.ProtocolVersion};
    return Ok(r);
  }

  Outcome ListTools() const {
    MCPServer::ListToolsFunc list;
    {
      std::shared_lock<std::shared_mutex> lock(impl_.mu);
      list = impl_.list_tools;
    }
    // MCP clients require a list here, so an absent table lists no tools.
    ToolsList r;
    if (list) r.Tools = list();
    return Ok(r);
  }

  Outcome CallTool(const RawJSON& params, const Caller& caller) const {
    MCPServer::CallToolFunc call;
    BridgeInvocations inv;
    {
      std::shared_lock<std::shared_mutex> lock(impl_.mu);
      call = impl_.call_tool;
      inv = impl_.invocations;
    }
    // Checked before the params are decoded, so without the callback every tools/call gets this
    // internal error, even with malformed params.
    if (!call)
      return Fail(kRPCInternalError, "internal error",
                  "CallTool callback not registered; main forgot to wire chatbridge.Register(d)");

    auto tool = DecodeToolCall(params);
    if (!tool.ok()) return Fail(kRPCInvalidParams, "invalid params", tool.error().Message());

    auto ctx = CallersRun(inv, caller, tool->name, tool->arguments);
    // Any failure to find the caller's run is reported as an invalid request carrying the lookup's
    // message, and the tool never runs.
    if (!ctx.ok()) return Fail(kRPCInvalidRequest, "invalid request", ctx.error().Message());
    ToolCallOutcome out = call(tool->name, tool->arguments, *ctx);
    // The tool's own error passes through with its code and data unchanged; JSONAnswer replaces
    // the whole body if that data is not valid JSON.
    if (out.Error) return {{}, out.Error};
    CallResult r;
    // A successful call always yields exactly one text block holding the tool's text.
    r.Content.push_back({"text", out.Text});
    return Ok(r);
  }

  const MCPServer::Impl& impl_;
};

}  // namespace

// Checks run in this order: route (a plain-text 404, not JSON-RPC), method (405), then token, Host
// and Origin, whose status comes from ScreenBridgeHeaders. It reads only the request line and
// headers, so it can run before any body arrives.
std::optional<BridgeResponse> MCPServer::Impl::Screen(const BridgeRequest& request) const {
  if (!IsBridgeRoute(request.Path)) {
    BridgeResponse out;
    out.Status = 404;
    out.Headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    out.Body = "404 page not found\n";
    return out;
  }
  if (request.Method != "POST") return ErrorAnswer(405, kRPCInvalidRequest, "invalid request", "POST required");
  if (auto refusal = ScreenBridgeHeaders(request, token, SplitBridgePath(request.Path).Token))
    return ErrorAnswer(refusal->Status, kRPCInvalidRequest, "forbidden", refusal->Reason);
  return std::nullopt;
}

// Returns an empty error to let the message through. The body is decoded only when it was read
// whole; anything that is not a decodable tools/call leaves the tool unset.
base::Error MCPServer::Impl::RefuseGoogleCall(const BridgeRequest& request, const std::string& connector_id) const {
  const Caller caller = CallerOf(request);
  BridgeInvocations inv;
  {
    std::shared_lock<std::shared_mutex> lock(mu);
    inv = invocations;
  }
  // A message the bridge cannot read as a tool call is left to the Google
  // server to refuse; it runs no tool.
  RPCRequest req;
  std::optional<ToolCall> tool;
  if (!request.BodyTooLarge && !base::json::Unmarshal(request.Body, req) && req.Method == "tools/call")
    if (auto decoded = DecodeToolCall(req.Params); decoded.ok()) tool = std::move(*decoded);
  // Without a run id and without a tool call, only a credential that IsSharedCaller accepts
  // passes; every other caller is refused as naming no run.
  if (caller.RunID.empty() && !tool) {
    // Opening the server and listing its tools read no account; a shared
    // program does both for all its runs at once, before any of them calls.
    if (!caller.Credential.empty() && inv.IsSharedCaller && inv.IsSharedCaller(caller.Credential)) return {};
    return NoRunNamed();
  }
  auto run = tool ? CallersRun(inv, caller, tool->name, tool->arguments)
                  : CallersRun(inv, caller, "", base::json::Value());
  if (!run.ok()) return run.error();
  // The account a connector reaches is its agent's: a run uses only the
  // connectors its own agent carries.
  const auto agent = connectors::agentRecord(run->GlobalAgentID);
  // A missing agent record counts as not owning the connector, so the call is refused.
  const bool own = agent && std::any_of(agent->connectors->begin(), agent->connectors->end(),
                                        [&](const auto& c) { return c.ID == connector_id; });
  if (!own) return base::Errorf("connector %q is not one of run %q's agent's connectors", connector_id, run->RunID);
  return {};
}

// Steps run in a fixed order: screening, authorization, sub-route dispatch, body size, JSON
// decoding, version and method checks, then the method table. Each refusal returns before any
// later step runs.
BridgeResponse MCPServer::Impl::Handle(const BridgeRequest& request) const {
  if (auto refusal = Screen(request)) return std::move(*refusal);

  const BridgePath path = SplitBridgePath(request.Path);
  if (auto refusal = AuthorizeBridgeRequest(request, token, path.Token))
    return ErrorAnswer(refusal->Status, kRPCInvalidRequest, "forbidden", refusal->Reason);

  // A non-empty rest means the path went past the token; the only sub-route is "google/<id>" with
  // one segment, so "google/drive" is routed while "google/" and "google/a/b" get a 404.
  if (!path.Rest.empty()) {
    GoogleRouteFunc google;
    {
      std::shared_lock<std::shared_mutex> lock(mu);
      google = this->google;
    }
    constexpr std::string_view kGoogle = "google/";
    const std::string_view rest = path.Rest;
    const bool google_path = rest.substr(0, kGoogle.size()) == kGoogle && rest.size() > kGoogle.size() &&
                             rest.find('/', kGoogle.size()) == std::string_view::npos;
    if (!google_path || !google) return ErrorAnswer(404, kRPCInvalidRequest, "not found", "");
    const std::string connector_id(rest.substr(kGoogle.size()));
    if (auto refusal = RefuseGoogleCall(request, connector_id)) {
      // Refused as a chat tool call is, under the request's own id.
      RPCRequest req;
      // When the body does not decode, the id is cleared so the refusal carries a null id; it is
      // sent with status 200, like tool-call refusals on the chat route.
      if (base::json::Unmarshal(request.Body, req)) req.ID = {};
      return ErrorAnswer(200, kRPCInvalidRequest, "invalid request", refusal.Message(), req.ID);
    }
    // The Google server answers an over-long body itself (a parse error
    // without the bridge's data member).
    BridgeResponse out;
    google(request, out, connector_id);
    return out;
  }

  // Only the chat route refuses an over-long body here; the Google route above handed it on before
  // this check.
  if (request.BodyTooLarge) return ErrorAnswer(400, kRPCParseError, "parse error", "http: request body too large");

  RPCRequest req;
  if (auto err = base::json::Unmarshal(request.Body, req)) return ErrorAnswer(400, kRPCParseError, "parse error", err.Message());
  if (req.JSONRPC != "2.0")
    return ErrorAnswer(400, kRPCInvalidRequest, "invalid request", "jsonrpc must be \"2.0\"", req.ID);
  if (req.Method.empty()) return ErrorAnswer(400, kRPCInvalidRequest, "invalid request", "method is required", req.ID);

  // Dispatch runs before the notification check, so a tools/call without an id still runs its
  // tool; only the answer is withheld.
  const Outcome outcome = Dispatcher(*this).Dispatch(req, CallerOf(request));
  if (req.IsNotification()) {
    BridgeResponse out;
    out.Status = 204;
    return out;
  }
  RPCResponse response;
  // The id goes back as the same raw JSON text the client sent, whether number, string or anything
  // else.
  response.ID = req.ID;
  response.Result = outcome.Result;
  response.Error = outcome.Error;
  return JSONAnswer(200, response);
}

}  // namespace corund::bridge
