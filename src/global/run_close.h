// Closing a run on the host: every started run, and the traced run of every
// no_wake decision, ends with exactly one run.close.
#pragma once

#include <string>

#include "daemon/daemon.h"

namespace global {

inline constexpr const char* kRunSucceeded = "succeeded";
inline constexpr const char* kRunFailed = "failed";
inline constexpr const char* kRunCancelled = "cancelled";

// Closes the run when there is a run id and the daemon has a host and a
// bearer; otherwise nothing happens and no task starts.
void MarkRunTerminal(corund::daemon::Daemon& d, const std::string& run_id, const std::string& status);

// Sends run.close in a task of its own, so callers never wait for it; a
// failed send is logged and not retried. Nothing without a host, a bearer
// or a run id.
void CompleteAgentRun(corund::daemon::Daemon& d, const std::string& run_id, const std::string& status);

}  // namespace global
