// The wake handler, the entry of wake routing. For every chat message the
// host sends one global_agent.wake frame per candidate agent; the frame
// table hands each to HandleAgentWake in a task of its own. For every frame
// that is routed, the handler decides whether an agent wakes and hands the
// decision to the daemon's wake function, which records it and starts the
// run of a wake.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "daemon/daemon.h"

namespace agentproto {
struct AgentWake;
}
namespace classifier {
class Encoder;
class LoopGates;
class ProfileCache;
class ProfileSet;
class Inbox;
class TurnBuffer;
struct Decision;
}  // namespace classifier
namespace metrics {
struct DaemonMetrics;
}
namespace observability {
class Logger;
}

namespace routing {

using WakePtr = std::shared_ptr<const agentproto::AgentWake>;
using Clock = std::chrono::steady_clock;
using EncodeSlots = std::counting_semaphore<corund::daemon::kEncodeSlots>;

// The hub's clock, or the system's when the handler runs without a hub.
base::Time TimeOf(const corund::daemon::Daemon* d);

using corund::daemon::kDegradedAfterErrors;

// One candidate's verdict in the routing report.
struct RoutingStatus {
  std::string AgentID;
  std::string Slug;
  bool Accepted = false;
  std::string Reason;
};

// Verdicts per candidate that the multi-agent and responder paths gather;
// read after Handle returns and sent as the routing activity lines.
struct routingReport {
  std::vector<RoutingStatus> Checked;  // in the order the deciding path produced them
  std::string Coordinator;             // the coordinator's slug when its pick decided
  std::string CoordinatorID;
  std::vector<std::string> Picked;  // slugs of the picked agents
  bool ReportCoordinator = false;   // the coordinator agent is hosted here
  std::string Note;                 // the coordinator's note on its pick
};

// The routing context of one frame: built fresh for every routed frame and
// used by one task.
struct WakeHandler {
  std::shared_ptr<classifier::LoopGates> Gates;       // their self agent is the agent served here
  std::shared_ptr<classifier::Encoder> Classifier;    // the model encoder or its zero-scoring fallback
  std::shared_ptr<classifier::ProfileCache> Profile;  // the served agent's profile
  std::shared_ptr<classifier::ProfileSet> Profiles;   // every agent hosted here
  std::shared_ptr<classifier::Inbox> Inbox;
  float Threshold = 0.65f;
  corund::daemon::WakeReceiver* Receiver = nullptr;  // none: decisions go nowhere
  std::shared_ptr<observability::Logger> Log;
  metrics::DaemonMetrics* Metrics = nullptr;  // none: nothing is counted
  corund::daemon::ChannelErrorTracker* ChannelErrTracker = nullptr;
  EncodeSlots* EncodeSem = nullptr;  // none: encoding is not limited
  std::function<void(const std::string& channel_id, base::Time)> OnWake;
  corund::daemon::Daemon* Daemon = nullptr;
  std::shared_ptr<classifier::TurnBuffer> Turns;
  routingReport Routing;

  // Decides one frame and hands every decision to the receiver.
  void Handle(const WakePtr& wake);

  // Hands over a decision: a no_wake first closes the frame's traced run
  // "failed"; the wake function's result is ignored.
  void emitAndReturn(const WakePtr& wake, corund::daemon::WakeDecision decision);
  // Hands over a decision and logs a failure of the wake function.
  void emitAndCall(const WakePtr& wake, corund::daemon::WakeDecision decision);

  // The cosine between the profile vector and the agent's recent turn
  // window; 0 when it cannot be computed.
  float turnWindowScore(const base::Context& limit, const std::string& channel_id, const std::string& agent_id,
                        int window_limit, const std::vector<float>& profile);

  // The roster that applies to the frame's round; empty means no
  // restriction.
  std::vector<std::string> roundRoster(const agentproto::AgentWake& wake);

  // Steps of the message encode that every routing path shares.
  // Takes an encode slot without waiting; when none is free, counts the full
  // queue and answers false. Without slots encoding is not limited.
  bool tryTakeEncodeSlot();
  // The text's vector under the limit; an error without an encoder.
  base::Result<std::vector<float>> encodeText(const base::Context& limit, const std::string& text);
  void observeEncode(Clock::time_point since);
  // Counts and logs a failed message encode; the fifth failure of a channel
  // within a minute also logs "classifier.degraded".
  void noteEncodeFailure(const agentproto::AgentWake& wake, const base::Error& err);

 private:
  // The score a message reached for the served agent and the comparison
  // that gave it.
  struct ProfileMatch {
    float score = 0;
    std::string reason;
    // Only a strictly greater score replaces the one held.
    void Raise(float s, const char* why) {
      if (s > score) {
        score = s;
        reason = why;
      }
    }
  };

  void singleAgent(const WakePtr& wake, Clock::time_point start);
  // The frame names an agent that a known roster of its round leaves out.
  bool excludedByRoundRoster(const agentproto::AgentWake& wake);
  // Scores the message under an encode slot and wakes the served agent
  // when the score reaches the threshold.
  void scoreAndWake(const WakePtr& wake, const corund::daemon::LoopGateResults& gates, Clock::time_point start);
  // The best of the profile, need, offer and turn-window comparisons;
  // nothing when the message could not be encoded.
  std::optional<ProfileMatch> scoreMessage(const agentproto::AgentWake& wake);
  // The author's need and offer vectors, for a message an agent wrote.
  void raiseByAuthorVectors(const agentproto::AgentWake& wake, const std::vector<float>& message, ProfileMatch& best);
  // Records the wake, caches the message, hands the decision over and
  // starts the descriptor pass.
  void wakeServedAgent(const WakePtr& wake, const std::string& reason, float score,
                       const corund::daemon::LoopGateResults& gates, Clock::time_point start);
};

// The routing context of one frame over the daemon's routing state.
WakeHandler handlerFor(corund::daemon::Daemon& d, corund::daemon::WakeReceiver* receiver = nullptr);

// The global_agent.wake handler.
void HandleAgentWake(corund::daemon::Daemon& d, corund::daemon::WakeReceiver* receiver,
                     const corund::daemon::HostConnPtr& conn,
                     const agentproto::AgentWake& wake);

// Adds a woken message to the channel's inbox; nothing without an inbox.
void cacheInbox(classifier::Inbox* inbox, const agentproto::AgentWake& wake);

// A frame that continues a round for one named agent and carries no new
// message.
bool isRoundContinuationWake(const agentproto::AgentWake* wake);

corund::daemon::LoopGateResults loopGatesVerdict(const classifier::Decision& d);

// The routing policy's cosine threshold when above 0, else the daemon's.
float effectiveThreshold(const WakeHandler& h, const agentproto::AgentWake& wake);
// The routing policy's turn window when at least 1, else 8.
int turnWindowLimit(const agentproto::AgentWake& wake);

// The encode limit of one frame: the message and its turn window together.
inline constexpr std::chrono::milliseconds kEncodeLimit{100};
// How long a frame of a narrowed round waits for the round host to record
// the roster.
inline constexpr std::chrono::seconds kRosterWait{3};
// Turns in a window when the frame's routing policy sets none.
inline constexpr int kDefaultTurnWindowLimit = 8;

// The responder decision of a human message with candidates.
void handleResponder(WakeHandler& h, const WakePtr& wake, Clock::time_point start);
// Multi-agent addressing when several agents are hosted here.
void handleMultiAgent(WakeHandler& h, const WakePtr& wake, Clock::time_point start);
// The descriptor service's pass over a woken message, in a task of its own
// that the frame does not wait for.
void startDescriptorPass(WakeHandler& h, const WakePtr& wake);
// Sends the report as activity lines on the frame's connection, once per
// message id.
void forwardRouting(corund::daemon::Daemon& d, const corund::daemon::HostConnPtr& conn,
                    const agentproto::AgentWake& wake, const routingReport& report);

}  // namespace routing
