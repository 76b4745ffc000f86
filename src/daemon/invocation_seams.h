// What the invocation contexts, the channel and agent directories and the
// MCP bridge need from the rest of the daemon, as small function seams: the
// host settings of the moment, one authenticated GET to the host's REST API,
// and a structured log sink. The hub fills them; tests fill them with
// loopback servers and recorders.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "httpclient/httpclient.h"

namespace corund::daemon {

// The host connection's settings, read fresh at every use because the bearer
// changes after attestation.
struct HostView {
  std::string Host;           // host as configured, for log records
  std::string RestBase;       // the host's REST base ("https://host"); empty when not configured
  std::string Bearer;         // current bearer token
  std::string Server;         // chat server (project) id
  std::string SessionID;      // current session id
  std::string SessionCookie;  // configured X-Session-Cookie value
};
using HostViewFunc = std::function<HostView()>;

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HostReply {
  long status = 0;
  std::string body;
};

// One GET of `url` with `headers`; the context bounds the whole exchange.
// A transport failure is an error; any HTTP status is a reply.
using HostGetFunc =
    std::function<base::Result<HostReply>(const base::Context&, const std::string& url, const HttpHeaders& headers)>;

// A GET through the daemon's HTTP client (bounded by the context's deadline).
HostGetFunc CurlHostGet();

// The bearer and session-cookie headers that every host REST call of the
// daemon core carries; the authorisation header is left out when the bearer
// is empty.
HttpHeaders HostAuthHeaders(const HostView& host);

using httpclient::EscapePathSegment;

enum class LogLevel { kDebug, kInfo, kWarn, kError };

struct LogAttr {
  std::string key;
  base::json::Value value;
};

// A structured log record: level, message and attributes in order.
using LogFunc = std::function<void(LogLevel, std::string_view message, std::vector<LogAttr> attrs)>;

// A sink that drops everything (for callers that pass no logger).
LogFunc DiscardLog();

}  // namespace corund::daemon
