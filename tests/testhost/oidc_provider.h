// A loopback OpenID Connect provider for the desktop's sign-in: a second
// test host that speaks the provider's side of the wire.
//
//   GET  /.well-known/openid-configuration  discovery; the token and
//        revocation endpoints may be published on another base (the
//        back-channel case), the authorization endpoint always on the issuer
//   GET  /oauth2/auth    checks the client, the loopback redirect URI and the
//        S256 challenge, then answers 302 to the redirect URI with a code and
//        the state, or with the error the test chose
//   POST /oauth2/token   authorization_code (one use; the redirect URI and
//        the S256 verifier must match) and refresh_token (rotating: each use
//        spends the token; spending one twice revokes its whole family and
//        answers invalid_grant)
//   POST /oauth2/revoke  revokes the token's family; switchable to 500
//
// Every request is also recorded by the underlying host (Host().Requests()),
// and a test may re-script any route there for an odd answer.
//
//   auto pair = testhost::StartHostWithIssuer();   // the host, and the issuer on its port + 127
//   pair->oidc->SetClientID("desktop");
//   ... pair->oidc->Calls().refresh_grants ...
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "testhost/testhost.h"

namespace testhost {

class OIDCProvider {
 public:
  // What /oauth2/auth redirects back with, until changed.
  enum class Authorize {
    kGrant,       // code and state
    kDeny,        // error=access_denied, with a description
    kError,       // error=<the given code>, with the given description when not empty
    kNoCode,      // state alone
    kWrongState,  // a valid code with a state that is not the one sent
  };

  struct Calls {
    int discovery = 0;
    int authorize = 0;
    int code_grants = 0;     // token requests with grant_type authorization_code
    int refresh_grants = 0;  // ... with grant_type refresh_token
    int revocations = 0;
  };

  // Listens on 127.0.0.1:port (0: any free port).
  static base::Result<std::unique_ptr<OIDCProvider>> Start(uint16_t port = 0);
  ~OIDCProvider();

  std::string Issuer() const;  // "http://127.0.0.1:PORT"
  TestHost& Host() { return *host_; }

  // The only client it knows; until set, any non-empty client id.
  void SetClientID(std::string client_id);
  // Publishes the token and revocation endpoints under this base
  // ("http://other-host:1234") instead of the issuer.
  void PublishBackchannelAt(std::string base);
  // The authorization endpoint as published (default: issuer + "/oauth2/auth").
  void PublishAuthorizationEndpoint(std::string url);
  // expires_in of the tokens issued from now on; 0 leaves it out. A
  // refresh answers with the second lifetime when one is given.
  void SetAccessTokenLifetime(int64_t seconds, std::optional<int64_t> after_refresh = std::nullopt);
  // Refresh answers without a refresh_token (the old one stays valid).
  void OmitRefreshTokenOnRefresh(bool omit);
  void AnswerAuthorize(Authorize answer, std::string error = "", std::string description = "");
  // The revocation endpoint answers 500 while set.
  void FailRevocation(bool fail);

  Calls CallCounts() const;
  // The query of the last authorization request.
  std::map<std::string, std::string> LastAuthorization() const;
  // Whether a token issued here is still good (not revoked, not spent).
  bool AccessTokenActive(const std::string& token) const;
  bool RefreshTokenActive(const std::string& token) const;

  struct State;

 private:
  OIDCProvider(std::unique_ptr<TestHost> host, std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
  std::unique_ptr<TestHost> host_;
};

// A test host, and an OIDC provider on its port plus 127: the issuer the
// desktop derives for a loopback host. When that port is taken the pair is
// started again on other ports (a few tries).
struct HostWithIssuer {
  std::unique_ptr<TestHost> host;
  std::unique_ptr<OIDCProvider> oidc;
};
base::Result<HostWithIssuer> StartHostWithIssuer();

}  // namespace testhost
