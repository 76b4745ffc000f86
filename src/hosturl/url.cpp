/*
 * Splits a URL string into URLParts by cutting off the fragment, then the query, then an optional
 * "//" authority, and String() joins the parts back together. The path keeps its escapes.
 * ParseQuery and EncodeQuery turn query text into a sorted map of decoded pairs and back.
 * HTTPToWS, CorundConnectURL and HostHTTPBase form a chain: the --host value becomes a ws/wss
 * base, that base becomes the connect URL, and the connect URL maps back to the http/https REST
 * base.
 */
#include "hosturl/url.h"

#include <algorithm>
#include <cctype>

#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"

namespace hosturl {

namespace {

// A scheme starts with a letter, and every later character is a letter, a digit, '+', '-' or '.'.
bool ValidScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      auto b = base::HexDecode(s.substr(i + 1, 2));
      if (b.ok()) {
        out += *b;
        i += 2;
      } else {
        out += s[i];
      }
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string URLParts::HostPort() const {
  // A host containing ':' is treated as IPv6 and bracketed: host "::1" with port "8080" gives
  // "[::1]:8080".
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return port.empty() ? h : h + ":" + port;
}

std::string URLParts::String() const {
  std::string out = scheme + ":";
  if (has_authority) {
    out += "//";
    if (!userinfo.empty()) out += userinfo + "@";
    out += HostPort();
  }
  out += path;
  if (!query.empty()) out += "?" + query;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

base::Result<URLParts> ParseURL(std::string_view raw) {
  URLParts u;
  if (raw.find_first_of(" \t\r\n") != std::string_view::npos) return base::Error::New("invalid character in URL");
  size_t colon = raw.find(':');
  if (colon == std::string_view::npos || colon == 0) return base::Error::New("missing protocol scheme");
  u.scheme = std::string(raw.substr(0, colon));
  if (!ValidScheme(u.scheme)) return base::Error::New("first path segment in URL cannot contain colon");
  std::string_view rest = raw.substr(colon + 1);
  // The fragment is cut before the query, so a '?' after the '#' stays in the fragment.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    u.has_authority = true;
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view auth = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last '@' splits userinfo from host, so "a@b@h" gives userinfo "a@b" and host "h".
    if (size_t at = auth.rfind('@'); at != std::string_view::npos) {
      u.userinfo = std::string(auth.substr(0, at));
      auth = auth.substr(at + 1);
    }
    if (!auth.empty() && auth[0] == '[') {
      size_t close = auth.find(']');
      if (close == std::string_view::npos) return base::Error::New("missing ']' in host");
      u.host = std::string(auth.substr(1, close - 1));
      std::string_view after = auth.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return base::Errorf("invalid port %q after host", std::string(after));
        u.port = std::string(after.substr(1));
      }
    } else if (size_t pc = auth.rfind(':'); pc != std::string_view::npos) {
      u.host = std::string(auth.substr(0, pc));
      u.port = std::string(auth.substr(pc + 1));
    } else {
      u.host = std::string(auth);
    }
    // Only digits pass, and an empty port passes too.
    if (!std::all_of(u.port.begin(), u.port.end(), [](unsigned char c) { return std::isdigit(c); }))
      return base::Errorf("invalid port %q after host", ":" + u.port);
  }
  u.path = std::string(rest);
  return u;
}

std::map<std::string, std::string> ParseQuery(std::string_view query) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  // Using <= means the segment after a trailing '&' is also visited. Empty segments are skipped,
  // and a repeated key keeps the value seen last.
  while (i <= query.size()) {
    size_t j = query.find('&', i);
    if (j == std::string_view::npos) j = query.size();
    std::string_view pair = query.substr(i, j - i);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      out[Unescape(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : Unescape(pair.substr(eq + 1));
    }
    i = j + 1;
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // The high nibble is written first, then the low one, so '/' (0x2F) becomes "%2F".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string EncodeQuery(const std::map<std::string, std::string>& values) {
  std::string out;
  for (const auto& [k, v] : values) {  // std::map: keys sorted
    if (!out.empty()) out += '&';
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

std::string WithoutQuery(const std::string& url) {
  size_t cut = url.find_first_of("?#");
  return cut == std::string::npos ? url : url.substr(0, cut);
}

base::Result<std::string> HTTPToWS(const std::string& host) {
  auto u = ParseURL(host);
  if (!u.ok()) return base::Errorf("invalid --host %q: %w", host, u.error());
  std::string scheme = base::Lower(u->scheme);
  if (scheme == "http" || scheme == "ws") {
    u->scheme = "ws";
  } else if (scheme == "https" || scheme == "wss") {
    u->scheme = "wss";
  } else {
    return base::Errorf("invalid --host scheme %q (want http/https)", u->scheme);
  }
  return u->String();
}

base::Result<std::string> CorundConnectURL(const std::string& ws_base) {
  auto u = ParseURL(ws_base);
  if (!u.ok()) return u.error();
  std::string path = u->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  u->path = path + std::string(kConnectPath);
  return u->String();
}

std::string HostHTTPBase(const std::string& connect_url) {
  if (connect_url.empty()) return "";
  std::string s = connect_url;
  // Each replacement changes only the first match, so an http or https input passes unchanged.
  // Cutting at kConnectPath drops that path and anything after it, including the query.
  if (size_t i = s.find("ws://"); i != std::string::npos) s.replace(i, 5, "http://");
  if (size_t i = s.find("wss://"); i != std::string::npos) s.replace(i, 6, "https://");
  if (size_t i = s.find(kConnectPath); i != std::string::npos) s = s.substr(0, i);
  return s;
}

}  // namespace hosturl
