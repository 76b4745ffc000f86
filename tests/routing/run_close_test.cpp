// Closing runs: only with a run id, a host and a bearer, in a task of its
// own; and the wake function's recipient check.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "agentproto/global_agent.h"
#include "base/files.h"
#include "base/sync.h"
#include "classifier/eval_log.h"
#include "daemon/daemon.h"
#include "global/run_close.h"
#include "global/wake.h"
#include "metrics/counter.h"
#include "metrics/daemon_metrics.h"
#include "runtimes/run_stream.h"
#include "runtimes/runtime.h"

namespace {

using namespace std::chrono_literals;
using corund::daemon::Daemon;

// A serve session that is never started.
struct StandInServe : runtimes::Runtime {
  std::string Name() const override { return "opencode"; }
  // A run that ends at once without an event.
  base::Result<std::shared_ptr<runtimes::RunHandle>> Start(const base::Context& ctx, const std::string&,
                                                           const runtimes::RunInput&) override {
    auto run = std::make_shared<runtimes::RunStream>(ctx, 1);
    run->End({});
    return std::shared_ptr<runtimes::RunHandle>(run);
  }
};

struct Closes {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> got;
  base::Signal one;
  void Install(Daemon& d) {
    d.RunCloseHook = [this](const std::string& run, const std::string& status) {
      std::lock_guard<std::mutex> lock(mu);
      got.emplace_back(run, status);
      one.Raise();
    };
  }
};

TEST(RunClose, NeedsRunIdHostAndBearer) {
  Daemon d;
  Closes closes;
  closes.Install(d);
  global::MarkRunTerminal(d, "r1", "failed");  // no host, no bearer
  d.Host = "ws://127.0.0.1:1/api/internal/corund/connect";
  global::CompleteAgentRun(d, "r1", "failed");  // no bearer
  d.Bearer.Store("b");
  global::MarkRunTerminal(d, "", "failed");  // no run id
  global::MarkRunTerminal(d, "r2", "succeeded");
  ASSERT_TRUE(closes.one.WaitFor(10s));
  std::this_thread::sleep_for(50ms);
  std::lock_guard<std::mutex> lock(closes.mu);
  EXPECT_EQ(closes.got, (std::vector<std::pair<std::string, std::string>>{{"r2", "succeeded"}}));
}

TEST(RealWakeFn, RecipientMismatchClosesTheRunAndRecordsNothing) {
  Daemon d;
  Closes closes;
  closes.Install(d);
  d.Host = "ws://127.0.0.1:1/api/internal/corund/connect";
  d.Bearer.Store("b");
  d.DaemonMetrics = metrics::NewDaemonMetrics();
  char t[] = "/tmp/wakefn-XXXXXX";
  std::string dir = ::mkdtemp(t);
  d.Routing().EvalLog = classifier::NewEvalLog(dir + "/eval.jsonl");

  auto wake = std::make_shared<agentproto::AgentWake>();
  wake->TraceID = "tr";
  wake->GlobalAgentID = "A";
  corund::daemon::WakeDecision dec;
  dec.Wake = wake;
  dec.Decision = corund::daemon::WakeVerdict::kWake;
  dec.RecipientAgentID = "B";
  base::Error err = global::RealWakeFn(d, dec);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(global::ErrWakeRecipientMismatch()));
  EXPECT_EQ(err.Message(), "wake recipient is not the wake's addressee: wake addressed to A, decision names B");
  ASSERT_TRUE(closes.one.WaitFor(10s));
  EXPECT_EQ(closes.got.at(0), (std::pair<std::string, std::string>{"tr", "failed"}));
  EXPECT_FALSE(base::FileExists(dir + "/eval.jsonl"));

  // Without a recipient the addressee runs (on the shared OpenCode serve
  // session, stood in for here); an empty decision counts as
  // no_wake "default"; a decision without a frame does nothing at all.
  dec.RecipientAgentID = "";
  d.Serve().Session.Store(std::make_shared<StandInServe>());
  EXPECT_FALSE(global::RealWakeFn(d, dec));
  EXPECT_FALSE(global::RealWakeFn(d, corund::daemon::WakeDecision{.Wake = wake}));
  EXPECT_FALSE(global::RealWakeFn(d, corund::daemon::WakeDecision{}));
  auto* counts = d.DaemonMetrics->WakeDecisions;
  EXPECT_EQ(counts->WithLabelValues({"wake", "default"})->Load(), 1);
  EXPECT_EQ(counts->WithLabelValues({"no_wake", "default"})->Load(), 1);
  auto log = base::ReadFile(dir + "/eval.jsonl");
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(std::count(log->begin(), log->end(), '\n'), 2);
  EXPECT_NE(log->find("\"decision\":\"no_wake\",\"reason\":\"default\""), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
