// Closing a run on the host: every started run, and the traced run of every
// no_wake decision, ends with exactly one run.close.
#pragma once

#include <functional>
#include <string>

#include "daemon/daemon.h"

namespace global {

inline constexpr const char* kRunSucceeded = "succeeded";
inline constexpr const char* kRunFailed = "failed";
inline constexpr const char* kRunCancelled = "cancelled";

// Closes the run when there is a run id and the daemon has a host and a
// bearer; otherwise nothing happens and no task starts. `closed`, when
// given, is called once the close has been sent or kept for the next
// connection (at once when there is nothing to send).
void MarkRunTerminal(corund::daemon::Daemon& d, const std::string& run_id, const std::string& status,
                     std::function<void()> closed = {});

// Sends run.close in a task of its own, so callers never wait for it; a
// close without an attested connection is logged and kept until the next
// attestation. Nothing without a host, a bearer or a run id. Once the hub's tasks are refused (the daemon is stopping),
// the close is sent on the caller's task. `closed` as for MarkRunTerminal.
void CompleteAgentRun(corund::daemon::Daemon& d, const std::string& run_id, const std::string& status,
                      std::function<void()> closed = {});

}  // namespace global
