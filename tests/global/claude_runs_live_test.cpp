// Woken and invoked runs through the real corund and the real Claude Code,
// pointed at the test host's loopback Messages API: a chat message the
// host injects wakes an agent and its answer comes back to the host; the
// invoked run's order on the host; a cancel in the middle of a run; an
// error answer of the model. Skips only when Claude Code is missing.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "connection/corund_host_test.h"
#include "connection/daemon_process.h"
#include "global/real_claude.h"
#include "testhost/messages_api.h"
#include "testhost/testhost.h"

namespace {

using namespace std::chrono_literals;
using conntest::DaemonProcess;
using testhost::Json;
using testhost::TestHost;

using globaltest::kLiveWait;
using globaltest::RealClaude;
// Every wake and invoke in this fixture uses channel ch-1, so each agent post arrives on this one
// path.
const char* const kPostPath = "/api/chat/channels/ch-1/messages/agent";

class ClaudeRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    // The corund skip is checked before Claude Code is looked up, so a missing build skips without
    // touching the filesystem.
    if (conntest::CorundBinary().empty()) GTEST_SKIP() << "corund binary not built (CORUND_BINARY_DIR)";
    claude_ = RealClaude();
    if (::access(claude_.c_str(), X_OK) != 0) GTEST_SKIP() << "Claude Code is not installed at " << claude_;
    auto h = TestHost::Start();
    ASSERT_TRUE(h.ok()) << h.error().Message();
    host_ = std::move(*h);
    host_->ScriptAgentReplies();
    char t[] = "/tmp/corund-claude-runs-XXXXXX";
    // This folder becomes CORUND_DATA_DIR. The daemon reads threshold.json and writes eval.jsonl
    // in it.
    data_ = ::mkdtemp(t);
    // No encoder here: every message scores 0, and 0 reaches this threshold.
    ASSERT_FALSE(base::WriteFileAtomic(data_ + "/threshold.json", R"({"cosine_threshold":0})"));
  }
  // The daemon stops before its data folder is removed.
  void TearDown() override {
    daemon_.reset();
    if (!data_.empty()) std::filesystem::remove_all(data_);
  }

  // The host's record of agent A: Claude Code on the loopback Messages API.
  void AgentRow() {
    // The host's record for agent-a. The wake tests need it; the invoke test does not script it,
    // because its frame carries the runtime and base URL itself.
    host_->Script("GET", "/api/chat/global-agents/agent-a",
                  testhost::Response::Json(200, {{"slug", "ann"},
                                                 {"name", "Ann"},
                                                 {"runtime", "claude_code"},
                                                 {"providerBaseUrl", host_->URL()}}));
  }
  void Start() {
    // Claude Code's own folder comes first on PATH, and a dummy API key is set because the host
    // does not check it.
    const std::string path = std::filesystem::path(claude_).parent_path().string() + ":/usr/bin:/bin";
    daemon_ = std::make_unique<DaemonProcess>(
        host_->URL(), "ticket-1", std::vector<std::string>{"--heartbeat", "1s"},
        std::map<std::string, std::string>{{"CORUND_DATA_DIR", data_}, {"PATH", path}, {"ANTHROPIC_API_KEY", "dummy"}});
    ASSERT_TRUE(daemon_->started());
    ASSERT_TRUE(host_->WaitConnection([](const testhost::Connection& c) { return c.attested; }, kLiveWait))
        << daemon_->Log();
  }
  // The traceId is the run id of a woken run, so tests call PostOf and CloseOf with the trace.
  void Wake(const std::string& trace) {
    ASSERT_TRUE(host_->SendFrame("global_agent.wake", {{"channelId", "ch-1"},
                                                       {"messageId", "msg-" + trace},
                                                       {"traceId", trace},
                                                       {"authorId", "u-1"},
                                                       {"authorKind", "human"},
                                                       {"globalAgentId", "agent-a"},
                                                       {"text", "How is the build?"},
                                                       {"messageCount", 1},
                                                       {"createdAt", 0}}));
  }
  // Only the runtime and base URL are set for the model; provider, model and key env are empty.
  void Invoke(const std::string& run) {
    ASSERT_TRUE(host_->SendFrame("global_agent.invoke", {{"runId", run},
                                                         {"globalAgentId", "agent-a"},
                                                         {"globalAgentName", "Ann"},
                                                         {"channelId", "ch-1"},
                                                         {"messageId", "msg-" + run},
                                                         {"userContent", "How is the build?"},
                                                         {"providerId", ""},
                                                         {"baseUrl", host_->URL()},
                                                         {"modelId", ""},
                                                         {"apiKeyEnv", ""},
                                                         {"runtime", "claude_code"},
                                                         {"systemPrompt", ""},
                                                         {"tools", Json::array()}}));
  }
  // The close frame of one run, waited for up to kLiveWait.
  std::optional<testhost::Frame> CloseOf(const std::string& run) {
    return host_->WaitFrame(
        [run](const testhost::Frame& f) { return f.type == "run.close" && f.payload.value("runId", "") == run; },
        kLiveWait);
  }
  // Matches an agent post by its path and its agent_run_id, a run id or a wake's trace.
  std::optional<testhost::Request> PostOf(const std::string& run) {
    return host_->WaitRequest(
        [run](const testhost::Request& r) {
          return r.path == kPostPath && Json::parse(r.body, nullptr, false).value("agent_run_id", "") == run;
        },
        kLiveWait);
  }
  // Process groups of programs running under the daemon's home.
  std::vector<pid_t> AgentGroups() {
    // Scans the numeric /proc entries other than the daemon. It keeps processes whose environment
    // holds HOME set to the daemon's home and returns their process groups when they differ from
    // the daemon's. The same group can appear more than once.
    std::vector<pid_t> out;
    const std::string home = "HOME=" + daemon_->dir() + "/home";
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (std::stoi(name) == daemon_->pid()) continue;
      std::ifstream env(entry.path() / "environ");
      std::string all((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
      // environ is NUL-separated, so the appended '\0' demands an exact value: "HOME=/x/home"
      // matches, "HOME=/x/home2" does not.
      if (all.find(home + std::string(1, '\0')) == std::string::npos) continue;
      if (pid_t g = ::getpgid(std::stoi(name)); g > 0 && g != ::getpgid(daemon_->pid())) out.push_back(g);
    }
    return out;
  }

  std::string claude_, data_;
  std::unique_ptr<TestHost> host_;
  std::unique_ptr<DaemonProcess> daemon_;
};

TEST_F(ClaudeRuns, AWokenAgentAnswersThroughClaudeCode) {
  testhost::MessagesAPI api(*host_);
  api.Push(testhost::MessagesAPI::TextTurn("The build is green."));
  AgentRow();
  Start();
  Wake("trace-w1");

  // A woken run posts under its trace id.
  auto post = PostOf("trace-w1");
  ASSERT_TRUE(post) << daemon_->Log();
  EXPECT_EQ(Json::parse(post->body)["content"], "The build is green.");
  EXPECT_EQ(Json::parse(post->body)["global_agent_id"], "agent-a");
  auto close = CloseOf("trace-w1");
  ASSERT_TRUE(close) << daemon_->Log();
  EXPECT_EQ(close->payload["status"], "succeeded") << daemon_->Log();

  // Every lifecycle frame must name this run and agent-a, and exactly one run.finish is expected.
  int lifecycles = 0, finishes = 0;
  for (const auto& f : host_->Frames()) {
    if (f.type == "run.lifecycle") {
      ++lifecycles;
      EXPECT_EQ(f.payload.value("runId", ""), "trace-w1");
      EXPECT_EQ(f.payload.value("agentId", ""), "agent-a");
    }
    if (f.type == "run.finish") {
      ++finishes;
      EXPECT_EQ(f.payload.value("runId", ""), "trace-w1");
    }
  }
  EXPECT_GT(lifecycles, 0);
  EXPECT_EQ(finishes, 1);
  // The threshold of 0 is reached, so the eval log records a wake decision.
  auto eval = base::ReadFile(data_ + "/eval.jsonl");
  ASSERT_TRUE(eval.ok());
  EXPECT_NE(eval->find("\"decision\":\"wake\""), std::string::npos) << *eval;
}

// A person's message whose only candidate is the agent: the responder
// decision wakes it as the sole agent, with no threshold to reach, and its
// answer comes back to the host.
TEST_F(ClaudeRuns, ASoleCandidateAnswersThroughTheResponderDecision) {
  // With no threshold file the decision rests on the candidates alone, and the eval line shows the
  // 0.65 threshold.
  ASSERT_TRUE(std::filesystem::remove(data_ + "/threshold.json"));
  testhost::MessagesAPI api(*host_);
  api.Push(testhost::MessagesAPI::TextTurn("The build is green."));
  AgentRow();
  Start();
  ASSERT_TRUE(host_->SendFrame("global_agent.wake", {{"channelId", "ch-1"},
                                                     {"messageId", "msg-sole"},
                                                     {"traceId", "trace-sole"},
                                                     {"authorId", "u-1"},
                                                     {"authorKind", "human"},
                                                     {"globalAgentId", "agent-a"},
                                                     {"candidates", {{{"agentId", "agent-a"}, {"slug", "ann"}}}},
                                                     {"text", "How is the build?"},
                                                     {"messageCount", 1},
                                                     {"createdAt", 0}}));
  auto post = PostOf("trace-sole");
  ASSERT_TRUE(post) << daemon_->Log();
  EXPECT_EQ(Json::parse(post->body)["content"], "The build is green.");
  auto close = CloseOf("trace-sole");
  ASSERT_TRUE(close) << daemon_->Log();
  EXPECT_EQ(close->payload["status"], "succeeded") << daemon_->Log();
  auto eval = base::ReadFile(data_ + "/eval.jsonl");
  ASSERT_TRUE(eval.ok());
  // Only the first line of eval.jsonl is read, the decision made for this wake.
  auto line = Json::parse(eval->substr(0, eval->find('\n')), nullptr, false);
  EXPECT_EQ(line["decision"], "wake") << *eval;
  EXPECT_EQ(line["reason"], "sole_agent") << *eval;
  // Compared through dump() so the number's printed form must be exactly "0.65".
  EXPECT_EQ(line["threshold"].dump(), "0.65") << *eval;
  EXPECT_NE(daemon_->Log().find("\"msg\":\"classifier.responder.decided\""), std::string::npos);
}

// The host sees the answer, then run.finish, then the typing indicator
// going, then run.close.
TEST_F(ClaudeRuns, AnInvokedRunAnswersInOrder) {
  testhost::MessagesAPI api(*host_);
  api.Push(testhost::MessagesAPI::TextTurn("All tests pass."));
  Start();
  Invoke("run-i1");
  auto close = CloseOf("run-i1");
  ASSERT_TRUE(close) << daemon_->Log();
  EXPECT_EQ(close->payload["status"], "succeeded") << daemon_->Log();
  auto post = PostOf("run-i1");
  ASSERT_TRUE(post);
  EXPECT_EQ(Json::parse(post->body)["content"], "All tests pass.");

  // For each typing request, a POST sets typing_on and any other method sets typing_off; a later
  // request of the same kind overwrites the earlier seq.
  int64_t typing_on = 0, typing_off = 0, finish = 0;
  for (const auto& r : host_->Requests())
    if (r.path == "/api/chat/channels/ch-1/typing/agent") (r.method == "POST" ? typing_on : typing_off) = r.seq;
  for (const auto& f : host_->Frames())
    if (f.type == "run.finish" && f.payload.value("runId", "") == "run-i1") finish = f.seq;
  ASSERT_GT(typing_on, 0);
  ASSERT_GT(finish, 0);
  ASSERT_GT(typing_off, 0);
  // Together these four checks fix the order: typing on, the post, run.finish, typing off,
  // run.close.
  EXPECT_LT(typing_on, post->seq);
  EXPECT_LT(post->seq, finish);
  EXPECT_LT(finish, typing_off);
  EXPECT_LT(typing_off, close->seq);
}

// The agent's process groups are found while the run waits on the model, and every one of them
// must be gone after the cancel.
TEST_F(ClaudeRuns, CancelInTheMiddleClosesCancelledAndLeavesNoProcess) {
  // An overloaded model: the program waits and asks again, so the run stays
  // in the middle while the host (which answers on one thread) stays free.
  host_->Route("POST", "/v1/messages", [](const testhost::Request&) {
    // A 529 overloaded answer on every model call makes the program wait and retry, which keeps
    // the run in the middle.
    return testhost::Response::Json(529, {{"type", "error"},
                                          {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}});
  });
  AgentRow();
  Start();
  Wake("trace-c1");
  // Waiting for the first model call makes sure the agent program is running before its groups are
  // listed.
  ASSERT_TRUE(host_->WaitRequest(testhost::PathIs("/v1/messages"), kLiveWait)) << daemon_->Log();
  auto groups = AgentGroups();
  ASSERT_FALSE(groups.empty()) << "the agent program was not found";
  ASSERT_TRUE(host_->SendFrame("agent.run_cancel", {{"runId", "trace-c1"}}));
  auto close = CloseOf("trace-c1");
  ASSERT_TRUE(close) << daemon_->Log();
  EXPECT_EQ(close->payload["status"], "cancelled");
  for (pid_t g : groups) {
    bool alive = true;
    // kill with a negative id and signal 0 only tests whether the group still exists. The loop
    // polls up to 100 times at 100 ms, about ten seconds.
    for (int i = 0; i < 100 && alive; ++i) {
      alive = ::kill(-g, 0) == 0;
      if (alive) std::this_thread::sleep_for(100ms);
    }
    EXPECT_FALSE(alive) << "process group " << g << " outlived the cancel";
  }
  // A cancelled run sends no run.finish frame at all.
  for (const auto& f : host_->Frames()) EXPECT_NE(f.type, "run.finish");
}

// A model answer the program does not retry: the invoked run tells the
// chat, the woken run only the host.
TEST_F(ClaudeRuns, AnErrorAnswerReachesTheChatOnlyFromAnInvokedRun) {
  // A 400 error with an invalid request type, which the program does not retry, so the run fails
  // at once.
  host_->Route("POST", "/v1/messages", [](const testhost::Request&) {
    return testhost::Response::Json(
        400, {{"type", "error"},
              {"error", {{"type", "invalid_request_error"}, {"message", "prompt is too long for this model"}}}});
  });
  AgentRow();
  Start();
  Invoke("run-e1");
  auto post = PostOf("run-e1");
  // On failure, the message lists every request the host saw with the first 200 characters of its
  // body.
  ASSERT_TRUE(post) << [&] {
    std::string seen;
    for (const auto& r : host_->Requests()) seen += r.method + " " + r.path + " " + r.body.substr(0, 200) + "\n";
    return seen;
  }();
  const std::string content = Json::parse(post->body)["content"];
  // rfind with position 0 is a prefix test for "[agent error] ".
  EXPECT_EQ(content.rfind("[agent error] ", 0), 0u) << content;
  auto close = CloseOf("run-e1");
  ASSERT_TRUE(close);
  EXPECT_EQ(close->payload["status"], "failed");

  // The route still answers 400, so the woken run fails the same way.
  Wake("trace-e2");
  close = CloseOf("trace-e2");
  ASSERT_TRUE(close) << daemon_->Log();
  EXPECT_EQ(close->payload["status"], "failed");
  bool error_frame = false;
  for (const auto& f : host_->Frames())
    error_frame = error_frame || (f.type == "run.error" && f.payload.value("runId", "") == "trace-e2");
  EXPECT_TRUE(error_frame);
  // No post on the channel path carries the woken run's id.
  for (const auto& r : host_->Requests())
    if (r.path == kPostPath) {
      EXPECT_NE(Json::parse(r.body).value("agent_run_id", ""), "trace-e2");
    }
}

}  // namespace
