// Invoked runs through the real corund and the real OpenCode, pointed at
// the test host's loopback Messages API: the session is minted and kept,
// the run answers on the daemon's one serve child, an agent OpenCode does
// not know falls back to the default agent, a cancel while OpenCode retries
// stops its turn, a killed serve child is replaced, and a killed daemon
// leaves no OpenCode behind. Skips only when OpenCode is missing; when run
// as root where the kernel allows it, one run is repeated in a
// loopback-only network namespace.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "base/files.h"
#include "connection/daemon_process.h"
#include "global/real_claude.h"
#include "testhost/messages_api.h"
#include "testhost/testhost.h"

namespace {

using namespace std::chrono_literals;
using conntest::DaemonProcess;
using globaltest::kLiveWait;
using testhost::Json;
using testhost::TestHost;

const char* const kPostPath = "/api/chat/channels/ch-1/messages/agent";
const char* const kActionPath = "/api/internal/agents/dispatch-action";
// Set in the copy of this binary that runs inside the private network.
const char* const kInNamespace = "CORUND_TEST_IN_NETNS";

std::string RealOpenCode() {
  if (const char* v = std::getenv("CORUND_OPENCODE_BIN"); v && *v) return v;
  const char* peers = std::getenv("CORUND_PEERS_DIR");
  return std::string(peers && *peers ? peers : "/var/cache/corund-peers") + "/opencode/bin/opencode";
}

std::string ReadText(const std::string& path) {
  auto text = base::ReadFile(path);
  return text.ok() ? *text : std::string();
}

// The NUL-separated environment of a process, or "" once it is gone.
std::string EnvironOf(pid_t pid) { return ReadText("/proc/" + std::to_string(pid) + "/environ"); }

std::string CmdlineOf(pid_t pid) {
  std::string all = ReadText("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : all)
    if (c == '\0') c = ' ';
  return all;
}

pid_t ParentOf(pid_t pid) {
  std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return -1;
  int ppid = -1;
  char state = 0;
  if (std::sscanf(stat.c_str() + paren + 1, " %c %d", &state, &ppid) != 2 || state == 'Z') return -1;
  return ppid;
}

std::vector<pid_t> AllPids() {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") == std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

class OpencodeRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (conntest::CorundBinary().empty()) GTEST_SKIP() << "corund binary not built (CORUND_BINARY_DIR)";
    if (::access(RealOpenCode().c_str(), X_OK) != 0) GTEST_SKIP() << "OpenCode is not installed at " << RealOpenCode();
    if (std::getenv(kInNamespace)) {
      // Only loopback is there (the kernel's lines of /proc/self/net/dev
      // list the namespace's interfaces after two header lines).
      std::string dev = ReadText("/proc/self/net/dev");
      ASSERT_EQ(std::count(dev.begin(), dev.end(), '\n'), 3) << dev;
      ASSERT_NE(dev.find(" lo:"), std::string::npos) << dev;
    }
    auto h = TestHost::Start();
    ASSERT_TRUE(h.ok()) << h.error().Message();
    host_ = std::move(*h);
    host_->ScriptAgentReplies();
    host_->Script("POST", kActionPath, testhost::Response::Json(200, {{"ok", true}}));
    // The project's name keys the agent's OpenCode sessions.
    host_->Script("GET", "/api/chat/projects/srv-test",
                  testhost::Response::Json(200, {{"project", {{"id", "srv-test"}, {"name", "Test Project"}}}}));
    host_->Script("GET", "/api/chat/global-agents/agent-a",
                  testhost::Response::Json(200, {{"slug", "ann"}, {"name", "Ann"}, {"runtime", "opencode"}}));
    char t[] = "/tmp/corund-opencode-runs-XXXXXX";
    root_ = ::mkdtemp(t);
    home_ = root_ + "/home";
    project_ = root_ + "/project";
    std::filesystem::create_directories(home_ + "/.config/opencode");
    std::filesystem::create_directories(project_);
    // OpenCode finds its configuration through HOME, the one folder
    // variable the daemon passes on to it.
    Json provider = {{"npm", "@ai-sdk/anthropic"},
                     {"options", {{"baseURL", host_->URL() + "/v1"}, {"apiKey", "dummy"}}},
                     {"models", {{"m", {{"name", "m"}}}}}};
    Json config = {{"$schema", "https://opencode.ai/config.json"},
                   {"model", "loop/m"},
                   {"autoupdate", false},
                   {"provider", {{"loop", provider}}}};
    std::ofstream(home_ + "/.config/opencode/opencode.json") << config.dump();
  }
  void TearDown() override {
    daemon_.reset();
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  // The agent's definition in the project, which OpenCode reads when its
  // serve child starts.
  // disabled: the file turns the agent off, so OpenCode knows no "ann"
  // (and the daemon, which finds the file there, writes none of its own).
  void AgentFile(bool disabled = false) {
    std::filesystem::create_directories(project_ + "/.opencode/agents");
    std::ofstream(project_ + "/.opencode/agents/ann.md")
        << "---\ndescription: Ann answers questions\nmode: primary\n" << (disabled ? "disable: true\n" : "")
        << "---\nYou are Ann. Answer briefly.\n";
  }
  // with_name: wait until the daemon knows the project's name, which keys
  // the agents' OpenCode sessions.
  void Start(bool with_name = true) {
    const std::string path = std::filesystem::path(RealOpenCode()).parent_path().string() + ":/usr/bin:/bin";
    daemon_ = std::make_unique<DaemonProcess>(
        host_->URL(), "ticket-1", std::vector<std::string>{"--heartbeat", "1s", "--project-root", project_},
        std::map<std::string, std::string>{{"PATH", path}, {"HOME", home_}, {"CORUND_BEARER", "bearer-0"}});
    ASSERT_TRUE(daemon_->started());
    ASSERT_TRUE(host_->WaitConnection([](const testhost::Connection& c) { return c.attested; }, kLiveWait))
        << daemon_->Log();
    ASSERT_TRUE(daemon_->WaitLog("opencode-serve spawned and cached", kLiveWait)) << daemon_->Log();
    if (with_name) {
      ASSERT_TRUE(daemon_->WaitLog("server_name resolved", kLiveWait)) << daemon_->Log();
    }
  }
  void Invoke(const std::string& run, const std::string& text = "How is the build?") {
    ASSERT_TRUE(host_->SendFrame("global_agent.invoke", {{"runId", run},
                                                         {"globalAgentId", "agent-a"},
                                                         {"globalAgentName", "Ann"},
                                                         {"channelId", "ch-1"},
                                                         {"messageId", "msg-" + run},
                                                         {"userContent", text},
                                                         {"providerId", ""},
                                                         {"baseUrl", ""},
                                                         {"modelId", ""},
                                                         {"apiKeyEnv", ""},
                                                         {"runtime", "opencode"},
                                                         {"systemPrompt", ""},
                                                         {"tools", Json::array()}}));
  }
  std::optional<testhost::Frame> CloseOf(const std::string& run) {
    return host_->WaitFrame(
        [run](const testhost::Frame& f) { return f.type == "run.close" && f.payload.value("runId", "") == run; },
        kLiveWait);
  }
  std::vector<testhost::Frame> FramesOf(const std::string& run) {
    std::vector<testhost::Frame> out;
    for (auto& f : host_->Frames())
      if (f.payload.is_object() && f.payload.value("runId", "") == run) out.push_back(f);
    return out;
  }
  std::string PostedReply(const std::string& run) {
    for (const auto& r : host_->Requests()) {
      if (r.path != kPostPath) continue;
      auto body = Json::parse(r.body, nullptr, false);
      if (body.value("agent_run_id", "") == run) return body.value("content", "");
    }
    return "";
  }
  // The OpenCode session the store keeps for the agent, or "".
  std::string StoredSession() {
    std::smatch m;
    const std::string text = ReadText(project_ + "/.opencode-sessions.json");
    return std::regex_search(text, m, std::regex("\"(ses_[A-Za-z0-9]+)\"")) ? m[1].str() : "";
  }
  // The daemon's serve child: its child process running `serve --port`.
  pid_t ServeChild() {
    for (pid_t pid : AllPids())
      if (ParentOf(pid) == daemon_->pid() && CmdlineOf(pid).find(" serve --port ") != std::string::npos) return pid;
    return -1;
  }
  // Every process (but the daemon) that runs with the test's HOME.
  std::vector<pid_t> ProcessesOfHome() {
    std::vector<pid_t> out;
    const std::string home = "HOME=" + home_ + std::string(1, '\0');
    for (pid_t pid : AllPids()) {
      if (pid == daemon_->pid() || pid == ::getpid()) continue;
      if (EnvironOf(pid).find(home) != std::string::npos && ParentOf(pid) > 0) out.push_back(pid);
    }
    return out;
  }
  std::string Trace() {
    std::string seen;
    for (const auto& f : host_->Frames()) seen += f.type + " " + f.payload.dump().substr(0, 200) + "\n";
    for (const auto& r : host_->Requests()) seen += r.method + " " + r.path + " " + r.body.substr(0, 200) + "\n";
    return seen + daemon_->Log();
  }
  // Runs one invoke that must answer text; returns its frames.
  std::vector<testhost::Frame> AnsweredRun(const std::string& run, const std::string& want) {
    Invoke(run);
    auto close = CloseOf(run);
    EXPECT_TRUE(close) << Trace();
    if (!close) return {};
    EXPECT_EQ(close->payload["status"], "succeeded") << Trace();
    EXPECT_EQ(PostedReply(run), want) << Trace();
    return FramesOf(run);
  }

  std::string root_, home_, project_;
  std::unique_ptr<TestHost> host_;
  std::unique_ptr<DaemonProcess> daemon_;
};

TEST_F(OpencodeRuns, AnInvokedRunMintsASessionAndAnswersOnTheServeChild) {
  testhost::MessagesAPI api(*host_);
  const std::string reply = "All tests pass.\n[ACTION:POST channel=\"ops\" text=\"done\"]";
  for (int i = 0; i < 4; ++i) api.Push(testhost::MessagesAPI::TextTurn(reply));
  AgentFile();
  Start();
  const pid_t serve = ServeChild();
  ASSERT_GT(serve, 0) << daemon_->Log();

  Invoke("run-1");
  auto close = CloseOf("run-1");
  ASSERT_TRUE(close) << Trace();
  EXPECT_EQ(close->payload["status"], "succeeded") << Trace();
  auto frames = FramesOf("run-1");
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front().type, "run.lifecycle") << Trace();
  EXPECT_EQ(frames.front().payload.value("phase", ""), "starting");
  EXPECT_EQ(frames.front().payload.value("detail", ""), "Message received");
  int finishes = 0;
  for (auto& f : frames)
    if (f.type == "run.finish") {
      ++finishes;
      EXPECT_EQ(f.payload.value("status", ""), "ok");
    }
  EXPECT_EQ(finishes, 1) << Trace();
  EXPECT_EQ(frames.back().type, "run.close");
  EXPECT_NE(PostedReply("run-1").find("All tests pass."), std::string::npos) << Trace();

  auto action = host_->WaitRequest(testhost::PathIs(kActionPath), 10s);
  ASSERT_TRUE(action) << Trace();
  auto body = Json::parse(action->body);
  EXPECT_EQ(body["agentRunId"], "run-1");
  EXPECT_EQ(body["originChannelId"], "ch-1");
  ASSERT_EQ(body["actions"].size(), 1u) << action->body;
  EXPECT_EQ(body["actions"][0].value("channel", ""), "ops") << action->body;
  EXPECT_EQ(body["actions"][0].value("text", ""), "done") << action->body;

  // The minted session is kept, and the next run continues it on the same
  // serve child.
  const std::string session = StoredSession();
  ASSERT_FALSE(session.empty()) << ReadText(project_ + "/.opencode-sessions.json");
  EXPECT_TRUE(daemon_->WaitLog("channel REGISTERED runID=run-1 sessionID=" + session, 1s)) << daemon_->Log();
  AnsweredRun("run-2", PostedReply("run-1"));
  EXPECT_TRUE(daemon_->WaitLog("channel REGISTERED runID=run-2 sessionID=" + session, 1s)) << daemon_->Log();
  EXPECT_EQ(ServeChild(), serve);
}

// A missing definition no longer shows this: the daemon writes the file
// and reloads the serve child before the run. A definition that turns the
// agent off does: OpenCode 1.19.5 answers 500 and "Agent not found".
TEST_F(OpencodeRuns, AnAgentOpenCodeDoesNotKnowFallsBackToTheDefaultAgent) {
  testhost::MessagesAPI api(*host_);
  for (int i = 0; i < 4; ++i) api.Push(testhost::MessagesAPI::TextTurn("Fine without my own agent."));
  AgentFile(/*disabled=*/true);
  Start();
  Invoke("run-f");
  auto close = CloseOf("run-f");
  ASSERT_TRUE(close) << Trace();
  EXPECT_EQ(close->payload["status"], "succeeded") << Trace();
  EXPECT_EQ(PostedReply("run-f"), "Fine without my own agent.") << Trace();
  EXPECT_EQ(daemon_->CountInLog("opencode_serve: postPrompt agent-degraded"), 1u) << daemon_->Log();
  bool told = false;
  for (auto& f : FramesOf("run-f"))
    told = told || (f.type == "run.lifecycle" &&
                    f.payload.value("detail", "").find("agent ann was rejected by the model runtime") == 0);
  EXPECT_TRUE(told) << Trace();
}

// Without the project's name no session can be minted for the agent: the
// run does not start, and the host is told it failed instead of waiting
// for it for ever.
TEST_F(OpencodeRuns, ARunWithoutASessionIsClosedFailed) {
  host_->Script("GET", "/api/chat/projects/srv-test", testhost::Response::Json(404, {{"error", "not found"}}));
  AgentFile();
  Start(/*with_name=*/false);
  Invoke("run-n");
  auto close = CloseOf("run-n");
  ASSERT_TRUE(close) << Trace();
  EXPECT_EQ(close->payload["status"], "failed");
  EXPECT_EQ(daemon_->CountInLog("opencode session mint failed; aborting dispatch"), 1u) << daemon_->Log();
  for (const auto& r : host_->Requests()) EXPECT_NE(r.path, "/v1/messages");
}

TEST_F(OpencodeRuns, ACancelWhileOpenCodeRetriesStopsItsTurn) {
  // An overloaded model: OpenCode waits a few seconds and asks again.
  host_->Route("POST", "/v1/messages", [](const testhost::Request&) {
    return testhost::Response::Json(529, {{"type", "error"},
                                          {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}});
  });
  AgentFile();
  Start();
  Invoke("run-c");
  ASSERT_TRUE(host_->WaitRequest(testhost::PathIs("/v1/messages"), kLiveWait)) << Trace();
  ASSERT_TRUE(host_->WaitFrame(
      [](const testhost::Frame& f) {
        return f.type == "run.lifecycle" && f.payload.value("detail", "").rfind("Retrying (attempt", 0) == 0;
      },
      kLiveWait))
      << Trace();
  ASSERT_TRUE(host_->SendFrame("agent.run_cancel", {{"runId", "run-c"}}));
  auto close = CloseOf("run-c");
  ASSERT_TRUE(close) << Trace();
  EXPECT_EQ(close->payload["status"], "cancelled");
  auto model_calls = [&] {
    int n = 0;
    for (const auto& r : host_->Requests()) n += r.path == "/v1/messages";
    return n;
  };
  // OpenCode's next try would come within a few seconds of the last one.
  const int at_cancel = model_calls();
  std::this_thread::sleep_for(12s);
  EXPECT_EQ(model_calls(), at_cancel) << "OpenCode went on asking the model after the cancel\n" << Trace();
  for (const auto& f : host_->Frames()) EXPECT_NE(f.type, "run.finish");
}

TEST_F(OpencodeRuns, AKilledServeChildIsReplacedAndTheNextRunStartsAfresh) {
  testhost::MessagesAPI api(*host_);
  for (int i = 0; i < 6; ++i) api.Push(testhost::MessagesAPI::TextTurn("Still here."));
  AgentFile();
  Start();
  AnsweredRun("run-k1", "Still here.");
  const std::string before = StoredSession();
  ASSERT_FALSE(before.empty());
  const pid_t serve = ServeChild();
  ASSERT_GT(serve, 0) << daemon_->Log();
  const std::string old_port = CmdlineOf(serve).substr(CmdlineOf(serve).rfind("--port ") + 7);

  ASSERT_EQ(::kill(serve, SIGKILL), 0);
  ASSERT_TRUE(daemon_->WaitLog("opencode_serve: subprocess exited; replacing it", kLiveWait)) << daemon_->Log();
  ASSERT_TRUE(daemon_->WaitLog("opencode_serve: replacement ready port=", kLiveWait)) << daemon_->Log();
  const pid_t replacement = ServeChild();
  ASSERT_GT(replacement, 0);
  EXPECT_NE(replacement, serve);
  EXPECT_NE(CmdlineOf(replacement).find(" serve --port "), std::string::npos);
  EXPECT_EQ(CmdlineOf(replacement).find("--port " + old_port), std::string::npos) << "the same port again";
  EXPECT_EQ(StoredSession(), "") << ReadText(project_ + "/.opencode-sessions.json");

  AnsweredRun("run-k2", "Still here.");
  const std::string after = StoredSession();
  EXPECT_FALSE(after.empty());
  EXPECT_NE(after, before);
  EXPECT_TRUE(daemon_->WaitLog("channel REGISTERED runID=run-k2 sessionID=" + after, 1s)) << daemon_->Log();
}

TEST_F(OpencodeRuns, AKilledDaemonLeavesNoOpenCodeBehind) {
  testhost::MessagesAPI api(*host_);
  for (int i = 0; i < 4; ++i) api.Push(testhost::MessagesAPI::TextTurn("Done."));
  AgentFile();
  Start();
  AnsweredRun("run-d", "Done.");
  ASSERT_FALSE(ProcessesOfHome().empty()) << "no OpenCode process was found";
  daemon_->Signal(SIGKILL);
  ASSERT_TRUE(daemon_->WaitExit(10s));
  std::vector<pid_t> left;
  for (int i = 0; i < 100; ++i) {
    left = ProcessesOfHome();
    if (left.empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  for (pid_t pid : left) {
    ADD_FAILURE() << "left running: " << pid << " " << CmdlineOf(pid);
    ::kill(pid, SIGKILL);
  }
}

// The first run again, in a network namespace that has only loopback:
// nothing of the run needs more, and nothing can leak out.
TEST(OpencodeRunsNetns, AnInvokedRunAnswersInALoopbackOnlyNetwork) {
  if (std::getenv(kInNamespace)) GTEST_SKIP() << "already inside the namespace";
  if (::access(RealOpenCode().c_str(), X_OK) != 0) GTEST_SKIP() << "OpenCode is not installed";
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root here";
  if (std::system("unshare -n true >/dev/null 2>&1") != 0) GTEST_SKIP() << "the kernel refuses unshare -n";
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string cmd = std::string(kInNamespace) + "=1 unshare -n sh -c 'ip link set lo up && exec \"$0\" \"$@\"' " + exe +
                    " --gtest_filter=OpencodeRuns.AnInvokedRunMintsASessionAndAnswersOnTheServeChild 2>&1";
  FILE* out = ::popen(cmd.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, out)) text.append(buf, n);
  int status = ::pclose(out);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
}

}  // namespace
