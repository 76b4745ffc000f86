// The HTTP client sign-in sends its requests with.
#pragma once

#include <chrono>
#include <cstddef>

#include "base/context.h"
#include "base/result.h"
#include "httpclient/httpclient.h"

namespace auth {

// Bodies from the issuer or the host are read up to this many bytes; a
// longer one fails its request.
inline constexpr size_t kMaxResponseBytes = size_t{16} << 20;

struct HTTPClient {
  // Bounds each request as a whole; zero leaves only the caller's deadline.
  std::chrono::milliseconds Timeout{0};

  // The exchange, any status a response; an error when none arrived.
  base::Result<httpclient::Response> Do(const base::Context& ctx, httpclient::Request req) const {
    if (req.timeout.count() == 0) req.timeout = Timeout;
    return httpclient::Do(ctx, req);
  }
};

// What every flow of the sign-in provider gets: a new client with 30 s a request.
inline HTTPClient NewFlowClient() { return HTTPClient{std::chrono::seconds(30)}; }

}  // namespace auth
