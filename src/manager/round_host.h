// The round host's wake: a global_agent.wake with roundHost set is not
// routed to an agent. It prepares the round with the round manager,
// settles the round's roster (every candidate, or the agents the message
// addresses when the round's policy narrows the roster), opens the round
// in the round supervisor with the emits to expect, and tells the host the
// narrowed roster. It makes no routing decision: no wake function, no
// run.close, no routing report.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "daemon/daemon.h"

namespace agentproto {
struct AgentWake;
}

namespace manager {

struct RosterDecision {
  bool Narrowed = false;
  std::vector<std::string> Participants;
  std::vector<std::string> Slugs;
  bool Ambiguous = false;
};

// Narrows a round's roster to the agents the message addresses. Routing
// owns the scoring and supplies it (routing/round_roster.h), so that the
// round code stays below routing; an empty function narrows nothing.
using NarrowRosterFunc =
    std::function<RosterDecision(corund::daemon::Daemon* d, const agentproto::AgentWake& wake)>;

// The round host's frame; HandleAgentWake (routing) calls it for every
// roundHost frame.
void handleRoundHost(corund::daemon::Daemon& d, const corund::daemon::HostConnPtr& conn,
                     const agentproto::AgentWake& wake, const NarrowRosterFunc& narrow);

// The roster decision and the number of emits the supervisor expects.
std::pair<RosterDecision, int> resolveRoundRoster(corund::daemon::Daemon* d, const agentproto::AgentWake& wake,
                                                  const NarrowRosterFunc& narrow);
bool narrowRosterRequested(const agentproto::AgentWake& wake);
// Sends global_agent.round_roster for a narrowed decision; whether it went.
bool reportRoundRoster(const base::Context& ctx, corund::daemon::Daemon* d, const agentproto::AgentWake& wake,
                       const RosterDecision& decision);

}  // namespace manager
