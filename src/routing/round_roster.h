// The round host's roster narrowing: the round's candidates scored against
// the message as wake routing scores them (profiles, turn windows, loop
// gates, the roster rule), kept to the agents the message addresses. The
// round host (manager/round_host.h) is handed this function by the wake
// handler.
#pragma once

#include "agentproto/global_agent.h"
#include "daemon/daemon.h"
#include "manager/round_host.h"

namespace routing {

// The narrowed roster; not narrowed when the hub has no routing state,
// holds one profile or fewer, or the encoder is busy. With a round id the
// first roster recorded for the round is the one returned.
manager::RosterDecision narrowRoundRoster(corund::daemon::Daemon* d, const agentproto::AgentWake& wake);

}  // namespace routing
