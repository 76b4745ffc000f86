/*
 * Fetches the host's sign-in client settings from its bootstrap endpoint with a time-limited GET.
 * Every outcome except an unreachable host is reduced to either a config or none.
 */
#include "auth/bootstrap.h"

#include "base/strings.h"

namespace auth {
namespace {

constexpr auto kDefaultTimeout = std::chrono::seconds(4);

}  // namespace

HTTPSource::HTTPSource(std::string host_url, HTTPClient client, std::chrono::milliseconds timeout,
                       std::string user_agent)
    : HostURL(std::move(host_url)), Client(client), Timeout(timeout), UserAgent(std::move(user_agent)) {}

base::Result<std::optional<BootstrapConfig>> HTTPSource::Fetch(const base::Context& parent) {
  if (HostURL.empty()) return std::optional<BootstrapConfig>();
  std::string base(HostURL);
  while (base::HasSuffix(base, "/")) base.pop_back();
  // A Timeout of zero or less falls back to four seconds.
  auto [ctx, cancel] = base::WithTimeout(parent, Timeout.count() > 0 ? Timeout : kDefaultTimeout);
  httpclient::Request req;
  req.url = base + "/api/cli/bootstrap";
  req.headers = {{"Accept", "application/json"}};
  if (!UserAgent.empty()) req.headers.push_back({"User-Agent", UserAgent});
  req.max_response_bytes = kMaxResponseBytes;
  auto resp = Client.Do(ctx, req);
  // The response has already been read by Do, so the deadline is released before the body is
  // decoded.
  cancel();
  if (!resp.ok() && resp.error().Is(httpclient::ErrUnreachable())) return resp.error();
  BootstrapConfig config;
  // A status outside 2xx, a body that fails to decode, or an empty clientId each give none, never
  // an error.
  if (!resp.ok() || !resp->OK() || base::json::Unmarshal(resp->body, config) || config.ClientID.empty())
    return std::optional<BootstrapConfig>();
  return std::optional<BootstrapConfig>(std::move(config));
}

}  // namespace auth
