/*
 * Closes an agent run on the host by sending run.close with its final status. The send runs from a
 * task in the daemon's task group, or inline when spawning fails. A send error is only logged.
 */
#include "global/run_close.h"

#include "global/run_state_hub.h"
#include "observability/logger.h"

namespace global {

namespace {

bool HasHostAndBearer(corund::daemon::Daemon& d) { return !d.Host.empty() && !d.Bearer.Load().empty(); }

}  // namespace

void MarkRunTerminal(corund::daemon::Daemon& d, const std::string& run_id, const std::string& status,
                     std::function<void()> closed) {
  CompleteAgentRun(d, run_id, status, std::move(closed));
}

void CompleteAgentRun(corund::daemon::Daemon& d, const std::string& run_id, const std::string& status,
                      std::function<void()> closed) {
  // Without a run id, host or bearer nothing is sent, yet closed still runs, so closed runs on
  // every path.
  if (run_id.empty() || !HasHostAndBearer(d)) {
    if (closed) closed();
    return;
  }
  corund::daemon::Daemon* hub = &d;
  auto send = [hub, run_id, status, closed = std::move(closed)] {
    if (auto err = global::SendRunClose(hub, run_id, status)) {
      hub->Log()->Warn("run.close not sent; kept until the next attestation",
                       {{"run_id", run_id}, {"status", status}, {"err", err}});
    }
    if (closed) closed();
  };
  // The hub's task group owns the task, so the hub outlives it.
  if (!hub->tasks.Spawn("run.close", send)) send();
}

}  // namespace global
