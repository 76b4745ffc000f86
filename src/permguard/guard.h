// The permission guard: turns a policy decision into an answer for a
// running agent. Allowed and blocked requests are answered at once; a
// request the user must approve becomes a question in the run's chat
// channel on the host and, at the same time, an open-question file that the
// desktop program shows. The first answer wins; "always" is remembered in
// the policy file.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "httpclient/httpclient.h"
#include "permissions/decide.h"
#include "permissions/policy.h"

namespace permguard {

// One HTTP exchange with the host; the seam tests and callers may replace.
using HttpDo = std::function<base::Result<httpclient::Response>(const base::Context&, const httpclient::Request&)>;

// The run on whose behalf a request is made.
struct Who {
  std::string run_id;
  std::string channel_id;  // the run's chat channel
  std::string global_agent_id;
  std::string agent_name;
  std::string host_base_url;  // the host's HTTP base address
  std::string bearer;         // may be empty
};

struct Verdict {
  bool allowed = false;
  std::string reason;  // for the agent to read; empty when allowed
  permissions::Decision decision;
};

// Settings of one check; zero values take the defaults shown.
struct Guard {
  std::string home;      // the policy file is <home>/.kelvane/permissions.json; empty: $HOME
  std::string data_dir;  // questions go to <data_dir>/approvals; empty: no file
  HttpDo client;         // absent: httpclient::Do with a 60 s limit per call
  std::function<bool(const std::string& run_id)> live;  // absent: never consulted
  std::function<base::Time()> now;                      // absent: the system clock
  std::chrono::nanoseconds ask_timeout{0};              // how long a question waits: 10 min
  std::chrono::nanoseconds tick{0};                     // answer file and live checks: 500 ms
  // The long poll's pauses: after a quick "pending" reply (1 s) and after a
  // failed call (3 s).
  std::chrono::nanoseconds poll_pause{0};
  std::chrono::nanoseconds retry_pause{0};

  // Decides the request for the run, asking the user when the policy says
  // so; blocks while a question is open.
  Verdict Check(const base::Context& ctx, const Who& who, permissions::Request request) const;

  // The policy from the policy file, or the defaults (logged) when it
  // cannot be read.
  permissions::Policy Policy() const;
  std::string Home() const;
  std::string PolicyPath() const;
  std::string ApprovalsDir() const;
};

// The texts an agent reads when a request is refused.
std::string BlockedReason(const permissions::Decision& d);
std::string TimeoutReason(const permissions::Decision& d);
std::string DeniedReason(const permissions::Decision& d);
std::string NoChatReason(const permissions::Decision& d);
std::string UnaskedReason(const permissions::Decision& d);

}  // namespace permguard
