/*
 * Checks an incoming bridge request before its body is used. SplitBridgePath takes the token from
 * the path, and ScreenBridgeHeaders compares it with the server's token. It then requires a
 * loopback Host and, when an Origin header is present, a loopback Origin. AuthorizeBridgeRequest
 * runs those checks and then requires a JSON content type. Host text is split by hand and handed
 * to inet_pton, so "localhost" is the only name accepted.
 */
#include "bridge/bridge_auth.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "base/encoding.h"
#include "base/strings.h"

namespace corund::bridge {
namespace {

// Optional white space of a header value: blanks and tabs.
std::string_view Trim(std::string_view s) { return base::TrimChars(s, " \t"); }

bool IsTokenChar(unsigned char c) {
  // Accepts printable ASCII other than space and the listed separator characters. Content-type
  // parameter names must be made of these.
  return c > 0x20 && c < 0x7f && !std::strchr("()<>@,;:\\\"/[]?=", c);
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return IsTokenChar(c); });
}

// The host of "host:port", "[v6]:port", "[v6]", "v6" or "host", the way a
// host-and-port splitter that falls back to the whole text reads them.
std::string HostOf(std::string_view hp) {
  // "[::1]:8080" gives "::1". "[::1]" alone, and any other bracketed form, comes back whole with
  // its brackets, which IsLoopbackHostPort then strips.
  if (!hp.empty() && hp.front() == '[') {
    const size_t close = hp.find(']');
    if (close != std::string_view::npos && close + 1 < hp.size() && hp[close + 1] == ':' &&
        hp.find(':', close + 2) == std::string_view::npos)
      return std::string(hp.substr(1, close - 1));
    return std::string(hp);
  }
  const size_t colon = hp.find(':');
  // A single colon separates a port, so "localhost:80" gives "localhost". More than one colon
  // means a bare IPv6 address such as "::1", which is kept whole.
  if (colon != std::string_view::npos && hp.find(':', colon + 1) == std::string_view::npos)
    return std::string(hp.substr(0, colon));
  return std::string(hp);
}

bool IsLoopbackIP(const std::string& host) {
  unsigned char addr[16];
  if (inet_pton(AF_INET, host.c_str(), addr) == 1) return addr[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), addr) != 1) return false;
  static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(addr, kLoopback6, 16) == 0) return true;
  // An IPv4 address written in its IPv6-mapped form (::ffff:127.0.0.1).
  static const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(addr, kMappedPrefix, 12) == 0 && addr[12] == 127;
}

}  // namespace

BridgePath SplitBridgePath(std::string_view path) {
  if (path.substr(0, 4) == "/mcp") path.remove_prefix(4);
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const size_t slash = path.find('/');
  if (slash == std::string_view::npos) return {std::string(path), ""};
  return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

bool IsLoopbackHostPort(std::string_view host_port) {
  std::string host = HostOf(host_port);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") return true;
  return IsLoopbackIP(host);
}

std::optional<std::string> URLHost(std::string_view url) {
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0])))
    return std::nullopt;
  for (size_t i = 1; i < colon; ++i) {
    const unsigned char c = url[i];
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  std::string_view rest = url.substr(colon + 1);
  // A URL with a scheme but no "//" has no authority and gives "", which no loopback check
  // accepts. Text with no colon, such as an Origin of null, gives nullopt.
  if (rest.substr(0, 2) != "//") return std::string();
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  for (unsigned char c : authority)
    if (c <= 0x20 || c >= 0x7f) return std::nullopt;
  return std::string(authority);
}

bool IsJSONContentType(std::string_view content_type) {
  std::vector<std::string_view> parts;
  for (size_t from = 0;;) {
    const size_t semi = content_type.find(';', from);
    parts.push_back(content_type.substr(from, semi == std::string_view::npos ? semi : semi - from));
    if (semi == std::string_view::npos) break;
    from = semi + 1;
  }
  // parts always holds at least one element, because the loop pushes before it can stop. An empty
  // header gives [""] and fails here.
  if (base::Lower(Trim(parts[0])) != "application/json") return false;
  // Every parameter must at least be a well-formed name=value pair.
  for (size_t i = 1; i < parts.size(); ++i) {
    const std::string_view param = Trim(parts[i]);
    // An empty parameter, as left by a trailing ';', is allowed. "charset" with no '=', or with an
    // empty value, is not.
    if (param.empty()) continue;
    const size_t eq = param.find('=');
    if (eq == std::string_view::npos || !IsToken(Trim(param.substr(0, eq))) || Trim(param.substr(eq + 1)).empty())
      return false;
  }
  return true;
}

std::optional<Refusal> ScreenBridgeHeaders(const BridgeRequest& request, const std::string& token,
                                           std::string_view path_token) {
  // An empty server token refuses every request rather than matching an empty path token.
  // ConstantTimeEqual keeps the comparison's timing from showing how much of a wrong token
  // matched.
  if (token.empty() || !base::ConstantTimeEqual(path_token, token)) return Refusal{403, "bridge token required"};
  if (!IsLoopbackHostPort(request.Header("Host"))) return Refusal{403, "host not allowed"};
  if (request.HasHeader("Origin")) {
    auto host = URLHost(request.Header("Origin"));
    if (!host || !IsLoopbackHostPort(*host)) return Refusal{403, "origin not allowed"};
  }
  return std::nullopt;
}

std::optional<Refusal> AuthorizeBridgeRequest(const BridgeRequest& request, const std::string& token,
                                              std::string_view path_token) {
  if (auto refusal = ScreenBridgeHeaders(request, token, path_token)) return refusal;
  // This runs after the screen, so a wrong token or host is answered with 403 before any 415.
  if (!IsJSONContentType(request.Header("Content-Type")))
    return Refusal{415, "content-type must be application/json"};
  return std::nullopt;
}

}  // namespace corund::bridge
