#include "routing/multi_agent.h"

#include <algorithm>

#include "agentproto/global_agent.h"
#include "base/strings.h"
#include "classifier/encoder.h"
#include "classifier/history.h"
#include "global/descriptor_lifecycle.h"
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

namespace {

// The decision of one frame over every agent hosted here, in steps.
class MultiAgentFrame {
 public:
  MultiAgentFrame(WakeHandler& h, const WakePtr& wake, Clock::time_point start)
      : h_(h),
        wakePtr_(wake),
        wake_(*wake),
        start_(start),
        continuation_(isRoundContinuationWake(&wake_)),
        named_(wake_.RoundID > 0 && !wake_.GlobalAgentID.empty()) {}

  void Decide() {
    if (!findCandidates()) return;
    if (!applyRoundRoster()) return;
    if (candidates_.empty()) {
      noWake("below_threshold", 0, {}, {});
      return;
    }
    // A frame naming its agent in a round always considers that agent.
    if (named_) candidates_ = withNamedCandidate(h_, std::move(candidates_), wake_.GlobalAgentID);
    evaluateGates();
    select();
    if (wake_.RoundID > 0 && h_.Daemon) recordAddressedSet();
    if (wakeAccepted()) return;
    if (otherAccepted_) routedToOther();
    else nobodyAccepted();
  }

 private:
  // A round continuation names its one candidate; any other frame is
  // scored against every hosted profile with one message encode. False
  // when the frame got its no_wake here.
  bool findCandidates() {
    if (continuation_) {
      candidates_ = addressedCandidates(h_, wake_);
      return true;
    }
    if (!h_.tryTakeEncodeSlot()) {
      noWake("classifier_queue_full", 0, {}, {});
      return false;
    }
    auto [limit, cancel_limit] = base::WithTimeout(base::Context::Background(), kEncodeLimit);
    const auto encode_start = Clock::now();
    auto msg = h_.encodeText(limit, wake_.Text);
    // The slot covers the message encode only; the windows run without one.
    if (h_.EncodeSem) h_.EncodeSem->release();
    h_.observeEncode(encode_start);
    if (!msg.ok()) {
      cancel_limit();
      h_.noteEncodeFailure(wake_, msg.error());
      noWake("classifier_error", 0, {}, {});
      return false;
    }
    if (h_.ChannelErrTracker) h_.ChannelErrTracker->RecordSuccess(wake_.ChannelID);
    ScoredList scored = h_.Profiles ? h_.Profiles->Score(*msg) : ScoredList{};
    // The windows run within what is left of the message's limit.
    auto lifted = applyTurnWindows(h_, limit, wake_, scored);
    cancel_limit();
    candidates_ = std::move(lifted.candidates);
    boosted_ = std::move(lifted.boosted);
    return true;
  }

  // A known roster refuses a frame for an agent outside it and keeps only
  // the candidates in it. False when the frame got its no_wake here.
  bool applyRoundRoster() {
    auto roster = h_.roundRoster(wake_);
    if (roster.empty()) return true;
    if (!wake_.GlobalAgentID.empty() && !base::Contains(roster, wake_.GlobalAgentID)) {
      noWake("not_in_roster", 0, {}, {});
      return false;
    }
    candidates_ = filterCandidatesToRoster(candidates_, roster);
    return true;
  }

  void evaluateGates() {
    gates_.reserve(candidates_.size());
    for (const auto& c : candidates_)
      gates_.push_back(h_.Gates ? h_.Gates->EvaluateFor(c.AgentID, c.Slug, wake_)
                                : classifier::Decision{true, "ok", false});
  }

  // The routing policy's threshold only chose who got a turn window; the
  // selection uses the daemon's.
  void select() {
    verdicts_ = selectRosterWith(candidates_, gates_, wake_.RoundID > 0, h_.Threshold);
    if (!named_) return;
    // A frame naming its agent in a round addresses it, mention or not.
    for (auto& v : verdicts_) {
      if (v.Reason == "not_addressed" && candidates_[v.Index].AgentID == wake_.GlobalAgentID) {
        v.Accepted = true;
        v.Reason = "round_addressed";
      }
    }
  }

  // The round's addressed set: the first recorded stays and every frame of
  // the round sends it again. The set is selected without the named
  // agent's promotion.
  void recordAddressedSet() {
    auto& rosters = h_.Daemon->Runs().RoundRosters;
    auto addressed = rosters.Addressed(wake_.RoundID);
    const bool reused = addressed.has_value();
    if (!reused) {
      addressed = acceptedAgentIDs(candidates_, selectRosterWith(candidates_, gates_, named_, h_.Threshold));
      rosters.RecordAddressed(wake_.RoundID, *addressed);
    }
    reportRoundAddressed(base::Context::Background(), h_.Daemon, &wake_, &*addressed);
    h_.Log->Info("addressed_set.recorded", {{"round_id", wake_.RoundID},
                                            {"addressed", addressed->size()},
                                            {"candidates", candidates_.size()},
                                            {"reused", reused}});
  }

  // Reports every verdict and wakes each accepted candidate that this frame
  // may wake: a frame naming an agent wakes at most that one. True when
  // anybody woke.
  bool wakeAccepted() {
    bool woke = false;
    for (const auto& v : verdicts_) {
      const auto& c = candidates_[v.Index];
      h_.Routing.Checked.push_back({c.AgentID, c.Slug, v.Accepted, v.Reason});
      if (!v.Accepted) continue;
      if (!wake_.GlobalAgentID.empty() && c.AgentID != wake_.GlobalAgentID) {
        otherAccepted_ = true;
        continue;
      }
      wakeCandidate(c, gates_[v.Index]);
      woke = true;
    }
    return woke;
  }

  void wakeCandidate(const classifier::ScoredProfile& c, const classifier::Decision& gate) {
    if (h_.Gates) h_.Gates->RecordWakeFor(wake_.ThreadID, wake_.AuthorKind, wake_.AuthorAgentID, c.AgentID);
    if (h_.OnWake) h_.OnWake(wake_.ChannelID, TimeOf(h_.Daemon));
    cacheInbox(h_.Inbox.get(), wake_);
    WakeDecision d = decision(WakeVerdict::kWake, wakeReason(c, gate), c.Cosine, c.AgentID, c.Slug);
    d.LoopGates = loopGatesVerdict(gate);
    h_.emitAndReturn(wakePtr_, std::move(d));
  }

  std::string wakeReason(const classifier::ScoredProfile& c, const classifier::Decision& gate) const {
    if (continuation_) return "round_addressed";
    if (gate.MentionBypass) return "mention_bypass_ok";
    if (boosted_.count(c.AgentID)) return "turn_window";
    if (c.Cosine >= h_.Threshold) return "cosine_match";
    return "best_match_fallback";
  }

  // Another agent was accepted: the frame's own agent, when a candidate,
  // gives the cosine and slug.
  void routedToOther() {
    float cosine = 0;
    std::string slug;
    for (const auto& c : candidates_) {
      if (c.AgentID == wake_.GlobalAgentID) {
        cosine = c.Cosine;
        slug = c.Slug;
        break;
      }
    }
    noWake("routed_to_other", cosine, wake_.GlobalAgentID, slug);
  }

  void nobodyAccepted() {
    const auto& first = candidates_.front();
    noWake(ClearLead(candidates_) || candidates_.size() < 2 ? "below_threshold" : "ambiguous_match", first.Cosine,
           first.AgentID, first.Slug);
  }

  WakeDecision decision(WakeVerdict verdict, std::string reason, float cosine, std::string recipient,
                        std::string slug) const {
    WakeDecision d;
    d.Wake = wakePtr_;
    d.Cosine = cosine;
    d.Decision = verdict;
    d.Reason = std::move(reason);
    d.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
    d.RecipientAgentID = std::move(recipient);
    d.RecipientSlug = std::move(slug);
    return d;
  }

  // The no_wake decisions of this path carry no gate verdict.
  void noWake(std::string reason, float cosine, std::string recipient, std::string slug) {
    WakeDecision d = decision(WakeVerdict::kNoWake, std::move(reason), cosine, std::move(recipient), std::move(slug));
    d.LoopGates = corund::daemon::LoopGateResults{"-", "-", "-", "-"};
    h_.emitAndReturn(wakePtr_, std::move(d));
  }

  WakeHandler& h_;
  const WakePtr wakePtr_;
  const AgentWake& wake_;
  const Clock::time_point start_;
  const bool continuation_;
  const bool named_;  // names its agent in a round
  ScoredList candidates_;
  std::set<std::string> boosted_;
  std::vector<classifier::Decision> gates_;  // parallel to candidates_
  std::vector<rosterVerdict> verdicts_;
  bool otherAccepted_ = false;
};

}  // namespace

void handleMultiAgent(WakeHandler& h, const WakePtr& wake, Clock::time_point start) {
  MultiAgentFrame(h, wake, start).Decide();
}

}  // namespace routing
