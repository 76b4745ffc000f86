#include "routing/multi_agent.h"

#include <algorithm>

#include "agentproto/global_agent.h"
#include "base/strings.h"
#include "classifier/encoder.h"
#include "classifier/history.h"
#include "global/descriptor_lifecycle.h"
#include "metrics/counter.h"
#include "metrics/daemon_metrics.h"
#include "metrics/histogram.h"
#include "observability/logger.h"

namespace routing {

namespace {

using agentproto::AgentWake;
using corund::daemon::WakeDecision;
using corund::daemon::WakeVerdict;


std::string SlugOf(const WakeHandler& h, const std::string& agent_id) {
  std::string slug;
  if (h.Profiles) h.Profiles->Lookup(agent_id, nullptr, &slug);
  return slug;
}

// The lead of the first candidate over the second, in 32-bit floats.
bool ClearLead(const ScoredList& c) { return c.size() < 2 || c[0].Cosine - c[1].Cosine >= kAmbiguityMargin; }

}  // namespace

// --- selection ------------------------------------------------------------------------

std::vector<rosterVerdict> selectRosterWith(const ScoredList& candidates, const std::vector<classifier::Decision>& gates,
                                            bool round, float threshold) {
  const bool mention =
      std::any_of(gates.begin(), gates.end(), [](const classifier::Decision& g) { return g.MentionBypass; });
  std::vector<rosterVerdict> out;
  out.reserve(candidates.size());
  for (size_t j = 0; j < candidates.size(); ++j) {
    const classifier::Decision gate = j < gates.size() ? gates[j] : classifier::Decision{true, "ok", false};
    rosterVerdict v{j, false, {}};
    if (!gate.Allow) {
      v.Reason = gate.Reason;
    } else if (mention && !gate.MentionBypass) {
      v.Reason = "not_addressed";
    } else if (!round && !gate.MentionBypass && threshold > candidates[j].Cosine) {
      // Below the threshold only a clear leader gets through.
      if (j == 0 && ClearLead(candidates)) {
        v.Accepted = true;
        v.Reason = gate.Reason;
      } else {
        v.Reason = "below_threshold";
      }
    } else {
      v.Accepted = true;
      v.Reason = gate.Reason;
    }
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<rosterVerdict> selectRoster(const ScoredList& candidates, const std::vector<classifier::Decision>& gates,
                                        float threshold) {
  return selectRosterWith(candidates, gates, false, threshold);
}

ScoredList filterCandidatesToRoster(const ScoredList& candidates, const std::vector<std::string>& roster) {
  ScoredList out;
  for (const auto& c : candidates)
    if (base::Contains(roster, c.AgentID)) out.push_back(c);
  return out;
}

std::vector<std::string> acceptedAgentIDs(const ScoredList& candidates, const std::vector<rosterVerdict>& verdicts) {
  std::vector<std::string> out;
  for (const auto& v : verdicts)
    if (v.Accepted && v.Index < candidates.size()) out.push_back(candidates[v.Index].AgentID);
  return out;
}

ScoredList addressedCandidates(const WakeHandler& h, const AgentWake& wake) {
  if (wake.GlobalAgentID.empty()) return {};
  return {{wake.GlobalAgentID, SlugOf(h, wake.GlobalAgentID), 0}};
}

ScoredList withNamedCandidate(const WakeHandler& h, ScoredList candidates, const std::string& agent_id) {
  if (agent_id.empty()) return candidates;
  for (const auto& c : candidates)
    if (c.AgentID == agent_id) return candidates;
  candidates.push_back({agent_id, SlugOf(h, agent_id), 0});
  return candidates;
}

TurnWindowLift applyTurnWindows(WakeHandler& h, const base::Context& limit, const AgentWake& wake,
                                const ScoredList& candidates) {
  TurnWindowLift out{candidates, {}};
  if (!h.Turns || !h.Profiles || !h.Classifier || candidates.empty()) return out;
  auto [windows, cancel] = base::WithTimeout(limit, kTurnWindowsLimit);
  const float threshold = effectiveThreshold(h, wake);
  const int window = turnWindowLimit(wake);
  for (auto& c : out.candidates) {
    if (c.Cosine >= threshold) continue;
    // The encoder does not watch the limit, so it is checked between
    // windows: a slow encoder costs at most one window past it.
    if (windows.IsDone()) break;
    classifier::VecPtr v = h.Profiles->Vec(c.AgentID);
    if (!v) continue;
    const float w = h.turnWindowScore(windows, wake.ChannelID, c.AgentID, window, *v);
    if (w > c.Cosine) {
      c.Cosine = w;
      out.boosted.insert(c.AgentID);
    }
  }
  cancel();
  if (!out.boosted.empty()) {
    std::stable_sort(out.candidates.begin(), out.candidates.end(),
                     [](const classifier::ScoredProfile& a, const classifier::ScoredProfile& b) {
                       return a.Cosine > b.Cosine;
                     });
  }
  return out;
}

bool reportRoundAddressed(const base::Context& ctx, corund::daemon::Daemon* d, const AgentWake* wake,
                          const std::vector<std::string>* addressed) {
  if (!d || !wake || wake->RoundID <= 0 || !addressed) return false;
  agentproto::GlobalAgentRoundRoster frame;
  frame.ChannelID = wake->ChannelID;
  frame.RoundID = wake->RoundID;
  frame.Addressed = *addressed;
  frame.EmittedAt = base::Time::Now().UTC();
  auto emit = global::ManagerEmitter(*d);
  if (auto err = emit(&ctx, &frame)) {
    d->Log()->Warn("round_addressed.emit_failed", {{"channel_id", wake->ChannelID},
                                                   {"round_id", wake->RoundID},
                                                   {"addressed", addressed->size()},
                                                   {"err", err.Message()}});
    return false;
  }
  d->Log()->Info("round_addressed.reported", {{"round_id", wake->RoundID}, {"addressed", addressed->size()}});
  return true;
}

// --- one frame -------------------------------------------------------------------------

void handleMultiAgent(WakeHandler& h, const WakePtr& wake_ptr, Clock::time_point start) {
  const AgentWake& wake = *wake_ptr;
  const corund::daemon::LoopGateResults no_gates{"-", "-", "-", "-"};
  auto no_wake = [&](std::string reason, float cosine, std::string recipient, std::string slug) {
    WakeDecision d;
    d.Wake = wake_ptr;
    d.Cosine = cosine;
    d.Decision = WakeVerdict::kNoWake;
    d.Reason = std::move(reason);
    d.LoopGates = no_gates;
    d.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    d.RecipientAgentID = std::move(recipient);
    d.RecipientSlug = std::move(slug);
    h.emitAndReturn(wake_ptr, std::move(d));
  };

  // 1.
  const bool continuation = isRoundContinuationWake(&wake);
  const bool named = wake.RoundID > 0 && !wake.GlobalAgentID.empty();

  // 2. Candidates: one message encode whatever the number of agents.
  ScoredList candidates;
  std::set<std::string> boosted;
  if (continuation) {
    candidates = addressedCandidates(h, wake);
  } else {
    if (h.EncodeSem && !h.EncodeSem->try_acquire()) {
      if (h.Metrics && h.Metrics->QueueFull) h.Metrics->QueueFull->Inc();
      no_wake("classifier_queue_full", 0, {}, {});
      return;
    }
    auto [limit, cancel_limit] = base::WithTimeout(base::Context::Background(), kEncodeLimit);
    const auto encode_start = Clock::now();
    auto msg = h.Classifier ? h.Classifier->Encode(limit, wake.Text)
                            : base::Result<std::vector<float>>(base::Error::New("no text encoder"));
    // The slot covers the message encode only; the windows run without one.
    if (h.EncodeSem) h.EncodeSem->release();
    if (h.Metrics && h.Metrics->EncodeSeconds) h.Metrics->EncodeSeconds->Observe(Clock::now() - encode_start);
    if (!msg.ok()) {
      cancel_limit();
      if (h.Metrics && h.Metrics->ClassifierErrors) h.Metrics->ClassifierErrors->Inc();
      h.Log->Warn("classifier.encode_failed", {{"trace_id", wake.TraceID},
                                               {"message_id", wake.MessageID},
                                               {"channel_id", wake.ChannelID},
                                               {"err", msg.error()}});
      if (h.ChannelErrTracker && h.ChannelErrTracker->RecordError(wake.ChannelID, TimeOf(h.Daemon))) {
        h.Log->Error("classifier.degraded",
                     {{"channel_id", wake.ChannelID}, {"consecutive_errors", kDegradedAfterErrors}});
      }
      no_wake("classifier_error", 0, {}, {});
      return;
    }
    if (h.ChannelErrTracker) h.ChannelErrTracker->RecordSuccess(wake.ChannelID);
    ScoredList scored = h.Profiles ? h.Profiles->Score(*msg) : ScoredList{};
    auto lifted = applyTurnWindows(h, limit, wake, scored);
    cancel_limit();
    candidates = std::move(lifted.candidates);
    boosted = std::move(lifted.boosted);
  }

  // 3. The round's roster.
  auto roster = h.roundRoster(wake);
  if (!roster.empty()) {
    if (!wake.GlobalAgentID.empty() && !base::Contains(roster, wake.GlobalAgentID)) {
      no_wake("not_in_roster", 0, {}, {});
      return;
    }
    candidates = filterCandidatesToRoster(candidates, roster);
  }
  // 4.
  if (candidates.empty()) {
    no_wake("below_threshold", 0, {}, {});
    return;
  }
  // 5.
  if (named) candidates = withNamedCandidate(h, std::move(candidates), wake.GlobalAgentID);
  // 6.
  std::vector<classifier::Decision> gates;
  gates.reserve(candidates.size());
  for (const auto& c : candidates)
    gates.push_back(h.Gates ? h.Gates->EvaluateFor(c.AgentID, c.Slug, wake) : classifier::Decision{true, "ok", false});
  // 7. The routing policy's threshold only chose who got a turn window.
  auto verdicts = selectRosterWith(candidates, gates, wake.RoundID > 0, h.Threshold);
  // 8. A frame naming its agent in a round addresses it.
  if (named) {
    for (auto& v : verdicts) {
      if (v.Reason == "not_addressed" && candidates[v.Index].AgentID == wake.GlobalAgentID) {
        v.Accepted = true;
        v.Reason = "round_addressed";
      }
    }
  }
  // 9. The round's addressed set: the first recorded stays.
  if (wake.RoundID > 0 && h.Daemon) {
    auto addressed = h.Daemon->RoundRosters.Addressed(wake.RoundID);
    const bool reused = addressed.has_value();
    if (!reused) {
      addressed = acceptedAgentIDs(candidates, selectRosterWith(candidates, gates, named, h.Threshold));
      h.Daemon->RoundRosters.RecordAddressed(wake.RoundID, *addressed);
    }
    reportRoundAddressed(base::Context::Background(), h.Daemon, &wake, &*addressed);
    h.Log->Info("addressed_set.recorded", {{"round_id", wake.RoundID},
                                           {"addressed", addressed->size()},
                                           {"candidates", candidates.size()},
                                           {"reused", reused}});
  }

  // 10. One wake per accepted candidate that this frame may wake.
  bool woke = false, other_accepted = false;
  for (const auto& v : verdicts) {
    const auto& c = candidates[v.Index];
    h.Routing.Checked.push_back({c.AgentID, c.Slug, v.Accepted, v.Reason});
    if (!v.Accepted) continue;
    if (!wake.GlobalAgentID.empty() && c.AgentID != wake.GlobalAgentID) {
      other_accepted = true;
      continue;
    }
    const classifier::Decision& gate = gates[v.Index];
    if (h.Gates) h.Gates->RecordWakeFor(wake.ThreadID, wake.AuthorKind, wake.AuthorAgentID, c.AgentID);
    if (h.OnWake) h.OnWake(wake.ChannelID, TimeOf(h.Daemon));
    cacheInbox(h.Inbox.get(), wake);
    std::string reason;
    if (continuation) reason = "round_addressed";
    else if (gate.MentionBypass) reason = "mention_bypass_ok";
    else if (boosted.count(c.AgentID)) reason = "turn_window";
    else if (c.Cosine >= h.Threshold) reason = "cosine_match";
    else reason = "best_match_fallback";
    WakeDecision d;
    d.Wake = wake_ptr;
    d.Cosine = c.Cosine;
    d.Decision = WakeVerdict::kWake;
    d.Reason = std::move(reason);
    d.LoopGates = loopGatesVerdict(gate);
    d.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    d.RecipientAgentID = c.AgentID;
    d.RecipientSlug = c.Slug;
    h.emitAndReturn(wake_ptr, std::move(d));
    woke = true;
  }
  // 11.
  if (woke) return;
  // 12.
  if (other_accepted) {
    float cosine = 0;
    std::string slug;
    for (const auto& c : candidates) {
      if (c.AgentID == wake.GlobalAgentID) {
        cosine = c.Cosine;
        slug = c.Slug;
        break;
      }
    }
    no_wake("routed_to_other", cosine, wake.GlobalAgentID, slug);
    return;
  }
  // 13.
  const auto& first = candidates.front();
  no_wake(ClearLead(candidates) || candidates.size() < 2 ? "below_threshold" : "ambiguous_match", first.Cosine,
          first.AgentID, first.Slug);
}

}  // namespace routing
