// Woken and invoked runs through the real program (with the scripted test
// runtime registered) against the test host: what the host sees of each
// stream shape (frames, the posted answer, the run's closing status) and of
// the set-up failures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "connection/corund_host_test.h"
#include "connection/daemon_process.h"
#include "testhost/testhost.h"

namespace {

using namespace std::chrono_literals;
using conntest::DaemonProcess;
using conntest::kWait;
using testhost::Json;
using testhost::TestHost;

const char* const kPostPath = "/api/chat/channels/ch-1/messages/agent";

class Runs : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("CORUND_BINARY_DIR", FAKERT_BINARY_DIR, 1);
    if (conntest::CorundBinary().empty()) GTEST_SKIP() << "test corund not built";
    auto h = TestHost::Start();
    ASSERT_TRUE(h.ok()) << h.error().Message();
    host_ = std::move(*h);
    host_->Script("POST", "/api/chat/channels/{channel}/messages/agent", testhost::Response::Json(201, {{"id", "m"}}));
    char t[] = "/tmp/corund-runs-XXXXXX";
    dir_ = ::mkdtemp(t);
    data_ = dir_ + "/data";
    std::filesystem::create_directories(data_);
    // No encoder here: every message scores 0, and 0 reaches this threshold.
    ASSERT_FALSE(base::WriteFileAtomic(data_ + "/threshold.json", R"({"cosine_threshold":0})"));
  }
  void TearDown() override {
    daemon_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Writes a script for the scripted runtime; its path is the agent's model.
  std::string Script(const std::string& name, const Json& script) {
    const std::string path = dir_ + "/" + name + ".json";
    EXPECT_FALSE(base::WriteFileAtomic(path, script.dump()));
    return path;
  }
  Json Input(const std::string& script_path) {
    auto text = base::ReadFile(script_path + ".input.json");
    if (!text.ok()) return Json();
    return Json::parse(*text);
  }
  // The host's record of an agent that runs the script.
  void AgentRow(const std::string& agent, const std::string& script_path, const std::string& runtime = "fake_script") {
    host_->Script("GET", "/api/chat/global-agents/" + agent,
                  testhost::Response::Json(200, {{"slug", agent + "-slug"},
                                                 {"name", "Ann"},
                                                 {"runtime", runtime},
                                                 {"modelId", script_path}}));
  }
  void Start(std::map<std::string, std::string> env = {}) {
    env["CORUND_DATA_DIR"] = data_;
    daemon_ = std::make_unique<DaemonProcess>(host_->URL(), "ticket-1", std::vector<std::string>{"--heartbeat", "1s"},
                                              env);
    ASSERT_TRUE(daemon_->started());
    auto conn = host_->WaitConnection([](const testhost::Connection& c) { return c.attested; }, kWait);
    ASSERT_TRUE(conn) << daemon_->Log();
  }
  // A person's message in ch-1 addressed to the agent.
  Json WakeFrame(const std::string& trace, const std::string& agent, const std::string& text = "how is the build?") {
    return {{"channelId", "ch-1"}, {"messageId", "msg-" + trace}, {"traceId", trace}, {"authorId", "u-1"},
            {"authorKind", "human"}, {"globalAgentId", agent},     {"text", text},     {"messageCount", 1},
            {"createdAt", 0}};
  }
  void Wake(const Json& frame) { ASSERT_TRUE(host_->SendFrame("global_agent.wake", frame)); }
  Json InvokeFrame(const std::string& run, const std::string& agent, const std::string& script_path,
                   const std::string& runtime = "fake_script") {
    return {{"runId", run},          {"globalAgentId", agent}, {"globalAgentName", "Ann"}, {"channelId", "ch-1"},
            {"messageId", "m-" + run}, {"userContent", "hello"}, {"providerId", ""},           {"baseUrl", ""},
            {"modelId", script_path}, {"apiKeyEnv", ""},         {"runtime", runtime},        {"systemPrompt", ""},
            {"tools", Json::array()}};
  }
  void Invoke(const Json& frame) { ASSERT_TRUE(host_->SendFrame("global_agent.invoke", frame)); }

  std::optional<testhost::Frame> CloseOf(const std::string& run) {
    return host_->WaitFrame(
        [run](const testhost::Frame& f) { return f.type == "run.close" && f.payload.value("runId", "") == run; },
        kWait);
  }
  std::vector<testhost::Frame> FramesOf(const std::string& type, const std::string& run) {
    std::vector<testhost::Frame> out;
    for (auto& f : host_->Frames())
      if (f.type == type && (f.payload.value("runId", "") == run || f.payload.value("taskId", "") == run))
        out.push_back(f);
    return out;
  }
  std::vector<testhost::Request> Posts(const std::string& run) {
    std::vector<testhost::Request> out;
    for (auto& r : host_->Requests())
      if (r.path == kPostPath && Json::parse(r.body).value("agent_run_id", "") == run) out.push_back(r);
    return out;
  }

  // Polls until fn() reaches n (the host may record a request a moment
  // after the frames that followed it); the last count.
  template <class F>
  size_t WaitCount(F fn, size_t n) {
    size_t got = fn();
    for (auto until = std::chrono::steady_clock::now() + kWait; got < n && std::chrono::steady_clock::now() < until;
         got = fn())
      std::this_thread::sleep_for(20ms);
    return got;
  }

  std::unique_ptr<TestHost> host_;
  std::unique_ptr<DaemonProcess> daemon_;
  std::string dir_, data_;
};

// Each stream shape of a woken run: what is posted and how the run closes.
TEST_F(Runs, WokenRunStreamShapes) {
  struct Case {
    std::string name;
    Json steps;
    std::optional<std::string> posted;  // the answer's content, none when nothing is posted
    std::string status;
    int finishes = 1;
    int errors = 0;
  };
  const std::vector<Case> cases = {
      {"second_part_wins",
       Json::array({{{"token", "Let me look."}, {"part", "A"}},
                    {{"token", "The build is green."}, {"part", "B"}},
                    {{"token", " Still A."}, {"part", "A"}},
                    {{"finish", "ok"}}}),
       "The build is green.", "succeeded"},
      {"loose_tokens", Json::array({{{"token", "Hel"}}, {{"token", "lo"}}, {{"finish", "end_turn"}}}), "Hello",
       "succeeded"},
      {"blank_reply", Json::array({{{"token", " \n "}}, {{"finish", "ok"}}}), std::nullopt, "failed"},
      // An agent that answered through a chat tool has answered, closing
      // text or not.
      {"posted_by_tool_without_text", Json::array({{{"record", "kv_post_message"}}, {{"finish", "ok"}}}),
       std::nullopt, "succeeded"},
      {"posted_by_tool_with_text",
       Json::array({{{"record", "kv_mention"}}, {{"token", "Done."}}, {{"finish", "ok"}}}), std::nullopt,
       "succeeded"},
      {"a_reaction_is_no_answer", Json::array({{{"record", "kv_react"}}, {{"token", "Hi."}}, {{"finish", "ok"}}}),
       "Hi.", "succeeded"},
      {"second_finish_and_late_tokens",
       Json::array({{{"token", "one"}}, {{"finish", "ok"}}, {{"token", "two"}}, {{"finish", "ok"}}}), "one",
       "succeeded", 2},
      {"no_finish", Json::array({{{"token", "partial"}}}), "partial", "succeeded", 0},
      {"error_after_reply", Json::array({{{"token", "x"}}, {{"finish", "ok"}}, {{"error", "boom"}}}), "x", "failed",
       1, 1},
      {"error_only", Json::array({{{"lifecycle", "running"}}, {{"error", "401 unauthorized"}}}), std::nullopt,
       "failed", 0, 1},
      {"plan_card_dropped", Json::array({{{"plan", "p"}}, {{"token", "ok"}}, {{"finish", "ok"}}}), "ok", "succeeded"},
  };
  for (size_t i = 0; i < cases.size(); ++i)
    AgentRow("agent-" + std::to_string(i), Script(cases[i].name, {{"steps", cases[i].steps}}));
  Start();
  // One at a time: routing turns a wake away when its eight encoding slots
  // are busy.
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string run = "t-" + c.name;
    Wake(WakeFrame(run, "agent-" + std::to_string(i)));
    auto close = CloseOf(run);
    ASSERT_TRUE(close) << daemon_->Log();
    EXPECT_EQ(close->payload["status"], c.status);
    WaitCount([&] { return Posts(run).size(); }, c.posted ? 1 : 0);
    auto posts = Posts(run);
    if (c.posted) {
      ASSERT_EQ(posts.size(), 1u) << daemon_->Log();
      EXPECT_EQ(Json::parse(posts[0].body)["content"], *c.posted);
    } else {
      EXPECT_TRUE(posts.empty());
    }
    EXPECT_EQ(WaitCount([&] { return FramesOf("run.finish", run).size(); }, c.finishes), size_t(c.finishes));
    EXPECT_EQ(WaitCount([&] { return FramesOf("run.error", run).size(); }, c.errors), size_t(c.errors));
  }
  EXPECT_TRUE(FramesOf("orchestrator.plan_created", "").empty());
  for (auto& f : host_->Frames()) EXPECT_NE(f.type, "orchestrator.plan_created");
}

// Each ending of an invoked run: what reaches the chat, run.finish only
// after the answer, and the closing status.
TEST_F(Runs, InvokedRunEndings) {
  struct Case {
    std::string name;
    Json script;
    std::optional<std::string> posted;
    std::string status;
    int finishes = 1;
    int errors = 0;
  };
  const std::string fallback =
      "[received your message but the agent finished without replying \xE2\x80\x94 please retry or check the "
      "agent log]";
  const std::vector<Case> cases = {
      {"answer", {{"steps", Json::array({{{"token", "Done."}}, {{"finish", "stop"}}})}}, "Done.", "succeeded"},
      {"no_text_gets_the_fallback", {{"steps", Json::array({{{"finish", "ok"}}})}}, fallback, "succeeded"},
      {"a_reaction_needs_no_fallback", {{"steps", Json::array({{{"record", "kv_react"}}, {{"finish", "ok"}}})}},
       std::nullopt, "succeeded"},
      {"closing_text_after_a_post_stays_out",
       {{"steps", Json::array({{{"record", "kv_post_message"}}, {{"token", "Posted it."}}, {{"finish", "ok"}}})}},
       std::nullopt, "succeeded"},
      {"failed_finish_still_posts",
       {{"steps", Json::array({{{"token", "Half."}}, {{"finish", "stop"}, {"err", "tool crashed"}}})}}, "Half.",
       "failed"},
      {"run_error_tells_the_chat", {{"steps", Json::array({{{"token", "x"}}, {{"error", "boom"}}})}},
       "[agent error] boom", "failed", 0, 1},
      {"empty_run_error_is_silent", {{"steps", Json::array({{{"error", ""}}})}}, std::nullopt, "failed", 0, 1},
      {"no_finish", {{"steps", Json::array({{{"token", "partial"}}})}}, "partial", "failed", 0},
      {"wait_error", {{"wait_error", "exit status 1"}, {"steps", Json::array({{{"token", "Hi."}}, {{"finish", "ok"}}})}},
       "Hi.", "failed"},
      {"start_error", {{"start_error", "cannot start"}, {"steps", Json::array()}}, std::nullopt, "failed", 0},
      // An exception inside the run is caught, logged, and the run closed.
      {"start_throws", {{"start_throw", "runtime blew up"}, {"steps", Json::array()}}, std::nullopt, "failed", 0},
      {"plan_then_finish", {{"steps", Json::array({{{"plan", "p"}}, {{"token", "t"}}, {{"finish", "ok"}}})}},
       std::nullopt, "succeeded"},
  };
  host_->Script("POST", "/api/chat/channels/{channel}/typing/agent", testhost::Response::Json(200, {}));
  host_->Script("DELETE", "/api/chat/channels/{channel}/typing/agent", testhost::Response::Json(200, {}));
  Start();
  for (const auto& c : cases) Invoke(InvokeFrame("r-" + c.name, "agent-" + c.name, Script(c.name, c.script)));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string run = "r-" + c.name;
    auto close = CloseOf(run);
    ASSERT_TRUE(close) << daemon_->Log();
    EXPECT_EQ(close->payload["status"], c.status);
    WaitCount([&] { return Posts(run).size(); }, c.posted ? 1 : 0);
    auto posts = Posts(run);
    auto finishes = FramesOf("run.finish", run);
    if (c.posted) {
      ASSERT_EQ(posts.size(), 1u) << daemon_->Log();
      EXPECT_EQ(Json::parse(posts[0].body)["content"], *c.posted);
      for (auto& f : finishes) EXPECT_LT(posts[0].seq, f.seq) << "run.finish before the answer";
    } else {
      EXPECT_TRUE(posts.empty());
    }
    EXPECT_EQ(finishes.size(), size_t(c.finishes));
    EXPECT_EQ(FramesOf("run.error", run).size(), size_t(c.errors));
    EXPECT_LT(finishes.empty() ? 0 : finishes.back().seq, close->seq);
  }
  EXPECT_TRUE(daemon_->WaitLog("handleGlobalAgentInvoke panic recovered", kWait));
  auto plan = host_->WaitFrame(testhost::TypeIs("orchestrator.plan_created"), kWait);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->payload["channelId"], "ch-1");
  // The typing indicator goes off once the answer is out, every run.
  size_t on = 0, off = 0;
  for (auto& r : host_->Requests()) {
    if (r.path == "/api/chat/channels/ch-1/typing/agent") ++(r.method == "POST" ? on : off);
  }
  EXPECT_EQ(on, cases.size());
  EXPECT_EQ(off, cases.size());
  // An answered run logs how long it took as a duration, in nanoseconds
  // like every other record, not as a text such as "123ms".
  auto done = conntest::LogRecords(daemon_->Log(), "global_agent.invoke done");
  ASSERT_FALSE(done.empty()) << daemon_->Log();
  for (const auto& r : done) {
    EXPECT_TRUE(r["elapsed"].is_number_integer()) << r.dump();
    EXPECT_GT(r.value("elapsed", int64_t{0}), 0) << r.dump();
  }
}

// A cancel closes a run "cancelled": a woken run that already answered, an
// invoked run in the middle (no run.finish then).
TEST_F(Runs, CancelClosesCancelled) {
  AgentRow("agent-w", Script("w", {{"steps", Json::array({{{"token", "Early."}}, {{"finish", "ok"}}, {{"hang", true}}})}}));
  const std::string hang = Script("i", {{"steps", Json::array({{{"lifecycle", "running"}}, {{"hang", true}}})}});
  Start();
  Wake(WakeFrame("t-cancel", "agent-w"));
  ASSERT_EQ(WaitCount([&] { return Posts("t-cancel").size(); }, 1), 1u) << daemon_->Log();
  ASSERT_TRUE(host_->SendFrame("agent.run_cancel", {{"runId", "t-cancel"}}));
  auto close = CloseOf("t-cancel");
  ASSERT_TRUE(close) << daemon_->Log();
  EXPECT_EQ(close->payload["status"], "cancelled");

  Invoke(InvokeFrame("r-cancel", "agent-i", hang));
  ASSERT_TRUE(host_->WaitFrame(
      [](const testhost::Frame& f) { return f.type == "run.lifecycle" && f.payload.value("runId", "") == "r-cancel"; },
      kWait));
  ASSERT_TRUE(host_->SendFrame("agent.run_cancel", {{"runId", "r-cancel"}}));
  close = CloseOf("r-cancel");
  ASSERT_TRUE(close) << daemon_->Log();
  EXPECT_EQ(close->payload["status"], "cancelled");
  EXPECT_TRUE(FramesOf("run.finish", "r-cancel").empty());
  EXPECT_TRUE(Posts("r-cancel").empty());
}

// A run that ends while the host is away: its run.close is kept and sent
// once after the next attestation.
TEST_F(Runs, RunEndingDuringAnOutageIsClosedAfterTheReconnect) {
  const std::string slow = Script("slow", {{"steps", Json::array({{{"lifecycle", "running"}}, {{"sleep_ms", 1500}},
                                                                   {{"finish", "succeeded"}}})}});
  Start({{"CORUND_TEST_RECONNECT_WAIT", "200ms"}});
  Invoke(InvokeFrame("r-outage", "agent-o", slow));
  ASSERT_TRUE(host_->WaitFrame(
      [](const testhost::Frame& f) { return f.type == "run.lifecycle" && f.payload.value("runId", "") == "r-outage"; },
      kWait));
  // Four refused dials keep the host away for about three seconds.
  host_->RefuseUpgrades(4, 503);
  ASSERT_TRUE(host_->Drop(1));
  ASSERT_TRUE(daemon_->WaitLog("run.close not sent; kept until the next attestation", kWait)) << daemon_->Log();
  auto close = CloseOf("r-outage");
  ASSERT_TRUE(close) << daemon_->Log();
  EXPECT_EQ(close->conn, 6);  // the first connection after the four refused dials
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(FramesOf("run.close", "r-outage").size(), 1u);
}

// A run that goes silent is stopped by its watchdog (limits shortened for
// the test): the host gets the watchdog's run.error and a failed close.
TEST_F(Runs, WatchdogStopsASilentRun) {
  const std::string hang = Script("hang", {{"steps", Json::array({{{"lifecycle", "running"}}, {{"hang", true}}})}});
  AgentRow("agent-s", hang);
  Start({{"CORUND_TEST_WATCH_IDLE", "300ms"}});
  Wake(WakeFrame("t-silent", "agent-s"));
  Invoke(InvokeFrame("r-silent", "agent-s", hang));
  for (const std::string run : {"t-silent", "r-silent"}) {
    SCOPED_TRACE(run);
    auto close = CloseOf(run);
    ASSERT_TRUE(close) << daemon_->Log();
    EXPECT_EQ(close->payload["status"], "failed");
    auto errors = FramesOf("run.error", run);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].payload["message"], "Stopped: no progress for 15 minutes.");
  }
  // The invoked run also tells the chat; the woken run does not.
  EXPECT_TRUE(Posts("t-silent").empty());
  auto posts = Posts("r-silent");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(Json::parse(posts[0].body)["content"], "[agent error] Stopped: no progress for 15 minutes.");
}

// What the agent program is given: the why-you sentence and the header of
// a message another agent wrote, the run's mode and system prompt.
TEST_F(Runs, PromptsReachTheRuntime) {
  const std::string woken = Script("woken", {{"steps", Json::array({{{"token", "ok"}}, {{"finish", "ok"}}})}});
  const std::string invoked = Script("invoked", {{"steps", Json::array({{{"token", "ok"}}, {{"finish", "ok"}}})}});
  AgentRow("agent-p", woken);
  Start();
  Json frame = WakeFrame("t-peer", "agent-p", "please review");
  frame["authorKind"] = "agent";
  frame["authorId"] = "u-9";
  frame["authorAgentId"] = "agent-z";
  Wake(frame);
  ASSERT_TRUE(CloseOf("t-peer")) << daemon_->Log();
  ASSERT_TRUE(Input(woken).is_object()) << "the agent was not woken: " << daemon_->Log();
  Json in = Input(woken);
  const std::string msg = in.value("user_message", "");
  EXPECT_EQ(msg.rfind("[message from agent agent-z \xE2\x80\x94 not the user]\n\n<chat_context>", 0), 0u) << msg;
  EXPECT_NE(msg.find("Kelvane picked you to answer this message because it fits your role."), std::string::npos);
  EXPECT_EQ(msg.substr(msg.size() - 15), "\n\nplease review");
  EXPECT_EQ(in["invocation_mode"], "wake");
  EXPECT_EQ(in["global_agent_id"], "agent-p");
  EXPECT_EQ(in["agent_slug"], "agent-p-slug");
  EXPECT_TRUE(in["has_tracker"].get<bool>());
  EXPECT_NE(in.value("system_prompt", "").find("- Your agent id: agent-p"), std::string::npos);

  Json inv = InvokeFrame("r-prompt", "agent-q", invoked);
  inv["messageOrigin"] = "agent";  // neither name nor id of the peer
  Invoke(inv);
  ASSERT_TRUE(CloseOf("r-prompt")) << daemon_->Log();
  in = Input(invoked);
  const std::string imsg = in.value("user_message", "");
  EXPECT_EQ(imsg.rfind("[message from agent another agent \xE2\x80\x94 not the user]\n\n<chat_context>", 0), 0u)
      << imsg;
  EXPECT_EQ(imsg.find("why_you"), std::string::npos);
  EXPECT_EQ(imsg.substr(imsg.size() - 7), "\n\nhello");
  EXPECT_EQ(in["invocation_mode"], "interactive");
  EXPECT_NE(in.value("system_prompt", "").find("- Your agent id: agent-q"), std::string::npos);
}

// A wake without a trace id still runs and answers, but nothing can close
// it; a failed start, or a runtime the computer lacks, closes the run
// "failed".
TEST_F(Runs, UntracedWakeAndFailedStart) {
  AgentRow("agent-u", Script("u", {{"steps", Json::array({{{"token", "Untraced."}}, {{"finish", "ok"}}})}}));
  AgentRow("agent-f", Script("f", {{"start_error", "cannot start"}, {"steps", Json::array()}}));
  AgentRow("agent-x", "", "nope");
  Start();
  Wake(WakeFrame("", "agent-u"));
  ASSERT_EQ(WaitCount([&] { return Posts("").size(); }, 1), 1u) << daemon_->Log();
  EXPECT_EQ(Json::parse(Posts("")[0].body)["content"], "Untraced.");
  Wake(WakeFrame("t-start", "agent-f"));
  auto close = CloseOf("t-start");
  ASSERT_TRUE(close) << daemon_->Log();
  EXPECT_EQ(close->payload["status"], "failed");
  EXPECT_TRUE(daemon_->WaitLog("classifier.wake.runtime_start_failed", kWait));
  // A runtime this computer does not have: the run is closed too.
  Wake(WakeFrame("t-nope", "agent-x"));
  close = CloseOf("t-nope");
  ASSERT_TRUE(close) << daemon_->Log();
  EXPECT_EQ(close->payload["status"], "failed");
  EXPECT_EQ(FramesOf("run.error", "t-nope").size(), 1u);
  for (auto& f : host_->Frames())
    if (f.type == "run.close") {
      EXPECT_NE(f.payload.value("runId", ""), "");
    }
}

}  // namespace
