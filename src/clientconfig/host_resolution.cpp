/*
 * Picks the API host and derives the sign-in issuer from it. The host is the build's default, or,
 * only in builds with KELVANE_TEST_OVERRIDES, KELVANE_TEST_HOST_URL when set. IssuerFor splits the
 * host URL by hand: a loopback host gets a local issuer on its port plus 127, any other host the
 * build's default issuer.
 */
#include "clientconfig/host_resolution.h"

#include <charconv>

#include "base/strings.h"

namespace clientconfig {
namespace {

// The host-related parts of a URL, as written.
struct HostParts {
  std::string scheme;     // lower-cased
  std::string host;       // with an IPv6 address's brackets
  std::string host_name;  // without them
  std::string port;       // the digits after the host's ":", maybe empty
};

// Fails without "://", with an empty scheme, with an unclosed IPv6 bracket, or with text after "]"
// that does not start a port.
bool SplitHost(std::string_view url, HostParts& out) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  out.scheme = base::Lower(url.substr(0, sep));
  std::string_view authority = url.substr(sep + 3);
  // The authority ends at the first path, query or fragment character.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // User info is cut at the last "@", so "u@x@host" leaves "host".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view after;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    out.host = std::string(authority.substr(0, close + 1));
    out.host_name = std::string(authority.substr(1, close - 1));
    after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return false;
  } else {
    // The last ":" splits off the port; with no ":" the npos length makes substr keep the whole
    // authority.
    size_t colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    out.host_name = out.host;
    if (colon != std::string_view::npos) after = authority.substr(colon);
  }
  // The leading ":" is dropped, so "host:" gives an empty port.
  if (!after.empty()) out.port = std::string(after.substr(1));
  return true;
}

// The port as a number; 0 when it is missing or not a decimal number.
int PortNumber(const std::string& port) {
  int n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // Trailing text such as "80x", a minus sign or a number too large for int all give 0.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || n < 0) return 0;
  return n;
}

}  // namespace

std::string_view DefaultAPIHost() { return KELVANE_DEFAULT_API_HOST; }
std::string_view DefaultOIDCIssuer() { return KELVANE_DEFAULT_OIDC_ISSUER; }

#ifdef KELVANE_TEST_OVERRIDES
bool TestOverridesCompiled() { return true; }

std::string APIHost(const Env& env) {
  if (std::string test_host = env.Get("KELVANE_TEST_HOST_URL"); !test_host.empty()) return test_host;
  return std::string(DefaultAPIHost());
}
#else
bool TestOverridesCompiled() { return false; }

std::string APIHost(const Env&) { return std::string(DefaultAPIHost()); }
#endif

Issuer IssuerFor(std::string_view host_url) {
  HostParts parts;
  // A URL that does not split counts as not loopback.
  bool loopback = SplitHost(host_url, parts) &&
                  (parts.host_name == "localhost" || parts.host_name == "127.0.0.1" || parts.host_name == "::1");
  if (!loopback) return Issuer{std::string(DefaultOIDCIssuer()), false};
  int port = PortNumber(parts.port);
  // A missing port takes the scheme's default: 443 for https, 80 for anything else.
  if (port == 0) port = parts.scheme == "https" ? 443 : 80;
  return Issuer{"http://" + parts.host + ":" + std::to_string(port + 127), true};
}

}  // namespace clientconfig
