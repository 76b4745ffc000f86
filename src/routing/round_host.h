// The round host's wake: a global_agent.wake with roundHost set is not
// routed to an agent. It prepares the round with the round manager,
// settles the round's roster (every candidate, or the agents the message
// addresses when the round's policy narrows the roster), opens the round
// in the round supervisor with the emits to expect, and tells the host the
// narrowed roster. It makes no routing decision: no wake function, no
// run.close, no routing report.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "daemon/daemon.h"

namespace agentproto {
struct AgentWake;
}

namespace routing {

struct RosterDecision {
  bool Narrowed = false;
  std::vector<std::string> Participants;
  std::vector<std::string> Slugs;
  bool Ambiguous = false;
};

// The round host's entry is handleRoundHost (wake_handler.h), which
// HandleAgentWake calls for every roundHost frame.

// The roster decision and the number of emits the supervisor expects.
std::pair<RosterDecision, int> resolveRoundRoster(corund::daemon::Daemon* d, const agentproto::AgentWake& wake);
bool narrowRosterRequested(const agentproto::AgentWake& wake);
RosterDecision narrowRoundRoster(corund::daemon::Daemon* d, const agentproto::AgentWake& wake);
// Sends global_agent.round_roster for a narrowed decision; whether it went.
bool reportRoundRoster(const base::Context& ctx, corund::daemon::Daemon* d, const agentproto::AgentWake& wake,
                       const RosterDecision& decision);

}  // namespace routing
