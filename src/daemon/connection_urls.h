// The small URL model the host connection needs: splitting a URL into its
// parts, rewriting its query with sorted keys, and the three conversions
// between the --host value, the websocket connect URL and the REST base
// (declared in daemon.h).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corund::daemon {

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

// The dial URL of one connection: the connect URL with either bearer and
// session_id (when both are known) or ticket added to its query.
base::Result<std::string> DialURL(const std::string& connect_url, const std::string& ticket,
                                  const std::string& bearer, const std::string& session_id);
// The URL without its query (and fragment), for log lines.
std::string WithoutQuery(const std::string& url);

}  // namespace corund::daemon
