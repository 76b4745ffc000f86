// Multi-agent rounds through the real corund against the test host: the
// round manager wired from orchestrator.yaml and manager.yaml, the round
// host's wake, worker emits handed in as the hosted service hands them,
// the round step's frames on the wire, and the host's halt.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/files.h"
#include "connection/corund_host_test.h"
#include "providers/store.h"
#include "testhost/chat_completions_api.h"

namespace {

using namespace std::chrono_literals;
using testhost::Json;

// Each test gets a temp directory holding the daemon's config home, whose kelvane subdirectory
// takes the provider store, plus the orchestrator and manager yaml files; the daemon is pointed at
// them through environment variables, and TearDown removes the directory.
class CorundRounds : public conntest::CorundHostTest {
 protected:
  void SetUp() override {
    CorundHostTest::SetUp();
    // When the base fixture skipped or failed fatally no directory is made, so dir_ stays empty
    // and TearDown removes nothing.
    if (IsSkipped() || HasFatalFailure()) return;
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array and the
    // created path is read back from it.
    char tmpl[] = "/tmp/corund-rounds.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // MkdirAll, like WriteFileAtomic and Add below, gives a value that tests false on success,
    // hence ASSERT_FALSE.
    ASSERT_FALSE(base::MkdirAll(dir_ + "/config/kelvane"));
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // A provider on the test host's chat-completions endpoint, in the
  // daemon's provider store.
  void AddLoopProvider() {
    // The store is opened under the same config home the daemon gets through XDG_CONFIG_HOME, so
    // the daemon can find the provider with id loop that orchestrator.yaml names as provider_id.
    auto store = providers::Store::OpenAt(dir_ + "/config/kelvane");
    ASSERT_TRUE(store.ok()) << store.error().Message();
    providers::Provider p;
    p.ID = "loop";
    p.Name = "Loop";
    // With the /v1 suffix the manager's meta-call reaches /v1/chat/completions on the test host,
    // the path the tests wait for.
    p.BaseURL = host_->URL() + "/v1";
    p.APIStyle = "openai";
    p.APIKey = "sk-loop";
    p.ModelID = "manager-model";
    ASSERT_FALSE((*store)->Add(p));
  }

  // An empty orchestrator or manager text writes no file and points the variable at none.yaml, a
  // path never created, so the daemon finds no such file.
  std::unique_ptr<conntest::DaemonProcess> Start(const std::string& orchestrator, const std::string& manager) {
    std::map<std::string, std::string> env = {{"XDG_CONFIG_HOME", dir_ + "/config"},
                                              {"CORUND_LOG_LEVEL", "debug"},
                                              {"PATH", "/usr/bin:/bin"}};
    if (!orchestrator.empty()) {
      EXPECT_FALSE(base::WriteFileAtomic(dir_ + "/orchestrator.yaml", orchestrator));
      env["CORUND_ORCHESTRATOR_CONFIG"] = dir_ + "/orchestrator.yaml";
    } else {
      env["CORUND_ORCHESTRATOR_CONFIG"] = dir_ + "/none.yaml";
    }
    if (!manager.empty()) {
      EXPECT_FALSE(base::WriteFileAtomic(dir_ + "/manager.yaml", manager));
      env["CORUND_MANAGER_CONFIG"] = dir_ + "/manager.yaml";
    } else {
      env["CORUND_MANAGER_CONFIG"] = dir_ + "/none.yaml";
    }
    auto d = StartDaemon({"--heartbeat", "10s"}, env);
    // EXPECT rather than ASSERT because this function returns a value; the daemon is handed back
    // even when no attestation came.
    EXPECT_TRUE(WaitAttested(1)) << d->Log();
    return d;
  }

  // A wake with roundHost true opens round `round` expecting `expected` emits; its cTask is the
  // C_task the meta-call's S_global must carry.
  static Json HostWake(int64_t round, int64_t expected) {
    return {{"channelId", "c1"},    {"messageId", "m1"},     {"traceId", "t-host"}, {"authorId", "u1"},
            {"authorKind", "human"}, {"text", "plan it"},     {"messageCount", 1},   {"createdAt", 0},
            {"roundHost", true},     {"roundId", round},      {"cTask", "plan the release"},
            {"expectedEmits", expected}, {"context", Json::object()}};
  }
  // The need and offer texts come from the agent id, e.g. "needs A"; mPub is passed through
  // exactly as given.
  static Json EmitOf(const std::string& agent, int64_t round, const std::string& mpub_b64) {
    return {{"agentId", agent}, {"roundId", round}, {"sqText", "needs " + agent}, {"skText", "offers " + agent},
            {"mPub", mpub_b64}, {"mPriv", Json::object()}, {"emittedAt", "2026-12-15T00:00:00Z"}};
  }

  // A snapshot of the frames the host has received so far, kept in arrival order.
  std::vector<testhost::Frame> FramesOf(const std::string& type) {
    std::vector<testhost::Frame> out;
    for (auto& f : host_->Frames())
      if (f.type == type) out.push_back(f);
    return out;
  }

  std::string dir_;
};

TEST_F(CorundRounds, ARoundGenerationRunsOnceAndTheHostsHaltEndsIt) {
  AddLoopProvider();
  testhost::ChatCompletionsAPI api(*host_);
  // The verdict sits inside a think block and a fenced json block; y false with c_task "answer B"
  // later shows up as the context frame's cTask and means no round_done.
  api.Push(testhost::ChatCompletionsAPI::TextReply(
      "<think>B still owes an answer</think>\n```json\n{\"y\":false,\"c_task\":\"answer B\",\"confidence\":0.4,"
      "\"reason\":\"not_yet\",\"pending\":\"B's question\"}\n```"));
  auto d = Start("orchestrator:\n  enabled: true\n  llm:\n    provider_id: loop\n", "manager:\n  gamma_success: 0.9\n");
  ASSERT_TRUE(d->WaitLog("corund: descriptor started", conntest::kWait)) << d->Log();
  // No wire_failed line means the manager was built from both yaml files.
  EXPECT_EQ(d->Log().find("manager.wire_failed"), std::string::npos) << d->Log();

  // The round host's wake: no policy, so an empty roster and no roster frame.
  ASSERT_TRUE(host_->SendFrame("global_agent.wake", HostWake(41, 3)));
  ASSERT_TRUE(d->WaitLog("\"msg\":\"round_supervisor.open\"", conntest::kWait)) << d->Log();

  // Emits A, B, A, C: the repeated A does not complete the generation.
  // Frames are handled side by side, so the repeated A is sent once the
  // first two are handled: the later emit of one agent is the one kept.
  auto received = [&](size_t n) {
    // Polls up to 600 times 50ms, 30 seconds, and reports true only when exactly n received lines
    // are logged.
    for (int i = 0; i < 600 && d->CountInLog("\"msg\":\"round_supervisor.emit.received\"") < n; ++i)
      std::this_thread::sleep_for(50ms);
    return d->CountInLog("\"msg\":\"round_supervisor.emit.received\"") == n;
  };
  ASSERT_TRUE(host_->SendFrame("global_agent.descriptor_emit", EmitOf("A", 41, "YSBzYXlz")));
  ASSERT_TRUE(host_->SendFrame("global_agent.descriptor_emit", EmitOf("B", 41, "YiBhc2tz")));
  ASSERT_TRUE(received(2)) << d->Log();
  ASSERT_TRUE(host_->SendFrame("global_agent.descriptor_emit", EmitOf("A", 41, "YSBhZ2Fpbg==")));
  ASSERT_TRUE(received(3)) << d->Log();
  // "seen":2 is logged twice, after B and after the repeated A, so the repeat leaves the count of
  // distinct agents at 2, short of the 3 expected.
  EXPECT_EQ(d->CountInLog("\"seen\":2"), 2u) << d->Log();
  std::this_thread::sleep_for(300ms);
  // With the generation incomplete, 300ms pass with no meta-call made.
  EXPECT_EQ(api.Calls(), 0);
  // C is the third distinct agent, which completes the generation and makes the one meta-call.
  ASSERT_TRUE(host_->SendFrame("global_agent.descriptor_emit", EmitOf("C", 41, "YyBkb25l")));

  auto context = host_->WaitFrame(testhost::TypeIs("global_agent.round_context"), conntest::kWait);
  ASSERT_TRUE(context) << d->Log();
  // One step claims the verdict; the test waits a further 5 seconds (100 times 50ms) for exactly
  // three already_claimed lines.
  ASSERT_TRUE(d->WaitLog("round_supervisor.verdict.already_claimed", conntest::kWait)) << d->Log();
  for (int i = 0; i < 100 && d->CountInLog("round_supervisor.verdict.already_claimed") < 3; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(d->CountInLog("round_supervisor.verdict.already_claimed"), 3u) << d->Log();

  auto adjacency = FramesOf("global_agent.round_adjacency");
  ASSERT_EQ(adjacency.size(), 1u);
  EXPECT_EQ(FramesOf("global_agent.round_context").size(), 1u);
  // A verdict of y false sends no round_done, and with no policy there is no roster frame.
  EXPECT_TRUE(FramesOf("global_agent.round_done").empty());
  EXPECT_TRUE(FramesOf("global_agent.round_roster").empty());
  // The adjacency frame goes out before the context frame.
  EXPECT_LT(adjacency[0].seq, context->seq);
  EXPECT_EQ(adjacency[0].payload["roundId"], 41);
  EXPECT_TRUE(adjacency[0].payload["edges"].is_array());
  EXPECT_EQ(context->payload["channelId"], "c1");
  EXPECT_EQ(context->payload["cTask"], "answer B");
  // Three entries, one per agent A, B and C: the later A replaced the first rather than adding
  // one.
  EXPECT_EQ(context->payload["sigma"].size(), 3u);
  EXPECT_EQ(context->payload["mPubs"].size(), 3u);
  EXPECT_EQ(api.Calls(), 1);

  // The meta-call: the manager prompt and S_global with the wake's C_task.
  auto req = host_->WaitRequest(testhost::PathIs("/v1/chat/completions"), conntest::kWait);
  ASSERT_TRUE(req);
  Json body = Json::parse(req->body);
  EXPECT_EQ(body["model"], "manager-model");
  // messages[1] holds S_global; its prefix carries the wake's cTask, not the manager's "answer B".
  const std::string s_global = body["messages"][1]["content"];
  EXPECT_EQ(s_global.rfind("channel_id: c1\nc_task^(t):\n  plan the release\n\npublic messages (σ-ordered):\n", 0),
            0u)
      << s_global;
  // The text of the later A emit is present, the emit that was kept.
  EXPECT_NE(s_global.find("a again"), std::string::npos) << s_global;

  // The host's own round_done halts the round: later emits are dropped.
  ASSERT_TRUE(host_->SendFrame("global_agent.round_done",
                               {{"channelId", "c1"}, {"roundId", 41}, {"y", true}, {"confidence", 1},
                                {"tMaxHit", false}, {"emittedAt", "2026-12-15T00:00:00Z"}}));
  ASSERT_TRUE(d->WaitLog("\"msg\":\"round_supervisor.halt\"", conntest::kWait)) << d->Log();
  ASSERT_TRUE(host_->SendFrame("global_agent.descriptor_emit", EmitOf("A", 41, "bGF0ZQ==")));
  // After the halt a further emit of the same round is logged and dropped.
  ASSERT_TRUE(d->WaitLog("round_supervisor.emit_on_halted_round", conntest::kWait)) << d->Log();

  // An emit of a round never opened is refused and logged.
  ASSERT_TRUE(host_->SendFrame("global_agent.descriptor_emit", EmitOf("A", 77, "eA==")));
  // Round 77 was never opened, so OnEmit fails and names the id.
  ASSERT_TRUE(d->WaitLog("corund: round_supervisor.OnEmit failed", conntest::kWait)) << d->Log();
  EXPECT_NE(d->Log().find("daemon.RoundSupervisor.OnEmit: unknown roundID 77"), std::string::npos);

  d->Signal(SIGINT);
  // SIGINT must give a clean exit with code 0.
  EXPECT_EQ(d->WaitExit(conntest::kWait), 0) << d->Log();
}

TEST_F(CorundRounds, WithoutAManagerRoundFramesAreDroppedAndTheReasonLogged) {
  struct Case {
    const char* name;
    std::string orchestrator;
    std::string manager;
    std::string logged;
  };
  // Three ways to leave the daemon without a manager: t_max outside [1,1000], no orchestrator file
  // and so no LLM client, and yaml that cannot be decoded.
  const Case cases[] = {
      {"t_max out of range", "orchestrator:\n  enabled: true\n", "manager:\n  t_max: 1001\n",
       "\"msg\":\"manager.wire_failed\",\"subsystem\":\"corund\",\"err\":\"manager.NewManager: manager.Config: "
       "TMax=1001 out of range [1,1000]\""},
      {"no descriptor service", "", "manager:\n  worker_prompt: emit\n",
       "\"msg\":\"manager.wire_failed\",\"subsystem\":\"corund\",\"err\":\"manager.NewManager: nil LLMClient\""},
      {"an undecodable file", "", "manager:\n  t_max: many\n", "corund: manager config load: parse manager yaml "},
  };
  for (const auto& c : cases) {
    // A host of its own per daemon: each ticket is good for one attestation.
    auto h = testhost::TestHost::Start();
    ASSERT_TRUE(h.ok()) << h.error().Message();
    // The move releases the previous case's host.
    host_ = std::move(*h);
    auto d = Start(c.orchestrator, c.manager);
    ASSERT_TRUE(d->WaitLog(c.logged, conntest::kWait)) << c.name << "\n" << d->Log();
    ASSERT_TRUE(host_->SendFrame("global_agent.wake", HostWake(5, 1)));
    // Without a manager a wake with roundHost true is dropped and the reason is logged.
    ASSERT_TRUE(d->WaitLog("manager role without Manager service; dropping wake", conntest::kWait))
        << c.name << "\n" << d->Log();
    // Without a supervisor the emit and round_done entries skip it.
    ASSERT_TRUE(host_->SendFrame("global_agent.descriptor_emit", EmitOf("A", 5, "eA==")));
    // round_done carries only channelId and roundId, as nothing reads it without a supervisor.
    ASSERT_TRUE(host_->SendFrame("global_agent.round_done", {{"channelId", "c1"}, {"roundId", 5}}));
    d->Signal(SIGINT);
    EXPECT_EQ(d->WaitExit(conntest::kWait), 0) << c.name << "\n" << d->Log();
    // No supervisor line at all, and no run.close, since the dropped wake started no run.
    EXPECT_EQ(d->Log().find("round_supervisor"), std::string::npos) << c.name;
    EXPECT_EQ(d->Log().find("run.close"), std::string::npos) << c.name;
  }
}

}  // namespace
