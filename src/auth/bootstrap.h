// The host's bootstrap endpoint, which may tell the desktop which OpenID
// Connect client to sign in as and which scopes to ask for.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "auth/http_client.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"

namespace auth {

struct BootstrapConfig {
  std::string ClientID;
  std::vector<std::string> Scopes;
  static constexpr std::string_view kJsonName = "BootstrapConfig";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("clientId", &BootstrapConfig::ClientID), F("scopes", &BootstrapConfig::Scopes)};
  }
};

class BootstrapSource {
 public:
  virtual ~BootstrapSource() = default;
  // The host's client settings, none when it offers none, or why they could
  // not be had.
  virtual base::Result<std::optional<BootstrapConfig>> Fetch(const base::Context& ctx) = 0;
};

// GET <host>/api/cli/bootstrap. An error only when the host could not be
// reached (it Is httpclient::ErrUnreachable()); any other failure (no host,
// a status outside 200-299, a body that is not the JSON record, an empty
// client id) is none.
class HTTPSource : public BootstrapSource {
 public:
  HTTPSource(std::string host_url, HTTPClient client, std::chrono::milliseconds timeout, std::string user_agent = "");

  base::Result<std::optional<BootstrapConfig>> Fetch(const base::Context& ctx) override;

  const std::string HostURL;
  const HTTPClient Client;
  const std::chrono::milliseconds Timeout;  // zero or less: 4 s
  const std::string UserAgent;              // sent when not empty
};

}  // namespace auth
