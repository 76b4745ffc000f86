// The tunnel tools: create, list, get, revoke, hard-delete, rotate and
// edit the public tunnels to this computer's ports. Each is one host call
// below /api/expose; what happens here around it is the tunnel lifecycle.
#include "base/format.h"
#include "chatbridge/tool_args.h"
#include "chatbridge/tunnel_lifecycle.h"
#include "cloudflared/settings.h"

namespace chatbridge {

namespace {

// Upper bound that kv_edit_tunnel's validateArgs checks against the label's size; the create
// tool's validation does not check label length.
constexpr size_t kLabelMaxBytes = 120;
// Shared description of the tunnel_id argument, used by the get and edit schemas.
const char* const kTunnelIDFromCreate = "Tunnel id returned by kv_create_tunnel (e.g. \"tnl_abc12345\").";

// Base of every tunnel tool URL; create and list use it bare, while the others go through
// TunnelURL and append an id segment.
std::string ExposeURL(const InvocationContext* inv) { return HostBase(inv) + "/api/expose"; }

// <host>/api/expose/<tunnel_id as one path segment><suffix>
auto TunnelURL(std::string suffix) {
  // The id is path-escaped so it stays a single segment. For example, suffix "/revoke" with id
  // tnl_abc12345 gives <host>/api/expose/tnl_abc12345/revoke. A missing id yields an empty
  // segment, but every tool here that uses TunnelURL requires tunnel_id in validateArgs.
  return [suffix](const Daemon*, const Value& args, const InvocationContext* inv) {
    return ExposeURL(inv) + "/" + urlPathEscape(stringArg(args, "tunnel_id").value_or("")) + suffix;
  };
}

// A JSON null body for revoke and rotate, which send no payload; the GET and DELETE tools use
// NoBody instead.
base::Result<Value> NullBody(const Daemon*, const Value&, const InvocationContext*) { return Value(nullptr); }

// Follows the validateArgs convention: an empty string means valid, anything else is the message
// returned for the call.
std::string RequireTunnelID(const Value& args) { return Require(args, {"tunnel_id"}); }

// A schema with one property, tunnel_id, which is also required; used by get, revoke, rm and
// rotate.
base::json::RawJSON TunnelIDSchema(std::string description) {
  return Schema({{"tunnel_id", Text(std::move(description))}}, {"tunnel_id"});
}

ChatTool CreateTunnel() {
  ChatTool t;
  t.Name = "kv_create_tunnel";
  t.Description = "Create a public Cloudflare quick-tunnel that forwards traffic to a local port. Returns the tunnel URL "
                  "(https://*." +
                  cloudflared::QuickTunnelDomain() +
                  "), the JWT token, and the expiry. Use kv_list_tunnels to see what's already open.";
  t.InputSchema = Schema(
      {{"port", Property("integer", "Local port to expose (1-65535).")},
       {"label", Text("Optional human-readable label (e.g. \"staging-web\", \"api-smoke\").")},
       {"local_url", Text("Optional origin URL the user supplied in the dashboard form (e.g. "
                          "\"http://localhost:3000\" or \"http://192.168.1.5:8080\"). Persisted on the host so the "
                          "dashboard can display it under \"Active server tunnels\".")},
       {"ttl_seconds", Property("integer", "Optional lifetime in seconds (default 3600, max 86400).")}},
      {"port"});
  // Port must be a whole number in 1-65535, so port 0 returns "port must be in 1-65535, got 0". An
  // absent ttl_seconds passes and is defaulted in the body; a present one must be above zero.
  t.validateArgs = [](const Value& args) -> std::string {
    auto port = wholeNumberArg(args, "port");
    if (!port) return "port is required (integer 1-65535)";
    if (*port < 1 || *port > 65535) return base::Sprintf("port must be in 1-65535, got %d", *port);
    if (auto ttl = wholeNumberArg(args, "ttl_seconds"); ttl && *ttl <= 0)
      return "ttl_seconds must be a positive integer";
    return "";
  };
  t.buildRequestURL = [](const Daemon*, const Value&, const InvocationContext* inv) { return ExposeURL(inv); };
  // Optional strings are sent only when present, and the agent, run and session ids are sent only
  // when known, tying the host row to this invocation.
  t.buildRequestBody = [](const Daemon*, const Value& args, const InvocationContext* inv) -> base::Result<Value> {
    Value body = Value::object();
    body["port"] = wholeNumberArg(args, "port").value_or(0);
    if (auto v = stringArg(args, "label")) body["label"] = *v;
    if (auto v = stringArg(args, "local_url")) body["local_url"] = *v;
    auto ttl = wholeNumberArg(args, "ttl_seconds");
    // A missing or non-positive ttl becomes 3600; for example, 7200 is sent as is.
    body["ttl_seconds"] = ttl && *ttl > 0 ? *ttl : 3600;
    if (!AgentID(inv).empty()) body["globalAgentId"] = AgentID(inv);
    if (!RunID(inv).empty()) body["agentRunId"] = RunID(inv);
    if (inv && !inv->SessionID.empty()) body["corundSessionId"] = inv->SessionID;
    return body;
  };
  // After the host creates its pending row, the lifecycle starts cloudflared, reports ready, and
  // registers and persists the process; a failure before ready deletes that pending row.
  t.postProcess = postProcessCreateTunnel;
  return t;
}

ChatTool ListTunnels() {
  ChatTool t;
  t.Name = "kv_list_tunnels";
  t.Description =
      "List all Cloudflare quick-tunnels owned by this device. Returns the full lifecycle (active, revoked, expired, "
      "pending) under a `tunnels` key. Use before mutating to confirm what exists.";
  // An empty schema with no required keys, so this tool has no validateArgs and sends a GET
  // without a body.
  t.InputSchema = Schema(Value::object(), {});
  t.Method = "GET";
  t.buildRequestURL = [](const Daemon*, const Value&, const InvocationContext* inv) { return ExposeURL(inv); };
  t.buildRequestBody = NoBody;
  return t;
}

ChatTool GetTunnel() {
  ChatTool t;
  t.Name = "kv_get_tunnel";
  t.Description =
      "Get a single Cloudflare quick-tunnel by id. Returns tunnel_id, device_id, port, label, url, status "
      "(active|revoked|expired|pending), expires_at, revoked_at, and created_at.";
  t.InputSchema = TunnelIDSchema(kTunnelIDFromCreate);
  t.Method = "GET";
  t.validateArgs = RequireTunnelID;
  t.buildRequestURL = TunnelURL("");
  t.buildRequestBody = NoBody;
  return t;
}

ChatTool RevokeTunnel() {
  ChatTool t;
  t.Name = "kv_revoke_tunnel";
  t.Description =
      "Revoke a Cloudflare quick-tunnel. Idempotent: calling on an already-revoked tunnel returns 200 with the "
      "original revoked_at. The host will echo a kill signal to the device over WS so its zt-expose-auth proxy tears "
      "down immediately.";
  t.InputSchema = TunnelIDSchema("Tunnel id to revoke.");
  t.validateArgs = RequireTunnelID;
  t.buildRequestURL = TunnelURL("/revoke");
  t.buildRequestBody = NullBody;
  // Once the host has revoked the tunnel, this removes its row from tunnels.json.
  t.postProcess = postProcessRevokeTunnel;
  return t;
}

ChatTool RmTunnel() {
  ChatTool t;
  t.Name = "kv_rm_tunnel";
  t.Description =
      "Hard-delete a Cloudflare quick-tunnel. The tunnel row is removed entirely (gone from `expose ls --all`); "
      "unlike `kv_revoke_tunnel` which keeps the row visible as inactive. The host will echo a kill signal to the "
      "device over WS so its zt-expose-auth proxy tears down.";
  t.InputSchema = TunnelIDSchema("Tunnel id to hard-delete.");
  t.Method = "DELETE";
  t.validateArgs = RequireTunnelID;
  t.buildRequestURL = TunnelURL("");
  t.buildRequestBody = NoBody;
  // Takes this computer's cloudflared process out of the live table before stopping it, so its
  // exit does not trigger a second revoke, then drops the tunnels.json row.
  t.postProcess = postProcessRmTunnel;
  return t;
}

ChatTool RotateTunnel() {
  ChatTool t;
  t.Name = "kv_rotate_tunnel";
  t.Description =
      "Rotate the JWT for a Cloudflare quick-tunnel. Returns the new token and expires_at; the previous token is "
      "invalidated server-side. Returns 410 tunnel_revoked if the tunnel is no longer active — create a new one "
      "instead.";
  t.InputSchema = TunnelIDSchema("Tunnel id to rotate.");
  t.validateArgs = RequireTunnelID;
  t.buildRequestURL = TunnelURL("/rotate");
  t.buildRequestBody = NullBody;
  // Moves the tunnels.json row from the old id to the id in the reply when they differ, then posts
  // the rotated card even if persisting failed.
  t.postProcess = postProcessRotateTunnel;
  return t;
}

ChatTool EditTunnel() {
  ChatTool t;
  t.Name = "kv_edit_tunnel";
  t.Description =
      "Edit an existing Cloudflare quick-tunnel's label. Only label-only edits are supported; to change the port, "
      "call kv_revoke_tunnel then kv_create_tunnel with the new port (the cloudflared subprocess is bound to the "
      "port and cannot be re-bound in place).";
  t.InputSchema = Schema(
      {{"tunnel_id", Text(kTunnelIDFromCreate)},
       {"label", Text("New human-readable label (1-120 chars).")},
       {"port", Property("integer", "Not supported. To change port, call kv_revoke_tunnel then kv_create_tunnel.")}},
      {"tunnel_id"});
  t.Method = "PATCH";
  // Checks run in the order id, label type and size, then port. So a call with only a port gets
  // the port message, not "at least one of label or port is required".
  t.validateArgs = [](const Value& args) -> std::string {
    if (std::string why = RequireTunnelID(args); !why.empty()) return why;
    const bool has_label = args.contains("label");
    if (has_label) {
      auto label = stringArg(args, "label");
      if (!label) return "label must be a string";
      // Counted in bytes of its UTF-8 text, as given.
      if (label->size() > kLabelMaxBytes) return base::Sprintf("label must be %d-%d chars", 1, kLabelMaxBytes);
    }
    if (args.contains("port"))
      return "port change is not supported by kv_edit_tunnel; call kv_revoke_tunnel then kv_create_tunnel with the "
             "new port";
    if (!has_label) return "at least one of label or port is required";
    return "";
  };
  t.buildRequestURL = TunnelURL("");
  // Sends only the label, as given; args.at throws if label is absent, a case validateArgs turns
  // away.
  t.buildRequestBody = [](const Daemon*, const Value& args, const InvocationContext*) -> base::Result<Value> {
    return Value{{"label", args.at("label")}};
  };
  t.postProcess = postProcessEditTunnel;
  return t;
}

}  // namespace

// Builds fresh ChatTool values on each call; list and get are plain host calls, while the other
// five run a lifecycle postProcess step after the host replies.
std::vector<ChatTool> TunnelTools() {
  return {CreateTunnel(), ListTunnels(), GetTunnel(), RevokeTunnel(), RmTunnel(), RotateTunnel(), EditTunnel()};
}

}  // namespace chatbridge
