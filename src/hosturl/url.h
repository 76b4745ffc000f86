// The host's addresses: a small URL model (split a URL into its parts,
// rewrite its query with sorted keys) and the three forms of the host that
// corund uses: the --host value as given, the websocket connect URL the
// daemon dials, and the REST base every host API call starts from. A leaf
// package, so that a command that only calls the REST API does not pull in
// the connection.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/result.h"

namespace hosturl {

// The path below the websocket base where the host accepts corund.
inline constexpr std::string_view kConnectPath = "/api/internal/corund/connect";

struct URLParts {
  std::string scheme;    // as written
  std::string userinfo;  // without the "@"
  std::string host;      // without brackets for IPv6
  std::string port;      // empty when not written
  std::string path;      // as written (still escaped)
  std::string query;     // without the "?"
  std::string fragment;  // without the "#"
  bool has_authority = false;

  std::string HostPort() const;  // "host:port", brackets around IPv6
  std::string String() const;
};

base::Result<URLParts> ParseURL(std::string_view raw);

// Query text -> decoded key/value pairs (a repeated key keeps its last value).
std::map<std::string, std::string> ParseQuery(std::string_view query);
// Encodes pairs with keys sorted, as a form query ("a=1&b=x%2Fy").
std::string EncodeQuery(const std::map<std::string, std::string>& values);
std::string QueryEscape(std::string_view s);

// The URL without its query (and fragment), for log lines: a dial URL
// carries the bearer in its query.
std::string WithoutQuery(const std::string& url);

// "--host" (http, https, ws, wss) -> websocket base (ws, wss).
base::Result<std::string> HTTPToWS(const std::string& host);
// Websocket base -> connect URL (path + kConnectPath).
base::Result<std::string> CorundConnectURL(const std::string& ws_base);
// Connect URL -> the host's REST base; empty for an empty URL, and an http or
// https address passes unchanged.
std::string HostHTTPBase(const std::string& connect_url);

}  // namespace hosturl
