/*
 * Decides which of a frame's candidate agents should respond, then settles this daemon's part of
 * that decision. decideResponder runs each candidate through the loop gates, narrows to mentioned
 * agents when any are mentioned, and takes the coordinator's pick when there is one. Otherwise it
 * names the sole allowed agent, or scores the allowed agents against one message encode;
 * scoreResponders and withEncodeSlot do that scoring and fall back to candidate order when it
 * cannot run. handleResponder gets the decision through the hub when there is one, so every frame
 * of a message uses the same result. It then reports the locally hosted candidates and emits
 * either a wake or a no_wake for the frame's addressee.
 */
#include "routing/responder.h"

#include <algorithm>
#include <cmath>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "classifier/caches.h"
#include "classifier/encoder.h"
#include "classifier/history.h"
#include "classifier/loop_gates.h"
#include "metrics/counter.h"
#include "metrics/daemon_metrics.h"
#include "metrics/histogram.h"
#include "observability/logger.h"

namespace routing {

namespace {

using agentproto::AgentWake;
using agentproto::WakeCandidate;
using corund::daemon::WakeDecision;
using corund::daemon::WakeVerdict;


// The slug of the frame's candidate with that id; empty when none matches.
std::string candidateSlug(const AgentWake& wake, const std::string& agent_id) {
  // Linear scan: when an id appears more than once, the first candidate's slug wins.
  for (const auto& c : wake.Candidates)
    if (c.AgentID == agent_id) return c.Slug;
  return {};
}

// Parallel to dec.Winners; a winner that is not among the frame's candidates gets an empty slug.
std::vector<std::string> winnerSlugs(const AgentWake& wake, const ResponderDecision& dec) {
  std::vector<std::string> out;
  out.reserve(dec.Winners.size());
  for (const auto& id : dec.Winners) out.push_back(candidateSlug(wake, id));
  return out;
}

// Builds a JSON array by hand so it can be logged as a JSON attribute; an empty list gives "[]".
std::string JsonStrings(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    base::json::AppendQuoted(out, items[i], false);
  }
  return out + "]";
}

// std::map iterates in key order, so the object lists agents sorted by id; NaN and infinite scores
// become null because JSON has no literal for them.
std::string JsonScores(const std::map<std::string, float>& scores) {
  std::string out = "{";
  bool first = true;
  for (const auto& [id, s] : scores) {
    if (!first) out += ',';
    first = false;
    base::json::AppendQuoted(out, id, false);
    out += ':';
    out += std::isfinite(s) ? base::FormatFloat32(s) : "null";
  }
  return out + "}";
}

// Rounds in double, halves away from zero: 0.8504 gives 850 and 0.8505 gives 851.
int64_t Thousandths(float v) { return static_cast<int64_t>(std::round(static_cast<double>(v) * 1000.0)); }

corund::daemon::LoopGateResults NoGateVerdicts() { return {"-", "-", "-", "-"}; }

int64_t MillisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace

// --- pure rules ------------------------------------------------------------------------

float roundScore(float s) { return static_cast<float>(std::round(static_cast<double>(s) * 1000.0) / 1000.0); }

bool closeToBest(float score, float best) {
  const int64_t b = Thousandths(best);
  if (b < 1) return false;
  return Thousandths(score) * 100 >= b * 85;
}

// The checks run in order. The lead winner carries the decision's own reason, and the other
// winners carry coordinator_pick or close_match. An agent with no gate entry, or one its gate
// allowed, shows the decision's reason when nobody won (for example classifier_queue_full), else
// routed_to_other. An agent its gate refused shows the gate's reason.
std::string candidateReason(const std::string& agent_id, const ResponderDecision& dec) {
  if (!agent_id.empty() && agent_id == dec.Winner) return dec.Reason;
  if (base::Contains(dec.Winners, agent_id)) return dec.Reason == "coordinator_pick" ? "coordinator_pick" : "close_match";
  auto gate = dec.Gates.find(agent_id);
  if (gate == dec.Gates.end() || gate->second.Allow) {
    if (dec.Winner.empty() && !dec.Reason.empty()) return dec.Reason;
    return "routed_to_other";
  }
  return gate->second.Reason;
}

// Passing null outputs to Lookup only tests whether the profile is hosted.
bool hostsAgent(const WakeHandler& h, const std::string& agent_id) {
  return h.Profiles && !agent_id.empty() && h.Profiles->Lookup(agent_id, nullptr, nullptr);
}

bool engineReady(const WakeHandler& h) { return h.Daemon && h.Daemon->Routing().SemanticRouting && h.Classifier; }

// --- the decision ------------------------------------------------------------------------

bool applyCoordinatorPick(const AgentWake& wake, const Candidates& running, ResponderDecision& dec) {
  // Keeps picks in the coordinator's order, but only those still running, each once, and at most
  // kMaxResponders. Example: picks [b,x,b,c] with a, b, c running give [b,c]. When nothing is
  // kept, dec is left unchanged and the caller goes on to its own rules.
  if (wake.ChosenResponders.empty() || running.empty()) return false;
  std::vector<std::string> kept;
  for (const auto& id : wake.ChosenResponders) {
    if (kept.size() >= kMaxResponders) break;
    const bool is_running =
        std::any_of(running.begin(), running.end(), [&](const WakeCandidate& c) { return c.AgentID == id; });
    if (is_running && !base::Contains(kept, id)) kept.push_back(id);
  }
  if (kept.empty()) return false;
  dec.Winners = kept;
  dec.Winner = kept.front();
  dec.WinnerSlug = candidateSlug(wake, dec.Winner);
  dec.Reason = "coordinator_pick";
  dec.CoordinatorAgentID = wake.CoordinatorAgentID;
  // A coordinator slug the frame did not send is taken from the candidate list.
  dec.CoordinatorSlug =
      !wake.CoordinatorSlug.empty() ? wake.CoordinatorSlug : candidateSlug(wake, wake.CoordinatorAgentID);
  return true;
}

// running keeps wake.Candidates order after gating, so the first allowed candidate wins alone;
// with nobody running, dec is left as it was.
void orderFallback(WakeHandler& h, const AgentWake& wake, const Candidates& running, ResponderDecision& dec,
                   const std::string& why) {
  if (running.empty()) return;
  dec.Winner = running.front().AgentID;
  dec.WinnerSlug = running.front().Slug;
  dec.Winners = {dec.Winner};
  dec.Reason = "order_fallback";
  if (h.Log) {
    h.Log->Warn("classifier.responder.order_fallback", {{"trace_id", wake.TraceID},
                                                        {"message_id", wake.MessageID},
                                                        {"channel_id", wake.ChannelID},
                                                        {"winner", dec.WinnerSlug},
                                                        {"candidates", running.size()},
                                                        {"why", why}});
  }
}

// Waits at most kResponderSlotWait for an encode slot. The slot is held through both the encode
// and the scoring step, and each has its own time limit. A busy slot or a failed encode skips the
// step.
void withEncodeSlot(WakeHandler& h, const AgentWake& wake, ResponderDecision& dec, const Candidates& running,
                    bool all_local, const ScoreStep& step) {
  std::string failure_reason = "classifier_error";
  base::Error failure;
  bool slot = false;
  if (h.EncodeSem) {
    slot = h.EncodeSem->try_acquire_for(kResponderSlotWait);
    if (!slot) {
      if (h.Metrics && h.Metrics->QueueFull) h.Metrics->QueueFull->Inc();
      failure_reason = "classifier_queue_full";
      failure = base::Error::New("classifier: encode slot busy");
    }
  }
  if (!failure) {
    auto [limit, cancel_limit] = base::WithTimeout(base::Context::Background(), kResponderEncodeLimit);
    const auto encode_start = Clock::now();
    auto msg = h.Classifier ? h.Classifier->Encode(limit, wake.Text)
                            : base::Result<std::vector<float>>(base::Error::New("no text encoder"));
    if (h.Metrics && h.Metrics->EncodeSeconds) h.Metrics->EncodeSeconds->Observe(Clock::now() - encode_start);
    cancel_limit();
    if (!msg.ok()) {
      if (h.Metrics && h.Metrics->ClassifierErrors) h.Metrics->ClassifierErrors->Inc();
      // RecordError returns true when the channel's error streak makes it degraded, which is what
      // this log reports.
      if (h.ChannelErrTracker && h.ChannelErrTracker->RecordError(wake.ChannelID, TimeOf(h.Daemon)) && h.Log) {
        h.Log->Error("classifier.degraded",
                     {{"channel_id", wake.ChannelID}, {"consecutive_errors", kDegradedAfterErrors}});
      }
      failure = msg.error();
    } else {
      if (h.ChannelErrTracker) h.ChannelErrTracker->RecordSuccess(wake.ChannelID);
      auto [score_limit, cancel_score] = base::WithTimeout(base::Context::Background(), kResponderScoreLimit);
      step(score_limit, *msg);
      cancel_score();
    }
  }
  // Released only when it was acquired, so a handler without EncodeSem, or a timed-out wait,
  // releases nothing.
  if (slot) h.EncodeSem->release();
  if (!failure) return;
  if (h.Log) {
    h.Log->Warn("classifier.responder.encode_failed", {{"trace_id", wake.TraceID},
                                                       {"message_id", wake.MessageID},
                                                       {"channel_id", wake.ChannelID},
                                                       {"all_local", all_local},
                                                       {"err", failure}});
  }
  // When every candidate is local, a failed encode still yields a responder in candidate order.
  // Otherwise the decision has no winner and carries the failure's reason.
  if (all_local) {
    orderFallback(h, wake, running, dec, "message encode failed: " + failure.Message());
    return;
  }
  dec.Reason = failure_reason;
  dec.Winner.clear();
  dec.WinnerSlug.clear();
  dec.Winners.clear();
}

// all_local is true when every running candidate is hosted here, and also when nothing is running.
void scoreResponders(WakeHandler& h, const AgentWake& wake, const Candidates& running, ResponderDecision& dec) {
  const bool all_local =
      std::all_of(running.begin(), running.end(), [&](const WakeCandidate& c) { return hostsAgent(h, c.AgentID); });
  const bool ready = engineReady(h);

  // Local candidates are scored with this daemon's own profile vectors;
  // otherwise every candidate is scored with the vector the host sent, so
  // all daemons of the message rank with the same vectors.
  struct scoredCand {
    WakeCandidate c;
    classifier::VecPtr vec;
    float score = 0;
  };
  std::vector<scoredCand> scored;
  for (const auto& c : running) {
    classifier::VecPtr v;
    // Local vectors are used only when the engine is ready, so an all-local set on a daemon
    // without semantic routing scores nobody and falls back to order.
    if (all_local) {
      if (ready) v = h.Profiles->Vec(c.AgentID);
    } else if (auto it = wake.ProfileVecs.find(c.AgentID); it != wake.ProfileVecs.end()) {
      v = std::make_shared<const std::vector<float>>(it->second);
    }
    // Candidates with no vector, or an empty one, drop out of scoring and cannot win through this
    // path.
    if (v && !v->empty()) scored.push_back({c, std::move(v), 0});
  }

  if (scored.empty()) {
    orderFallback(h, wake, running, dec,
                  all_local && !ready ? "semantic routing disabled on this corund" : "no candidate has a profile vector");
    return;
  }
  // With the host's vectors available but no engine here, this daemon picks no winner and leaves
  // the choice to the others.
  if (!ready) {
    dec.Reason = "routed_to_other";
    return;
  }

  const auto& policy = wake.RoutingPolicy;
  // A policy limit below 1 falls back to kDefaultTurnWindowLimit.
  const int window = (policy && policy->TurnWindowLimit >= 1) ? static_cast<int>(policy->TurnWindowLimit)
                                                              : kDefaultTurnWindowLimit;
  withEncodeSlot(h, wake, dec, running, all_local, [&](const base::Context& limit, const std::vector<float>& m) {
    for (auto& sc : scored) {
      float s = classifier::Cosine(*sc.vec, m);
      // The encoder does not watch the limit, so the limit is checked
      // between windows: a slow encoder costs at most one window past it.
      if (all_local && !limit.IsDone()) s = std::max(s, h.turnWindowScore(limit, wake.ChannelID, sc.c.AgentID, window, *sc.vec));
      // Scores are kept to three decimals (0.84449 becomes 0.844), so the ranking, closeToBest and
      // the logged scores all see the same values.
      sc.score = roundScore(s);
      dec.Scores[sc.c.AgentID] = sc.score;
    }
    // Being stable, the sort keeps the running order among equal scores, and that order breaks
    // ties for the winner.
    std::stable_sort(scored.begin(), scored.end(),
                     [](const scoredCand& a, const scoredCand& b) { return a.score > b.score; });
    dec.Winners = {scored.front().c.AgentID};
    // The winner list grows with each following score close to the best, up to kMaxResponders in
    // all. It stops at the first score that is not close, because later scores are no higher.
    for (size_t i = 1; i < scored.size() && i < kMaxResponders; ++i) {
      if (!closeToBest(scored[i].score, scored.front().score)) break;
      dec.Winners.push_back(scored[i].c.AgentID);
    }
    dec.Winner = scored.front().c.AgentID;
    dec.WinnerSlug = scored.front().c.Slug;
    dec.Reason = "best_match";
  });
}

void logResponderDecision(WakeHandler& h, const AgentWake& wake, size_t n, const ResponderDecision& dec) {
  if (!h.Log) return;
  h.Log->Info("classifier.responder.decided", {{"trace_id", wake.TraceID},
                                               {"message_id", wake.MessageID},
                                               {"channel_id", wake.ChannelID},
                                               {"candidates", wake.Candidates.size()},
                                               {"in_running", n},
                                               {"winner", dec.WinnerSlug},
                                               observability::Attr::JSON("winners", JsonStrings(winnerSlugs(wake, dec))),
                                               {"reason", dec.Reason},
                                               observability::Attr::JSON("scores", JsonScores(dec.Scores))});
}

// decideResponder builds the whole decision and fills Gates for every candidate, allowed or not,
// so candidateReason can explain each one.
ResponderDecision decideResponder(WakeHandler& h, const AgentWake& wake) {
  ResponderDecision dec;
  // Every candidate passes the loop gates; those allowed run on.
  Candidates running;
  for (const auto& c : wake.Candidates) {
    classifier::Decision gate =
        h.Gates ? h.Gates->EvaluateFor(c.AgentID, c.Slug, wake) : classifier::Decision{true, "ok", false};
    dec.Gates[c.AgentID] = gate;
    if (gate.Allow) running.push_back(c);
  }
  // Mentioned agents come first and make the coordinator's pick moot.
  const bool mentioned =
      std::any_of(running.begin(), running.end(), [&](const WakeCandidate& c) { return dec.Gates[c.AgentID].MentionBypass; });
  // With a mention, only the mentioned agents stay running, and the coordinator's pick is skipped
  // further down.
  if (mentioned) {
    Candidates only;
    for (const auto& c : running)
      if (dec.Gates[c.AgentID].MentionBypass) only.push_back(c);
    running = std::move(only);
  }
  // Without a coordinator's pick: nobody allowed, one agent, or the best
  // scores.
  if (mentioned || !applyCoordinatorPick(wake, running, dec)) {
    // When nobody is allowed, the reason is that of the first refused candidate in frame order; a
    // frame with no candidates leaves the reason empty.
    if (running.empty()) {
      for (const auto& c : wake.Candidates) {
        const auto& gate = dec.Gates[c.AgentID];
        if (!gate.Allow) {
          dec.Reason = gate.Reason;
          break;
        }
      }
    } else if (running.size() == 1) {
      dec.Winner = running.front().AgentID;
      dec.WinnerSlug = running.front().Slug;
      dec.Winners = {dec.Winner};
      dec.Reason = mentioned ? "mention_bypass_ok" : "sole_agent";
    } else {
      scoreResponders(h, wake, running, dec);
    }
  }
  logResponderDecision(h, wake, running.size(), dec);
  return dec;
}

// --- one frame -----------------------------------------------------------------------------

void handleResponder(WakeHandler& h, const WakePtr& wake_ptr, Clock::time_point start) {
  const AgentWake& wake = *wake_ptr;
  // One decision per message id, shared through the hub.
  ResponderDecision dec;
  auto compute = [&] { return decideResponder(h, wake); };
  if (h.Daemon && h.Daemon->Routing().Responders) dec = h.Daemon->Routing().Responders->Decide(wake.MessageID, compute);
  else dec = compute();

  // The routing report covers the candidates hosted here.
  for (const auto& c : wake.Candidates) {
    // The report lists only candidates hosted here, each with whether it won and its reason.
    if (!hostsAgent(h, c.AgentID)) continue;
    h.Routing.Checked.push_back({c.AgentID, c.Slug, base::Contains(dec.Winners, c.AgentID), candidateReason(c.AgentID, dec)});
  }
  if (!dec.CoordinatorSlug.empty()) {
    h.Routing.Coordinator = dec.CoordinatorSlug;
    h.Routing.CoordinatorID = dec.CoordinatorAgentID;
    h.Routing.Picked = winnerSlugs(wake, dec);
    h.Routing.Note.clear();
    if (!dec.Winners.empty()) {
      // The coordinator's note shown is the one for the lead winner, if the frame carries one.
      if (auto it = wake.CoordinatorNotes.find(dec.Winners.front()); it != wake.CoordinatorNotes.end())
        h.Routing.Note = it->second;
    }
    // The coordinator part is reported by the daemon that hosts the coordinator.
    h.Routing.ReportCoordinator = hostsAgent(h, dec.CoordinatorAgentID);
  }

  // The addressee: the frame's agent, else the first winner hosted here.
  std::string addressee = wake.GlobalAgentID;
  // A frame without its own agent is addressed to the first winner hosted here; when none is
  // hosted, the addressee stays empty and the frame ends in no_wake.
  if (addressee.empty()) {
    for (const auto& id : dec.Winners) {
      if (hostsAgent(h, id)) {
        addressee = id;
        break;
      }
    }
  }
  const std::string slug = candidateSlug(wake, addressee);
  // The decision carries the addressee's own gate verdict when it had one.
  corund::daemon::LoopGateResults gates = NoGateVerdicts();
  if (auto it = dec.Gates.find(addressee); it != dec.Gates.end()) gates = loopGatesVerdict(it->second);

  WakeDecision d;
  d.Wake = wake_ptr;
  // Cosine is set only when the addressee was scored; picks and sole agents leave it at its
  // default.
  if (auto it = dec.Scores.find(addressee); it != dec.Scores.end()) d.Cosine = it->second;
  d.Reason = candidateReason(addressee, dec);
  d.LoopGates = gates;
  d.RecipientAgentID = addressee;
  d.RecipientSlug = slug;

  // The addressee won: it wakes.
  if (!addressee.empty() && base::Contains(dec.Winners, addressee)) {
    if (h.Gates) h.Gates->RecordWakeFor(wake.ThreadID, wake.AuthorKind, wake.AuthorAgentID, addressee);
    if (h.OnWake) h.OnWake(wake.ChannelID, TimeOf(h.Daemon));
    cacheInbox(h.Inbox.get(), wake);
    // The inbox snapshot is taken after cacheInbox, so it includes this frame's message.
    if (h.Inbox)
      d.Messages = std::make_shared<const std::vector<agentproto::Message>>(h.Inbox->Get(wake.ChannelID));
    d.Decision = WakeVerdict::kWake;
    d.DurationMs = MillisSince(start);
    h.emitAndCall(wake_ptr, std::move(d));
    // The descriptor pass starts only when this daemon hosts fewer than two profiles, or has no
    // profile cache.
    if (!h.Profiles || h.Profiles->Len() < 2) startDescriptorPass(h, wake_ptr);
    return;
  }
  // Otherwise the frame closes without a run.
  d.Decision = WakeVerdict::kNoWake;
  d.DurationMs = MillisSince(start);
  h.emitAndReturn(wake_ptr, std::move(d));
}

}  // namespace routing
