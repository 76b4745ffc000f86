// Tells the host the profile vector of an agent that was just scaffolded
// here, so the host's routing scores messages against the same vector this
// daemon uses.
#pragma once

#include "daemon/daemon.h"

namespace agentproto {
struct GlobalAgentScaffold;
}

namespace global {

// Sends one global_agent.profile frame for the scaffolded agent: its vector
// from the daemon's profile set while semantic routing is on, else a frame
// without a vector (the zero-scoring fallback has nothing worth sharing). Does
// nothing without a daemon, a connection, a scaffold, an agent id or a
// profile set. A failed send is logged, never returned: the scaffold goes on.
void publishProfileVec(corund::daemon::Daemon* d, const corund::daemon::HostConnPtr& conn,
                       const agentproto::GlobalAgentScaffold* scaffold);

}  // namespace global
