/*
 * Supplies and caches Google access tokens per connector, and talks to the host and to Google over
 * HTTP with capped replies. Token first checks the cache under mu_. On a miss it takes a
 * per-connector mint mutex from inflight_, checks the cache again, reads the refresh token through
 * the secret lookup and calls the Minter, then stores the result with its expiry. HostMinter is
 * the Minter that posts the refresh token to the host; Revoke posts it to Google's revocation
 * endpoint. Both read their replies through DoCapped, which keeps at most a fixed number of bytes.
 */
#include "googlemcp/tokens.h"

#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"

namespace googlemcp {

namespace {

// A cached token counts as fresh only while more than this remains before its expiry, so a token
// is never handed out just before it lapses.
constexpr auto kFreshMargin = std::chrono::seconds(60);
constexpr int64_t kDefaultLifetime = 300;  // seconds, for an expires-in of 0 or less
// At most this many bytes of the host's mint reply are kept.
constexpr size_t kMintReplyCap = 64 * 1024;
constexpr size_t kRevokeReplyCap = 16 * 1024;
constexpr auto kRevokeTimeout = std::chrono::seconds(15);

NowFunc SystemNow() {
  return [] { return std::chrono::system_clock::now(); };
}

// A member of the host's reply when it has the expected type; a reply that
// does not parse reads as an empty object.
std::string TextMember(const base::json::Value& v, const char* key) { return base::json::StringMember(v, key); }

// A missing key, a non-integer value or a non-object reply reads as 0, which Token turns into the
// default lifetime. Unsigned values above INT64_MAX are clamped to it.
int64_t IntMember(const base::json::Value& v, const char* key) {
  if (!v.is_object()) return 0;
  auto it = v.find(key);
  if (it == v.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_unsigned()) return static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), INT64_MAX));
  return 0;
}

}  // namespace

// The callbacks write into a Response held by shared_ptr, which each callback captures. The head
// and body are moved out once Do returns.
base::Result<httpclient::Response> DoCapped(const base::Context& ctx, httpclient::Request req, size_t cap) {
  auto head = std::make_shared<httpclient::Response>();
  req.on_head = [head](int status, const httpclient::Headers& headers) {
    head->status = status;
    head->headers = headers;
  };
  req.on_body = [head, cap](std::string_view chunk) {
    // Returning false ends the read once the body reaches cap. For cap 10, with 6 bytes held and a
    // 4-byte chunk, room is 4: all 4 bytes are kept and 4 < 4 is false, so reading stops.
    const size_t room = cap - head->body.size();
    head->body.append(chunk.substr(0, room));
    return chunk.size() < room;  // stop once the cap is reached
  };
  auto resp = httpclient::Do(ctx, req);
  if (!resp.ok()) return resp.error();
  httpclient::Response out = std::move(*head);
  // If the head callback never ran, the status is taken from the client's own response.
  if (out.status == 0) out.status = resp->status;
  return out;
}

TokenSource::TokenSource(SecretLookup lookup, Minter mint, NowFunc now)
    : lookup_(std::move(lookup)), mint_(std::move(mint)), now_(now ? std::move(now) : SystemNow()) {}

std::shared_ptr<TokenSource> NewTokenSource(SecretLookup lookup, Minter mint) {
  return std::make_shared<TokenSource>(std::move(lookup), std::move(mint));
}

// The expiry must lie strictly later than now plus the margin. A token expiring exactly 60 s from
// now is therefore stale.
bool TokenSource::fresh(const std::string& id, std::string* token) {
  auto it = cache_.find(id);
  if (it == cache_.end() || !(now_() + kFreshMargin < it->second.expires)) return false;
  *token = it->second.token;
  return true;
}

base::Result<std::string> TokenSource::Token(const base::Context& ctx, const std::string& id) {
  std::shared_ptr<std::mutex> minting;
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::string token;
    if (fresh(id, &token)) return token;
    // Each connector's mutex is created once and reused; entries in inflight_ are never removed.
    auto& slot = inflight_[id];
    if (!slot) slot = std::make_shared<std::mutex>();
    minting = slot;
  }
  // Held until this call returns: one mint at a time per connector.
  std::lock_guard<std::mutex> mint_lock(*minting);
  {
    // The second check lets callers that waited on the mint lock take the token the first minter
    // stored, instead of minting again.
    std::lock_guard<std::mutex> lock(mu_);
    std::string token;
    if (fresh(id, &token)) return token;  // minted meanwhile by another caller
  }
  // A missing lookup behaves like a missing secret.
  const std::string refresh = lookup_ ? lookup_(id, "refresh_token") : "";
  if (refresh.empty())
    return base::Error::New(
        "this Google account is not connected on this computer — reconnect it on the Connectors page while this "
        "computer is online");
  if (!mint_) return base::Error::New("no host to mint a Google access token");
  auto minted = mint_(ctx, id, refresh);
  // A failed mint caches nothing, so the next caller tries again.
  if (!minted.ok()) return minted.error();
  // A lifetime of 0 or less becomes 300 seconds. For example, 3600 gives an expiry an hour from
  // now, which stays fresh for 59 minutes.
  const int64_t lifetime = minted->ExpiresIn > 0 ? minted->ExpiresIn : kDefaultLifetime;
  std::lock_guard<std::mutex> lock(mu_);
  // The token is stored under mu_ while the mint lock is still held, so waiters find it when they
  // check again.
  cache_[id] = Cached{minted->AccessToken, now_() + std::chrono::seconds(lifetime)};
  return minted->AccessToken;
}

void TokenSource::Invalidate(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  cache_.erase(id);
}

Minter HostMinter(std::function<std::string()> host_base, std::function<std::string()> bearer, HTTPClient client) {
  return [host_base = std::move(host_base), bearer = std::move(bearer), client](
             const base::Context& ctx, const std::string& id,
             const std::string& refresh_token) -> base::Result<MintedToken> {
    std::string base = host_base ? host_base() : "";
    const std::string auth = bearer ? bearer() : "";
    // Both values must be non-empty before any request is sent.
    if (base.empty() || auth.empty()) return base::Error::New("not signed in to Kelvane yet — try again in a moment");
    while (!base.empty() && base.back() == '/') base.pop_back();
    base::json::Value body = base::json::Value::object();
    body["refreshToken"] = refresh_token;
    httpclient::Request req;
    req.method = "POST";
    // The connector id is escaped as a single path segment.
    req.url = base + "/api/chat/connectors/" + httpclient::EscapePathSegment(id) + "/google/token";
    req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + auth}};
    req.body = base::json::Dump(body);
    req.timeout = client.Timeout;
    // Redirects are not followed, so the bearer and refresh token go only to this URL.
    req.follow_redirects = false;
    auto resp = DoCapped(ctx, std::move(req), kMintReplyCap);
    // Every transport failure gives the same fixed message, with its detail dropped.
    if (!resp.ok()) return base::Error::New("couldn't reach Kelvane to renew Google access");
    auto parsed = base::json::Parse(resp->body);
    // A reply that does not parse reads as an empty object, so the checks below fall through to
    // the status-and-code message.
    const base::json::Value reply = parsed.ok() ? std::move(*parsed) : base::json::Value::object();
    const std::string access = TextMember(reply, "accessToken");
    // Success needs both status 200 and a non-empty accessToken.
    if (resp->status == 200 && !access.empty()) return MintedToken{access, IntMember(reply, "expiresIn")};
    const std::string code = TextMember(reply, "error");
    // The google_revoked code gets its own reconnect message. Otherwise the host's message is used
    // if it sent one, and failing that the status and code.
    if (code == "google_revoked")
      return base::Error::New("Google access for this account was removed — reconnect it on the Connectors page");
    const std::string message = TextMember(reply, "message");
    if (!message.empty()) return base::Error::New(message);
    return base::Errorf("Kelvane couldn't renew Google access (%d %s)", resp->status, code);
  };
}

base::Error Revoke(const base::Context& ctx, const HTTPClient* client, const std::string& refresh_token,
                   const std::string& revoke_url) {
  if (refresh_token.empty()) return {};
  // The fallback client lives in this frame and is used only when no client is given.
  const HTTPClient own{std::chrono::duration_cast<std::chrono::milliseconds>(kRevokeTimeout)};
  const HTTPClient& use = client ? *client : own;
  httpclient::Request req;
  req.method = "POST";
  req.url = revoke_url;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // The refresh token is query-escaped as the form body's only field.
  req.body = "token=" + httpclient::EscapeQuery(refresh_token);
  req.timeout = use.Timeout;
  auto resp = DoCapped(ctx, std::move(req), kRevokeReplyCap);
  if (!resp.ok()) return base::Error::New("google revoke: unreachable");
  if (resp->status == 200 || resp->status == 400) return {};
  return base::Errorf("google revoke: %d", resp->status);
}

}  // namespace googlemcp
