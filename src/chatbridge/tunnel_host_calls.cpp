// The tunnel lifecycle's own host calls: the ready report, the deletion of
// a pending row, the two tunnel cards and the revoke of a dead process.
#include <limits>

#include "base/format.h"
#include "base/json_encode.h"
#include "base/strings.h"
#include "chatbridge/tool_args.h"
#include "chatbridge/tunnel_lifecycle.h"
#include "httpclient/httpclient.h"

namespace chatbridge {

namespace {

// Per-call time limits. The ready report and the row deletion get 10 seconds; the chat cards and
// the revoke after an exit get 5.
constexpr auto kReadyLimit = std::chrono::seconds(10);
constexpr auto kDeleteLimit = std::chrono::seconds(10);
constexpr auto kCardLimit = std::chrono::seconds(5);
constexpr auto kExitRevokeLimit = std::chrono::seconds(5);
// How many bytes of a failed reply's body go into the error text. Ready errors keep 512, delete
// errors keep 200.
constexpr size_t kReadyErrorBody = 512;
constexpr size_t kDeleteErrorBody = 200;
// Replies are small objects; a larger one is not read into memory.
constexpr size_t kTunnelReplyLimit = size_t{1} << 20;

// The cookie is read at each request, so a session renewed since the last call is picked up.
// Without a daemon or its settings accessor the cookie is empty.
std::string TunnelCookie(const Daemon* d) {
  if (!d || !d->HostSettings) return "";
  return d->HostSettings().SessionCookie;
}

// The bearer header is added only when there is a bearer. The cookie header is always sent, even
// when it is empty. Replies larger than kTunnelReplyLimit are not read.
httpclient::Request TunnelRequest(const Daemon* d, const InvocationContext& inv, std::string method, std::string url,
                                  std::chrono::milliseconds limit) {
  httpclient::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.timeout = limit;
  req.max_response_bytes = kTunnelReplyLimit;
  if (!inv.Bearer.empty()) req.headers.push_back({"Authorization", "Bearer " + inv.Bearer});
  req.headers.push_back({"X-Session-Cookie", TunnelCookie(d)});
  return req;
}

void SetJSONBody(httpclient::Request& req, std::string body) {
  req.body = std::move(body);
  req.headers.push_back({"Content-Type", "application/json"});
}

// For example, a 600-byte body with limit 512 becomes its first 512 bytes followed by the mark. A
// body at or under the limit is returned whole.
std::string CutBody(const std::string& body, size_t limit, std::string_view mark) {
  if (body.size() <= limit) return body;
  return body.substr(0, limit) + std::string(mark);
}

// Yields JSON null when there is no object, the value is not an object, or the key is missing. A
// card field then carries null instead of disappearing.
Value MemberOrNull(const std::optional<Value>& object, const char* key) {
  if (!object || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? Value(nullptr) : *it;
}

// Empty unless the member is a JSON string. A numeric url, for instance, gives "".
std::string TextMemberOf(const std::optional<Value>& object, const char* key) {
  Value v = MemberOrNull(object, key);
  return v.is_string() ? v.get<std::string>() : "";
}

// POSTs the agent chat message that carries a card; the failure texts
// start with `what` ("bubble", "rotated bubble").
base::Error PostCard(const base::Context& ctx, const Daemon* d, const InvocationContext& inv, const std::string& what,
                     const std::string& tag, const Value& card) {
  // The card is encoded as JSON text and wrapped in the tag, as in "<tag>{...}</tag>". That text
  // becomes the message content, posted as the run's agent in the invocation's channel.
  auto card_json = base::json::Encode(card);
  if (!card_json.ok()) return base::Errorf("marshal %s body: %w", what, card_json.error());
  Value body = {{"content", "<" + tag + ">" + *card_json + "</" + tag + ">"},
                {"global_agent_id", inv.GlobalAgentID},
                {"agent_run_id", inv.RunID}};
  auto encoded = base::json::Encode(body);
  if (!encoded.ok()) return base::Errorf("marshal %s body: %w", what, encoded.error());
  auto req = TunnelRequest(d, inv, "POST", inv.HostBaseURL + "/api/chat/channels/" + inv.ChannelID + "/messages/agent",
                           kCardLimit);
  SetJSONBody(req, std::move(*encoded));
  auto resp = httpclient::Do(ctx, req);
  if (!resp.ok()) return base::Errorf("%s POST: %w", what, resp.error());
  // Unlike the ready and delete errors, the body here is trimmed but not cut.
  if (resp->status >= 300)
    return base::Errorf("%s POST status=%d body=%s", what, resp->status, std::string(base::TrimSpace(resp->body)));
  return {};
}

}  // namespace

// A reply of 300 or above is an error that carries the cut body. On success, an empty or blank
// body means {"ok":true}, an object is returned as it is, and JSON null gives no object. Anything
// else, such as "[1]", is the error "ready POST non-JSON response: [1]".
TunnelStep postReadyToHost(const base::Context& ctx, const Daemon* d, const InvocationContext& inv,
                           const std::string& tunnel_id, const std::string& url, int64_t pid, int64_t port) {
  auto body = base::json::Encode(Value{{"cf_url", url}, {"cf_pid", pid}, {"proxy_port", port}});
  if (!body.ok()) return base::Errorf("marshal ready body: %w", body.error());
  auto req = TunnelRequest(d, inv, "POST", inv.HostBaseURL + "/api/expose/" + urlPathEscape(tunnel_id) + "/ready",
                           kReadyLimit);
  SetJSONBody(req, std::move(*body));
  auto resp = httpclient::Do(ctx, req);
  if (!resp.ok()) return base::Errorf("ready POST: %w", resp.error());
  if (resp->status >= 300)
    return base::Errorf("ready POST status=%d body=%s", resp->status,
                        CutBody(resp->body, kReadyErrorBody, "...(truncated)"));
  const std::string_view trimmed = base::TrimSpace(resp->body);
  if (trimmed.empty()) return std::optional<Value>(Value{{"ok", true}});
  auto parsed = base::json::Parse(resp->body);
  if (parsed.ok() && parsed->is_object()) return std::optional<Value>(std::move(*parsed));
  if (parsed.ok() && parsed->is_null()) return std::optional<Value>();
  return base::Errorf("ready POST non-JSON response: %s", std::string(trimmed));
}

// With an empty id nothing is sent, and the call counts as success.
base::Error deletePendingRow(const base::Context& ctx, const Daemon* d, const InvocationContext& inv,
                             const std::string& tunnel_id) {
  if (tunnel_id.empty()) return {};
  auto req = TunnelRequest(d, inv, "DELETE", inv.HostBaseURL + "/api/expose/" + urlPathEscape(tunnel_id),
                           kDeleteLimit);
  auto resp = httpclient::Do(ctx, req);
  if (!resp.ok()) return base::Errorf("DELETE request: %w", resp.error());
  // A 404 means the row is already gone, which counts as done. Any other status, 200 included, is
  // an error whose body is cut to 200 bytes plus "...".
  if (resp->status == 204 || resp->status == 404) return {};
  return base::Errorf("host returned status=%d body=%s", resp->status, CutBody(resp->body, kDeleteErrorBody, "..."));
}

// The URL comes from the ready reply first and falls back to the create reply. The timestamps come
// only from the ready reply, and the port is 0 when the argument is absent.
base::Error postTunnelBubbleToChat(const base::Context& ctx, const Daemon* d, const InvocationContext& inv,
                                   const std::string& tunnel_id, const Value& args, const std::optional<Value>& reply,
                                   const std::optional<Value>& ready) {
  std::string url = TextMemberOf(ready, "url");
  if (url.empty()) url = TextMemberOf(reply, "url");
  Value card = {{"tunnelId", tunnel_id},
                {"port", wholeNumberArg(args, "port").value_or(0)},
                {"url", url},
                {"label", stringArgDefault(args, "label", "")},
                {"status", "active"},
                {"expiresAt", MemberOrNull(ready, "expires_at")},
                {"createdAt", MemberOrNull(ready, "created_at")}};
  return PostCard(ctx, d, inv, "bubble", "zt_tunnel_created", card);
}

// Without an invocation, an agent id or a channel id, nothing is posted and no error is returned.
// The url and expiry come straight from the reply and are null when missing.
base::Error postTunnelRotatedBubbleToChat(const base::Context& ctx, const Daemon* d, const InvocationContext* inv,
                                          const Value& args, const std::optional<Value>& reply) {
  if (!inv || inv->GlobalAgentID.empty() || inv->ChannelID.empty()) return {};
  Value card = {{"tunnelId", stringArgDefault(args, "tunnel_id", "")},
                {"port", wholeNumberArg(args, "port").value_or(0)},
                {"url", MemberOrNull(reply, "url")},
                {"label", stringArgDefault(args, "label", "")},
                {"status", "active"},
                {"expiresAt", MemberOrNull(reply, "expires_at")}};
  return PostCard(ctx, d, *inv, "rotated bubble", "zt_tunnel_rotated", card);
}

// Nothing is sent without a bearer. This request carries no cookie and no body, unlike
// TunnelRequest.
void revokeAfterUnexpectedExit(const InvocationContext& inv, const std::string& tunnel_id) {
  if (inv.Bearer.empty()) return;
  // Trailing slashes are stripped so the path does not start with "//". A base ending in "//"
  // loses both slashes.
  std::string base = inv.HostBaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  httpclient::Request req;
  req.method = "POST";
  req.url = base + "/api/expose/" + urlPathEscape(tunnel_id) + "/revoke";
  req.headers.push_back({"Authorization", "Bearer " + inv.Bearer});
  req.max_response_bytes = kTunnelReplyLimit;
  // The call runs on its own background context with a 5-second limit, since no caller context is
  // passed in. cancel releases that timer once the call returns.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kExitRevokeLimit);
  // Best effort: the host's answer changes nothing here.
  httpclient::Do(ctx, req).IgnoreError();
  cancel();
}

}  // namespace chatbridge
