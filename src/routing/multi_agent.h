// Multi-agent addressing: when this daemon hosts several agents, a frame is
// scored against all of them with one message encode, turn windows may lift
// agents that fall short of the threshold, the round's roster filters the
// candidates, the loop gates run per candidate, and a selection with a small
// ambiguity margin decides who is addressed. The selection and the turn-
// window lift also narrow a round's roster.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "classifier/caches.h"
#include "classifier/loop_gates.h"
#include "routing/wake_handler.h"

namespace routing {

using ScoredList = std::vector<classifier::ScoredProfile>;

// Below the threshold, the first candidate is still accepted when it leads
// the second by at least this much (compared in 32-bit floats).
inline constexpr float kAmbiguityMargin = 0.02f;
// The turn windows of one frame together.
inline constexpr std::chrono::milliseconds kTurnWindowsLimit{150};

struct rosterVerdict {
  size_t Index = 0;  // position in the candidate list
  bool Accepted = false;
  std::string Reason;
  bool operator==(const rosterVerdict&) const = default;
};

struct TurnWindowLift {
  ScoredList candidates;          // re-sorted when anybody was lifted
  std::set<std::string> boosted;  // agents whose window raised their cosine
};

// Lifts candidates below the effective threshold by their turn window; the
// earlier of `limit` and 150 ms bounds the windows.
TurnWindowLift applyTurnWindows(WakeHandler& h, const base::Context& limit, const agentproto::AgentWake& wake,
                                const ScoredList& candidates);
// {globalAgentId, its slug, 0} alone, or nothing without globalAgentId.
ScoredList addressedCandidates(const WakeHandler& h, const agentproto::AgentWake& wake);
// Appends {agent id, its slug, 0} unless the id is empty or already listed.
ScoredList withNamedCandidate(const WakeHandler& h, ScoredList candidates, const std::string& agent_id);
// The verdict of every candidate, in candidate order. In a round every
// allowed candidate is accepted, subject only to the mention rule.
std::vector<rosterVerdict> selectRosterWith(const ScoredList& candidates, const std::vector<classifier::Decision>& gates,
                                            bool round, float threshold);
std::vector<rosterVerdict> selectRoster(const ScoredList& candidates, const std::vector<classifier::Decision>& gates,
                                        float threshold);
ScoredList filterCandidatesToRoster(const ScoredList& candidates, const std::vector<std::string>& roster);
std::vector<std::string> acceptedAgentIDs(const ScoredList& candidates, const std::vector<rosterVerdict>& verdicts);
// Sends the round's addressed set as a global_agent.round_roster frame
// through the manager emitter; false when nothing was sent. An absent list
// sends nothing, an empty one is sent.
bool reportRoundAddressed(const base::Context& ctx, corund::daemon::Daemon* d, const agentproto::AgentWake* wake,
                          const std::vector<std::string>* addressed);

}  // namespace routing
