// The descriptor service's lifecycle tasks over a scripted service: the
// supervisor's restarts and back-off, the refresher against the test host,
// the budget re-enabler, and the round manager's emitter and source.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>

#include "agentproto/global_agent.h"
#include "daemon/daemon.h"
#include "global/descriptor_lifecycle.h"
#include "observability/logger.h"
#include "testhost/testhost.h"

namespace global {
namespace {

using namespace std::chrono_literals;

class FakeDescriptor : public DescriptorService {
 public:
  FakeDescriptor() {
    observability::Logger::Options o;
    o.level = observability::Level::kDebug;
    o.sinks.push_back([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu);
      log_text += line;
    });
    log = std::make_shared<observability::Logger>(o);
  }
  base::Error Run(const base::Context& ctx) override {
    if (crashes.fetch_sub(1) > 0) throw std::runtime_error("descriptor exploded");
    ++clean_runs;
    ctx.Wait();
    return ctx.Err();
  }
  std::shared_ptr<observability::Logger> Log() const override { return log; }
  bool ClearDisabled() override { return disabled.exchange(false); }
  bool Disabled() const override { return disabled.load(); }
  bool BudgetExceeded() const override { return exceeded.load(); }
  void UpdateConfig(const OrchestratorSettings& s) override {
    std::lock_guard<std::mutex> lock(mu);
    applied.push_back(s);
  }
  DescriptorHostSettings HostSettings() const override { return host; }
  std::map<std::string, DescriptorTexts> Snapshot() const override { return cache; }
  void OnMessage(const base::Context&, const agentproto::AgentWake& wake) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      calls.push_back("pass " + wake.ChannelID);
    }
    if (wake.Text == "explode") throw std::runtime_error("pass exploded");
  }
  void AddServedAgent(const std::string& id) override { Record("add " + id); }
  void RemoveServedAgent(const std::string& id) override { Record("remove " + id); }
  void ReconcileServedAgents(const base::Context&, const std::string& channel) override {
    Record("reconcile " + channel);
  }
  void Record(std::string call) {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }

  std::string Log_() {
    std::lock_guard<std::mutex> lock(mu);
    return log_text;
  }
  size_t Applied() {
    std::lock_guard<std::mutex> lock(mu);
    return applied.size();
  }

  std::shared_ptr<observability::Logger> log;
  std::atomic<int> crashes{0};
  std::atomic<int> clean_runs{0};
  std::atomic<bool> disabled{false};
  std::atomic<bool> exceeded{false};
  DescriptorHostSettings host;
  std::map<std::string, DescriptorTexts> cache;
  std::mutex mu;
  std::string log_text;
  std::vector<OrchestratorSettings> applied;
  std::vector<std::string> calls;
};

TEST(DescriptorSupervisor, CrashesAreCaughtCountedAndRetriedWithBackoff) {
  FakeDescriptor svc;
  svc.crashes = 3;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::vector<std::chrono::nanoseconds> waits;
  int restarts = 0;
  std::thread canceller([&, c = cancel] {
    while (svc.clean_runs.load() == 0) std::this_thread::sleep_for(5ms);
    c();
  });
  SuperviseDescriptor(
      ctx, svc, [&] { ++restarts; }, DescriptorTimings{},
      [&](const base::Context&, std::chrono::nanoseconds d) {
        waits.push_back(d);
        return false;
      });
  canceller.join();
  EXPECT_EQ(restarts, 3);
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{100ms, 200ms, 400ms}));
  std::string log = svc.Log_();
  EXPECT_NE(log.find("\"msg\":\"descriptor Run panicked\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"recover\":\"descriptor exploded\""), std::string::npos) << log;
  for (const char* b : {"\"backoff_ms\":100", "\"backoff_ms\":200", "\"backoff_ms\":400"})
    EXPECT_NE(log.find(b), std::string::npos) << b;
}

TEST(DescriptorSupervisor, BackoffDoublesUpToThirtySecondsAndEndsWithTheContext) {
  FakeDescriptor svc;
  svc.crashes = 100;
  std::vector<std::chrono::nanoseconds> waits;
  SuperviseDescriptor(
      base::Context::Background(), svc, nullptr, DescriptorTimings{},
      [&](const base::Context&, std::chrono::nanoseconds d) {
        waits.push_back(d);
        return waits.size() == 11;  // the context "ends" during the 11th wait
      });
  std::vector<std::chrono::nanoseconds> want = {100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms,
                                                6400ms, 12800ms, 25600ms, 30s, 30s};
  EXPECT_EQ(waits, want);
}

TEST(DescriptorRefresher, AppliesOnlyANewStamp) {
  auto host = testhost::TestHost::Start();
  ASSERT_TRUE(host.ok());
  std::mutex mu;
  std::vector<std::string> stamps = {"t1", "t1", "t1", "", "t2", "t2"};
  size_t served = 0;
  (*host)->Route("GET", "/api/chat/orchestrator/config", [&](const testhost::Request&) {
    std::lock_guard<std::mutex> lock(mu);
    std::string stamp = served < stamps.size() ? stamps[served] : "t2";
    ++served;
    if (served == 2) return testhost::Response::Json(500, {{"error", "busy"}});
    return testhost::Response::Json(200, {{"enabled", true},
                                          {"prompt", "p-" + stamp},
                                          {"throttle_ms", 250},
                                          {"max_llm_calls_per_hour", 40},
                                          {"serve_agents", {"a1"}},
                                          {"updated_at", stamp}});
  });
  FakeDescriptor svc;
  svc.host = {(*host)->URL() + "/", "bearer-1", "proj-9"};
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread task([&, c = ctx] { ConfigRefresher(c, svc, 20ms); });
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (served >= 7) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  cancel();
  task.join();
  ASSERT_EQ(svc.Applied(), 2u);
  EXPECT_EQ(svc.applied[0].UpdatedAt, "t1");
  EXPECT_EQ(svc.applied[0].ThrottleMs, 250);
  EXPECT_EQ(svc.applied[1].Prompt, "p-t2");
  EXPECT_NE(svc.Log_().find("\"msg\":\"descriptor.config.fetch_failed\""), std::string::npos) << svc.Log_();
  EXPECT_NE(svc.Log_().find("\"component\":\"descriptor.config_refresher\""), std::string::npos);
  auto req = (*host)->WaitRequest(testhost::PathIs("/api/chat/orchestrator/config"), 1s);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Header("authorization"), "Bearer bearer-1");
  EXPECT_EQ(req->Header("x-kelvane-project"), "proj-9");
}

TEST(DescriptorBudget, ReenablesOnlyOnceTheBudgetRecovered) {
  FakeDescriptor svc;
  svc.disabled = true;
  svc.exceeded = true;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread task([&, c = ctx] { BudgetReenabler(c, svc, 10ms); });
  std::this_thread::sleep_for(60ms);
  EXPECT_TRUE(svc.Disabled());
  svc.exceeded = false;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (svc.Disabled() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  cancel();
  task.join();
  EXPECT_FALSE(svc.Disabled());
  EXPECT_NE(svc.Log_().find("descriptor re-enabled (budget recovered)"), std::string::npos);
}

TEST(DescriptorLifecycle, DisabledConfigurationStartsNothing) {
  Daemon d;
  ASSERT_FALSE(WireDescriptor(d, DescriptorConfig{}));
  EXPECT_TRUE(d.Orchestration().DescriptorCfg);
  EXPECT_FALSE(d.Orchestration().Descriptor);
  ASSERT_FALSE(StartDescriptorLifecycle(d));
  WaitDescriptorLifecycle(d);  // returns at once
}

TEST(DescriptorLifecycle, TasksStartOnceAndEndWithTheHubsStop) {
  Daemon d;
  auto svc = std::make_shared<FakeDescriptor>();
  svc->crashes = 1;
  svc->host = {"http://127.0.0.1:9", "b", "p"};  // nothing listens: fetches fail and are logged
  d.Orchestration().Descriptor = svc;
  auto metrics = descriptor::NewMetrics(nullptr);
  d.Orchestration().DescriptorCfg = std::make_shared<const DescriptorConfig>(DescriptorConfig{{}, nullptr, nullptr, metrics});
  DescriptorTimings t;
  t.first_backoff = 1ms;
  ASSERT_FALSE(StartDescriptorLifecycle(d, t));
  ASSERT_FALSE(StartDescriptorLifecycle(d, t));  // a second start does nothing
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (svc->clean_runs.load() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(svc->clean_runs.load(), 1);
  EXPECT_EQ(d.Orchestration().DescriptorRestarts.load(), 1);
  EXPECT_EQ(metrics->OrchestratorRestarts->Load(), 1);
  d.Shutdown();
  WaitDescriptorLifecycle(d);
  EXPECT_TRUE(d.Orchestration().RootCtx.IsDone());
}

TEST(DescriptorEntryPoints, PassesAndServedAgentsReachTheService) {
  Daemon d;
  auto svc = std::make_shared<FakeDescriptor>();
  svc->host = {"http://127.0.0.1:9", "b", "p"};
  agentproto::AgentWake wake;
  wake.ChannelID = "c1";
  // Nothing without a service, nor before its lifecycle runs.
  StartDescriptorPass(d, wake);
  DescriptorServeAgent(d, "a1", "c1");
  d.Orchestration().Descriptor = svc;
  StartDescriptorPass(d, wake);
  EXPECT_TRUE(svc->Calls().empty());

  DescriptorServeAgent(d, "a1", "c1");
  DescriptorServeAgent(d, "a2", "");  // no channel: nothing to reconcile
  DescriptorServeAgent(d, "", "c1");
  DescriptorForgetAgent(d, "a2");
  DescriptorForgetAgent(d, "");
  EXPECT_EQ(svc->Calls(), (std::vector<std::string>{"add a1", "reconcile c1", "add a2", "remove a2"}));

  ASSERT_FALSE(StartDescriptorLifecycle(d));
  wake.Text = "explode";
  StartDescriptorPass(d, wake, svc->log);
  wake.ChannelID = "c2";
  wake.Text = "fine";
  StartDescriptorPass(d, wake, svc->log);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (svc->Calls().size() < 6 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  auto deadline2 = std::chrono::steady_clock::now() + 10s;
  while (svc->Log_().find("descriptor OnMessage panic") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline2)
    std::this_thread::sleep_for(5ms);
  std::string log = svc->Log_();
  EXPECT_NE(log.find("\"level\":\"ERROR\",\"msg\":\"descriptor OnMessage panic\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"panic\":\"pass exploded\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"stack\":\"descriptor-pass channel=c1"), std::string::npos) << log;
  auto calls = svc->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "pass c2"), 1);  // the crash ended only its own pass
  d.Shutdown();
  WaitDescriptorLifecycle(d);
  d.tasks.Cancel();
  EXPECT_TRUE(d.tasks.Join(10s));
}

// The package's service behind the hub's interface: a budget action
// "disable" switches it off and the re-enabler switches it on again once the
// window has drained.
TEST(DescriptorLifecycle, RealServiceIsDisabledByItsBudgetAndReenabled) {
  Daemon d;
  std::mutex mu;
  std::string log_text;
  observability::Logger::Options o;
  o.sinks.push_back([&](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu);
    log_text += line;
  });
  d.Logger = std::make_shared<observability::Logger>(o);
  DescriptorConfig cfg;
  cfg.Config.Enabled = true;
  cfg.Config.MaxConcurrentLLMCalls = 1;
  cfg.Config.MaxLLMCallsPerHour = 1;
  cfg.Config.WindowSeconds = 1;
  cfg.Config.BudgetExceededAction = "disable";
  cfg.Config.ServeAgents = {"a1"};
  cfg.Metrics = descriptor::NewMetrics(nullptr);
  ASSERT_FALSE(WireDescriptor(d, cfg));
  ASSERT_TRUE(d.Orchestration().Descriptor);
  EXPECT_FALSE(d.Orchestration().Descriptor->LLMClient() == nullptr);  // the absent client: every call fails
  d.Orchestration().Descriptor->AddServedAgent("a1");
  agentproto::AgentWake wake;
  d.Orchestration().Descriptor->OnMessage(base::Context::Background(), wake);  // the window's one call (it fails)
  d.Orchestration().Descriptor->OnMessage(base::Context::Background(), wake);  // over budget: switched off
  EXPECT_TRUE(d.Orchestration().Descriptor->Disabled());
  EXPECT_EQ(cfg.Metrics->FallbackTotal->WithLabelValues({"budget_exceeded"})->Load(), 1);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread task([&, c = ctx] { BudgetReenabler(c, *d.Orchestration().Descriptor, 20ms); });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (d.Orchestration().Descriptor->Disabled() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  cancel();
  task.join();
  EXPECT_FALSE(d.Orchestration().Descriptor->Disabled());
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_NE(log_text.find("descriptor re-enabled (budget recovered)"), std::string::npos) << log_text;
  EXPECT_NE(log_text.find("orchestrator disabled (budget_exceeded_action=disable)"), std::string::npos);
}

TEST(RoundManagerSeams, DescriptorSourceAndEmitter) {
  auto none = DescriptorServiceAdapter(nullptr).RefreshAll(base::Context::Background(), "c", 1);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  auto svc = std::make_shared<FakeDescriptor>();
  EXPECT_TRUE(DescriptorServiceAdapter(svc).RefreshAll(base::Context::Background(), "c", 1)->empty());
  svc->cache = {{"a1", {"needs tests", "offers docs"}}};
  auto one = DescriptorServiceAdapter(svc).RefreshAll(base::Context::Background(), "c", 1);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].AgentID, "a1");
  EXPECT_EQ((*one)[0].SQText, "needs tests");
  EXPECT_EQ((*one)[0].SKText, "offers docs");
  EXPECT_EQ((*one)[0].RoundID, 0);

  Daemon d;
  auto emit = ManagerEmitter(d);
  EXPECT_EQ(emit(nullptr, nullptr).Message(), "daemon.ManagerEmitter: nil frame");
  agentproto::GlobalAgentDescriptorEmit frame;
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_TRUE(emit(&ended, &frame).Is(base::ErrCanceled()));
  EXPECT_FALSE(emit(nullptr, &frame));  // no connection: dropped, not an error
}

}  // namespace
}  // namespace global
