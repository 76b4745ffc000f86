/*
 * Fills the seams with the daemon's own pieces: a GET through the HTTP client, the host's auth
 * headers, and a log sink that drops everything.
 */
#include "daemon/invocation_seams.h"

#include "httpclient/httpclient.h"

namespace corund::daemon {

HostGetFunc CurlHostGet() {
  return [](const base::Context& ctx, const std::string& url, const HttpHeaders& headers) -> base::Result<HostReply> {
    httpclient::Request req;
    req.method = "GET";
    req.url = url;
    for (const auto& [k, v] : headers) req.headers.push_back({k, v});
    // Host records are small; a runaway answer must not fill memory.
    req.max_response_bytes = size_t{8} << 20;
    auto resp = httpclient::Do(ctx, req);
    // A transport failure passes on as the error; any status, 4xx and 5xx included, becomes a
    // HostReply.
    if (!resp.ok()) return resp.error();
    return HostReply{resp->status, std::move(resp->body)};
  };
}

HttpHeaders HostAuthHeaders(const HostView& host) {
  HttpHeaders headers;
  if (!host.Bearer.empty()) headers.emplace_back("Authorization", "Bearer " + host.Bearer);
  // Unlike the authorization header, the session cookie header is sent even when its value is
  // empty.
  headers.emplace_back("X-Session-Cookie", host.SessionCookie);
  headers.emplace_back("Accept", "application/json");
  return headers;
}

LogFunc DiscardLog() {
  return [](LogLevel, std::string_view, std::vector<LogAttr>) {};
}

}  // namespace corund::daemon
