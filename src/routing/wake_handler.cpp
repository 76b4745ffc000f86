/*
 * Turns each global_agent.wake frame into a wake decision for the receiver. HandleAgentWake passes
 * round-host frames to the round manager. It drops frames when routing state, the receiver or a
 * valid threshold is missing, builds a WakeHandler from the daemon's routing state, runs Handle
 * and then forwards the routing report. Handle records the turn and then picks the responder path,
 * the multi-agent path or the single-agent pipeline. That pipeline applies gates, the roster
 * check, the mention and continuation bypasses, an encode slot, scoring and the threshold. A
 * no_wake decision closes the host's run; a wake decision carries the inbox and starts the
 * descriptor pass.
 */
#include "routing/wake_handler.h"

#include <algorithm>

#include "agentproto/codec.h"
#include "agentproto/global_agent.h"
#include "base/json.h"
#include "classifier/caches.h"
#include "classifier/encoder.h"
#include "classifier/history.h"
#include "classifier/loop_gates.h"
#include "classifier/threshold.h"
#include "global/run_close.h"
#include "manager/round_host.h"
#include "metrics/counter.h"
#include "metrics/daemon_metrics.h"
#include "metrics/histogram.h"
#include "observability/log.h"
#include "observability/logger.h"
#include "routing/round_roster.h"

namespace routing {

// Uses the daemon's clock when there is a daemon, so times agree with its other records; with a
// null daemon it falls back to base::Time::Now.
base::Time TimeOf(const corund::daemon::Daemon* d) { return d ? d->TimeNow() : base::Time::Now(); }

namespace {

using corund::daemon::Daemon;
using corund::daemon::WakeDecision;
using corund::daemon::WakeVerdict;

// Returns true for an empty string, since all_of over an empty range is true. Only ASCII
// whitespace counts.
bool IsBlank(const std::string& s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; });
}


// Gives a taken encode slot back when the scope ends, whatever the outcome.
class SlotRelease {
 public:
  // A null pointer makes the guard do nothing, which matches tryTakeEncodeSlot succeeding when
  // there is no semaphore.
  explicit SlotRelease(EncodeSlots* slots) : slots_(slots) {}
  ~SlotRelease() {
    if (slots_) slots_->release();
  }
  // The guard cannot be copied, so each taken slot is released exactly once.
  SlotRelease(const SlotRelease&) = delete;
  SlotRelease& operator=(const SlotRelease&) = delete;

 private:
  EncodeSlots* slots_;
};

// A missing profile vector scores 0 instead of failing.
float CosineOf(const classifier::VecPtr& a, const std::vector<float>& b) {
  return a ? classifier::Cosine(*a, b) : 0.0f;
}

// The returned pointer points into the map and stays valid only as long as that map does.
const agentproto::Vector* VectorOf(const std::map<std::string, agentproto::Vector>& vecs, const std::string& id) {
  auto it = vecs.find(id);
  return it == vecs.end() ? nullptr : &it->second;
}

// A decision of this frame, timed from the start of Handle.
WakeDecision DecisionOf(const WakePtr& wake, WakeVerdict verdict, std::string reason, float cosine,
                        const corund::daemon::LoopGateResults& gates, Clock::time_point start) {
  WakeDecision d;
  d.Wake = wake;
  d.Cosine = cosine;
  d.Decision = verdict;
  d.Reason = std::move(reason);
  d.LoopGates = gates;
  // Measured from Handle's start up to the moment the decision is built, so it includes gate,
  // encode and scoring time.
  d.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return d;
}

}  // namespace

// --- entry -------------------------------------------------------------------------

void HandleAgentWake(Daemon& d, corund::daemon::WakeReceiver* receiver, const corund::daemon::HostConnPtr& conn,
                     const agentproto::AgentWake& wake) {
  // A round-host frame drives the round and makes no decision.
  if (wake.RoundHost) {
    manager::handleRoundHost(d, conn, wake, narrowRoundRoster);
    return;
  }
  auto log = d.Log();
  // Frames that cannot be routed are dropped without a decision and without
  // closing their run.
  if (!d.Routing().Classifier || !d.Routing().Gates || !d.Routing().Inbox) {
    log->Debug("classifier.HandleAgentWake: routing pipeline not wired",
               {{"channel_id", wake.ChannelID}, {"message_id", wake.MessageID}});
    return;
  }
  if (!receiver) {
    log->Debug("classifier.HandleAgentWake: WakeFn not wired",
               {{"channel_id", wake.ChannelID}, {"message_id", wake.MessageID}});
    return;
  }
  // An invalid configured threshold drops every frame with an error, before Handle and therefore
  // before the turn is recorded.
  if (auto err = classifier::ValidateCosineThreshold(d.Routing().CosineThreshold)) {
    log->Error("classifier.wake.threshold_invalid",
               {{"channel_id", wake.ChannelID}, {"message_id", wake.MessageID}, {"err", err}});
    return;
  }
  WakeHandler h = handlerFor(d, receiver);
  // The decision carries the frame past this task (a woken run keeps it).
  auto shared = std::make_shared<const agentproto::AgentWake>(wake);
  h.Handle(shared);
  // Runs after Handle, so h.Routing holds whatever this frame's path filled in; nothing is sent
  // when no agents were checked.
  forwardRouting(d, conn, wake, h.Routing);
}

// The handler holds raw pointers into the daemon (metrics, error tracker, semaphore, the daemon
// itself, and the one OnWake captures), so it is usable only while the daemon lives.
WakeHandler handlerFor(Daemon& d, corund::daemon::WakeReceiver* receiver) {
  WakeHandler h;
  h.Gates = d.Routing().Gates;
  h.Classifier = d.Routing().Classifier;
  h.Profile = d.Routing().Profile;
  h.Profiles = d.Routing().Profiles;
  h.Inbox = d.Routing().Inbox;
  h.Threshold = d.Routing().CosineThreshold;
  h.Receiver = receiver;
  h.Log = d.Log();
  h.Metrics = d.DaemonMetrics.get();
  h.ChannelErrTracker = &d.Routing().EncodeErrors;
  h.EncodeSem = &d.Routing().EncodeSem;
  h.Turns = d.Routing().Turns;
  Daemon* hub = &d;
  h.OnWake = [hub](const std::string& channel, base::Time t) { hub->Routing().RecordWake(channel, t); };
  h.Daemon = hub;
  return h;
}

// --- Handle ------------------------------------------------------------------------

void WakeHandler::Handle(const WakePtr& wake) {
  // A null frame records no turn and produces no decision.
  if (!wake) return;
  // Every frame is a turn of the channel, whichever path follows.
  if (Turns) {
    // The turn is appended before the path is chosen, so later turn windows include this message,
    // cut to KeptText.
    Turns->Append(wake->ChannelID, classifier::TurnMessage{wake->MessageID, std::string(classifier::KeptText(wake->Text)),
                                                           wake->AuthorKind,
                                                           wake->AuthorAgentID, TimeOf(Daemon)});
  }
  if (!Log) Log = observability::Default();
  const Clock::time_point start = Clock::now();
  // One responder decision per human message with candidates.
  if (wake->RoundID == 0 && wake->AuthorKind == "human" && !wake->Candidates.empty()) {
    handleResponder(*this, wake, start);
    return;
  }
  // More than one local profile selects the multi-agent path; one profile or none selects the
  // single-agent pipeline.
  if (Profiles && Profiles->Len() > 1) {
    handleMultiAgent(*this, wake, start);
    return;
  }
  singleAgent(wake, start);
}

// --- steps the routing paths share ------------------------------------------------------

bool WakeHandler::tryTakeEncodeSlot() {
  // With no semaphore there is no limit: the call succeeds and nothing has to be released.
  if (!EncodeSem) return true;
  if (EncodeSem->try_acquire()) return true;
  // Each refused slot is counted in QueueFull.
  if (Metrics && Metrics->QueueFull) Metrics->QueueFull->Inc();
  return false;
}

base::Result<std::vector<float>> WakeHandler::encodeText(const base::Context& limit, const std::string& text) {
  if (!Classifier) return base::Error::New("no text encoder");
  return Classifier->Encode(limit, text);
}

void WakeHandler::observeEncode(Clock::time_point since) {
  // scoreMessage calls this before checking the result, so failed encodes are timed too.
  if (Metrics && Metrics->EncodeSeconds) Metrics->EncodeSeconds->Observe(Clock::now() - since);
}

void WakeHandler::noteEncodeFailure(const agentproto::AgentWake& wake, const base::Error& err) {
  if (Metrics && Metrics->ClassifierErrors) Metrics->ClassifierErrors->Inc();
  Log->Warn("classifier.encode_failed", {{"trace_id", wake.TraceID},
                                         {"message_id", wake.MessageID},
                                         {"channel_id", wake.ChannelID},
                                         {"err", err}});
  // When the tracker reports that the channel has degraded, an error with the kDegradedAfterErrors
  // count is logged.
  if (ChannelErrTracker && ChannelErrTracker->RecordError(wake.ChannelID, TimeOf(Daemon))) {
    Log->Error("classifier.degraded", {{"channel_id", wake.ChannelID}, {"consecutive_errors", kDegradedAfterErrors}});
  }
}

// --- the single-agent pipeline -------------------------------------------------------------

void WakeHandler::singleAgent(const WakePtr& wake_ptr, Clock::time_point start) {
  const agentproto::AgentWake& wake = *wake_ptr;
  // Every decision of this pipeline carries the served agent's gate verdict.
  const classifier::Decision gate = Gates ? Gates->Evaluate(wake) : classifier::Decision{true, "ok", false};
  const corund::daemon::LoopGateResults gates = loopGatesVerdict(gate);
  // A blocked frame gets no_wake with the gate's own reason and score 0; this also closes its run.
  if (!gate.Allow) {
    emitAndReturn(wake_ptr, DecisionOf(wake_ptr, WakeVerdict::kNoWake, gate.Reason, 0, gates, start));
    return;
  }
  // The roster check runs after the gates, so a gate's reason takes precedence over not_in_roster.
  if (excludedByRoundRoster(wake)) {
    emitAndReturn(wake_ptr, DecisionOf(wake_ptr, WakeVerdict::kNoWake, "not_in_roster", 0, gates, start));
    return;
  }
  // Mentions and round continuations wake without a score: nothing is
  // encoded and no slot is taken.
  const bool continuation = isRoundContinuationWake(&wake);
  if (continuation || gate.MentionBypass) {
    wakeServedAgent(wake_ptr, continuation ? "round_addressed" : "mention_bypass_ok", 0, gates, start);
    return;
  }
  scoreAndWake(wake_ptr, gates, start);
}

bool WakeHandler::excludedByRoundRoster(const agentproto::AgentWake& wake) {
  // Without a daemon there is no roster, so the frame is never excluded. An empty roster or an
  // empty agent id also lets the frame through. roundRoster may block while it waits for a roster.
  if (!Daemon) return false;
  auto roster = roundRoster(wake);
  return !roster.empty() && !wake.GlobalAgentID.empty() &&
         std::find(roster.begin(), roster.end(), wake.GlobalAgentID) == roster.end();
}

void WakeHandler::scoreAndWake(const WakePtr& wake_ptr, const corund::daemon::LoopGateResults& gates,
                               Clock::time_point start) {
  const agentproto::AgentWake& wake = *wake_ptr;
  // A busy encoder is an immediate no_wake, never a wait.
  if (!tryTakeEncodeSlot()) {
    // A busy encoder ends in no_wake "classifier_queue_full", which closes the run.
    emitAndReturn(wake_ptr, DecisionOf(wake_ptr, WakeVerdict::kNoWake, "classifier_queue_full", 0, gates, start));
    return;
  }
  // The slot stays taken until the wake function and the descriptor task
  // have started: no more single-agent wakes start at once than there are
  // slots.
  SlotRelease slot(EncodeSem);
  auto match = scoreMessage(wake);
  if (!match) {
    emitAndReturn(wake_ptr, DecisionOf(wake_ptr, WakeVerdict::kNoWake, "classifier_error", 0, gates, start));
    return;
  }
  // A score equal to the threshold wakes.
  if (effectiveThreshold(*this, wake) > match->score) {
    emitAndReturn(wake_ptr, DecisionOf(wake_ptr, WakeVerdict::kNoWake, "below_threshold", match->score, gates, start));
    return;
  }
  // The reason passed on is the label of whichever source produced the kept score.
  wakeServedAgent(wake_ptr, match->reason, match->score, gates, start);
}

std::optional<WakeHandler::ProfileMatch> WakeHandler::scoreMessage(const agentproto::AgentWake& wake) {
  // One limit for the message and its turn window.
  auto [limit, cancel_limit] = base::WithTimeout(base::Context::Background(), kEncodeLimit);
  const auto encode_start = Clock::now();
  auto msg = encodeText(limit, wake.Text);
  observeEncode(encode_start);
  if (!msg.ok()) {
    cancel_limit();
    noteEncodeFailure(wake, msg.error());
    return std::nullopt;
  }
  // Each successful encode is reported to the channel's error tracker.
  if (ChannelErrTracker) ChannelErrTracker->RecordSuccess(wake.ChannelID);
  const std::vector<float>& m = *msg;
  classifier::VecPtr p = Profile ? Profile->Vec() : nullptr;
  // The starting score is the profile cosine, or 0 without a profile. Each later source is offered
  // to best through Raise with its own reason label.
  ProfileMatch best{CosineOf(p, m), "cosine_match"};
  raiseByAuthorVectors(wake, m, best);
  // The turn window is scored only when there is a profile vector, and it is looked up for this
  // agent's id taken from the gates.
  if (p) {
    const std::string self = Gates ? Gates->SelfAgentID() : std::string();
    best.Raise(turnWindowScore(limit, wake.ChannelID, self, turnWindowLimit(wake), *p), "turn_window");
  }
  cancel_limit();
  return best;
}

void WakeHandler::raiseByAuthorVectors(const agentproto::AgentWake& wake, const std::vector<float>& message,
                                       ProfileMatch& best) {
  // Author vectors apply only to agent-authored frames that carry an author id.
  if (wake.AuthorKind != "agent" || wake.AuthorAgentID.empty()) return;
  // What the author needs, against the message.
  if (const auto* need = VectorOf(wake.NeedVecs, wake.AuthorAgentID))
    best.Raise(classifier::Cosine(*need, message), "need_match");
  // What the author offers, against what this agent needs.
  if (!Daemon || !Daemon->Routing().Need) return;
  // The offer score is skipped when this agent's need vector is null or empty, or when the author
  // sent no offer vector.
  classifier::VecPtr own_need = Daemon->Routing().Need->Vec();
  const auto* offer = VectorOf(wake.OfferVecs, wake.AuthorAgentID);
  if (own_need && !own_need->empty() && offer) best.Raise(classifier::Cosine(*own_need, *offer), "offer_match");
}

void WakeHandler::wakeServedAgent(const WakePtr& wake_ptr, const std::string& reason, float score,
                                  const corund::daemon::LoopGateResults& gates, Clock::time_point start) {
  const agentproto::AgentWake& wake = *wake_ptr;
  if (Gates) Gates->RecordWake(wake);
  if (OnWake) OnWake(wake.ChannelID, TimeOf(Daemon));
  cacheInbox(Inbox.get(), wake);
  // The decision carries the channel's inbox, this message included.
  WakeDecision d = DecisionOf(wake_ptr, WakeVerdict::kWake, reason, score, gates, start);
  if (Inbox) d.Messages = std::make_shared<const std::vector<agentproto::Message>>(Inbox->Get(wake.ChannelID));
  emitAndCall(wake_ptr, std::move(d));
  // The descriptor pass starts only after the receiver has been given the wake decision.
  startDescriptorPass(*this, wake_ptr);
}

// --- handing decisions over ------------------------------------------------------------

void WakeHandler::emitAndReturn(const WakePtr& wake, WakeDecision decision) {
  // The host opened a run for the frame; no agent runs for a no_wake, so
  // close it before anything else can happen.
  if (decision.Decision == WakeVerdict::kNoWake && Daemon && wake && !wake->TraceID.empty())
    global::CompleteAgentRun(*Daemon, wake->TraceID, global::kRunFailed);
  // The run is closed even without a receiver. In that case the decision is dropped silently here,
  // whereas emitAndCall logs wake_fn.nil.
  if (!Receiver) return;
  // A receiver error is only logged; the decision is not retried.
  if (auto err = Receiver->Receive(decision); err && Log) {
    Log->Warn("classifier.wake_fn.error", {{"err", err},
                                           {"channel_id", wake ? wake->ChannelID : std::string()},
                                           {"message_id", wake ? wake->MessageID : std::string()}});
  }
}

void WakeHandler::emitAndCall(const WakePtr& wake, WakeDecision decision) {
  // The ids are copied up front so the log fields also work with a null frame.
  std::string channel = wake ? wake->ChannelID : std::string();
  std::string message = wake ? wake->MessageID : std::string();
  if (!Receiver) {
    if (Log) Log->Warn("classifier.wake_fn.nil", {{"channel_id", channel}, {"message_id", message}});
    return;
  }
  if (auto err = Receiver->Receive(decision)) {
    if (Log)
      Log->Warn("classifier.wake_fn.error", {{"err", err}, {"channel_id", channel}, {"message_id", message}});
  }
}

// --- helpers -----------------------------------------------------------------------------

void cacheInbox(classifier::Inbox* inbox, const agentproto::AgentWake& wake) {
  if (!inbox) return;
  // Hand-built JSON: author "a1" and text "hi" give {"authorAgentId":"a1","content":"hi"}.
  std::string payload = "{";
  base::json::AppendQuoted(payload, "authorAgentId", false);
  payload += ':';
  base::json::AppendQuoted(payload, wake.AuthorAgentID, false);
  payload += ',';
  base::json::AppendQuoted(payload, "content", false);
  payload += ':';
  // Only the prefix that routing and the descriptor's history read is kept.
  base::json::AppendQuoted(payload, classifier::KeptText(wake.Text), false);
  payload += '}';
  agentproto::Message m;
  m.ID = wake.MessageID;
  m.Type = "chat.message";
  // Stamped with base::Time::Now rather than the daemon clock that TimeOf uses.
  m.TS = base::Time::Now();
  m.Payload = agentproto::RawJSON{std::move(payload)};
  inbox->Append(wake.ChannelID, std::move(m));
}

float WakeHandler::turnWindowScore(const base::Context& limit, const std::string& channel_id,
                                   const std::string& agent_id, int window_limit, const std::vector<float>& profile) {
  if (!Turns || !Classifier || profile.empty()) return 0;
  // Fewer than two turns, empty window text or a failed encode each score 0. Failures here are not
  // counted as encode failures.
  auto turns = Turns->Since(channel_id, agent_id, window_limit);
  if (turns.size() < 2) return 0;
  std::string text = classifier::WindowText(turns);
  if (text.empty()) return 0;
  auto vec = Classifier->Encode(limit, text);
  if (!vec.ok()) return 0;
  return classifier::Cosine(profile, *vec);
}

bool isRoundContinuationWake(const agentproto::AgentWake* wake) {
  // Example: RoundID 3, GlobalAgentID "x", an empty MessageID and Text " \n" make a continuation;
  // any non-blank text does not.
  return wake && wake->RoundID > 0 && !wake->GlobalAgentID.empty() && wake->MessageID.empty() && IsBlank(wake->Text);
}

std::vector<std::string> WakeHandler::roundRoster(const agentproto::AgentWake& wake) {
  // A frame outside a round has no roster.
  if (!Daemon || wake.RoundID <= 0) return {};
  const auto start = Clock::now();
  const bool policy_present = wake.RoutingPolicy.has_value();
  const bool narrow = policy_present && wake.RoutingPolicy->NarrowRoster;
  // A recorded roster, also an empty one, is the answer; only a round whose
  // policy narrows its roster waits for the round host to record it.
  auto roster = Daemon->Runs().RoundRosters.Get(wake.RoundID);
  const bool late = !roster;
  if (late) {
    // With no recorded roster and no narrowing policy, the result is empty at once. A narrowing
    // round waits up to kRosterWait and may still get nothing, which gives an empty list.
    if (!narrow) return {};
    roster = Daemon->Runs().RoundRosters.Await(wake.RoundID, kRosterWait);
  }
  std::vector<std::string> out = roster.value_or(std::vector<std::string>{});
  // Every lookup for a round frame is logged, including how long it waited.
  if (Log) {
    Log->Info("roster.lookup",
              {{"round_id", wake.RoundID},
               {"policy_present", policy_present},
               {"policy_narrow", narrow},
               {"late", late},
               {"roster_len", out.size()},
               {"wake_agent", wake.GlobalAgentID},
               {"waited_ms", std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()}});
  }
  return out;
}

float effectiveThreshold(const WakeHandler& h, const agentproto::AgentWake& wake) {
  const auto& policy = wake.RoutingPolicy;
  // The policy's threshold applies only when it is above 0. Example: a policy value of 0.5
  // overrides a handler threshold of 0.3, while 0 keeps 0.3.
  return (policy && policy->CosineThreshold > 0) ? static_cast<float>(policy->CosineThreshold) : h.Threshold;
}

int turnWindowLimit(const agentproto::AgentWake& wake) {
  const auto& policy = wake.RoutingPolicy;
  // A policy limit below 1, or no policy at all, uses kDefaultTurnWindowLimit.
  return (policy && policy->TurnWindowLimit >= 1) ? static_cast<int>(policy->TurnWindowLimit) : kDefaultTurnWindowLimit;
}

corund::daemon::LoopGateResults loopGatesVerdict(const classifier::Decision& d) {
  corund::daemon::LoopGateResults r;
  // Only the field that matches the gate's reason shows it; the others read "pass". MentionBypass
  // reads "n/a" when there was no bypass.
  r.SelfFilter = d.Reason == "self_message" ? "self_message" : "pass";
  r.MessageCap = d.Reason == "message_cap" ? "message_cap" : "pass";
  r.MentionBypass = d.MentionBypass ? "pass" : "n/a";
  r.EdgeCheck = d.Reason == "edge_already_exists" ? "edge_already_exists" : "pass";
  return r;
}

}  // namespace routing
