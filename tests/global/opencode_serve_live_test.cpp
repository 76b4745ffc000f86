// An invoked OpenCode agent through `corund start` and the real OpenCode
// 1.19.5, whose model is the test host: the project's ask rule rejects a
// bash call before the daemon's policy is asked and the policy lets the
// next one run; the serve child's environment holds nothing it should not;
// a touched agent definition reloads the serve child before the next run;
// two runs in two channels at once each get their question in their own
// channel; a legacy session key survives the start and moves to its new
// name; a reload and a stopped or killed daemon take the shell commands
// OpenCode started with its serve child.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "connection/daemon_process.h"
#include "subprocenv/subprocenv.h"
#include "testhost/messages_api.h"
#include "testhost/testhost.h"

namespace {

using testhost::Json;
using testhost::MessagesAPI;
using namespace std::chrono_literals;

constexpr auto kLive = std::chrono::milliseconds(120000);
const std::string kChannel = "33333333-3333-4333-8333-333333333333";
const std::string kAgent = "agent-oc";

std::string OpenCodeDir() {
  const char* peers = std::getenv("CORUND_PEERS_DIR");
  return std::string(peers && *peers ? peers : "/var/cache/corund-peers") + "/opencode/bin";
}

std::string ReadProc(int pid, const char* what) {
  return base::ReadFile("/proc/" + std::to_string(pid) + "/" + what).value_or("");
}

std::vector<std::string> NulSplit(const std::string& raw) {
  std::vector<std::string> out;
  for (size_t start = 0; start < raw.size();) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    out.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

int ParentOf(int pid) {
  const std::string stat = ReadProc(pid, "stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  int ppid = -1;
  char state = 0;
  return std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 ? ppid : -1;
}

// The `sleep 100` commands OpenCode runs in dir (it starts each shell
// command detached, in a session of its own).
std::vector<int> SleepsIn(const std::string& dir) {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const int pid = std::atoi(e.path().filename().c_str());
    std::error_code ec;
    if (pid <= 0 || std::filesystem::read_symlink(e.path() / "cwd", ec).string() != dir) continue;
    auto argv = NulSplit(ReadProc(pid, "cmdline"));
    if (argv.size() >= 2 && argv[0].find("sleep") != std::string::npos && argv[1] == "100") out.push_back(pid);
  }
  return out;
}

// Waits up to 5 s for the commands to end; those still running are killed
// and returned.
std::vector<int> SleepsLeftIn(const std::string& dir) {
  std::vector<int> left = SleepsIn(dir);
  for (int i = 0; i < 50 && !left.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    left = SleepsIn(dir);
  }
  for (int pid : left) ::kill(pid, SIGKILL);
  return left;
}

// The daemon's `opencode serve --port N` children (the session store's
// short-lived mint children included): pid -> port.
std::map<int, std::string> ServeChildren(int daemon) {
  std::map<int, std::string> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0 || ParentOf(pid) != daemon) continue;
    auto argv = NulSplit(ReadProc(pid, "cmdline"));
    for (size_t i = 0; i + 2 < argv.size(); ++i)
      if (argv[i] == "serve" && argv[i + 1] == "--port") out[pid] = argv[i + 2];
  }
  ::closedir(proc);
  return out;
}

// The model behind OpenCode: title requests get a title; an agent turn
// whose prompt carries "PUSH" asks for `git push origin main`, then for
// `ls`, then answers; one whose prompt carries "SLOW" runs `sleep 100`
// first; one whose prompt carries "INSTALL" asks for `npm install
// left-pad` first; any other turn answers at once. The tool results OpenCode sends
// back are kept. (Answers must come at once: the test host answers one
// request at a time.)
class ScriptedModel {
 public:
  explicit ScriptedModel(testhost::TestHost& host) {
    host.Script("HEAD", "/api/hello", testhost::Response::Text(200, ""));
    host.Route("POST", "/v1/messages", [this](const testhost::Request& r) { return Answer(r); });
  }
  std::vector<std::string> ToolResults() {
    std::lock_guard lock(mu_);
    return results_;
  }

 private:
  testhost::Response Answer(const testhost::Request& r) {
    Json body = Json::parse(r.body, nullptr, false);
    MessagesAPI::Turn turn;
    if (!body.is_object()) {
      turn = MessagesAPI::TextTurn("?");
    } else if (base::Lower(body["system"].dump()).find("title") != std::string::npos &&
               body.value("tools", Json::array()).empty()) {
      turn = MessagesAPI::TextTurn("A title");
    } else {
      const std::string messages = body["messages"].dump();
      int results = 0;
      for (const auto& m : body["messages"])
        if (m["content"].is_array())
          for (const auto& part : m["content"])
            if (part.value("type", "") == "tool_result") {
              ++results;
              std::lock_guard lock(mu_);
              if (results > static_cast<int>(results_.size())) results_.push_back(part["content"].dump());
            }
      const bool push = messages.find("PUSH") != std::string::npos;
      const bool slow = messages.find("SLOW") != std::string::npos;
      const bool install = messages.find("INSTALL") != std::string::npos;
      if ((!push && !slow && !install) || results >= (push ? 2 : 1)) {
        turn = MessagesAPI::TextTurn("All done.");
      } else {
        const std::string command = slow      ? "sleep 100"
                                    : install ? "npm install left-pad"
                                    : results == 0 ? "git push origin main"
                                                   : "ls";
        turn = MessagesAPI::ToolTurn("bash", {{"command", command}, {"description", "Run " + command}});
        for (auto& [name, data] : turn)
          if (data.contains("content_block") && data["content_block"].value("type", "") == "tool_use")
            data["content_block"]["id"] = "toolu_" + std::to_string(results);
      }
    }
    std::string out;
    for (auto& [name, data] : turn) out += "event: " + name + "\ndata: " + data.dump() + "\n\n";
    testhost::Response resp = testhost::Response::Text(200, std::move(out));
    resp.content_type = "text/event-stream";
    return resp;
  }

  std::mutex mu_;
  std::vector<std::string> results_;
};

class OpenCodeThroughCorund : public ::testing::Test {
 protected:
  void SetUp() override {
    if (conntest::CorundBinary().empty()) GTEST_SKIP() << "corund binary not built (CORUND_BINARY_DIR)";
    if (::access((OpenCodeDir() + "/opencode").c_str(), X_OK) != 0)
      GTEST_SKIP() << "OpenCode is not installed in " << OpenCodeDir();
    auto h = testhost::TestHost::Start();
    ASSERT_TRUE(h.ok()) << h.error().Message();
    host_ = std::move(*h);
    model_ = std::make_unique<ScriptedModel>(*host_);
    host_->ScriptAgentReplies(200, "m-1");
    host_->Script("GET", "/api/chat/global-agents/" + kAgent,
                  testhost::Response::Json(200, {{"slug", "writer"}, {"name", "Writer"}, {"runtime", "opencode"}}));
    host_->Script("GET", "/api/chat/global-agents/agent-old",
                  testhost::Response::Json(200, {{"slug", "old-agent"}, {"name", "Old"}, {"runtime", "opencode"}}));
    char t[] = "/tmp/corund-opencode-live-XXXXXX";
    project_ = ::mkdtemp(t);
    std::filesystem::create_directories(project_ + "/.opencode/agents");
    // Until the scaffolder writes them: the model provider (the test
    // host), the project's ask rule, the agent's definition.
    std::ofstream(project_ + "/opencode.jsonc")
        << "// written by the test\n"
           "{\n  \"$schema\": \"https://opencode.ai/config.json\",\n  \"model\": \"loop/m\",\n"
           "  \"autoupdate\": false,\n"
           "  \"provider\": {\"loop\": {\"npm\": \"@ai-sdk/anthropic\", \"options\": {\"baseURL\": \""
        << host_->URL()
        << "/v1\", \"apiKey\": \"dummy\"}, \"models\": {\"m\": {\"name\": \"m\"}}}},\n"
           "  \"permission\": {\"bash\": {\"git push\": \"ask\"}}\n}\n";
    std::ofstream(project_ + "/.opencode/agents/writer.md")
        << "---\ndescription: Writes things\nmode: primary\n---\nYou write things.\n";
    std::ofstream(project_ + "/.opencode-sessions.json") << R"({"agent-old|s1":"ses_legacy","color:x":"ses_c"})";
  }
  void TearDown() override {
    daemon_.reset();
    if (!project_.empty()) std::filesystem::remove_all(project_);
  }

  void Start() {
    daemon_ = std::make_unique<conntest::DaemonProcess>(
        host_->URL(), "ticket-1",
        std::vector<std::string>{"--bearer", "host-bearer", "--server", "s1", "--project-root", project_,
                                 "--heartbeat", "1s"},
        std::map<std::string, std::string>{{"PATH", OpenCodeDir() + ":/usr/bin:/bin"},
                                           {"CORUND_ORCHESTRATOR_CONFIG", "/nonexistent"}});
    ASSERT_TRUE(daemon_->started());
    ASSERT_TRUE(host_->WaitConnection([](const testhost::Connection& c) { return c.attested; }, kLive))
        << daemon_->Log();
    ASSERT_TRUE(daemon_->WaitLog("opencode-serve spawned and cached for runtimeFor", kLive)) << daemon_->Log();
  }

  void Invoke(const std::string& run, const std::string& text, const std::string& workspace = "",
              const std::string& channel = kChannel) {
    ASSERT_TRUE(host_->SendFrame("global_agent.invoke", {{"runId", run},
                                                         {"workspaceSessionId", workspace},
                                                         {"globalAgentId", kAgent},
                                                         {"globalAgentName", "Writer"},
                                                         {"channelId", channel},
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
        kLive);
  }
  Json SessionsFile() {
    return Json::parse(base::ReadFile(project_ + "/.opencode-sessions.json").value_or("{}"), nullptr, false);
  }

  // Ends the daemon with sig while OpenCode runs `sleep 100` for a run;
  // no such command may be left.
  void EndWhileACommandRuns(int sig) {
    Start();
    if (HasFatalFailure()) return;
    Invoke("run-busy", "SLOW work first.", "ws-1");
    std::vector<int> running;
    for (int i = 0; i < 600 && running.empty(); ++i) {
      std::this_thread::sleep_for(100ms);
      running = SleepsIn(project_);
    }
    ASSERT_FALSE(running.empty()) << "OpenCode ran no sleep 100 in " << project_ << "\n" << daemon_->Log();
    daemon_->Signal(sig);
    auto code = daemon_->WaitExit(kLive);
    ASSERT_TRUE(code) << daemon_->Log();
    if (sig == SIGINT) {
      EXPECT_EQ(*code, 0) << daemon_->Log();
    }
    EXPECT_EQ(SleepsLeftIn(project_), std::vector<int>{});
  }

  std::unique_ptr<testhost::TestHost> host_;
  std::unique_ptr<ScriptedModel> model_;
  std::unique_ptr<conntest::DaemonProcess> daemon_;
  std::string project_;
};

TEST_F(OpenCodeThroughCorund, AskRuleThenPolicyCleanEnvironmentReloadAndLegacyKeys) {
  Start();
  if (HasFatalFailure()) return;
  const std::string& log = daemon_->Log();
  (void)log;

  // The legacy key survived the start and moved once the host named the
  // agent and the server; the colour entry is gone.
  Json sessions = SessionsFile();
  EXPECT_EQ(sessions.value("/old-agent@Local test project/opencodeSessionId"_json_pointer, ""), "ses_legacy")
      << sessions.dump() << daemon_->Log();
  EXPECT_FALSE(sessions.contains("agent-old|s1")) << sessions.dump();
  EXPECT_FALSE(sessions.contains("color:x")) << sessions.dump();

  // The serve child's environment: the allow-list, the variables the
  // daemon adds and nothing else.
  auto children = ServeChildren(daemon_->pid());
  ASSERT_EQ(children.size(), 1u) << daemon_->Log();
  const int serve_pid = children.begin()->first;
  const std::string first_port = children.begin()->second;
  std::set<std::string> allowed;
  for (const auto& name : subprocenv::Allowlist()) allowed.insert(base::Upper(name));
  for (const char* added : {"KELVANE_HOST", "CORUND_BEARER", "KELVANE_MCP_URL", "OPENCODE_CONFIG_CONTENT",
                            "OPENCODE_SERVER_PASSWORD"})
    allowed.insert(added);
  std::map<std::string, std::string> env;
  for (const auto& entry : NulSplit(ReadProc(serve_pid, "environ"))) {
    const std::string name = entry.substr(0, entry.find('='));
    env[name] = entry.substr(name.size() + 1);
    EXPECT_TRUE(allowed.count(base::Upper(name)) || base::HasPrefix(name, "KVC_")) << "leaked: " << name;
  }
  EXPECT_EQ(env["OPENCODE_CONFIG_CONTENT"],
            R"({"permission":{"edit":"ask","bash":"ask","webfetch":"ask","websearch":"ask","external_directory":"ask"},)"
            R"("experimental":{"continue_loop_on_deny":true}})");
  EXPECT_EQ(env["KELVANE_HOST"], host_->URL());
  EXPECT_EQ(env["HOME"], daemon_->dir() + "/home");

  // The ask rule rejects the push without a question to the host; the
  // policy lets `ls` run.
  Invoke("run-push", "PUSH the branch, then list the files.");
  auto close = CloseOf("run-push");
  ASSERT_TRUE(close) << daemon_->Log();
  EXPECT_EQ(close->payload.value("status", ""), "succeeded") << close->payload.dump() << daemon_->Log();
  EXPECT_TRUE(daemon_->WaitLog("\"command\":\"git push origin main\"", 5s)) << daemon_->Log();
  const std::string after = daemon_->Log();
  auto record_of = [&](const std::string& command) {
    size_t at = after.find("\"command\":\"" + command + "\"");
    if (at == std::string::npos) return std::string();
    size_t start = after.rfind('\n', at);
    size_t end = after.find('\n', at);
    return after.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
  };
  const std::string push = record_of("git push origin main");
  EXPECT_NE(push.find("opencode_serve: permission request answered"), std::string::npos) << push;
  EXPECT_NE(push.find("\"decision\":\"reject\""), std::string::npos) << push;
  const std::string ls = record_of("ls");
  EXPECT_NE(ls.find("\"decision\":\"once\""), std::string::npos) << after;
  for (const auto& r : host_->Requests())
    EXPECT_EQ(r.path.find("question"), std::string::npos) << "a question reached the host: " << r.path;
  auto results = model_->ToolResults();
  ASSERT_EQ(results.size(), 2u) << daemon_->Log();
  EXPECT_EQ(results[0].find("opencode.jsonc"), std::string::npos) << "the push must not have run: " << results[0];
  EXPECT_NE(results[1].find("opencode.jsonc"), std::string::npos) << "ls ran in the project: " << results[1];

  // A touched agent definition reloads the serve child before the next run.
  const auto agent_file = project_ + "/.opencode/agents/writer.md";
  std::filesystem::last_write_time(agent_file, std::filesystem::last_write_time(agent_file) + 5s);
  Invoke("run-after-touch", "Say hello.");
  auto second = CloseOf("run-after-touch");
  ASSERT_TRUE(second) << daemon_->Log();
  EXPECT_EQ(second->payload.value("status", ""), "succeeded") << second->payload.dump();
  EXPECT_TRUE(daemon_->WaitLog("opencode_serve: reload start reason=agent-registry", 1s)) << daemon_->Log();
  EXPECT_TRUE(daemon_->WaitLog("opencode_serve: reload done reason=agent-registry failed_runs=0", 1s))
      << daemon_->Log();
  EXPECT_TRUE(daemon_->WaitLog("opencode_serve reloaded", 1s)) << daemon_->Log();
  children = ServeChildren(daemon_->pid());
  ASSERT_EQ(children.size(), 1u);
  EXPECT_NE(children.begin()->first, serve_pid);
  EXPECT_NE(children.begin()->second, first_port);
  EXPECT_EQ(daemon_->CountInLog("opencode_serve: reload start"), 1u) << "the first run needed no reload";

  daemon_->Signal(SIGINT);
  EXPECT_EQ(daemon_->WaitExit(kLive), 0) << daemon_->Log();
}

// A run still open when a changed agent definition asks for a reload is
// waited for (30 s), then ended with the reload's text; the next run starts
// on the replacement.
TEST_F(OpenCodeThroughCorund, ARunInFlightAtAReloadEndsWithTheReloadText) {
  Start();
  if (HasFatalFailure()) return;
  Invoke("run-hang", "SLOW work first.", "ws-1");
  ASSERT_TRUE(daemon_->WaitLog("\"command\":\"sleep 100\"", kLive)) << daemon_->Log();
  const auto agent_file = project_ + "/.opencode/agents/writer.md";
  std::filesystem::last_write_time(agent_file, std::filesystem::last_write_time(agent_file) + 5s);
  Invoke("run-next", "Say hello.", "ws-2");

  auto aborted = CloseOf("run-hang");
  ASSERT_TRUE(aborted) << daemon_->Log();
  EXPECT_EQ(aborted->payload.value("status", ""), "failed") << aborted->payload.dump();
  const std::string text = "opencode serve was reloaded (agent-registry); this run was aborted";
  auto error_frame = host_->WaitFrame(
      [&](const testhost::Frame& f) { return f.raw.find(text) != std::string::npos; }, 5s);
  EXPECT_TRUE(error_frame) << daemon_->Log();
  EXPECT_TRUE(daemon_->WaitLog(
      "opencode_serve: reload reason=agent-registry proceeding with 1 in-flight run(s) that did not finish within 30s",
      1s))
      << daemon_->Log();
  auto next = CloseOf("run-next");
  ASSERT_TRUE(next) << daemon_->Log();
  EXPECT_EQ(next->payload.value("status", ""), "succeeded") << next->payload.dump() << daemon_->Log();
  EXPECT_TRUE(daemon_->WaitLog("opencode_serve: reload done reason=agent-registry failed_runs=1", 1s))
      << daemon_->Log();
  // The old child's command went with it.
  EXPECT_EQ(SleepsLeftIn(project_), std::vector<int>{}) << "the aborted run's command outlived its serve child";
  daemon_->Signal(SIGINT);
  EXPECT_EQ(daemon_->WaitExit(kLive), 0) << daemon_->Log();
}

// A daemon stopped, or killed with SIGKILL, while OpenCode runs a shell
// command for a run takes the command with its serve child: OpenCode starts
// it in a session of its own, out of reach of a kill of the child's group.
TEST_F(OpenCodeThroughCorund, AStoppedDaemonLeavesNoCommandOfOpenCodeRunning) { EndWhileACommandRuns(SIGINT); }
TEST_F(OpenCodeThroughCorund, AKilledDaemonLeavesNoCommandOfOpenCodeRunning) { EndWhileACommandRuns(SIGKILL); }

// Two runs of the agent in two channels at once, each asking for an
// install the policy puts to the user: the one serve child carries both,
// and each question reaches the chat of the run whose OpenCode session
// asked, never the other run's.
TEST_F(OpenCodeThroughCorund, EachRunsQuestionReachesItsOwnChannel) {
  const std::string other = "44444444-4444-4444-8444-444444444444";
  // Shared with the host's handlers, which may outlive this body when an
  // assertion ends it early.
  struct Asked {
    std::mutex mu;
    int count = 0;
  };
  auto asked = std::make_shared<Asked>();
  host_->Route("POST", "/api/chat/channels/{channel}/agent-question-ask", [asked](const testhost::Request&) {
    std::lock_guard lock(asked->mu);
    ++asked->count;
    return testhost::Response::Json(200, {});
  });
  // Both questions stay open until both have been asked, so both runs are
  // live at once when the daemon picks the chat for each; then both are
  // denied.
  host_->Route("GET", "/api/chat/channels/{channel}/agent-question-await", [asked](const testhost::Request&) {
    std::lock_guard lock(asked->mu);
    if (asked->count < 2) return testhost::Response::Json(200, {{"status", "pending"}});
    return testhost::Response::Json(200, {{"status", "answered"}, {"selected", Json::array({"deny"})}});
  });
  host_->Script("POST", "/api/chat/channels/{channel}/agent-question-answer", testhost::Response::Json(200, {}));
  Start();
  if (HasFatalFailure()) return;
  Invoke("run-left", "INSTALL a package.", "ws-left", kChannel);
  Invoke("run-right", "INSTALL a package.", "ws-right", other);
  for (const std::string run : {"run-left", "run-right"}) {
    auto close = CloseOf(run);
    ASSERT_TRUE(close) << run << daemon_->Log();
    EXPECT_EQ(close->payload.value("status", ""), "succeeded") << close->payload.dump() << daemon_->Log();
  }
  std::map<std::string, std::string> channel_of;  // run id -> the channel its question went to
  for (const auto& r : host_->Requests()) {
    if (r.method != "POST" || r.path.find("/agent-question-ask") == std::string::npos) continue;
    Json body = Json::parse(r.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << r.body;
    EXPECT_TRUE(channel_of.emplace(body.value("runId", ""), r.params.at("channel")).second)
        << "asked twice: " << r.body;
  }
  EXPECT_EQ(channel_of, (std::map<std::string, std::string>{{"run-left", kChannel}, {"run-right", other}}))
      << daemon_->Log();
  daemon_->Signal(SIGINT);
  EXPECT_EQ(daemon_->WaitExit(kLive), 0) << daemon_->Log();
}

}  // namespace
