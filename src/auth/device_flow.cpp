/*
 * Talks to one OpenID Connect issuer through the injected HTTP client. Each public operation
 * starts with Discover, which fetches the discovery document and, when a back-channel origin is
 * set, moves the token and revocation endpoints onto it with forceOrigin. Token calls go through
 * newFormRequest and tokenRequest, which post form bodies and turn non-success answers into OAuth
 * errors; exchangeCode and Refresh then stamp expiry from the injected clock. authorizeURL builds
 * the URL the browser opens.
 */
#include "auth/device_flow.h"

#include "auth/oauth_error.h"
#include "base/format.h"
#include "base/strings.h"
#include "hosturl/url.h"

namespace auth {
namespace {

constexpr std::string_view kDiscoveryPath = "/.well-known/openid-configuration";

}  // namespace

DeviceFlow::DeviceFlow(DeviceFlowConfig config, HTTPClient client, UnixMilliClock now)
    : config_(std::move(config)), client_(client), now_(std::move(now)) {}

// Any answer the client reports as not OK becomes an error carrying its status and body;
// max_response_bytes bounds the body's size.
base::Result<httpclient::Response> DeviceFlow::get(const base::Context& ctx, const std::string& url) const {
  httpclient::Request req;
  req.method = "GET";
  req.url = url;
  req.headers = {{"Accept", "application/json"}};
  req.max_response_bytes = kMaxResponseBytes;
  auto resp = client_.Do(ctx, req);
  if (!resp.ok()) return resp.error();
  if (!resp->OK()) return base::Errorf("status %d: %s", resp->status, resp->body);
  return resp;
}

base::Result<OidcDiscovery> DeviceFlow::Discover(const base::Context& ctx) const {
  std::string base = config_.OIDCIssuer;
  if (base::HasSuffix(base, "/")) base.pop_back();  // one slash only: a second one is the issuer's own
  auto resp = get(ctx, base + std::string(kDiscoveryPath));
  if (!resp.ok()) return base::Errorf("auth: OIDC discovery at %s: %w", config_.OIDCIssuer, resp.error());
  OidcDiscovery d;
  if (base::Error err = base::json::Unmarshal(resp->body, d))
    return base::Errorf("auth: OIDC discovery response not JSON: %w", err);
  // A document without a token endpoint fails Discover for every caller, Revoke included; the
  // authorization endpoint is checked only by the browser sign-in.
  if (d.TokenEndpoint.empty()) return base::Error::New("auth: OIDC discovery missing token_endpoint");
  if (!config_.BackchannelOrigin.empty()) {
    // The browser reaches the authorization endpoint as published; only the
    // desktop's own calls go to the back-channel origin.
    d.TokenEndpoint = forceOrigin(d.TokenEndpoint, config_.BackchannelOrigin);
    // An absent revocation endpoint stays empty, so Revoke can see there is none and send nothing.
    if (!d.RevocationEndpoint.empty())
      d.RevocationEndpoint = forceOrigin(d.RevocationEndpoint, config_.BackchannelOrigin);
  }
  return d;
}

httpclient::Request DeviceFlow::newFormRequest(const std::string& url, const FormValues& form) const {
  httpclient::Request req;
  req.method = "POST";
  req.url = url;
  req.body = EncodeForm(form);
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  req.max_response_bytes = kMaxResponseBytes;
  return req;
}

base::Result<TokenSet> DeviceFlow::tokenRequest(const base::Context& ctx, const std::string& endpoint,
                                                const FormValues& form) const {
  auto resp = client_.Do(ctx, newFormRequest(endpoint, form));
  if (!resp.ok()) return base::Errorf("auth: token endpoint transport: %w", resp.error());
  // The fallback message is used when the body names no OAuth error; the status is kept either
  // way.
  if (!resp->OK()) return decodeOAuthError(resp->status, resp->body, "token endpoint failed");
  auto set = ParseTokenSet(resp->body);
  if (!set.ok()) return base::Errorf("auth: token endpoint response not JSON: %w", set.error());
  // A successful status whose JSON lacks access_token still counts as a failure.
  if (set->AccessToken.empty()) return base::Error::New("auth: token endpoint response missing access_token");
  return set;
}

base::Result<TokenSet> DeviceFlow::exchangeCode(const base::Context& ctx, const OidcDiscovery& discovery,
                                                const std::string& code, const std::string& redirect_uri,
                                                const PkcePair& pkce) const {
  // code_verifier lets the token endpoint match this exchange to the code_challenge that was sent
  // in the authorization URL.
  FormValues form = {{"grant_type", {"authorization_code"}},
                     {"code", {code}},
                     {"redirect_uri", {redirect_uri}},
                     {"client_id", {config_.ClientID}},
                     {"code_verifier", {pkce.CodeVerifier}}};
  auto set = tokenRequest(ctx, discovery.TokenEndpoint, form);
  if (!set.ok()) return set;
  // The clock is read only once the answer has arrived, the same way Refresh does; tests can pass
  // their own clock.
  stampExpiry(*set, now_());
  return set;
}

base::Result<TokenSet> DeviceFlow::Refresh(const base::Context& ctx, const std::string& refresh_token) const {
  auto discovery = Discover(ctx);
  if (!discovery.ok()) return discovery.error();
  // No scope: the refreshed grant keeps the scopes of the original one.
  FormValues form = {{"grant_type", {"refresh_token"}},
                     {"client_id", {config_.ClientID}},
                     {"refresh_token", {refresh_token}}};
  auto set = tokenRequest(ctx, discovery->TokenEndpoint, form);
  if (!set.ok()) return set;
  stampExpiry(*set, now_());
  return set;
}

base::Error DeviceFlow::Revoke(const base::Context& ctx, const std::string& token) const {
  auto discovery = Discover(ctx);
  if (!discovery.ok()) return discovery.error();
  if (discovery->RevocationEndpoint.empty()) return {};
  FormValues form = {{"client_id", {config_.ClientID}}, {"token", {token}}};
  auto resp = client_.Do(ctx, newFormRequest(discovery->RevocationEndpoint, form));
  if (!resp.ok()) return base::Errorf("auth: revocation endpoint transport: %w", resp.error());
  // A token the provider failed to revoke stays usable: that is a failure
  // the caller must hear of, not a success.
  if (!resp->OK()) return decodeOAuthError(resp->status, resp->body, "revocation endpoint failed");
  return {};
}

std::string forceOrigin(const std::string& endpoint, const std::string& origin) {
  auto e = hosturl::ParseURL(endpoint);
  auto o = hosturl::ParseURL(origin);
  // If either URL fails to parse, the endpoint comes back unchanged and calls go to the published
  // host.
  if (!e.ok() || !o.ok()) return endpoint;
  e->scheme = o->scheme;
  e->host = o->host;
  e->port = o->port;
  // Setting has_authority makes the result be written with the new host even when the parsed
  // endpoint had none.
  e->has_authority = true;
  return e->String();
}

base::Result<std::string> authorizeURL(const std::string& endpoint, const std::string& client_id,
                                       const std::string& redirect_uri, const std::vector<std::string>& scopes,
                                       const std::string& state, const PkcePair& pkce) {
  auto u = hosturl::ParseURL(endpoint);
  if (!u.ok()) return base::Errorf("auth: authorization_endpoint %q: %w", endpoint, u.error());
  // The endpoint's own query is kept; SetValue replaces same-named keys, so each of the seven
  // sign-in parameters appears once.
  FormValues query = ParseForm(u->query);
  SetValue(query, "response_type", "code");
  SetValue(query, "client_id", client_id);
  SetValue(query, "redirect_uri", redirect_uri);
  // Scopes are joined by single spaces, so {"openid", "offline_access"} becomes "openid
  // offline_access".
  SetValue(query, "scope", base::Join(scopes, " "));
  SetValue(query, "state", state);
  SetValue(query, "code_challenge", pkce.CodeChallenge);
  SetValue(query, "code_challenge_method", pkce.Method);
  u->query = EncodeForm(query);
  return u->String();
}

}  // namespace auth
