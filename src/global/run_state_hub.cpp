#include "global/run_state_hub.h"

#include "agentproto/codec.h"
#include "agentproto/run.h"
#include "daemon/daemon.h"
#include "daemon/run_state.h"
#include "daemon/write_path.h"

namespace global {

using corund::daemon::ErrNotConnected;
using corund::daemon::HostConnPtr;
using corund::daemon::WriteFrame;
base::Error SendRunClose(Daemon* d, const std::string& run_id, const std::string& status) {
  if (!d || run_id.empty()) return ErrNotConnected();
  if (d->RunCloseHook) {
    d->RunCloseHook(run_id, status);
    return {};
  }
  // Kept first and sent from the list, so that a close never overtakes one
  // kept earlier and none is lost when the host is away: the next
  // attestation sends whatever is still kept.
  auto& unsent = d->Runs().UnsentCloses;
  if (!unsent.Keep(run_id, status)) d->Log()->Warn("run.close list full; the oldest kept close was dropped", {});
  HostConnPtr conn = AttestedWSConn(d);
  if (!conn) return ErrNotConnected();
  return unsent.SendOver(conn);
}

std::function<void()> RegisterRunStop(Daemon* d, const std::string& run_id, std::function<void()> stop) {
  if (!d) return [] {};
  return d->Runs().Stops.Register(run_id, std::move(stop));
}

bool StopRun(Daemon* d, const std::string& run_id) {
  return d && d->Runs().Stops.Stop(run_id);
}

void SetSessionPhase(Daemon* d, const std::string& phase) {
  if (d) d->Runs().Phase.Set(phase);
}

}  // namespace global
