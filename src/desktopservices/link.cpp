#include "desktopservices/link.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "base/encoding.h"
#include "base/strings.h"
#include "hosturl/url.h"

namespace desktopservices {

namespace {

constexpr size_t kMaxWorkspaceID = 128;

std::string Lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char, so bytes above 0x7F never reach tolower as negative values.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A query component decoded as a form value: "+" is a space, "%XX" a byte.
// A malformed escape makes the whole value undecodable.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // The second hex digit at i+2 must exist: "%4" (size 2, i=0) fails because 2 >= 2, while
      // "%41" decodes to byte 0x41.
      if (i + 2 >= s.size()) return std::nullopt;
      auto b = base::HexDecode(s.substr(i + 1, 2));
      if (!b.ok()) return std::nullopt;
      out += *b;
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first value of `key` in the query, decoded; nullopt when absent.
std::optional<std::string> FirstQueryValue(std::string_view query, std::string_view key) {
  size_t i = 0;
  // The <= also visits an empty tail after a final '&'; an empty query runs once, skips the empty
  // pair and returns nullopt.
  while (i <= query.size()) {
    size_t j = query.find('&', i);
    if (j == std::string_view::npos) j = query.size();
    std::string_view pair = query.substr(i, j - i);
    i = j + 1;
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto name = QueryUnescape(pair.substr(0, eq));
    // Names are decoded before the comparison; a pair whose name fails to decode is skipped.
    if (!name || *name != key) continue;
    // A bare key such as "workspace" gives an empty value, which ValidWorkspaceID later refuses.
    if (eq == std::string_view::npos) return std::string();
    // A value that fails to decode returns nullopt at once, and later pairs with the same key are
    // not tried.
    return QueryUnescape(pair.substr(eq + 1));
  }
  return std::nullopt;
}

bool ValidWorkspaceID(std::string_view id) {
  if (id.empty() || id.size() > kMaxWorkspaceID) return false;
  return std::all_of(id.begin(), id.end(), [](unsigned char c) {
    // The c < 0x80 test limits isalnum to ASCII whatever the locale.
    return (c < 0x80 && std::isalnum(c)) || c == '-' || c == '_';
  });
}

// The comparable form of a host URL: scheme and host lower-cased, default
// ports dropped, the escaped path without trailing "/"; empty when the text
// is no usable URL.
std::string NormalizeHost(std::string_view raw) {
  auto u = hosturl::ParseURL(Trim(raw));
  if (!u.ok() || u->scheme.empty() || u->host.empty()) return "";
  std::string scheme = Lower(u->scheme);
  std::string out = scheme + "://" + Lower(u->host);
  bool default_port = (scheme == "https" && u->port == "443") || (scheme == "http" && u->port == "80");
  if (!u->port.empty() && !default_port) out += ":" + u->port;
  std::string path = u->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  return out + path;
}

}  // namespace

bool ParseLink(std::string_view text, Link* out) {
  auto u = hosturl::ParseURL(Trim(text));
  if (!u.ok()) return false;
  if (!EqualFold(u->scheme, "kelvane") || !u->has_authority || !EqualFold(u->host, "connect")) return false;
  if (!u->port.empty()) return false;
  if (!u->path.empty() && u->path != "/") return false;
  auto workspace = FirstQueryValue(u->query, "workspace");
  if (!workspace) return false;
  std::string id(Trim(*workspace));
  if (!ValidWorkspaceID(id)) return false;
  // The host is optional: if it is missing or fails to decode, out->host is empty.
  auto host = FirstQueryValue(u->query, "host");
  // Out is written only after every check passes, so a refused link leaves it unchanged.
  out->workspace = id;
  out->host = host ? std::string(Trim(*host)) : "";
  return true;
}

bool SameHost(std::string_view link_host, std::string_view desktop_host) {
  // A link that names no host matches any desktop host.
  if (Trim(link_host).empty()) return true;
  std::string link = NormalizeHost(link_host);
  // A link host that fails to normalize never matches, even when the desktop host also normalizes
  // to empty.
  return !link.empty() && link == NormalizeHost(desktop_host);
}

std::string HostLabel(std::string_view url) {
  std::string_view trimmed = Trim(url);
  auto u = hosturl::ParseURL(trimmed);
  // Text without a usable host comes back exactly as given, untrimmed.
  if (!u.ok() || !u->has_authority || u->host.empty()) return std::string(url);
  return u->HostPort();
}

}  // namespace desktopservices
