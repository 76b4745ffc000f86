// Google access tokens for the connector tools. The daemon holds no Google
// client credentials: each connector keeps a refresh token in the connector
// secret store, and the host mints short-lived access tokens from it. One
// TokenSource per daemon caches them per connector and mints at most once at
// a time per connector.
//
// Locks: `mu_` guards both tables and is never held across a mint; each
// connector's mint lock is taken first and `mu_` inside it, never the
// reverse. Invalidate takes only `mu_`, so it can run during a mint.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "httpclient/httpclient.h"

namespace googlemcp {

// The clock of the token cache and the tools.
using TimePoint = std::chrono::system_clock::time_point;
using NowFunc = std::function<TimePoint()>;

// An HTTP client: requests sent through it are bounded by `Timeout` (zero:
// only by the caller's deadline).
struct HTTPClient {
  std::chrono::milliseconds Timeout{0};
};

// A connector's stored secret by (connector id, secret name); "" when none.
using SecretLookup = std::function<std::string(const std::string& connector_id, const std::string& name)>;

struct MintedToken {
  std::string AccessToken;
  int64_t ExpiresIn = 0;  // seconds, as the host sent it
};
// Turns a refresh token into an access token.
using Minter = std::function<base::Result<MintedToken>(const base::Context& ctx, const std::string& connector_id,
                                                       const std::string& refresh_token)>;

class TokenSource {
 public:
  TokenSource(SecretLookup lookup, Minter mint, NowFunc now = {});

  // A cached token with more than a minute left, else a newly minted one.
  // Callers for one connector that find none wait for the one minting,
  // whatever their own deadline, and then take its token.
  base::Result<std::string> Token(const base::Context& ctx, const std::string& connector_id);
  // Drops the connector's cached token (after Google refused it, or when
  // its secrets changed).
  void Invalidate(const std::string& connector_id);

 private:
  struct Cached {
    std::string token;
    TimePoint expires;
  };
  bool fresh(const std::string& id, std::string* token);  // under mu_

  SecretLookup lookup_;
  Minter mint_;
  NowFunc now_;
  std::mutex mu_;
  std::map<std::string, Cached> cache_;
  std::map<std::string, std::shared_ptr<std::mutex>> inflight_;  // kept for the process's life
};

std::shared_ptr<TokenSource> NewTokenSource(SecretLookup lookup, Minter mint);

// The minter that asks the host: POST <base>/api/chat/connectors/<id>/google/token
// with the daemon's bearer. Both are read at every mint, so a bearer renewed
// by a reconnect is used from then on.
Minter HostMinter(std::function<std::string()> host_base, std::function<std::string()> bearer, HTTPClient client);

// Revokes a refresh token at Google's revocation endpoint (form POST, no
// authorisation). An empty token sends nothing; 200 and 400 (already
// revoked) count as done. No client: one with a 15 s time-out.
base::Error Revoke(const base::Context& ctx, const HTTPClient* client, const std::string& refresh_token,
                   const std::string& revoke_url);

// The exchange with at most `cap` bytes of the answer read; the rest is not
// read. A transport failure is the error.
base::Result<httpclient::Response> DoCapped(const base::Context& ctx, httpclient::Request req, size_t cap);

}  // namespace googlemcp
