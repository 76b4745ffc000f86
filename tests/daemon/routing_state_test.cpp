// The hub's routing records: silence warnings over an injected clock, the
// routing report gate, and the routing state New builds.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "classifier/caches.h"
#include "classifier/encoder.h"
#include "classifier/eval_log.h"
#include "classifier/history.h"
#include "classifier/loop_gates.h"
#include "daemon/daemon.h"
#include "metrics/counter.h"
#include "metrics/daemon_metrics.h"
#include "observability/logger.h"

namespace corund::daemon {
namespace {

using namespace std::chrono_literals;

// Keeps every log line under a mutex, because a sweeper thread writes while the test reads. With
// parses each line as JSON and returns those whose "msg" equals the given text. Lines that fail to
// parse are skipped.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  std::shared_ptr<observability::Logger> Logger() {
    observability::Logger::Options o;
    o.level = observability::Level::kDebug;
    o.sinks.push_back([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu);
      lines.emplace_back(line);
    });
    return std::make_shared<observability::Logger>(o);
  }
  std::vector<base::json::Value> With(const std::string& msg) {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<base::json::Value> out;
    for (const auto& l : lines) {
      auto v = base::json::Parse(l);
      if (v.ok() && (*v)["msg"] == msg) out.push_back(*v);
    }
    return out;
  }
};

// The threshold is 30 minutes. At 29m59s nothing is reported and at exactly 30m c1 is. At 45m c1
// is not repeated, because that silence was already warned about. The metric counts warnings, not
// sweeps.
TEST(SilenceSweep, WarnsOncePerSilence) {
  Lines log;
  Daemon d;
  d.Logger = log.Logger();
  d.DaemonMetrics = metrics::NewDaemonMetrics();
  const base::Time t0 = base::Time::FromUnix(1'700'000'000);
  d.Routing().RecordWake("c1", t0);
  d.Routing().RecordWake("", t0);  // no channel, nothing recorded

  EXPECT_TRUE(d.sweep(t0.Add(29min + 59s)).empty());
  EXPECT_EQ(d.sweep(t0.Add(30min)), std::vector<std::string>{"c1"});
  EXPECT_TRUE(d.sweep(t0.Add(45min)).empty());  // this silence was reported
  EXPECT_EQ(d.DaemonMetrics->SilenceWarnings->Load(), 1);

  auto warned = log.With("corund.agent_silence");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["level"], "WARN");
  EXPECT_EQ(warned[0]["channel_id"], "c1");
  EXPECT_EQ(warned[0]["last_wake"], t0.Format());
  // The duration is logged as integer nanoseconds from the last wake to the sweep time: 30 minutes
  // gives 1800000000000.
  EXPECT_EQ(warned[0]["silence_duration"], std::chrono::nanoseconds(30min).count());

  // A newer wake, then 30 more quiet minutes: warned again.
  const base::Time t1 = t0.Add(50min);
  // A newer wake starts a new silence, so the once-per-silence mark no longer holds it back.
  d.Routing().RecordWake("c1", t1);
  EXPECT_TRUE(d.sweep(t1.Add(10min)).empty());
  EXPECT_EQ(d.sweep(t1.Add(30min)), std::vector<std::string>{"c1"});
  EXPECT_EQ(d.DaemonMetrics->SilenceWarnings->Load(), 2);
  // Still empty a day later: c1's current silence was already reported, and no other channel was
  // ever recorded.
  EXPECT_EQ(d.sweep(t1.Add(24h)).size(), 0u);  // a channel that never had a wake never appears
}

// d.Now is fixed 31 minutes after the wake, so the first tick already sees a silence. The loop
// polls for up to about 2 s before cancelling. Exactly one warning shows that later ticks do not
// repeat it. The join only returns because the sweeper stops when its context is cancelled.
TEST(SilenceSweep, SweeperTicksUntilItsContextEnds) {
  Daemon d;
  Lines log;
  d.Logger = log.Logger();
  const base::Time t0 = base::Time::FromUnix(1'700'000'000);
  d.Now = [t0] { return t0.Add(31min); };
  d.Routing().RecordWake("c", t0);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread sweeper([&, ctx = ctx] { d.silenceSweeper(ctx, 5ms); });
  for (int i = 0; i < 400 && log.With("corund.agent_silence").empty(); ++i) std::this_thread::sleep_for(5ms);
  cancel();
  sweeper.join();
  EXPECT_EQ(log.With("corund.agent_silence").size(), 1u);
}

// Only the previous id is kept. A repeat of it is suppressed and any change reports. An empty id
// always reports, even twice in a row, as in the last two entries.
TEST(RoutingReportGate, OnlyTheLastIdIsRemembered) {
  Daemon d;
  std::vector<bool> got;
  for (const char* id : {"A", "A", "B", "A", "", ""}) got.push_back(d.Routing().ShouldReportRouting(id));
  EXPECT_EQ(got, (std::vector<bool>{true, false, true, true, true, true}));
}

// Without a data dir, Build leaves EvalLog null and logs the warning once. The checks pin the
// sizes Build picks: inbox 20, turns 50, message cap 20. They also check that the threshold and
// encoder passed in are stored and that profiles and need vector start empty.
TEST(RoutingState, SizesEvalLogAndTheNoDataDirWarning) {
  Lines log;
  Daemon d;
  d.Logger = log.Logger();
  auto enc = std::make_shared<classifier::MockEncoder>();
  d.Routing().Build(enc, false, 0.5f, "", d.Log());
  EXPECT_EQ(d.Routing().EvalLog, nullptr);
  EXPECT_EQ(log.With("corund: no --data-dir; the routing eval log and threshold.json are off").size(), 1u);
  EXPECT_EQ(d.Routing().Inbox->Max(), 20u);
  EXPECT_EQ(d.Routing().Turns->Max(), 50u);
  EXPECT_EQ(d.Routing().Gates->MessageCap(), 20);
  EXPECT_FLOAT_EQ(d.Routing().CosineThreshold, 0.5f);
  EXPECT_EQ(d.Routing().Classifier, enc);
  EXPECT_EQ(d.Routing().Profiles->Len(), 0u);
  EXPECT_EQ(d.Routing().Need->Vec(), nullptr);

  // Eight slots, taken without waiting.
  int taken = 0;
  while (taken < 20 && d.Routing().EncodeSem.try_acquire()) ++taken;
  EXPECT_EQ(taken, 8);
  // Permits are handed back so the daemon is left as Build made it.
  d.Routing().EncodeSem.release(taken);

  Daemon with_dir;
  with_dir.Logger = log.Logger();
  // With a data dir, the eval log is eval.jsonl inside it, and one info line records that path.
  with_dir.Routing().Build(enc, true, 0.65f, "/tmp/some-data", with_dir.Log());
  ASSERT_NE(with_dir.Routing().EvalLog, nullptr);
  EXPECT_EQ(with_dir.Routing().EvalLog->Path(), "/tmp/some-data/eval.jsonl");
  auto info = log.With("corund: routing eval log");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0]["eval_log.path"], "/tmp/some-data/eval.jsonl");
}

}  // namespace
}  // namespace corund::daemon
