// The woken run in the program's own process: the round check of its
// answer, the provider and key variable a run gets when its agent names
// none, and what a failed start leaves behind.
#include <gtest/gtest.h>

#include <filesystem>

#include "agentproto/global_agent.h"
#include "base/files.h"
#include "base/json.h"
#include "daemon/agent_directory.h"
#include "daemon/daemon.h"
#include "daemon/invocation.h"
#include "global/fake_runtime.h"
#include "global/invoke.h"
#include "global/reply.h"
#include "global/wake.h"
#include "global/woken_run.h"
#include "runtimes/registry.h"
#include "testhost/testhost.h"

namespace global {
namespace {

using namespace std::chrono_literals;
using corund::daemon::Daemon;
using testhost::Json;

class WokenRunHub : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = testhost::TestHost::Start();
    ASSERT_TRUE(h.ok());
    host_ = std::move(*h);
    host_->Script("POST", "/api/chat/channels/{channel}/messages/agent", testhost::Response::Json(201, {{"id", "m"}}));
    char t[] = "/tmp/woken-run-XXXXXX";
    dir_ = ::mkdtemp(t);
    d_.ProjectRoot = dir_;
    d_.Host = "ws://127.0.0.1:" + std::to_string(host_->Port()) + "/api/internal/corund/connect";
    d_.Bearer.Store("b");
    auto view = [this] {
      corund::daemon::HostView v;
      v.RestBase = host_->URL();
      v.Bearer = "b";
      return v;
    };
    d_.Agents = std::make_unique<corund::daemon::AgentDirectory>(view, corund::daemon::CurlHostGet());
    d_.Runs().Invocations =
        std::make_unique<corund::daemon::InvocationRegistry>(view, [](const std::string& r) { return r; });
    d_.RunCloseHook = [this](const std::string& run, const std::string& status) {
      std::lock_guard<std::mutex> lock(mu_);
      closes_[run] = status;
    };
    d_.Runs().ChatRuns = std::make_shared<chatbridge::RunRecords>();
    d_.SetRuntimes(fakert::BuiltinsAndScriptRuntime(d_.Runs().ChatRuns));
  }
  void TearDown() override {
    d_.tasks.Cancel();
    d_.tasks.Join(10s);
    std::filesystem::remove_all(dir_);
  }
  std::optional<std::string> WaitClose(const std::string& run) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (auto it = closes_.find(run); it != closes_.end()) return it->second;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  std::string Script(const std::string& name, const Json& script) {
    const std::string path = dir_ + "/" + name + ".json";
    EXPECT_FALSE(base::WriteFileAtomic(path, script.dump()));
    return path;
  }
  corund::daemon::WakeDecision Decision(const std::string& trace, const std::string& agent) {
    auto wake = std::make_shared<agentproto::AgentWake>();
    wake->ChannelID = "ch-1";
    wake->TraceID = trace;
    wake->AuthorKind = "human";
    wake->GlobalAgentID = agent;
    wake->Text = "hi";
    corund::daemon::WakeDecision dec;
    dec.Wake = wake;
    dec.Decision = corund::daemon::WakeVerdict::kWake;
    return dec;
  }

  std::unique_ptr<testhost::TestHost> host_;
  std::string dir_;
  Daemon d_;
  std::mutex mu_;
  std::map<std::string, std::string> closes_;
};

// The answer of a round member is withheld when the round recorded its
// addressed agents without it and the frame asks for narrow answers (no
// policy counts as asking); otherwise it is posted.
TEST_F(WokenRunHub, RoundCheckOfTheAnswer) {
  d_.Runs().RoundRosters.RecordAddressed(7, {"agent-b"});
  d_.Runs().RoundRosters.RecordAddressed(9, {"agent-a"});
  struct Case {
    std::string name;
    int64_t round;
    std::optional<bool> narrow;  // the policy's narrowAnswers; none: no policy
    bool posted;
  };
  const std::vector<Case> cases = {
      {"not_addressed", 7, std::nullopt, false},
      {"not_addressed_narrow", 7, true, false},
      {"not_addressed_wide", 7, false, true},
      {"addressed", 9, std::nullopt, true},
      {"round_without_addressed", 8, std::nullopt, true},
      {"no_round", 0, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto wake = std::make_shared<agentproto::AgentWake>();
    wake->TraceID = "t-" + c.name;
    wake->RoundID = c.round;
    if (c.narrow) {
      wake->RoutingPolicy.emplace();
      wake->RoutingPolicy->NarrowAnswers = *c.narrow;
    }
    auto invoke = std::make_shared<agentproto::GlobalAgentInvoke>();
    invoke->RunID = wake->TraceID;
    invoke->ChannelID = "ch-1";
    invoke->GlobalAgentID = "agent-a";
    WokenAnswer run;
    run.wake = wake;
    run.invoke = invoke;
    run.posted = std::make_shared<std::atomic<bool>>(false);
    run.agentID = "agent-a";
    replyText reply;
    reply.add("Answer.", "");
    EXPECT_EQ(postWakeReply(d_, run, reply, "failed"), "succeeded");
    bool seen = false;
    for (const auto& r : host_->Requests()) seen = seen || r.body.find(wake->TraceID) != std::string::npos;
    EXPECT_EQ(seen, c.posted);
  }
}

// A reply the host refuses leaves the status as it was.
TEST_F(WokenRunHub, RefusedAnswerKeepsTheStatus) {
  host_->Script("POST", "/api/chat/channels/{channel}/messages/agent", testhost::Response::Text(500, "down"));
  auto wake = std::make_shared<agentproto::AgentWake>();
  wake->TraceID = "t-refused";
  auto invoke = std::make_shared<agentproto::GlobalAgentInvoke>();
  invoke->RunID = "t-refused";
  invoke->ChannelID = "ch-1";
  WokenAnswer run{.wake = wake, .invoke = invoke, .posted = std::make_shared<std::atomic<bool>>(false)};
  replyText reply;
  reply.add("Answer.", "");
  EXPECT_EQ(postWakeReply(d_, run, reply, "failed"), "failed");
}

// An agent whose settings name no provider or key variable runs with the
// provider recorded for it, else the last one the daemon recorded, and the
// key variable recorded for that provider, else the last one.
TEST_F(WokenRunHub, ProviderAndKeyVariableFallBack) {
  d_.Serve().ProviderKeys.With([](corund::daemon::ProviderKeyRecords& r) {
    r.ProviderByAgent["agent-r"] = {"prov-r", ""};
    r.ProviderKeyEnvByProvider["prov-r"] = "PROV_R_API_KEY";
    r.ProviderKeyEnvLastProvider = "prov-last";
    r.ProviderKeyEnvLast = "LAST_API_KEY";
  });
  struct Case {
    std::string agent;
    corund::daemon::AgentRuntimeInfo info;
    std::string provider, key_env;
  };
  const std::string steps = Json({{"steps", Json::array({{{"finish", "ok"}}})}}).dump();
  // In this order: each start records its provider as the last one.
  std::vector<Case> cases = {
      {"agent-n", {}, "prov-last", "LAST_API_KEY"},
      {"agent-r", {}, "prov-r", "PROV_R_API_KEY"},
      {"agent-own", {.ProviderID = "own", .APIKeyEnv = "OWN_API_KEY"}, "own", "OWN_API_KEY"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.agent);
    const std::string script = Script(c.agent, Json::parse(steps));
    c.info.Runtime = fakert::kRuntimeID;
    c.info.ModelID = script;
    d_.Agents->CacheAgentRuntime(c.agent, c.info);
    ASSERT_FALSE(RealWakeFn(d_, Decision("t-" + c.agent, c.agent)));
    ASSERT_TRUE(WaitClose("t-" + c.agent));
    auto input = base::ReadFile(script + ".input.json");
    ASSERT_TRUE(input.ok());
    Json in = Json::parse(*input);
    EXPECT_EQ(in["provider"], c.provider);
    EXPECT_EQ(in["api_key_env"], c.key_env);
  }
}

// A failed start closes the run "failed" and is no longer the current
// invocation that chat tools without a run id fall back to.
TEST_F(WokenRunHub, FailedStartLeavesNoInvocation) {
  d_.Agents->CacheAgentRuntime(
      "agent-f", {.Runtime = fakert::kRuntimeID, .ModelID = Script("f", {{"start_error", "no"}, {"steps", Json::array()}})});
  base::Error err = RealWakeFn(d_, Decision("t-f", "agent-f"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "no");
  EXPECT_EQ(WaitClose("t-f"), "failed");
  EXPECT_FALSE(d_.Runs().Invocations->Current());
  EXPECT_FALSE(d_.Runs().Invocations->InvocationContextFor("t-f"));
}

// A wake without a trace id has no run id to key its invocation by: while
// it runs it is the current invocation, and its end clears that too, so a
// later chat tool without a run id cannot act as this finished run.
TEST_F(WokenRunHub, UntracedRunLeavesNoInvocation) {
  d_.Agents->CacheAgentRuntime(
      "agent-u", {.Runtime = fakert::kRuntimeID,
                  .ModelID = Script("u", {{"steps", Json::array({{{"sleep_ms", 500}}, {{"token", "Hi."}}, {{"finish", "ok"}}})}})});
  ASSERT_FALSE(RealWakeFn(d_, Decision("", "agent-u")));
  auto during = d_.Runs().Invocations->Current();
  ASSERT_TRUE(during);
  EXPECT_EQ(during->GlobalAgentID, "agent-u");
  ASSERT_TRUE(host_->WaitRequest(testhost::PathIs("/api/chat/channels/ch-1/messages/agent"), 10s));
  bool cleared = false;
  for (int i = 0; i < 500 && !cleared; ++i) {
    cleared = !d_.Runs().Invocations->Current();
    if (!cleared) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(cleared) << "the untraced run is still the current invocation";
}

// An invoked agent that its round's roster leaves out ends at once: the run
// is closed "succeeded", no typing indicator, nothing started.
TEST_F(WokenRunHub, InvokeOffTheRosterIsSkipped) {
  d_.Runs().RoundRosters.Record(5, {"agent-b"});
  agentproto::GlobalAgentInvoke frame;
  frame.RunID = "r-skip";
  frame.GlobalAgentID = "agent-a";
  frame.ChannelID = "ch-1";
  frame.RoundID = 5;
  frame.Runtime = fakert::kRuntimeID;
  frame.ModelID = Script("skip", {{"steps", Json::array({{{"token", "x"}}, {{"finish", "ok"}}})}});
  HandleGlobalAgentInvoke(d_, nullptr, frame);
  EXPECT_EQ(WaitClose("r-skip"), "succeeded");
  EXPECT_FALSE(base::FileExists(frame.ModelID + ".input.json"));
  EXPECT_TRUE(host_->Requests().empty());
  // Without host settings nothing happens at all, not even a close.
  Daemon bare;
  bool closed = false;
  bare.RunCloseHook = [&](const std::string&, const std::string&) { closed = true; };
  frame.RunID = "r-bare";
  HandleGlobalAgentInvoke(bare, nullptr, frame);
  EXPECT_FALSE(closed);
}

// The why-you sentence the agent reads in its chat context, by the
// routing reason, with the coordinator's note for it.
TEST_F(WokenRunHub, WhyYouByReason) {
  const std::string coordinator =
      "The channel's coordinator picked you to answer this message. It does not need to @-mention you.";
  struct Case {
    std::string name, reason, note;
    std::optional<std::string> why_you;  // none: no why_you in the context
  };
  const std::vector<Case> cases = {
      {"router", "cosine_match", "",
       "Kelvane picked you to answer this message because it fits your role. It does not need to @-mention you."},
      {"mention", "mention_bypass_ok", "", std::nullopt},
      {"coordinator", "coordinator_pick", "", coordinator},
      {"manager_note", "coordinator_pick", "Your assignment from the manager: fix CI.",
       coordinator + " Your assignment from the manager: fix CI."},
      {"router_note", "coordinator_pick", "check the logs", coordinator + " The router's note for you: check the logs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string agent = "agent-" + c.name;
    const std::string script = Script(c.name, {{"steps", Json::array({{{"finish", "ok"}}})}});
    d_.Agents->CacheAgentRuntime(agent, {.Runtime = fakert::kRuntimeID, .ModelID = script});
    auto dec = Decision("t-" + c.name, agent);
    dec.Reason = c.reason;
    auto wake = std::make_shared<agentproto::AgentWake>(*dec.Wake);
    if (!c.note.empty()) wake->CoordinatorNotes[agent] = c.note;
    wake->CoordinatorNotes["someone-else"] = "not for you";
    dec.Wake = wake;
    ASSERT_FALSE(RealWakeFn(d_, dec));
    ASSERT_TRUE(WaitClose("t-" + c.name));
    auto input = base::ReadFile(script + ".input.json");
    ASSERT_TRUE(input.ok());
    const std::string msg = Json::parse(*input)["user_message"];
    const size_t open = msg.find("<chat_context>\n"), close = msg.find("\n</chat_context>");
    ASSERT_NE(open, std::string::npos);
    Json context = Json::parse(msg.substr(open + 15, close - open - 15));
    if (c.why_you) {
      EXPECT_EQ(context.value("why_you", ""), *c.why_you);
    } else {
      EXPECT_FALSE(context.contains("why_you"));
    }
    EXPECT_EQ(msg.substr(close), "\n</chat_context>\n\nhi");
  }
}

// A runtime the planner id cannot build: the run is closed "failed" and the
// chat gets no error reply (the planner's errors stay off the channel).
TEST_F(WokenRunHub, UnavailablePlannerPostsNoReply) {
  d_.Runtimes()->Register("orchestrator_planner",
                        [](runtimes::Config) -> base::Result<std::shared_ptr<runtimes::Runtime>> {
                          return base::Error::New("planner: no provider");
                        });
  d_.Agents->CacheAgentRuntime("agent-plan", {.Runtime = "orchestrator_planner"});
  base::Error err = RealWakeFn(d_, Decision("t-plan", "agent-plan"));
  ASSERT_TRUE(err);
  EXPECT_EQ(WaitClose("t-plan"), "failed");
  EXPECT_TRUE(host_->Requests().empty());
}

}  // namespace
}  // namespace global
