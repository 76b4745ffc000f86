// The round supervisor over a real round manager whose meta-call is a
// scripted client: generations, the barrier, the verdict claimed once, drops
// and halts, and its lock order.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <thread>

#include "agentproto/global_agent.h"
#include "classifier/encoder.h"
#include "daemon/daemon.h"
#include "manager/round_supervisor.h"
#include "manager/log_lines.h"
#include "manager/manager.h"

namespace manager {
namespace {

using namespace std::chrono_literals;
using corund::daemon::Daemon;

class Scripted : public manager::Client {
 public:
  base::Result<std::string> Complete(const base::Context&, const std::string&, const std::string&) override {
    std::lock_guard<std::mutex> lock(mu);
    ++calls;
    if (answers.empty()) return std::string(R"({"y":false,"reason":"not_yet","c_task":"more"})");
    std::string a = answers.front();
    answers.pop_front();
    return a;
  }
  int Calls() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }
  std::mutex mu;
  std::deque<std::string> answers;
  int calls = 0;
};

class HubHost : public manager::DaemonHost {
 public:
  explicit HubHost(Daemon* d) : d_(d) {}
  std::shared_ptr<observability::Logger> Log() const override { return d_->Log(); }

 private:
  Daemon* d_;
};

agentproto::GlobalAgentDescriptorEmit EmitOf(std::string agent, int64_t round, int64_t gen, std::string mpub = "m") {
  agentproto::GlobalAgentDescriptorEmit e;
  e.AgentID = std::move(agent);
  e.RoundID = round;
  e.Generation = gen;
  e.MPub.data = std::move(mpub);
  return e;
}

class Supervisor : public ::testing::Test {
 protected:
  void SetUp() override {
    d_.Logger = log_.Logger();
    client_ = std::make_shared<Scripted>();
    auto m = manager::NewManager(client_, classifier::NewMockEncoder(), nullptr, std::make_shared<HubHost>(&d_),
                                 manager::YAMLConfig{}.ToInternalConfig());
    ASSERT_TRUE(m.ok()) << m.error().Message();
    m_ = *m;
    m_->Emitter = [this](const base::Context&, const agentproto::Typed& f) {
      std::lock_guard<std::mutex> lock(mu_);
      sent_.push_back(f.Type());
      return base::Error();
    };
    s_ = newRoundSupervisor(&d_, m_);
    s_->BarrierTimeoutSeconds = 30;  // a fault fails the test instead of hanging it
  }

  std::vector<std::string> Sent() {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
  }

  // OnEmit in a task of its own, as the frame table runs it.
  std::future<base::Error> EmitAsync(agentproto::GlobalAgentDescriptorEmit e, base::Context ctx = {}) {
    return std::async(std::launch::async, [this, e, ctx] { return s_->OnEmit(ctx, e.RoundID, &e); });
  }

  // Waits until the barrier host counts `n` emits of the round.
  void WaitSeen(int64_t round, int n) {
    for (int i = 0; i < 500 && s_->barrierHost().EmitCount(round) < n; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(s_->barrierHost().EmitCount(round), n);
  }

  roundtest::RecordedLog log_;
  Daemon d_;
  std::shared_ptr<Scripted> client_;
  std::shared_ptr<manager::Manager> m_;
  std::shared_ptr<RoundSupervisor> s_;
  std::mutex mu_;
  std::vector<std::string> sent_;
};

TEST_F(Supervisor, OpenRefusesBadRoundsAndKeepsTheNewestGeneration) {
  const base::Context ctx;
  EXPECT_EQ(s_->Open(ctx, "c1", 0, 2, 0).Message(), "daemon.RoundSupervisor.Open: roundID=0 (must be > 0)");
  EXPECT_EQ(s_->Open(ctx, "", 4, 2, 0).Message(), "daemon.RoundSupervisor.Open: empty channelID");

  ASSERT_FALSE(s_->Open(ctx, "c1", 4, 3, 2));
  EXPECT_EQ(s_->barrierHost().EmitCountExpected(4), 3);
  ASSERT_FALSE(s_->Open(ctx, "c1", 4, 9, 1));  // a lower generation changes nothing
  EXPECT_EQ(s_->barrierHost().EmitCountExpected(4), 3);

  // The same generation updates the count and keeps who has emitted: A,
  // waiting for 3, is not released, but B now completes the generation.
  auto a = EmitAsync(EmitOf("A", 4, 2));
  WaitSeen(4, 1);
  ASSERT_FALSE(s_->Open(ctx, "c1", 4, 2, 2));
  EXPECT_EQ(s_->barrierHost().EmitCountExpected(4), 2);
  EXPECT_EQ(s_->barrierHost().EmitCount(4), 1);
  auto b = EmitOf("B", 4, 2);
  EXPECT_FALSE(s_->OnEmit(ctx, 4, &b));
  EXPECT_EQ(Sent(), (std::vector<std::string>{"global_agent.round_adjacency", "global_agent.round_context"}));
  auto c = EmitOf("C", 4, 2);
  EXPECT_FALSE(s_->OnEmit(ctx, 4, &c));  // already claimed; A's barrier of 3 passes now
  ASSERT_EQ(a.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(a.get());
  EXPECT_EQ(client_->Calls(), 1);
  EXPECT_EQ(log_.Count("round_supervisor.verdict.already_claimed"), 2u);
  EXPECT_EQ(log_.Count("round_supervisor.open"), 1u);
  EXPECT_EQ(log_.Count("round_supervisor.open.generation"), 1u);
}

TEST_F(Supervisor, TheEmitThatCompletesAGenerationRunsTheStepOnce) {
  ASSERT_FALSE(s_->Open(base::Context(), "c1", 7, 3, 1));
  auto a = EmitAsync(EmitOf("A", 7, 1));
  auto b = EmitAsync(EmitOf("B", 7, 1));
  WaitSeen(7, 2);
  auto a2 = EmitAsync(EmitOf("A", 7, 1, "again"));  // A counts once
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(s_->barrierHost().EmitCount(7), 2);
  EXPECT_EQ(client_->Calls(), 0);

  auto c = EmitOf("C", 7, 1);
  EXPECT_FALSE(s_->OnEmit(base::Context(), 7, &c));
  for (auto* f : {&a, &b, &a2}) {
    ASSERT_EQ(f->wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(f->get());
  }
  EXPECT_EQ(client_->Calls(), 1);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"global_agent.round_adjacency", "global_agent.round_context"}));
  auto fired = log_.Records("round_supervisor.barrier.fired");
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0]["seen"], 3);
  EXPECT_EQ(log_.Count("round_supervisor.verdict.already_claimed"), 3u);
  // The manager saw A's second message.
  EXPECT_EQ(m_->SnapshotRoundState("c1")->MPubs.at("A").data, "again");
}

TEST_F(Supervisor, WithNothingExpectedEachGenerationsFirstEmitDispatches) {
  ASSERT_FALSE(s_->Open(base::Context(), "c1", 3, 0, 1));
  client_->answers = {R"({"y":false,"reason":"not_yet"})", R"({"y":true})"};
  for (const auto& e : {EmitOf("A", 3, 1), EmitOf("B", 3, 1), EmitOf("B", 3, 2), EmitOf("A", 3, 2)})
    EXPECT_FALSE(s_->OnEmit(base::Context(), 3, &e));
  EXPECT_EQ(client_->Calls(), 2);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"global_agent.round_adjacency", "global_agent.round_context",
                                              "global_agent.round_adjacency", "global_agent.round_done"}));
  EXPECT_EQ(log_.Count("round_supervisor.verdict.already_claimed"), 2u);
}

TEST_F(Supervisor, StaleHaltedAndUnknownEmitsAreDropped) {
  const base::Context ctx;
  ASSERT_FALSE(s_->Open(ctx, "c1", 5, 0, 1));
  auto unknown = EmitOf("A", 6, 1);
  EXPECT_EQ(s_->OnEmit(ctx, 6, &unknown).Message(), "daemon.RoundSupervisor.OnEmit: unknown roundID 6");
  auto nameless = EmitOf("", 5, 1);
  EXPECT_EQ(s_->OnEmit(ctx, 5, &nameless).Message(), "daemon.RoundSupervisor.OnEmit: emit.AgentID is empty");
  EXPECT_EQ(s_->OnEmit(ctx, 0, &unknown).Message(), "daemon.RoundSupervisor.OnEmit: roundID=0");
  EXPECT_EQ(s_->OnEmit(ctx, 5, nullptr).Message(), "daemon.RoundSupervisor.OnEmit: nil emit");

  // Generation 2 opens before it is counted; generation 1 is stale after.
  auto g2 = EmitOf("A", 5, 2);
  auto g1 = EmitOf("B", 5, 1);
  EXPECT_FALSE(s_->OnEmit(ctx, 5, &g2));
  EXPECT_FALSE(s_->OnEmit(ctx, 5, &g1));
  EXPECT_EQ(log_.Count("round_supervisor.emit_stale_generation"), 1u);
  EXPECT_EQ(client_->Calls(), 1);

  // A newer round in the channel makes round 5's emits stale.
  ASSERT_FALSE(s_->Open(ctx, "c1", 8, 0, 1));
  EXPECT_FALSE(s_->OnEmit(ctx, 5, &g2));
  auto stale = log_.Records("round_supervisor.emit_stale_round");
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(stale[0]["current_round_id"], 8);

  // After the host's halt: dropped, the roster forgotten, and a later Open of
  // the same round leaves it halted.
  d_.Runs().RoundRosters.Record(8, {"A"});
  ASSERT_FALSE(s_->OnHalt(ctx, "c1", 8));
  EXPECT_FALSE(d_.Runs().RoundRosters.Get(8));
  EXPECT_TRUE(m_->SnapshotRoundState("c1")->Halted);
  ASSERT_FALSE(s_->Open(ctx, "c1", 8, 0, 3));
  auto late = EmitOf("A", 8, 3);
  EXPECT_FALSE(s_->OnEmit(ctx, 8, &late));
  EXPECT_EQ(log_.Count("round_supervisor.emit_on_halted_round"), 1u);
  EXPECT_EQ(client_->Calls(), 1);
  EXPECT_EQ(s_->OnHalt(ctx, "", 8).Message(), "daemon.RoundSupervisor.OnHalt: empty channelID");
}

TEST_F(Supervisor, AFailedBarrierLeavesTheGenerationForALaterEmit) {
  ASSERT_FALSE(s_->Open(base::Context(), "c1", 9, 2, 1));
  auto [ended, cancel] = base::WithCancel(base::Context());
  cancel();
  auto a = EmitOf("A", 9, 1);
  EXPECT_FALSE(s_->OnEmit(ended, 9, &a));
  auto failed = log_.Records("round_supervisor.barrier_wait_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["seen"], 1);
  EXPECT_EQ(failed[0]["expected"], 2);
  auto b = EmitOf("B", 9, 1);
  EXPECT_FALSE(s_->OnEmit(base::Context(), 9, &b));
  EXPECT_EQ(client_->Calls(), 1);
}

TEST_F(Supervisor, TheRosterDecidesWhetherItIsExhausted) {
  d_.Runs().RoundRosters.Record(11, {"A", "B"});
  manager::RoundState snap;
  snap.MPubs["A"].data = "a";
  EXPECT_FALSE(s_->rosterExhausted(11, &snap));
  snap.MPubs["B"].data = "b";
  EXPECT_TRUE(s_->rosterExhausted(11, &snap));
  EXPECT_FALSE(s_->rosterExhausted(12, &snap));  // no roster
  d_.Runs().RoundRosters.Record(13, {});
  EXPECT_FALSE(s_->rosterExhausted(13, &snap));  // an empty roster restricts nothing

  // Through a step: a pending answer halts only with the roster exhausted.
  ASSERT_FALSE(s_->Open(base::Context(), "c1", 11, 2, 1));
  client_->answers = {R"({"y":false,"pending":"B's answer"})"};
  auto a = EmitAsync(EmitOf("A", 11, 1));
  WaitSeen(11, 1);
  auto b = EmitOf("B", 11, 1);
  EXPECT_FALSE(s_->OnEmit(base::Context(), 11, &b));
  ASSERT_EQ(a.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(Sent().back(), "global_agent.round_done");
  auto finish = log_.Records("manager.round.finish");
  ASSERT_EQ(finish.size(), 1u);
  EXPECT_EQ(finish[0]["reason"], "roster_exhausted");
}

TEST_F(Supervisor, ManyEmitsOfOneGenerationClaimTheVerdictOnce) {
  constexpr int kAgents = 12;
  constexpr int kGenerations = 5;
  ASSERT_FALSE(s_->Open(base::Context(), "c1", 21, kAgents, 1));
  for (int gen = 1; gen <= kGenerations; ++gen) {
    if (gen > 1) {
      ASSERT_FALSE(s_->Open(base::Context(), "c1", 21, kAgents, gen));
    }
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kAgents; ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        auto e = EmitOf("agent-" + std::to_string(i), 21, gen);
        EXPECT_FALSE(s_->OnEmit(base::Context(), 21, &e));
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(client_->Calls(), gen) << "generation " << gen;
  }
  EXPECT_EQ(log_.Count("round_supervisor.barrier.fired"), static_cast<size_t>(kGenerations));
  EXPECT_EQ(log_.Count("round_supervisor.verdict.already_claimed"), static_cast<size_t>(kGenerations * (kAgents - 1)));
}

TEST_F(Supervisor, TheManagerAndTheRosterStoreNeverWaitForTheSupervisor) {
  // Held the supervisor's lock, the way dispatchRound holds it: everything
  // the manager and the roster store do must still finish. Were either to
  // take the supervisor's lock under its own, this would deadlock.
  ASSERT_FALSE(s_->Open(base::Context(), "c1", 31, 0, 1));
  s_->withLockForTest([&] {
    auto other = std::async(std::launch::async, [&] {
      auto e = EmitOf("A", 31, 1);
      EXPECT_FALSE(m_->OnAgentEmit(base::Context(), "c1", &e));
      EXPECT_TRUE(m_->SnapshotRoundState("c1"));
      agentproto::GlobalAgentRoundDone done;
      done.ChannelID = "c2";
      EXPECT_FALSE(m_->OnHaltSignal(base::Context(), &done));
      d_.Runs().RoundRosters.Record(31, {"A"});
      d_.Runs().RoundRosters.Forget(32);
      return d_.Runs().RoundRosters.Get(31).has_value();
    });
    ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(other.get());
  });

  // And the other way: emits, halts and barrier polls run while other tasks
  // hold the manager's and the store's locks through their own operations.
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop) {
      (void)m_->SnapshotRoundState("c1");
      (void)d_.Runs().RoundRosters.Get(31);
    }
  });
  for (int i = 0; i < 50; ++i) {
    auto e = EmitOf("B", 31, 1 + i);
    EXPECT_FALSE(s_->OnEmit(base::Context(), 31, &e));
  }
  ASSERT_FALSE(s_->OnHalt(base::Context(), "c1", 31));
  stop = true;
  churn.join();
  EXPECT_EQ(client_->Calls(), 50);
}

}  // namespace
}  // namespace manager
