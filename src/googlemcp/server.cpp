/*
 * Answers the MCP JSON-RPC messages a Google connector receives over the local bridge.
 * ServeConnector checks the HTTP method, finds the connector through the lookup, parses the body
 * and hands the request to Dispatch, which answers ping, initialize, tools/list and tools/call.
 * Call rebuilds the service's tool table for the account, picks the tool by name and runs it under
 * a 60-second deadline, with a Caller that carries the shared HTTP client and token source. A
 * tool's failure comes back as a text result flagged isError. Only malformed requests and unknown
 * methods get JSON-RPC error envelopes.
 */
#include "googlemcp/server.h"

#include <algorithm>

#include "base/format.h"

namespace googlemcp {

namespace {

// Bodies are cut at this length before parsing, which matches the bridge's 1 MiB cap.
constexpr size_t kMaxBody = 1 << 20;  // one MiB
// The deadline for one tool run. It is derived from the request's context, so the request's own
// cancellation still applies inside it.
constexpr auto kCallLimit = std::chrono::seconds(60);
// These are the standard JSON-RPC 2.0 error codes.
constexpr int kInvalidRequest = -32600;
constexpr int kParseError = -32700;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

constexpr std::string_view kGmailAPI = "https://gmail.googleapis.com";
constexpr std::string_view kGoogleAPI = "https://www.googleapis.com";
constexpr std::string_view kRevokeEndpoint = "https://oauth2.googleapis.com/revoke";

// Gives the human name that Instructions writes. An unrecognised service gives an empty title.
std::string ServiceTitle(std::string_view service) {
  if (service == "gmail") return "Gmail";
  if (service == "drive") return "Google Drive";
  if (service == "calendar") return "Google Calendar";
  if (service == "youtube") return "YouTube";
  return "";
}

// The common frame of every answer. The id is echoed exactly as given, a null id included.
Value Envelope(const Value& id) {
  Value out = Value::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  return out;
}

Value ErrorEnvelope(const Value& id, int code, const std::string& message) {
  Value out = Envelope(id);
  Value err = Value::object();
  err["code"] = code;
  err["message"] = message;
  out["error"] = std::move(err);
  return out;
}

// Compact JSON with "<", ">" and "&" escaped, and a newline.
HTTPAnswer WriteRPC(int status, const Value& response) {
  // Success and error envelopes both go out through here. The status sets the HTTP code, and the
  // body is always one JSON-RPC object.
  return HTTPAnswer{status, "application/json", base::json::Dump(response, true) + "\n"};
}

}  // namespace

// Gmail has its own host, while Drive, Calendar and YouTube share the general API host.
Endpoints DefaultEndpoints() {
  return Endpoints{std::string(kGmailAPI), std::string(kGoogleAPI), std::string(kGoogleAPI),
                   std::string(kGoogleAPI)};
}

Endpoints EndpointsAt(const std::string& api_base) {
  if (api_base.empty()) return DefaultEndpoints();
  return Endpoints{api_base, api_base, api_base, api_base};
}

std::string RevokeURL(const std::string& api_base) {
  if (api_base.empty()) return std::string(kRevokeEndpoint);
  std::string base = api_base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/revoke";
}

// Each Property becomes one entry under properties. An array property always gets string items,
// and a property with a non-empty Enum lists its allowed values.
Value Schema(const std::vector<Property>& props) {
  Value properties = Value::object();
  Value required = Value::array();
  for (const auto& p : props) {
    Value prop = Value::object();
    prop["type"] = p.Type;
    prop["description"] = p.Description;
    if (p.Type == "array") prop["items"] = Value{{"type", "string"}};
    if (!p.Enum.empty()) prop["enum"] = p.Enum;
    properties[p.Name] = std::move(prop);
    if (p.Required) required.push_back(p.Name);
  }
  Value out = Value::object();
  out["type"] = "object";
  out["properties"] = std::move(properties);
  // Closes the object to the listed properties, so an argument the tool does not declare falls
  // outside the schema.
  out["additionalProperties"] = false;
  if (!required.empty()) out["required"] = std::move(required);
  return out;
}

Value TextResult(const std::string& text, bool is_error) {
  Value item = Value::object();
  item["type"] = "text";
  item["text"] = text;
  Value out = Value::object();
  out["content"] = Value::array({std::move(item)});
  if (is_error) out["isError"] = true;
  return out;
}

// An empty now option falls back to the system clock, so Now() always has a function to call.
Server::Server(std::shared_ptr<TokenSource> tokens, Lookup connectors, ServerOptions options)
    : tokens_(std::move(tokens)),
      connectors_(std::move(connectors)),
      endpoints_(std::move(options.endpoints)),
      http_(options.http),
      now_(options.now ? std::move(options.now) : NowFunc([] { return std::chrono::system_clock::now(); })),
      zone_(std::move(options.zone)) {}

std::shared_ptr<Server> New(std::shared_ptr<TokenSource> tokens, Lookup connectors, ServerOptions options) {
  return std::make_shared<Server>(std::move(tokens), std::move(connectors), std::move(options));
}

std::string Server::GmailURL(std::string_view path, const Query& query) const {
  return BuildURL(endpoints_.Gmail, "/gmail/v1/users/me", path, query);
}
std::string Server::CalendarURL(std::string_view path, const Query& query) const {
  return BuildURL(endpoints_.Calendar, "/calendar/v3", path, query);
}
std::string Server::DriveURL(std::string_view path, const Query& query) const {
  return BuildURL(endpoints_.Drive, "/drive/v3", path, query);
}
std::string Server::YouTubeURL(std::string_view path, const Query& query) const {
  return BuildURL(endpoints_.YouTube, "/youtube/v3", path, query);
}

std::vector<Tool> ToolsFor(std::string_view service, std::string_view account) {
  if (service == "gmail") return GmailTools(account);
  if (service == "calendar") return CalendarTools(account);
  if (service == "drive") return DriveTools(account);
  if (service == "youtube") return YouTubeTools(account);
  return {};
}

// The account is left empty because only the names are needed. Sorting gives a stable byte order
// whatever order the tool table uses.
std::vector<std::string> ToolNames(std::string_view service, bool read_only) {
  std::vector<std::string> names;
  for (const auto& t : ToolsFor(service, ""))
    if (t.ReadOnly == read_only) names.push_back(t.Name);
  std::sort(names.begin(), names.end());
  return names;
}

std::string Instructions(std::string_view service, std::string_view account) {
  return base::Sprintf(
      "%s of the Google account %s. Every tool here reads or changes only this account; if the user has several "
      "Google accounts connected, each is a separate server named after it.",
      ServiceTitle(service), account);
}

HTTPAnswer Server::ServeConnector(const base::Context& ctx, std::string_view method, std::string_view body,
                                  bool body_too_large, const std::string& connector_id) const {
  // Any method other than POST gets 405 with a null id, because no request has been read yet.
  if (method != "POST") return WriteRPC(405, ErrorEnvelope(nullptr, kInvalidRequest, "POST required"));
  // With no lookup configured, every connector counts as not found.
  auto [connector, found] = connectors_ ? connectors_(connector_id) : std::pair{agentproto::ScaffoldConnector{}, false};
  // Only connectors of kind google that carry Google settings are served; every other connector
  // answers 404.
  if (!found || connector.Kind != "google" || !connector.Google)
    return WriteRPC(404, ErrorEnvelope(nullptr, kInvalidRequest, "no such Google connector on this computer"));

  // A body past the cap is cut there, and what is left does not parse.
  body = body.substr(0, std::min(body.size(), kMaxBody));
  // A body the bridge already flagged as too large is treated as a parse failure without being
  // read.
  auto parsed = body_too_large ? base::Result<Value>(base::Error::New("body too large")) : base::json::Parse(body);
  const bool readable = parsed.ok() && parsed->is_object();
  auto member = [&](const char* key) -> const Value* {
    auto it = parsed->find(key);
    return it == parsed->end() ? nullptr : &*it;
  };
  const Value* version = readable ? member("jsonrpc") : nullptr;
  const Value* name = readable ? member("method") : nullptr;
  // A request must be an object with jsonrpc exactly "2.0" and a non-empty string method. Anything
  // else, valid JSON that is not a request included, gets one 400 parse error with a null id.
  if (!readable || !version || !version->is_string() || version->get_ref<const std::string&>() != "2.0" || !name ||
      !name->is_string() || name->get_ref<const std::string&>().empty())
    return WriteRPC(400, ErrorEnvelope(nullptr, kParseError, "parse error"));

  // Dispatch runs before the id is checked, so a notification's effects still happen even though
  // nothing is sent back.
  Value response = Dispatch(ctx, connector, *parsed);
  const Value* id = member("id");
  // A missing or null id marks a notification. It gets 202 with no content type and no body.
  if (!id || id->is_null()) return HTTPAnswer{202, "", ""};  // a notification: run, answer nothing
  return WriteRPC(200, response);
}

Value Server::Dispatch(const base::Context& ctx, const agentproto::ScaffoldConnector& connector,
                       const Value& request) const {
  // A missing id becomes null, so the envelope still carries an id member.
  const Value id = request.contains("id") ? request["id"] : Value(nullptr);
  const std::string method = base::json::StringMember(request, "method");
  const Value params = request.contains("params") ? request["params"] : Value(nullptr);
  const std::string service = connector.Google ? connector.Google->Service : "";
  const std::string account = connector.Google ? connector.Google->Account : "";

  auto ok = [&id](Value result) {
    Value out = Envelope(id);
    out["result"] = std::move(result);
    return out;
  };
  // notifications/initialized is answered like ping. When it arrives without an id, ServeConnector
  // drops that answer.
  if (method == "ping" || method == "notifications/initialized") return ok(Value::object());
  if (method == "initialize") {
    std::string version = base::json::StringMember(params, "protocolVersion");
    // A client that names no protocol version gets a fixed default. Any version it does name is
    // echoed back unchecked.
    if (version.empty()) version = "2024-11-05";
    Value result = Value::object();
    result["protocolVersion"] = version;
    result["capabilities"] = Value{{"tools", Value::object()}};
    // The server name is a fixed prefix joined to the service, so each service's server reports a
    // different name.
    result["serverInfo"] = Value{{"name", "kelvane-" + service}, {"version", "1"}};
    result["instructions"] = Instructions(service, account);
    return ok(std::move(result));
  }
  if (method == "tools/list") {
    Value tools = Value::array();
    // Tools are built per request, so each description names this account. Schema is moved out
    // because the vector is a temporary.
    for (auto& t : ToolsFor(service, account)) {
      Value entry = Value::object();
      entry["name"] = t.Name;
      entry["description"] = t.Description;
      entry["inputSchema"] = std::move(t.Schema);
      // Every tool is marked open-world, since each one calls a Google API.
      entry["annotations"] = Value{{"readOnlyHint", t.ReadOnly}, {"openWorldHint", true}};
      tools.push_back(std::move(entry));
    }
    return ok(Value{{"tools", std::move(tools)}});
  }
  if (method == "tools/call") {
    // params must be an object. name and arguments may be absent or null, giving an empty name
    // (and so an unknown tool) and an empty argument object.
    if (!params.is_object()) return ErrorEnvelope(id, kInvalidParams, "invalid params");
    std::string name;
    if (auto it = params.find("name"); it != params.end() && !it->is_null()) {
      if (!it->is_string()) return ErrorEnvelope(id, kInvalidParams, "invalid params");
      name = it->get<std::string>();
    }
    Value arguments = Value::object();
    if (auto it = params.find("arguments"); it != params.end() && !it->is_null()) {
      if (!it->is_object()) return ErrorEnvelope(id, kInvalidParams, "invalid params");
      arguments = *it;
    }
    // Whatever Call returns, a tool failure included, goes out as a JSON-RPC result.
    return ok(Call(ctx, name, arguments, connector));
  }
  return ErrorEnvelope(id, kMethodNotFound, "method not found");
}

Value Server::Call(const base::Context& ctx, const std::string& name, const Value& arguments,
                   const agentproto::ScaffoldConnector& connector) const {
  const std::string service = connector.Google ? connector.Google->Service : "";
  const std::string account = connector.Google ? connector.Google->Account : "";
  // The table is rebuilt on each call and searched by exact name. An unknown name, an empty one
  // included, becomes a tool-level error result.
  std::vector<Tool> tools = ToolsFor(service, account);
  auto tool = std::find_if(tools.begin(), tools.end(), [&](const Tool& t) { return t.Name == name; });
  if (tool == tools.end()) return TextResult(base::Sprintf("unknown tool %q", name), true);
  // cancel is called as soon as Run returns, so the derived deadline ends before the result is
  // formatted.
  auto [call_ctx, cancel] = base::WithTimeout(ctx, kCallLimit);
  // The connector's ID goes into the Caller together with the shared HTTP client and the token
  // source.
  Caller caller{http_, tokens_, connector.ID};
  auto value = tool->Run(call_ctx, *this, caller, arguments);
  cancel();
  // The tool's error is turned into text for the agent, with the account passed along.
  if (!value.ok()) return TextResult(ErrorText(value.error(), account), true);
  return TextResult(Pretty(*value), false);
}

}  // namespace googlemcp
