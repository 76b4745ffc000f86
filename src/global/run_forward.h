// How a run's events reach the host: stamped with the run id (and, for a
// woken run, the agent id) and written as frames on a connection.
#pragma once

#include <string>

#include "base/error.h"
#include "daemon/daemon.h"

namespace agentproto {
struct PlanCreated;
class Typed;
}  // namespace agentproto

namespace global {

// Stamps the event in place with the run id (lifecycle, reasoning, tool
// call, finish, error; a summary only when it has none) and the agent id
// (lifecycle and summary); returns it. An empty id stamps nothing.
agentproto::Typed* wakeActivityFrame(agentproto::Typed* event, const std::string& run_id, const std::string& agent_id);

// Writes one run event as a frame on conn; nothing for no event.
base::Error forwardActivityFrame(corund::daemon::Daemon& d, const corund::daemon::HostConnPtr& conn,
                                 const agentproto::Typed* event);

// Writes the event on the daemon's live connection, or drops it when there
// is none; a failed write is logged and the run goes on.
void forwardWakeActivity(corund::daemon::Daemon* d, const agentproto::Typed* event);

// Writes an orchestrator.plan_created frame on conn.
base::Error ForwardPlanCreated(corund::daemon::Daemon& d, const corund::daemon::HostConnPtr& conn,
                               const agentproto::PlanCreated* plan);

}  // namespace global
