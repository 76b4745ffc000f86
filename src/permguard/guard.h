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
  std::string RunID;
  std::string ChannelID;  // the run's chat channel
  std::string GlobalAgentID;
  std::string AgentName;
  std::string HostBaseURL;  // the host's HTTP base address
  std::string Bearer;       // may be empty
};

struct Verdict {
  bool allowed = false;
  std::string reason;  // for the agent to read; empty when allowed
  permissions::Decision decision;
};

// Settings of one check; zero values take the defaults shown.
struct Guard {
  std::string Home;     // the policy file is <Home>/.kelvane/permissions.json; empty: $HOME
  std::string DataDir;  // questions go to <DataDir>/approvals; empty: no file
  HttpDo Client;        // absent: httpclient::Do with a 60 s limit per call
  std::function<bool(const std::string& run_id)> Live;  // absent: never consulted
  std::function<base::Time()> Now;                      // absent: the system clock
  std::chrono::nanoseconds AskTimeout{0};               // how long a question waits: 10 min
  std::chrono::nanoseconds Tick{0};                     // answer file and Live checks: 500 ms
  // The long poll's pauses: after a quick "pending" reply (1 s) and after a
  // failed call (3 s).
  std::chrono::nanoseconds PollPause{0};
  std::chrono::nanoseconds RetryPause{0};
  // The refusal of a request that needs the user's OK when there is no chat
  // to ask in (absent: NoChatReason). The daemon names its own cause, such
  // as a run that has already ended.
  std::function<std::string(const permissions::Decision&)> Unaskable;

  // Decides the request for the run, asking the user when the policy says
  // so; blocks while a question is open.
  Verdict Check(const base::Context& ctx, const Who& who, permissions::Request request) const;

  // The policy from the policy file, or the defaults (logged) when it
  // cannot be read.
  permissions::Policy Policy() const;
  std::string HomeFolder() const;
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
