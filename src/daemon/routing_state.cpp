/*
 * Holds routing state between frames. ChannelErrorTracker counts encoder failures per channel
 * within a window and signals degradation once. RoutingState builds the classifier caches over one
 * encoder, records each channel's last wake, sweeps for silent channels and lets one routing
 * report through per message id. The wake table and the last reported id each sit behind their own
 * Synchronized, and the sweep picks channels under the lock but logs and counts outside it.
 */
#include "daemon/routing_state.h"

#include "base/files.h"
#include "classifier/caches.h"
#include "classifier/encoder.h"
#include "classifier/eval_log.h"
#include "classifier/history.h"
#include "classifier/loop_gates.h"
#include "classifier/routing_state.h"
#include "metrics/counter.h"
#include "observability/logger.h"

namespace corund::daemon {

namespace {

// A channel whose agents used to wake and that has had no wake for this
// long is worth a warning.
constexpr std::chrono::minutes kSilenceAfter{30};

}  // namespace

bool ChannelErrorTracker::RecordError(const std::string& channel, base::Time now) {
  std::lock_guard<std::mutex> lock(mu_);
  auto first = firstErrAt_.find(channel);
  // A window starts at a channel's first failure, or when the window's first failure is over 60 s
  // old. For example, failures at 0 s and 70 s: the second resets the count to 1. A failure at
  // exactly 60 s still counts in the window.
  if (first == firstErrAt_.end() || now.Sub(first->second) > kEncodeErrorWindow) {
    firstErrAt_[channel] = now;
    consecutive_[channel] = 1;
    degradedEmitted_[channel] = false;
    return false;
  }
  int count = ++consecutive_[channel];
  // For example, failures at 0, 10, 20, 30 and 40 s: the fifth returns true. A sixth returns
  // false, because degradedEmitted_ stays set until a new window starts.
  if (count >= kDegradedAfterErrors && !degradedEmitted_[channel]) {
    degradedEmitted_[channel] = true;
    return true;
  }
  return false;
}

void ChannelErrorTracker::RecordSuccess(const std::string& channel) {
  std::lock_guard<std::mutex> lock(mu_);
  // Clearing all three maps makes the next failure open a fresh window.
  consecutive_.erase(channel);
  firstErrAt_.erase(channel);
  degradedEmitted_.erase(channel);
}

// Every cache shares the one encoder. EvalLog is assigned only with a data folder; otherwise it
// keeps whatever it held.
void RoutingState::Build(std::shared_ptr<classifier::Encoder> encoder, bool semantic, float threshold,
                         const std::string& data_dir, const std::shared_ptr<observability::Logger>& log) {
  Classifier = encoder;
  SemanticRouting = semantic;
  CosineThreshold = threshold;
  Profile = std::make_shared<classifier::ProfileCache>(encoder);
  Profiles = classifier::NewProfileSet(encoder);
  Need = std::make_shared<classifier::NeedCache>(encoder);
  Offer = std::make_shared<classifier::NeedCache>(encoder);
  Inbox = classifier::NewInbox(classifier::kInboxPerChannel);
  Turns = classifier::NewTurnBuffer(classifier::kTurnsPerChannel);
  Gates = std::make_shared<classifier::LoopGates>(classifier::kDefaultMessageCap);
  Responders = std::make_shared<classifier::ResponderStore>();
  if (!data_dir.empty()) {
    EvalLog = classifier::NewEvalLog(base::JoinPath(data_dir, classifier::kEvalLogFile));
    log->Info("corund: routing eval log", {{"eval_log.path", EvalLog->Path()}});
  } else {
    log->Warn("corund: no --data-dir; the routing eval log and threshold.json are off");
  }
}

void RoutingState::RecordWake(const std::string& channel_id, base::Time t) {
  if (channel_id.empty()) return;
  // Each call overwrites the channel's time, so only the latest wake is kept.
  wakeTimes_.With([&](WakeTimes& w) { w.lastWake[channel_id] = t; });
}

std::vector<std::string> RoutingState::SweepSilence(base::Time now, const std::shared_ptr<observability::Logger>& log,
                                                    metrics::Counter* warnings) {
  // Chosen under the lock, warned about outside it.
  std::vector<std::pair<std::string, base::Time>> silent;
  wakeTimes_.With([&](WakeTimes& w) {
    for (const auto& [channel, last] : w.lastWake) {
      // A wake under 30 minutes old is not silent yet.
      if (now.Sub(last) < kSilenceAfter) continue;
      // A stored time not older than the last wake means this wake was already warned about, so
      // the warning waits for a newer wake to go silent.
      if (auto it = w.silenceAlertFor.find(channel); it != w.silenceAlertFor.end() && !(it->second < last)) continue;
      w.silenceAlertFor[channel] = last;
      silent.emplace_back(channel, last);
    }
  });
  std::vector<std::string> warned;
  for (const auto& [channel, last] : silent) {
    warned.push_back(channel);
    // warnings may be null; then only the log records the warning.
    if (warnings) warnings->Inc();
    log->Warn("corund.agent_silence",
              {{"channel_id", channel}, {"last_wake", last}, {"silence_duration", now.Sub(last)}});
  }
  return warned;
}

bool RoutingState::ShouldReportRouting(const std::string& message_id) {
  // An empty id is always reported.
  if (message_id.empty()) return true;
  return lastReportedMessage_.With([&](std::string& last) {
    // Only one id is kept, so interleaved ids A, B, A are each reported.
    if (message_id == last) return false;
    last = message_id;
    return true;
  });
}

}  // namespace corund::daemon
