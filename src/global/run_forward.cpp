/*
 * Stamps run events with the run and agent ids and writes them to the host as marshalled frames.
 * wakeActivityFrame changes an event in place before it is sent. forwardActivityFrame marshals an
 * event and writes it on a given connection. forwardWakeActivity finds the daemon's live
 * connection first and only logs a failure, so a lost progress frame never fails a run.
 * ForwardPlanCreated does the same write for a plan event, but returns an error when there is no
 * plan.
 */
#include "global/run_forward.h"

#include "agentproto/codec.h"
#include "agentproto/orchestrator.h"
#include "agentproto/run.h"
#include "daemon/write_path.h"
#include "observability/logger.h"

namespace global {

agentproto::Typed* wakeActivityFrame(agentproto::Typed* event, const std::string& run_id, const std::string& agent_id) {
  if (!event) return event;
  if (!run_id.empty()) {
    // A summary keeps any run id it already carries, while each other listed type is overwritten.
    // Types not listed here pass through untouched.
    if (auto* e = dynamic_cast<agentproto::ActivitySummary*>(event)) {
      if (e->RunID.empty()) e->RunID = run_id;
    } else if (auto* e = dynamic_cast<agentproto::RunLifecycle*>(event)) {
      e->RunID = run_id;
    } else if (auto* e = dynamic_cast<agentproto::RunToolCall*>(event)) {
      e->RunID = run_id;
    } else if (auto* e = dynamic_cast<agentproto::RunFinish*>(event)) {
      e->RunID = run_id;
    } else if (auto* e = dynamic_cast<agentproto::RunError*>(event)) {
      e->RunID = run_id;
    } else if (auto* e = dynamic_cast<agentproto::RunReasoning*>(event)) {
      e->RunID = run_id;
    }
  }
  // Only summary and lifecycle events get the agent id; the other types get the run id alone.
  if (!agent_id.empty()) {
    if (auto* e = dynamic_cast<agentproto::ActivitySummary*>(event)) e->AgentID = agent_id;
    else if (auto* e = dynamic_cast<agentproto::RunLifecycle*>(event)) e->AgentID = agent_id;
  }
  return event;
}

base::Error forwardActivityFrame(corund::daemon::Daemon& d, const corund::daemon::HostConnPtr& conn,
                                 const agentproto::Typed* event) {
  // A missing event is not an error: an empty Error is returned and nothing is written.
  if (!event) return {};
  auto bytes = agentproto::MarshalFrame(*event);
  if (!bytes.ok()) return bytes.error();
  // The log line comes before the write, so it records the attempt even when WriteRaw fails.
  d.Log()->Info("forwardActivityFrame", {{"event_type", event->RecordName()}, {"frame_bytes", bytes->size()}});
  return corund::daemon::WriteRaw(conn, *bytes);
}

void forwardWakeActivity(corund::daemon::Daemon* d, const agentproto::Typed* event) {
  if (!d || !event) return;
  auto conn = corund::daemon::LiveWSConn(d);
  if (!conn) return;  // disconnected: progress is lost, the run goes on
  if (auto err = forwardActivityFrame(*d, conn, event))
    d->Log()->Warn("classifier.wake activity forward failed",
                   {{"event_type", std::string(event->RecordName())}, {"err", err}});
}

base::Error ForwardPlanCreated(corund::daemon::Daemon&, const corund::daemon::HostConnPtr& conn,
                               const agentproto::PlanCreated* plan) {
  // Unlike forwardActivityFrame, a null plan is reported to the caller as an error.
  if (!plan) return base::Error::New("nil plan_created event");
  auto bytes = agentproto::MarshalFrame(*plan);
  if (!bytes.ok()) return bytes.error();
  return corund::daemon::WriteRaw(conn, *bytes);
}

}  // namespace global
