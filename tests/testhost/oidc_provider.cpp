/*
 * Runs an OpenID Connect provider on its own TestHost. Start builds one State that four route
 * handlers and the OIDCProvider share; every handler and setter locks its mutex, so a test can
 * change behaviour between requests. An authorization request stores a code. The token endpoint
 * exchanges that code once for access, id and refresh tokens tied to a new family. Each refresh
 * issues new tokens in the same family and spends the old refresh token. Revocation, or reuse of a
 * spent refresh token, marks the family revoked, and the token checks and later refreshes see
 * that.
 */
#include "testhost/oidc_provider.h"

#include <openssl/evp.h>

#include <mutex>
#include <random>
#include <set>

#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"
#include "testhost/wire.h"

namespace testhost {

struct OIDCProvider::State {
  std::mutex mu;
  std::string issuer;
  std::string client_id;
  std::string backchannel_base;
  std::string authorization_endpoint;
  // These are seconds written as expires_in. refreshed_lifetime overrides this value for refresh
  // answers when it is set.
  int64_t lifetime = 3600;
  std::optional<int64_t> refreshed_lifetime;
  bool omit_refresh = false;
  Authorize answer = Authorize::kGrant;
  std::string error, description;
  bool fail_revocation = false;
  Calls calls;
  std::map<std::string, std::string> last_authorization;

  struct Code {
    std::string client_id, redirect_uri, challenge, scope;
    bool used = false;
  };
  // A code stays in this map after exchange, with used set, so a replayed code is refused.
  std::map<std::string, Code> codes;
  // One family per authorization: every token refreshed from it belongs to
  // it, and a reused refresh token revokes all of them.
  struct Family {
    std::string client_id, scope;
    bool revoked = false;
  };
  std::vector<Family> families;
  // Each map goes from a token to an index into families. These indices stay valid because
  // families only grows.
  std::map<std::string, size_t> refresh_family, access_family;
  std::set<std::string> spent;  // refresh tokens used once already
  // One counter serves every token kind, so no two tokens are equal. For example, a first code
  // "code-1-…" is followed by "at-2-…", "idt-3-…" and "rt-4-…" from its exchange.
  int serial = 0;

  // The token and revocation endpoints live on the back-channel base when one is published, and on
  // the issuer otherwise.
  std::string TokenBase() const { return backchannel_base.empty() ? issuer : backchannel_base; }
  std::string NewToken(const char* kind) {
    return base::Sprintf("%s-%d-%s", kind, ++serial, base::HexEncode(base::RandomBytes(6)));
  }
  // Mints an access token and an id token for the family, with the family's scope from the
  // original authorization. It adds expires_in only for a positive lifetime, and registers a
  // refresh token to the same family only when asked.
  Json Issue(size_t family, bool with_refresh, int64_t expires_in) {
    std::string access = NewToken("at");
    access_family[access] = family;
    Json out = {{"access_token", access}, {"token_type", "bearer"}, {"scope", families[family].scope},
                {"id_token", NewToken("idt")}};
    if (expires_in > 0) out["expires_in"] = expires_in;
    if (with_refresh) {
      std::string refresh = NewToken("rt");
      refresh_family[refresh] = family;
      out["refresh_token"] = refresh;
    }
    return out;
  }
  bool ClientKnown(const std::string& id) const { return client_id.empty() ? !id.empty() : id == client_id; }
};

namespace {

// Reuses the URL query parser by prefixing the form body with "/?", so a urlencoded body decodes
// like a query string.
std::map<std::string, std::string> OidcForm(const Request& r) {
  std::string path;
  std::map<std::string, std::string> form;
  SplitTarget("/?" + r.body, path, form);
  return form;
}

std::string OidcParam(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? "" : it->second;
}

Response OAuthFailure(int status, const std::string& code, const std::string& description) {
  return Response::Json(status, {{"error", code}, {"error_description", description}});
}

// Computes the PKCE S256 challenge: SHA-256 of the verifier, then base64 with the '=' padding
// dropped and '+' and '/' mapped to '-' and '_'. The 32-byte digest encodes to 44 characters
// ending in one '=', so the result has 43.
std::string OidcS256(const std::string& verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &n, EVP_sha256(), nullptr);
  std::string text = base::Base64Encode(std::string_view(reinterpret_cast<char*>(digest), n));
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}

// The loopback redirect a desktop client registers: http://127.0.0.1:<port>/callback.
bool LoopbackRedirect(const std::string& uri) {
  std::string rest;
  if (!base::HasPrefix(uri, "http://127.0.0.1:")) return false;
  rest = uri.substr(std::string("http://127.0.0.1:").size());
  // The port must be non-empty digits and the path exactly "/callback". A query string or anything
  // else after /callback is refused.
  size_t slash = rest.find('/');
  if (slash == 0 || slash == std::string::npos) return false;
  return rest.substr(0, slash).find_first_not_of("0123456789") == std::string::npos &&
         rest.substr(slash) == "/callback";
}

// Adds each parameter with '?' before the first and '&' after, so an existing query in the URI is
// kept. Values are percent-encoded except unreserved characters, so "a b" becomes "a%20b". Keys
// are appended as given.
Response OidcRedirect(const std::string& uri, const std::vector<std::pair<std::string, std::string>>& params) {
  std::string location = uri;
  for (const auto& [k, v] : params) {
    location += location.find('?') == std::string::npos ? '?' : '&';
    location += k + "=";
    for (unsigned char c : v) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') location += static_cast<char>(c);
      else location += base::Sprintf("%%%02X", c);
    }
  }
  Response r;
  r.status = 302;
  r.content_type = "text/html; charset=utf-8";
  r.headers["Location"] = location;
  return r;
}

// The call is counted and its query recorded before any check, so rejected requests show up too.
// The checks run in order: response type, client, redirect URI, PKCE. Any failure answers with a
// JSON 400 instead of redirecting.
Response AnswerAuthorization(OIDCProvider::State& st, const Request& r) {
  ++st.calls.authorize;
  st.last_authorization = r.query;
  const auto& q = r.query;
  std::string redirect = OidcParam(q, "redirect_uri");
  if (OidcParam(q, "response_type") != "code") return OAuthFailure(400, "unsupported_response_type", "code only");
  if (!st.ClientKnown(OidcParam(q, "client_id"))) return OAuthFailure(400, "invalid_client", "unknown client");
  if (!LoopbackRedirect(redirect)) return OAuthFailure(400, "invalid_request", "redirect_uri not registered");
  if (OidcParam(q, "code_challenge_method") != "S256" || OidcParam(q, "code_challenge").empty())
    return OAuthFailure(400, "invalid_request", "PKCE with S256 is required");
  std::string state = OidcParam(q, "state");
  // The code is stored before the chosen answer is applied. Deny, error and no-code answers
  // therefore still leave an unused code behind, and kWrongState hands out a code that can still
  // be exchanged.
  std::string code = st.NewToken("code");
  st.codes[code] = {OidcParam(q, "client_id"), redirect, OidcParam(q, "code_challenge"), OidcParam(q, "scope")};
  switch (st.answer) {
    case OIDCProvider::Authorize::kGrant:
      return OidcRedirect(redirect, {{"code", code}, {"state", state}});
    case OIDCProvider::Authorize::kDeny:
      return OidcRedirect(redirect, {{"error", "access_denied"},
                                 {"error_description", "The resource owner denied the request"},
                                 {"state", state}});
    case OIDCProvider::Authorize::kError: {
      std::vector<std::pair<std::string, std::string>> params = {{"error", st.error}};
      if (!st.description.empty()) params.emplace_back("error_description", st.description);
      params.emplace_back("state", state);
      return OidcRedirect(redirect, params);
    }
    case OIDCProvider::Authorize::kNoCode:
      return OidcRedirect(redirect, {{"state", state}});
    case OIDCProvider::Authorize::kWrongState:
      return OidcRedirect(redirect, {{"code", code}, {"state", state + "x"}});
  }
  return OAuthFailure(500, "server_error", "unreachable");
}

Response CodeGrant(OIDCProvider::State& st, const std::map<std::string, std::string>& form) {
  ++st.calls.code_grants;
  auto it = st.codes.find(OidcParam(form, "code"));
  // The code is marked used before the remaining checks. An exchange with a wrong client, redirect
  // URI or verifier therefore still consumes it, and a retry gets "unknown or used code".
  if (it == st.codes.end() || it->second.used) return OAuthFailure(400, "invalid_grant", "unknown or used code");
  OIDCProvider::State::Code& code = it->second;
  code.used = true;
  if (OidcParam(form, "client_id") != code.client_id) return OAuthFailure(400, "invalid_grant", "client mismatch");
  if (OidcParam(form, "redirect_uri") != code.redirect_uri)
    return OAuthFailure(400, "invalid_grant", "redirect_uri does not match the authorization request");
  if (OidcS256(OidcParam(form, "code_verifier")) != code.challenge)
    return OAuthFailure(400, "invalid_grant", "PKCE verifier does not match the challenge");
  // Each successful exchange starts a new family carrying the code's client and scope. That
  // family's index is the last one in the vector.
  st.families.push_back({code.client_id, code.scope});
  return Response::Json(200, st.Issue(st.families.size() - 1, true, st.lifetime));
}

Response RefreshGrant(OIDCProvider::State& st, const std::map<std::string, std::string>& form) {
  ++st.calls.refresh_grants;
  std::string token = OidcParam(form, "refresh_token");
  auto it = st.refresh_family.find(token);
  // Checks run in this order: unknown token, revoked family, client, reuse. Because the revoked
  // check comes first, a second replay of a spent token reports "revoked" rather than "reused".
  if (it == st.refresh_family.end()) return OAuthFailure(400, "invalid_grant", "unknown refresh token");
  OIDCProvider::State::Family& family = st.families[it->second];
  if (family.revoked) return OAuthFailure(400, "invalid_grant", "refresh token revoked");
  if (OidcParam(form, "client_id") != family.client_id) return OAuthFailure(400, "invalid_grant", "client mismatch");
  if (st.spent.count(token)) {
    // Reuse means the token leaked: nothing of the grant may be used again.
    family.revoked = true;
    return OAuthFailure(400, "invalid_grant", "refresh token reused; the grant is revoked");
  }
  // With omit_refresh set, the token is not spent and no new one is issued, so the same refresh
  // token keeps working. Otherwise it is spent and replaced. For example,
  // SetAccessTokenLifetime(60, 5) gives expires_in 60 on the code grant and 5 here.
  if (!st.omit_refresh) st.spent.insert(token);
  return Response::Json(200, st.Issue(it->second, !st.omit_refresh, st.refreshed_lifetime.value_or(st.lifetime)));
}

}  // namespace

OIDCProvider::OIDCProvider(std::unique_ptr<TestHost> host, std::shared_ptr<State> state)
    : state_(std::move(state)), host_(std::move(host)) {}

OIDCProvider::~OIDCProvider() = default;

base::Result<std::unique_ptr<OIDCProvider>> OIDCProvider::Start(uint16_t port) {
  Options opt;
  opt.port = port;
  auto host = TestHost::Start(opt);
  if (!host.ok()) return host.error();
  auto st = std::make_shared<State>();
  st->issuer = (*host)->URL();
  TestHost& h = **host;
  // The discovery fields are read from State at request time, so endpoints published after Start
  // appear on the next fetch.
  h.Route("GET", "/.well-known/openid-configuration", [st](const Request&) {
    std::lock_guard<std::mutex> lock(st->mu);
    ++st->calls.discovery;
    return Response::Json(
        200, {{"issuer", st->issuer},
              {"authorization_endpoint",
               st->authorization_endpoint.empty() ? st->issuer + "/oauth2/auth" : st->authorization_endpoint},
              {"token_endpoint", st->TokenBase() + "/oauth2/token"},
              {"revocation_endpoint", st->TokenBase() + "/oauth2/revoke"},
              {"response_types_supported", {"code"}},
              {"grant_types_supported", {"authorization_code", "refresh_token"}},
              {"code_challenge_methods_supported", {"S256"}}});
  });
  h.Route("GET", "/oauth2/auth", [st](const Request& r) {
    std::lock_guard<std::mutex> lock(st->mu);
    return AnswerAuthorization(*st, r);
  });
  h.Route("POST", "/oauth2/token", [st](const Request& r) {
    std::lock_guard<std::mutex> lock(st->mu);
    // The content-type check runs before the grant type is read and before any counter, so a
    // non-form body counts as neither a code grant nor a refresh grant.
    if (!base::HasPrefix(r.Header("content-type"), "application/x-www-form-urlencoded"))
      return OAuthFailure(400, "invalid_request", "form body expected");
    auto form = OidcForm(r);
    std::string grant = OidcParam(form, "grant_type");
    if (grant == "authorization_code") return CodeGrant(*st, form);
    if (grant == "refresh_token") return RefreshGrant(*st, form);
    return OAuthFailure(400, "unsupported_grant_type", grant);
  });
  h.Route("POST", "/oauth2/revoke", [st](const Request& r) {
    std::lock_guard<std::mutex> lock(st->mu);
    ++st->calls.revocations;
    if (st->fail_revocation) return Response::Text(500, "revocation backend unavailable");
    std::string token = OidcParam(OidcForm(r), "token");
    // The token is looked up both as a refresh token and as an access token, and whichever matches
    // revokes its whole family. A spent refresh token still maps to its family, so revoking it
    // also revokes the current tokens.
    for (auto* index : {&st->refresh_family, &st->access_family}) {
      auto it = index->find(token);
      if (it != index->end()) st->families[it->second].revoked = true;
    }
    return Response::Text(200, "");  // unknown tokens too, as the standard asks
  });
  // new is used here because the constructor is private.
  return std::unique_ptr<OIDCProvider>(new OIDCProvider(std::move(*host), st));
}

std::string OIDCProvider::Issuer() const { return host_->URL(); }

void OIDCProvider::SetClientID(std::string client_id) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->client_id = std::move(client_id);
}

void OIDCProvider::PublishBackchannelAt(std::string base) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->backchannel_base = std::move(base);
}

void OIDCProvider::PublishAuthorizationEndpoint(std::string url) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->authorization_endpoint = std::move(url);
}

void OIDCProvider::SetAccessTokenLifetime(int64_t seconds, std::optional<int64_t> after_refresh) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->lifetime = seconds;
  state_->refreshed_lifetime = after_refresh;
}

void OIDCProvider::OmitRefreshTokenOnRefresh(bool omit) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->omit_refresh = omit;
}

void OIDCProvider::AnswerAuthorize(Authorize answer, std::string error, std::string description) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->answer = answer;
  state_->error = std::move(error);
  state_->description = std::move(description);
}

void OIDCProvider::FailRevocation(bool fail) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->fail_revocation = fail;
}

OIDCProvider::Calls OIDCProvider::CallCounts() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->calls;
}

std::map<std::string, std::string> OIDCProvider::LastAuthorization() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->last_authorization;
}

// An access token stays active until its family is revoked; expiry is not tracked here.
bool OIDCProvider::AccessTokenActive(const std::string& token) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->access_family.find(token);
  return it != state_->access_family.end() && !state_->families[it->second].revoked;
}

bool OIDCProvider::RefreshTokenActive(const std::string& token) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->refresh_family.find(token);
  // A refresh token must also be unspent, so the one replaced by a refresh reads inactive even
  // while its family is still live.
  return it != state_->refresh_family.end() && !state_->families[it->second].revoked && !state_->spent.count(token);
}

base::Result<HostWithIssuer> StartHostWithIssuer() {
  base::Error last;
  // Both ports come from below the kernel's range for outgoing
  // connections: on a machine busy with other tests nearly every port of
  // that range has a connection in TIME-WAIT, which keeps a listener off it.
  std::random_device rd;
  std::uniform_int_distribution<int> pick(10000, 32000);
  // Each try picks a random host port, then starts the issuer on the port derived from the port
  // the host actually got. If either start fails, the next try uses a new random port; a host from
  // a failed try is released when it leaves scope. After 40 tries the last error is wrapped and
  // returned.
  for (int attempt = 0; attempt < 40; ++attempt) {
    Options opt;
    opt.port = static_cast<uint16_t>(pick(rd));
    auto host = TestHost::Start(opt);
    if (!host.ok()) {
      last = host.error();
      continue;
    }
    uint16_t port = (*host)->Port();
    auto oidc = OIDCProvider::Start(static_cast<uint16_t>(port + 127));
    if (oidc.ok()) return HostWithIssuer{std::move(*host), std::move(*oidc)};
    last = oidc.error();
  }
  return base::Errorf("testhost: no free port pair for the host and its issuer: %w", last);
}

}  // namespace testhost
