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
#include "metrics/counter.h"
#include "metrics/daemon_metrics.h"
#include "metrics/histogram.h"
#include "observability/log.h"
#include "observability/logger.h"

namespace routing {

base::Time TimeOf(const corund::daemon::Daemon* d) { return d ? d->TimeNow() : base::Time::Now(); }

namespace {

using corund::daemon::Daemon;
using corund::daemon::WakeDecision;
using corund::daemon::WakeVerdict;

constexpr auto kErrorWindow = std::chrono::seconds(60);

bool IsBlank(const std::string& s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; });
}


// Gives the slot back when Handle returns, whatever the outcome.
class SlotRelease {
 public:
  explicit SlotRelease(EncodeSlots* slots) : slots_(slots) {}
  ~SlotRelease() {
    if (slots_) slots_->release();
  }
  SlotRelease(const SlotRelease&) = delete;
  SlotRelease& operator=(const SlotRelease&) = delete;

 private:
  EncodeSlots* slots_;
};

float CosineOf(const classifier::VecPtr& a, const std::vector<float>& b) {
  return a ? classifier::Cosine(*a, b) : 0.0f;
}

const agentproto::Vector* VectorOf(const std::map<std::string, agentproto::Vector>& vecs, const std::string& id) {
  auto it = vecs.find(id);
  return it == vecs.end() ? nullptr : &it->second;
}

}  // namespace

// --- error tracker -------------------------------------------------------------------

bool channelErrTracker::RecordError(const std::string& channel, base::Time now) {
  std::lock_guard<std::mutex> lock(mu_);
  auto first = firstErrAt_.find(channel);
  if (first == firstErrAt_.end() || now.Sub(first->second) > kErrorWindow) {
    firstErrAt_[channel] = now;
    consecutive_[channel] = 1;
    degradedEmitted_[channel] = false;
    return false;
  }
  int count = ++consecutive_[channel];
  if (count >= kDegradedAfterErrors && !degradedEmitted_[channel]) {
    degradedEmitted_[channel] = true;
    return true;
  }
  return false;
}

void channelErrTracker::RecordSuccess(const std::string& channel) {
  std::lock_guard<std::mutex> lock(mu_);
  consecutive_.erase(channel);
  firstErrAt_.erase(channel);
  degradedEmitted_.erase(channel);
}

channelErrTracker& processErrTracker() {
  static channelErrTracker tracker;
  return tracker;
}

// --- entry -------------------------------------------------------------------------

void HandleAgentWake(Daemon& d, const corund::daemon::HostConnPtr& conn, const agentproto::AgentWake& wake) {
  // 2. A round-host frame drives the round and makes no decision.
  if (wake.RoundHost) {
    handleRoundHost(d, conn, wake);
    return;
  }
  auto log = d.Log();
  // 3-5. Frames that cannot be routed are dropped without a decision.
  if (!d.Classifier || !d.Gates || !d.Inbox) {
    log->Debug("classifier.HandleAgentWake: routing pipeline not wired",
               {{"channel_id", wake.ChannelID}, {"message_id", wake.MessageID}});
    return;
  }
  if (!d.WakeFn) {
    log->Debug("classifier.HandleAgentWake: WakeFn not wired",
               {{"channel_id", wake.ChannelID}, {"message_id", wake.MessageID}});
    return;
  }
  if (auto err = classifier::ValidateCosineThreshold(d.CosineThreshold)) {
    log->Error("classifier.wake.threshold_invalid",
               {{"channel_id", wake.ChannelID}, {"message_id", wake.MessageID}, {"err", err}});
    return;
  }
  // 6.
  WakeHandler h = handlerFor(d);
  // 7-8. The decision carries the frame past this task (a woken run keeps it).
  auto shared = std::make_shared<const agentproto::AgentWake>(wake);
  h.Handle(shared);
  forwardRouting(d, conn, wake, h.Routing);
}

WakeHandler handlerFor(Daemon& d) {
  WakeHandler h;
  h.Gates = d.Gates;
  h.Classifier = d.Classifier;
  h.Profile = d.Profile;
  h.Profiles = d.Profiles;
  h.Inbox = d.Inbox;
  h.Threshold = d.CosineThreshold;
  h.WakeFn = d.WakeFn;
  h.Log = d.Log();
  h.Metrics = d.DaemonMetrics.get();
  h.ChannelErrTracker = &processErrTracker();
  h.EncodeSem = &d.EncodeSem;
  h.Turns = d.Turns;
  Daemon* hub = &d;
  h.OnWake = [hub](const std::string& channel, base::Time t) { hub->RecordWake(channel, t); };
  h.Daemon = hub;
  return h;
}

// --- Handle ------------------------------------------------------------------------

void WakeHandler::Handle(const WakePtr& wake) {
  if (!wake) return;
  // 1. Every frame is a turn of the channel, whichever path follows.
  if (Turns) {
    Turns->Append(wake->ChannelID, classifier::TurnMessage{wake->MessageID, wake->Text, wake->AuthorKind,
                                                           wake->AuthorAgentID, TimeOf(Daemon)});
  }
  // 2.
  if (!Log) Log = observability::Default();
  const Clock::time_point start = Clock::now();
  // 3. One responder decision per human message with candidates.
  if (wake->RoundID == 0 && wake->AuthorKind == "human" && !wake->Candidates.empty()) {
    handleResponder(*this, wake, start);
    return;
  }
  // 4.
  if (Profiles && Profiles->Len() > 1) {
    handleMultiAgent(*this, wake, start);
    return;
  }
  // 5.
  singleAgent(wake, start);
}

void WakeHandler::singleAgent(const WakePtr& wake_ptr, Clock::time_point start) {
  const agentproto::AgentWake& wake = *wake_ptr;
  auto decide = [&](WakeVerdict verdict, std::string reason, float cosine, const corund::daemon::LoopGateResults& g) {
    WakeDecision d;
    d.Wake = wake_ptr;
    d.Cosine = cosine;
    d.Decision = verdict;
    d.Reason = std::move(reason);
    d.LoopGates = g;
    d.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    return d;
  };

  // 1-2.
  classifier::Decision gate = Gates ? Gates->Evaluate(wake) : classifier::Decision{true, "ok", false};
  const corund::daemon::LoopGateResults gates = loopGatesVerdict(gate);
  if (!gate.Allow) {
    emitAndReturn(wake_ptr, decide(WakeVerdict::kNoWake, gate.Reason, 0, gates));
    return;
  }
  // 3.
  if (Daemon) {
    auto roster = roundRoster(wake);
    if (!roster.empty() && !wake.GlobalAgentID.empty() &&
        std::find(roster.begin(), roster.end(), wake.GlobalAgentID) == roster.end()) {
      emitAndReturn(wake_ptr, decide(WakeVerdict::kNoWake, "not_in_roster", 0, gates));
      return;
    }
  }
  // 4-5. Mentions and round continuations wake without a score.
  const bool continuation = isRoundContinuationWake(&wake);
  float score = 0;
  std::string reason;
  std::unique_ptr<SlotRelease> slot;
  if (!gate.MentionBypass && !continuation) {
    // 6.1 Never wait for a slot.
    if (EncodeSem) {
      if (!EncodeSem->try_acquire()) {
        if (Metrics && Metrics->QueueFull) Metrics->QueueFull->Inc();
        emitAndReturn(wake_ptr, decide(WakeVerdict::kNoWake, "classifier_queue_full", 0, gates));
        return;
      }
      slot = std::make_unique<SlotRelease>(EncodeSem);
    }
    // 6.2 One limit for the message and its window.
    auto [limit, cancel_limit] = base::WithTimeout(base::Context::Background(), kEncodeLimit);
    const auto encode_start = Clock::now();
    auto msg = Classifier ? Classifier->Encode(limit, wake.Text)
                          : base::Result<std::vector<float>>(base::Error::New("no text encoder"));
    if (Metrics && Metrics->EncodeSeconds) Metrics->EncodeSeconds->Observe(Clock::now() - encode_start);
    // 6.3
    if (!msg.ok()) {
      cancel_limit();
      if (Metrics && Metrics->ClassifierErrors) Metrics->ClassifierErrors->Inc();
      Log->Warn("classifier.encode_failed", {{"trace_id", wake.TraceID},
                                             {"message_id", wake.MessageID},
                                             {"channel_id", wake.ChannelID},
                                             {"err", msg.error()}});
      if (ChannelErrTracker && ChannelErrTracker->RecordError(wake.ChannelID, TimeOf(Daemon))) {
        Log->Error("classifier.degraded",
                   {{"channel_id", wake.ChannelID}, {"consecutive_errors", kDegradedAfterErrors}});
      }
      emitAndReturn(wake_ptr, decide(WakeVerdict::kNoWake, "classifier_error", 0, gates));
      return;
    }
    // 6.4
    if (ChannelErrTracker) ChannelErrTracker->RecordSuccess(wake.ChannelID);
    const std::vector<float>& m = *msg;
    // 6.5
    classifier::VecPtr p = Profile ? Profile->Vec() : nullptr;
    score = CosineOf(p, m);
    reason = "cosine_match";
    // 6.6 What the author needs, against the message.
    const bool by_agent = wake.AuthorKind == "agent" && !wake.AuthorAgentID.empty();
    if (by_agent) {
      if (const auto* need = VectorOf(wake.NeedVecs, wake.AuthorAgentID)) {
        float c = classifier::Cosine(*need, m);
        if (c > score) {
          score = c;
          reason = "need_match";
        }
      }
    }
    // 6.7 What the author offers, against what this agent needs.
    if (by_agent && Daemon && Daemon->Need) {
      classifier::VecPtr own_need = Daemon->Need->Vec();
      const auto* offer = VectorOf(wake.OfferVecs, wake.AuthorAgentID);
      if (own_need && !own_need->empty() && offer) {
        float c = classifier::Cosine(*own_need, *offer);
        if (c > score) {
          score = c;
          reason = "offer_match";
        }
      }
    }
    // 6.8-6.9
    const int window = turnWindowLimit(wake);
    float window_score =
        p ? turnWindowScore(limit, wake.ChannelID, Gates ? Gates->SelfAgentID() : std::string(), window, *p) : 0.0f;
    cancel_limit();
    if (window_score > score) {
      score = window_score;
      reason = "turn_window";
    }
    // 6.10-6.11 A score equal to the threshold wakes.
    if (effectiveThreshold(*this, wake) > score) {
      emitAndReturn(wake_ptr, decide(WakeVerdict::kNoWake, "below_threshold", score, gates));
      return;
    }
  }

  // 7. Wake.
  if (Gates) Gates->RecordWake(wake);
  if (OnWake) OnWake(wake.ChannelID, TimeOf(Daemon));
  cacheInbox(Inbox.get(), wake);
  if (continuation) reason = "round_addressed";
  else if (gate.MentionBypass) reason = "mention_bypass_ok";
  WakeDecision d = decide(WakeVerdict::kWake, reason, score, gates);
  if (Inbox) d.Messages = std::make_shared<const std::vector<agentproto::Message>>(Inbox->Get(wake.ChannelID));
  emitAndCall(wake_ptr, std::move(d));
  // 7.7
  startDescriptorPass(*this, wake_ptr);
  // 7.8 The slot, when one was taken, is given back as this returns.
}

// --- handing decisions over ------------------------------------------------------------

void WakeHandler::emitAndReturn(const WakePtr& wake, WakeDecision decision) {
  // The host opened a run for the frame; no agent runs for a no_wake, so
  // close it before anything else can happen.
  if (decision.Decision == WakeVerdict::kNoWake && Daemon && wake && !wake->TraceID.empty())
    global::CompleteAgentRun(*Daemon, wake->TraceID, global::kRunFailed);
  if (WakeFn) (void)WakeFn(decision);
}

void WakeHandler::emitAndCall(const WakePtr& wake, WakeDecision decision) {
  std::string channel = wake ? wake->ChannelID : std::string();
  std::string message = wake ? wake->MessageID : std::string();
  if (!WakeFn) {
    if (Log) Log->Warn("classifier.wake_fn.nil", {{"channel_id", channel}, {"message_id", message}});
    return;
  }
  if (auto err = WakeFn(decision)) {
    if (Log)
      Log->Warn("classifier.wake_fn.error", {{"err", err}, {"channel_id", channel}, {"message_id", message}});
  }
}

// --- helpers -----------------------------------------------------------------------------

void cacheInbox(classifier::Inbox* inbox, const agentproto::AgentWake& wake) {
  if (!inbox) return;
  std::string payload = "{";
  base::json::AppendQuoted(payload, "authorAgentId", false);
  payload += ':';
  base::json::AppendQuoted(payload, wake.AuthorAgentID, false);
  payload += ',';
  base::json::AppendQuoted(payload, "content", false);
  payload += ':';
  base::json::AppendQuoted(payload, wake.Text, false);
  payload += '}';
  agentproto::Message m;
  m.ID = wake.MessageID;
  m.Type = "chat.message";
  m.TS = base::Time::Now();
  m.Payload = agentproto::RawJSON{std::move(payload)};
  inbox->Append(wake.ChannelID, std::move(m));
}

float WakeHandler::turnWindowScore(const base::Context& limit, const std::string& channel_id,
                                   const std::string& agent_id, int window_limit, const std::vector<float>& profile) {
  if (!Turns || !Classifier || profile.empty()) return 0;
  auto turns = Turns->Since(channel_id, agent_id, window_limit);
  if (turns.size() < 2) return 0;
  std::string text = classifier::WindowText(turns);
  if (text.empty()) return 0;
  auto vec = Classifier->Encode(limit, text);
  if (!vec.ok()) return 0;
  return classifier::Cosine(profile, *vec);
}

bool isRoundContinuationWake(const agentproto::AgentWake* wake) {
  return wake && wake->RoundID > 0 && !wake->GlobalAgentID.empty() && wake->MessageID.empty() && IsBlank(wake->Text);
}

std::vector<std::string> WakeHandler::roundRoster(const agentproto::AgentWake& wake) {
  if (!Daemon || wake.RoundID <= 0) return {};
  const auto start = Clock::now();
  const bool policy_present = wake.RoutingPolicy.has_value();
  const bool narrow = policy_present && wake.RoutingPolicy->NarrowRoster;
  // A recorded roster, also an empty one, is the answer; only a round whose
  // policy narrows its roster waits for the round host to record it.
  auto roster = Daemon->RoundRosters.Get(wake.RoundID);
  const bool late = !roster;
  if (late) {
    if (!narrow) return {};
    roster = Daemon->RoundRosters.Await(wake.RoundID, kRosterWait);
  }
  std::vector<std::string> out = roster.value_or(std::vector<std::string>{});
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
  return (policy && policy->CosineThreshold > 0) ? static_cast<float>(policy->CosineThreshold) : h.Threshold;
}

int turnWindowLimit(const agentproto::AgentWake& wake) {
  const auto& policy = wake.RoutingPolicy;
  return (policy && policy->TurnWindowLimit >= 1) ? static_cast<int>(policy->TurnWindowLimit) : kDefaultTurnWindowLimit;
}

corund::daemon::LoopGateResults loopGatesVerdict(const classifier::Decision& d) {
  corund::daemon::LoopGateResults r;
  r.SelfFilter = d.Reason == "self_message" ? "self_message" : "pass";
  r.MessageCap = d.Reason == "message_cap" ? "message_cap" : "pass";
  r.MentionBypass = d.MentionBypass ? "pass" : "n/a";
  r.EdgeCheck = d.Reason == "edge_already_exists" ? "edge_already_exists" : "pass";
  return r;
}

}  // namespace routing
