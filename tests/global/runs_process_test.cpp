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

}  // namespace
