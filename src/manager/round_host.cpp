/*
 * Serves the round host's wake. handleRoundHost applies the wake's routing policy to the Manager
 * and calls OnWake. It then settles the roster and the number of emits to expect, and opens the
 * round in the supervisor with that count and the descriptor's generation. Finally it reports a
 * narrowed roster. Only a missing Manager stops the wake; each later failure is logged and the
 * remaining steps still run.
 */
#include "manager/round_host.h"

#include <algorithm>
#include <mutex>

#include "agentproto/global_agent.h"
#include "base/json.h"
#include "manager/manager.h"
#include "manager/round_prompt.h"
#include "manager/round_supervisor.h"
#include "observability/logger.h"

namespace manager {

using corund::daemon::Daemon;

namespace {

std::string JSONList(const std::vector<std::string>& v) {
  return base::json::Marshal(v);
}

}  // namespace

bool narrowRosterRequested(const agentproto::AgentWake& wake) {
  return wake.RoutingPolicy && wake.RoutingPolicy->NarrowRoster;
}

// Only the non-narrowing path records a roster here, and only for round ids above zero. A narrowed
// roster is not recorded by this function.
std::pair<RosterDecision, int> resolveRoundRoster(Daemon* d, const agentproto::AgentWake& wake,
                                                  const NarrowRosterFunc& narrow) {
  // ExpectedEmits is clamped into [0, INT32_MAX] before the cast: -3 becomes 0, and 5000000000
  // becomes 2147483647.
  const int frame_expected = static_cast<int>(std::clamp<int64_t>(wake.ExpectedEmits, 0, INT32_MAX));
  if (narrowRosterRequested(wake)) {
    // Without a narrow function the decision is empty and not narrowed, so the frame's count
    // stands. A narrowed decision replaces that count with its participant count: two participants
    // against a frame count of 5 expect 2.
    RosterDecision decision = narrow ? narrow(d, wake) : RosterDecision{};
    int expected = decision.Narrowed ? static_cast<int>(decision.Participants.size()) : frame_expected;
    return {std::move(decision), expected};
  }
  // An empty roster is a known roster that restricts nothing.
  if (d && wake.RoundID > 0) d->Runs().RoundRosters.Record(wake.RoundID, {});
  return {RosterDecision{}, frame_expected};
}

bool reportRoundRoster(const base::Context& ctx, Daemon* d, const agentproto::AgentWake& wake,
                       const RosterDecision& decision) {
  // Returns false without sending when the decision was not narrowed or no Manager emitter is
  // wired. ExpectedEmits equals the participant count, the same figure resolveRoundRoster gave the
  // supervisor.
  if (!d || !decision.Narrowed || !d->Orchestration().Manager || !d->Orchestration().Manager->Emitter) return false;
  agentproto::GlobalAgentRoundRoster f;
  f.ChannelID = wake.ChannelID;
  f.RoundID = wake.RoundID;
  f.Participants = decision.Participants;
  f.ExpectedEmits = static_cast<int64_t>(decision.Participants.size());
  f.EmittedAt = base::Time::Now();
  auto log = d->Log();
  if (base::Error err = d->Orchestration().Manager->Emitter(ctx, f)) {
    log->Warn("round_roster.emit_failed", {{"channel_id", wake.ChannelID},
                                           {"round_id", wake.RoundID},
                                           {"expected_emits", f.ExpectedEmits},
                                           {"err", err.Message()}});
    return false;
  }
  log->Info("round_roster.reported", {{"channel_id", wake.ChannelID},
                                      {"round_id", wake.RoundID},
                                      {"participants", decision.Participants.size()},
                                      observability::Attr::JSON("slugs", JSONList(decision.Slugs)),
                                      {"expected_emits", f.ExpectedEmits},
                                      {"ambiguous", decision.Ambiguous}});
  return true;
}

void handleRoundHost(Daemon& d, const corund::daemon::HostConnPtr&, const agentproto::AgentWake& wake,
                     const NarrowRosterFunc& narrow) {
  auto log = d.Log();
  log->Info("classifier.HandleAgentWake: round host wake", {{"channel_id", wake.ChannelID},
                                                            {"round_id", wake.RoundID},
                                                            {"expected_emits", wake.ExpectedEmits},
                                                            {"has_manager", d.Orchestration().Manager != nullptr},
                                                            {"has_supervisor", d.Orchestration().RoundSupervisor != nullptr}});
  if (!d.Orchestration().Manager) {
    log->Warn("classifier.HandleAgentWake: manager role without Manager service; dropping wake",
              {{"channel_id", wake.ChannelID}, {"message_id", wake.MessageID}});
    return;
  }
  // The policy is applied before OnWake, and a wake without a policy passes null.
  d.Orchestration().Manager->ApplyRoundPolicy(wake.RoutingPolicy ? &*wake.RoutingPolicy : nullptr);
  const base::Context ctx = d.Orchestration().RootCtx;
  if (base::Error err = d.Orchestration().Manager->OnWake(ctx, &wake)) {
    log->Warn("classifier.HandleAgentWake: manager.OnWake error",
              {{"channel_id", wake.ChannelID}, {"message_id", wake.MessageID}, {"err", err}});
  }
  auto [decision, expected] = resolveRoundRoster(&d, wake, narrow);
  // Generation stays 0 when the wake has no descriptor or the descriptor does not parse; otherwise
  // it is the descriptor's t.
  int64_t generation = 0;
  if (!wake.RoundDescriptorJSON.empty()) {
    auto parsed = parseRoundContext(wake.RoundDescriptorJSON.data);
    if (parsed.ok) generation = parsed.context.T;
  }
  if (d.Orchestration().RoundSupervisor) {
    if (base::Error err = d.Orchestration().RoundSupervisor->Open(ctx, wake.ChannelID, wake.RoundID, expected, generation)) {
      log->Warn("classifier.HandleAgentWake: round_supervisor.Open error", {{"channel_id", wake.ChannelID},
                                                                            {"message_id", wake.MessageID},
                                                                            {"round_id", wake.RoundID},
                                                                            {"err", err.Message()}});
    }
  }
  // Runs after Open, and its result is not used.
  reportRoundRoster(ctx, &d, wake, decision);
}

}  // namespace manager
