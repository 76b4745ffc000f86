// The hub's side of wake routing: building the routing state at start-up,
// the last-wake table behind the silence warnings and the routing report
// gate.
#include "base/files.h"
#include "classifier/caches.h"
#include "classifier/encoder.h"
#include "classifier/eval_log.h"
#include "classifier/history.h"
#include "classifier/loop_gates.h"
#include "classifier/routing_state.h"
#include "daemon/daemon.h"
#include "metrics/daemon_metrics.h"
#include "metrics/counter.h"
#include "observability/logger.h"

namespace corund::daemon {

namespace {

// A channel whose agents used to wake and that has had no wake for this
// long is worth a warning.
constexpr std::chrono::minutes kSilenceAfter{30};

}  // namespace

// Sets the daemon's routing fields in one pass, with every cache built over the same encoder. The
// eval log is created only when data_dir is non-empty; otherwise d.EvalLog is not touched.
void BuildRoutingState(Daemon& d, std::shared_ptr<classifier::Encoder> encoder, bool semantic, float threshold,
                       const std::string& data_dir) {
  d.Classifier = encoder;
  d.SemanticRouting = semantic;
  d.CosineThreshold = threshold;
  d.Profile = std::make_shared<classifier::ProfileCache>(encoder);
  d.Profiles = classifier::NewProfileSet(encoder);
  d.Need = std::make_shared<classifier::NeedCache>(encoder);
  d.Offer = std::make_shared<classifier::NeedCache>(encoder);
  d.Inbox = classifier::NewInbox(classifier::kInboxPerChannel);
  d.Turns = classifier::NewTurnBuffer(classifier::kTurnsPerChannel);
  d.Gates = std::make_shared<classifier::LoopGates>(classifier::kDefaultMessageCap);
  d.Responders = std::make_shared<classifier::ResponderStore>();
  if (!data_dir.empty()) {
    // The log file is kEvalLogFile inside the data folder, and its path is logged once.
    d.EvalLog = classifier::NewEvalLog(base::JoinPath(data_dir, classifier::kEvalLogFile));
    d.Log()->Info("corund: routing eval log", {{"eval_log.path", d.EvalLog->Path()}});
  } else {
    d.Log()->Warn("corund: no --data-dir; the routing eval log and threshold.json are off");
  }
}

void Daemon::RecordWake(const std::string& channel_id, base::Time t) {
  if (channel_id.empty()) return;
  // Each wake overwrites the time, so only the latest wake per channel is kept.
  lastWake.With([&](WakeTimes& w) { w.lastWake[channel_id] = t; });
}

std::vector<std::string> Daemon::sweep(base::Time now) {
  // Chosen under the lock, warned about outside it.
  std::vector<std::pair<std::string, base::Time>> silent;
  lastWake.With([&](WakeTimes& w) {
    for (const auto& [channel, last] : w.lastWake) {
      // For example, a last wake 29 minutes ago is skipped, while one 30 minutes ago or older goes
      // on.
      if (now.Sub(last) < kSilenceAfter) continue;
      // silenceAlertFor stores the wake time already warned about. For example, a wake at t is
      // warned once at t+30 min, and again only after a newer wake than t goes silent.
      if (auto it = w.silenceAlertFor.find(channel); it != w.silenceAlertFor.end() && !(it->second < last)) continue;
      // Recorded under the lock, so a concurrent sweep cannot warn about the same wake twice.
      w.silenceAlertFor[channel] = last;
      silent.emplace_back(channel, last);
    }
  });
  std::vector<std::string> warned;
  for (const auto& [channel, last] : silent) {
    warned.push_back(channel);
    // The counter moves only when the metrics and their silence counter exist.
    if (DaemonMetrics && DaemonMetrics->SilenceWarnings) DaemonMetrics->SilenceWarnings->Inc();
    Log()->Warn("corund.agent_silence",
                {{"channel_id", channel}, {"last_wake", last}, {"silence_duration", now.Sub(last)}});
  }
  return warned;
}

// Each pass first waits interval on ctx, so the first sweep comes one interval after start. The
// loop ends once WaitFor returns true. Now, when set, replaces the wall clock.
void Daemon::silenceSweeper(const base::Context& ctx, std::chrono::nanoseconds interval) {
  while (!ctx.WaitFor(interval)) sweep(Now ? Now() : base::Time::Now());
}

bool Daemon::ShouldReportRouting(const std::string& message_id) {
  // An empty id is always reported, since it cannot be told apart.
  if (message_id.empty()) return true;
  return RoutingLastID.With([&](std::string& last) {
    // Only the last id is kept, so ids arriving as A, B, A are reported three times.
    if (message_id == last) return false;
    last = message_id;
    return true;
  });
}

}  // namespace corund::daemon
