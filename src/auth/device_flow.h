// The desktop's OpenID Connect client for one issuer and client: discovery,
// the authorization-code flow with PKCE through the user's browser and a
// one-shot listener on 127.0.0.1, the code exchange, refresh and
// revocation.
//
// A flow keeps nothing between operations: each one reads the discovery
// document again. The sign-in provider builds a fresh flow for every
// operation.
//
//   DeviceFlow flow({"", client_id, issuer, {"openid", "offline_access"}}, NewFlowClient());
//   auto set = flow.AuthorizeInBrowser(ctx, [](const std::string& url) { return OpenBrowser(url); });
#pragma once

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "auth/clock.h"
#include "auth/form.h"
#include "auth/http_client.h"
#include "auth/pkce.h"
#include "auth/token_set.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"

namespace auth {

struct DeviceFlowConfig {
  // "scheme://host[:port]" the desktop's own calls to the token and
  // revocation endpoints go to, whatever host the discovery document
  // publishes them on; empty: as published.
  std::string BackchannelOrigin;
  std::string ClientID;
  std::string OIDCIssuer;  // the issuer URL as configured
  std::vector<std::string> Scopes;
};

// The part of the discovery document that is used.
struct OidcDiscovery {
  std::string AuthorizationEndpoint;
  std::string TokenEndpoint;
  std::string RevocationEndpoint;
  static constexpr std::string_view kJsonName = "OidcDiscovery";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("authorization_endpoint", &OidcDiscovery::AuthorizationEndpoint),
                      F("token_endpoint", &OidcDiscovery::TokenEndpoint),
                      F("revocation_endpoint", &OidcDiscovery::RevocationEndpoint)};
  }
};

// Shows the authorization URL to the user (opens their browser); an error
// ends the sign-in.
using OpenFunc = std::function<base::Error(const std::string& url)>;

class DeviceFlow {
 public:
  DeviceFlow(DeviceFlowConfig config, HTTPClient client, UnixMilliClock now = SystemUnixMilli);

  // The issuer's discovery document, its token and revocation endpoints
  // moved to the back-channel origin when one is set.
  base::Result<OidcDiscovery> Discover(const base::Context& ctx) const;

  // The browser sign-in: listens on 127.0.0.1 (any port), hands the
  // authorization URL to open (when given), and waits for the redirect to
  // /callback, whose code it exchanges for tokens. ctx (with its deadline)
  // is the only limit on the whole sign-in; the listener is closed on every
  // way out. The set comes back stamped with the configured client id and
  // issuer. A refusal at the provider is ErrAuthorizationDenied().
  base::Result<TokenSet> AuthorizeInBrowser(const base::Context& ctx, const OpenFunc& open) const;

  // A new set for the refresh token, as the server returned it (client id
  // and issuer are not stamped).
  base::Result<TokenSet> Refresh(const base::Context& ctx, const std::string& refresh_token) const;

  // Revokes the token at the revocation endpoint; without one, nothing is
  // sent. A status outside 200-299 is an error ("revocation endpoint
  // failed" when the body names no OAuth error).
  base::Error Revoke(const base::Context& ctx, const std::string& token) const;

  const DeviceFlowConfig& Config() const { return config_; }

 private:
  struct Callback;

  base::Result<httpclient::Response> get(const base::Context& ctx, const std::string& url) const;
  httpclient::Request newFormRequest(const std::string& url, const FormValues& form) const;
  base::Result<TokenSet> tokenRequest(const base::Context& ctx, const std::string& endpoint,
                                      const FormValues& form) const;
  base::Result<TokenSet> exchangeCode(const base::Context& ctx, const OidcDiscovery& discovery,
                                      const std::string& code, const std::string& redirect_uri,
                                      const PkcePair& pkce) const;

  const DeviceFlowConfig config_;
  const HTTPClient client_;
  const UnixMilliClock now_;
};

// endpoint with its scheme and host (with port) replaced by origin's, its
// path and query kept; unchanged when either does not parse.
std::string forceOrigin(const std::string& endpoint, const std::string& origin);

// The authorization endpoint with its own query kept and the seven sign-in
// parameters set (replacing any of the same name), encoded as a form with
// sorted keys. Failure: "auth: authorization_endpoint %q: %w".
base::Result<std::string> authorizeURL(const std::string& endpoint, const std::string& client_id,
                                       const std::string& redirect_uri, const std::vector<std::string>& scopes,
                                       const std::string& state, const PkcePair& pkce);

}  // namespace auth
