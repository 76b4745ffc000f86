// The responder decision: one decision per human message that names its
// candidate agents. The first frame of a message id computes it, the other
// frames of that message wait for it and reuse it, and each frame wakes its
// own addressee only when the addressee is among the winners. The ways are
// tried in order: mentioned agents, the coordinator's pick carried by the
// frame, a sole remaining candidate, the best sentence-embedding score (the
// top candidate and at most two close ones), and last the frame's order.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "agentproto/global_agent.h"
#include "base/context.h"
#include "classifier/routing_state.h"
#include "routing/wake_handler.h"

namespace routing {

using classifier::ResponderDecision;
using Candidates = std::vector<agentproto::WakeCandidate>;

// How long the responder waits for an encode slot; the single-agent and
// multi-agent paths never wait.
inline constexpr std::chrono::seconds kResponderSlotWait{2};
// The message encode's limit.
inline constexpr std::chrono::seconds kResponderEncodeLimit{1};
// The scoring step's limit (the turn windows of local candidates).
inline constexpr std::chrono::milliseconds kResponderScoreLimit{150};
// Winners beyond the first: the second and third, while close to the best.
inline constexpr size_t kMaxResponders = 3;

// Decides the frame's candidates (not shared; handleResponder shares it).
ResponderDecision decideResponder(WakeHandler& h, const agentproto::AgentWake& wake);
// The frame's coordinator pick over the running candidates, up to three;
// false when it does not apply.
bool applyCoordinatorPick(const agentproto::AgentWake& wake, const Candidates& running, ResponderDecision& dec);
// Two or more running candidates: scored against the message.
void scoreResponders(WakeHandler& h, const agentproto::AgentWake& wake, const Candidates& running,
                     ResponderDecision& dec);
// The scoring step with the message vector, under its own limit.
using ScoreStep = std::function<void(const base::Context& limit, const std::vector<float>& message)>;
// Takes an encode slot (waiting up to 2 s), encodes the message and runs the
// step; a failure ends in the order fallback (all local) or no winner.
void withEncodeSlot(WakeHandler& h, const agentproto::AgentWake& wake, ResponderDecision& dec,
                    const Candidates& running, bool all_local, const ScoreStep& step);
// The first running candidate wins.
void orderFallback(WakeHandler& h, const agentproto::AgentWake& wake, const Candidates& running,
                   ResponderDecision& dec, const std::string& why);
// "classifier.responder.decided", once per computed decision.
void logResponderDecision(WakeHandler& h, const agentproto::AgentWake& wake, size_t n, const ResponderDecision& dec);

// The reason reported for one candidate.
std::string candidateReason(const std::string& agent_id, const ResponderDecision& dec);
// At least 85 % of the best, on whole thousandths; never when the best
// rounds below one thousandth.
bool closeToBest(float score, float best);
// To thousandths, half away from zero.
float roundScore(float s);

// The agent is in the handler's profile set.
bool hostsAgent(const WakeHandler& h, const std::string& agent_id);
// The sentence model is loaded and the handler has an encoder.
bool engineReady(const WakeHandler& h);

}  // namespace routing
