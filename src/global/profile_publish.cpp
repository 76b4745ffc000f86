/*
 * Sends the host a global_agent.profile frame with a scaffolded agent's run and agent ids. The
 * agent's vector from the daemon's profile set is added only while semantic routing is on. A send
 * error is logged, not returned.
 */
#include "global/profile_publish.h"

#include "agentproto/global_agent.h"
#include "classifier/caches.h"
#include "chatbridge/permission_entry.h"
#include "observability/logger.h"

namespace global {

void publishProfileVec(corund::daemon::Daemon* d, const corund::daemon::HostConnPtr& conn,
                       const agentproto::GlobalAgentScaffold* scaffold) {
  if (!d || !conn || !scaffold || scaffold->GlobalAgentID.empty() || !d->Routing().Profiles) return;
  agentproto::GlobalAgentProfile frame;
  frame.RunID = scaffold->RunID;
  frame.GlobalAgentID = scaffold->GlobalAgentID;
  if (d->Routing().SemanticRouting) {
    // An agent the set has no vector for still gets a frame, just without one.
    if (classifier::VecPtr vec = d->Routing().Profiles->Vec(scaffold->GlobalAgentID)) frame.ProfileVec = *vec;
  }
  if (base::Error err = chatbridge::writeProfileFrame(conn, frame)) {
    d->Log()->Warn("scaffold.profile_publish_failed",
                   {{"run_id", scaffold->RunID}, {"agent", scaffold->Slug}, {"err", err}});
  }
}

}  // namespace global
