// Which host the desktop talks to and which OpenID Connect issuer signs the
// user in.
//
// The host is a build setting (KELVANE_DEFAULT_API_HOST); nothing at run
// time changes it in a shipped build. Only a build configured with
// KELVANE_TEST_OVERRIDES=1 compiles the reader of KELVANE_TEST_HOST_URL,
// which lets the tests point the desktop at a loopback test host.
#pragma once

#include <string>
#include <string_view>

#include "clientconfig/env.h"

namespace clientconfig {

// The build's default API host and default OIDC issuer (full URLs).
std::string_view DefaultAPIHost();
std::string_view DefaultOIDCIssuer();

// Whether this build reads the test-only settings.
bool TestOverridesCompiled();

// The API host: the build's default, or KELVANE_TEST_HOST_URL from env when
// it is set and the test overrides are compiled in.
std::string APIHost(const Env& env);

struct Issuer {
  std::string URL;
  bool Overridden = false;  // derived from a loopback host, not the default
};

// The issuer for a host URL: for a loopback host (exactly "localhost",
// "127.0.0.1" or "::1") the same host over http on its port plus 127 (the
// scheme's port when the URL has none or it is not a number or 0);
// otherwise the build's default issuer.
Issuer IssuerFor(std::string_view host_url);

}  // namespace clientconfig
