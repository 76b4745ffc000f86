// One look-up of a JSON record from the host's REST API, shared by the
// directories that learn about agents, channels and the project: the GET with
// the host's headers under a time limit, the status check and the decoding.
// The ways a look-up fails stay apart because each caller logs them in its
// own words, or not at all.
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "daemon/invocation_seams.h"

namespace corund::daemon {

// The limit on one look-up, request and answer together.
inline constexpr std::chrono::seconds kHostLookupLimit{5};

enum class LookupStep {
  kFound,        // accepted status, body decoded into the record
  kNoAnswer,     // the request failed before an answer (err)
  kRefused,      // an answer whose status the caller does not accept (status)
  kUndecodable,  // an accepted answer whose body is not the record (status, err)
};

template <class T>
struct HostLookup {
  LookupStep step = LookupStep::kNoAnswer;
  long status = 0;
  base::Error err;
  T record{};
  bool found() const { return step == LookupStep::kFound; }
};

// Statuses a caller accepts: only 200, any below 300, or 200 to 299.
inline bool OnlyOK(long status) { return status == 200; }
inline bool Below300(long status) { return status < 300; }
inline bool Status2xx(long status) { return status >= 200 && status <= 299; }

// GETs `url` with the host's headers (HostAuthHeaders) within `ctx`, and
// decodes the body of an answer whose status `accept` takes.
template <class T>
HostLookup<T> LookUpHostRecord(const HostGetFunc& get, const base::Context& ctx, const HostView& host,
                               const std::string& url, bool (*accept)(long status)) {
  HostLookup<T> out;
  auto reply = get(ctx, url, HostAuthHeaders(host));
  if (!reply.ok()) {
    out.err = reply.error();
    return out;
  }
  out.status = reply->status;
  if (!accept(reply->status)) {
    out.step = LookupStep::kRefused;
    return out;
  }
  if (base::Error err = base::json::Unmarshal(reply->body, out.record)) {
    out.step = LookupStep::kUndecodable;
    out.err = err;
    return out;
  }
  out.step = LookupStep::kFound;
  return out;
}

// The same within a kHostLookupLimit of its own.
template <class T>
HostLookup<T> LookUpHostRecord(const HostGetFunc& get, const HostView& host, const std::string& url,
                               bool (*accept)(long status)) {
  auto [ctx, cancel] = base::WithTimeout(base::Context(), kHostLookupLimit);
  auto out = LookUpHostRecord<T>(get, ctx, host, url, accept);
  cancel();
  return out;
}

}  // namespace corund::daemon
