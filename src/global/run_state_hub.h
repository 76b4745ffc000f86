// Run bookkeeping as operations of the hub: run.close on the live attested
// connection, run stops by id, the session phase.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace corund::daemon {
class Daemon;
}  // namespace corund::daemon

namespace global {

using corund::daemon::Daemon;

// Sends run.close {runId, status}; "succeeded", "failed" or "cancelled".
// Without an attested connection: ErrNotConnected(), nothing queued. The
// hub's RunCloseHook, when set, replaces the frame.
base::Error SendRunClose(Daemon* d, const std::string& run_id, const std::string& status);

// Registers the stop function of a live run; the result unregisters it.
std::function<void()> RegisterRunStop(Daemon* d, const std::string& run_id, std::function<void()> stop);
// Takes and calls the run's stop function; true when there was one.
bool StopRun(Daemon* d, const std::string& run_id);

// The phase of the latest run.lifecycle event that was forwarded.
void SetSessionPhase(Daemon* d, const std::string& phase);

}  // namespace global
