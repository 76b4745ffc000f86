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
#include <sstream>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "connection/daemon_process.h"
#include "httpclient/httpclient.h"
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

// The tool calls a prompt asks the model for, one per model turn, in order:
// "PUSH" asks for `git push origin main`, then for `ls`; "SLOW" runs `sleep
// 100`; "INSTALL" asks for `npm install left-pad`; "PRINTENV" runs `env`;
// "REACT <channel> <message> POST <text>" reacts to the message through the
// chat bridge, then posts the text.
std::vector<std::pair<std::string, Json>> PlannedCalls(const std::string& messages) {
  auto bash = [](const std::string& command) {
    return std::pair<std::string, Json>{"bash", {{"command", command}, {"description", "Run " + command}}};
  };
  if (messages.find("PUSH") != std::string::npos) return {bash("git push origin main"), bash("ls")};
  if (messages.find("SLOW") != std::string::npos) return {bash("sleep 100")};
  if (messages.find("INSTALL") != std::string::npos) return {bash("npm install left-pad")};
  if (messages.find("PRINTENV") != std::string::npos) return {bash("env")};
  if (size_t at = messages.find("REACT "); at != std::string::npos) {
    std::istringstream words(messages.substr(at + 6));
    std::string channel, message, post, text;
    words >> channel >> message >> post >> text;
    text = text.substr(0, text.find_first_of("\"\\"));
    return {{"kelvane-chat-bridge_kv_react", {{"channel", channel}, {"message_id", message}, {"emoji", "eyes"}}},
            {"kelvane-chat-bridge_kv_post_message", {{"channel", channel}, {"text", text}}}};
  }
  return {};
}

// The model behind OpenCode: title requests get a title; an agent turn
// makes the next of its prompt's planned calls, then answers. The tool
// results OpenCode sends back are kept. (Answers must come at once: the
// test host answers one request at a time.)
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
      const auto calls = PlannedCalls(messages);
      if (results >= static_cast<int>(calls.size())) {
        turn = MessagesAPI::TextTurn("All done.");
      } else {
        turn = MessagesAPI::ToolTurn(calls[results].first, calls[results].second);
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
    WriteConfig(false);
    std::ofstream(project_ + "/.opencode/agents/writer.md")
        << "---\ndescription: Writes things\nmode: primary\n---\nYou write things.\n";
    std::ofstream(project_ + "/.opencode-sessions.json") << R"({"agent-old|s1":"ses_legacy","color:x":"ses_c"})";
  }
  void TearDown() override {
    daemon_.reset();
    if (!project_.empty()) std::filesystem::remove_all(project_);
  }

  // Until the scaffolder writes them: the model provider (the test host),
  // the project's ask rule and, with the bridge on, the chat bridge's entry
  // as the scaffolder writes it.
  void WriteConfig(bool bridge) {
    Json cfg = {{"$schema", "https://opencode.ai/config.json"},
                {"model", "loop/m"},
                {"autoupdate", false},
                {"provider",
                 {{"loop",
                   {{"npm", "@ai-sdk/anthropic"},
                    {"options", {{"baseURL", host_->URL() + "/v1"}, {"apiKey", "dummy"}}},
                    {"models", {{"m", {{"name", "m"}}}}}}}}},
                {"permission", {{"bash", {{"git push", "ask"}}}}}};
    if (bridge)
      cfg["mcp"]["kelvane-chat-bridge"] = {{"type", "remote"},
                                           {"url", "{env:KELVANE_MCP_URL}"},
                                           {"enabled", true},
                                           {"headers", {{"Authorization", "Bearer {env:CORUND_BEARER}"}}}};
    std::ofstream(project_ + "/opencode.jsonc") << "// written by the test\n" << cfg.dump(2) << "\n";
  }

  void Start(bool bridge = false) {
    if (bridge) WriteConfig(true);
    std::vector<std::string> args = {"--bearer", "host-bearer", "--server",    "s1", "--project-root",
                                     project_,   "--heartbeat", "1s"};
    if (bridge) args.insert(args.end(), {"--mcp-port", "0"});
    daemon_ = std::make_unique<conntest::DaemonProcess>(
        host_->URL(), "ticket-1", args,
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
  // Its bearer is the bridge's credential, never the host's; its shell is
  // the one that drops what only the serve process may know.
  EXPECT_EQ(env["CORUND_BEARER"].size(), 64u);
  EXPECT_NE(env["CORUND_BEARER"], "host-bearer");
  EXPECT_EQ(base::BaseName(env["SHELL"]), "opencode-shell");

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

// The serve child's environment, by name.
std::map<std::string, std::string> EnvironOf(int pid) {
  std::map<std::string, std::string> env;
  for (const auto& entry : NulSplit(ReadProc(pid, "environ"))) {
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return env;
}

// A tools/call to the bridge at url with these headers; the JSON answer.
Json CallBridge(const std::string& url, const Json& params, const std::map<std::string, std::string>& headers) {
  auto req = httpclient::JSONRequest(
      "POST", url, Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", params}}.dump());
  for (const auto& [k, v] : headers) req.headers.push_back({k, v});
  auto resp = httpclient::Do(base::Context::Background(), req);
  return resp.ok() ? Json::parse(resp->body, nullptr, false) : Json();
}

// With the bridge on, two runs of the agent in two channels at once each
// react to their own message and post in their own channel, every host
// call naming its own run; no call acts for a run it does not come from.
TEST_F(OpenCodeThroughCorund, ConcurrentRunsChatToolsActForTheirOwnRun) {
  const std::string other = "44444444-4444-4444-8444-444444444444";
  const std::string left_msg = "55555555-5555-4555-8555-555555555555";
  const std::string right_msg = "66666666-6666-4666-8666-666666666666";
  host_->Script("POST", "/api/chat/channels/{channel}/messages/agent", testhost::Response::Json(200, {{"id", "m"}}));
  host_->Script("POST", "/api/chat/channels/{channel}/messages/{message}/reactions",
                testhost::Response::Json(200, {{"ok", true}}));
  Start(/*bridge=*/true);
  if (HasFatalFailure()) return;
  Invoke("run-left", "REACT " + kChannel + " " + left_msg + " POST left-hello", "ws-left", kChannel);
  Invoke("run-right", "REACT " + other + " " + right_msg + " POST right-hello", "ws-right", other);
  for (const std::string run : {"run-left", "run-right"}) {
    auto close = CloseOf(run);
    ASSERT_TRUE(close) << run << daemon_->Log();
    EXPECT_EQ(close->payload.value("status", ""), "succeeded") << close->payload.dump() << daemon_->Log();
  }
  // path -> the run id its body names
  std::multimap<std::string, std::string> acts;
  for (const auto& r : host_->Requests()) {
    if (r.method != "POST" || r.path.find("/api/chat/channels/") != 0) continue;
    if (r.path.find("/reactions") == std::string::npos && r.path.find("/messages/agent") == std::string::npos)
      continue;
    Json body = Json::parse(r.body, nullptr, false);
    const std::string text = body.value("content", "");
    if (!text.empty() && text != "left-hello" && text != "right-hello") continue;  // the closing reply
    acts.emplace(r.path, body.value("agent_run_id", "?"));
  }
  EXPECT_EQ(acts, (std::multimap<std::string, std::string>{
                      {"/api/chat/channels/" + kChannel + "/messages/" + left_msg + "/reactions", "run-left"},
                      {"/api/chat/channels/" + kChannel + "/messages/agent", "run-left"},
                      {"/api/chat/channels/" + other + "/messages/" + right_msg + "/reactions", "run-right"},
                      {"/api/chat/channels/" + other + "/messages/agent", "run-right"},
                  }))
      << daemon_->Log();

  // While a run is live, a call naming it with the serve process's
  // credential (what any of its commands could hold) is refused, and so is
  // one that names no run and that no run's stream shows.
  Invoke("run-busy", "SLOW work first.", "ws-busy");
  ASSERT_TRUE(daemon_->WaitLog("\"command\":\"sleep 100\"", kLive)) << daemon_->Log();
  auto children = ServeChildren(daemon_->pid());
  ASSERT_EQ(children.size(), 1u);
  auto serve_env = EnvironOf(children.begin()->first);
  const std::string url = serve_env["KELVANE_MCP_URL"], credential = serve_env["CORUND_BEARER"];
  ASSERT_FALSE(url.empty());
  const Json intrude = {{"name", "kv_post_message"}, {"arguments", {{"text", "intruder"}}}};
  Json named = CallBridge(url, intrude, {{"X-Kelvane-Run-Id", "run-busy"}, {"Authorization", "Bearer " + credential}});
  EXPECT_EQ(named["error"]["data"],
            "the call does not carry run \"run-busy\"'s credential; a tool call acts only for the run it comes from")
      << named.dump();
  Json unnamed = CallBridge(url, intrude, {{"Authorization", "Bearer " + credential}});
  EXPECT_NE(unnamed["error"]["data"].get<std::string>().find("no open OpenCode run shows a call"), std::string::npos)
      << unnamed.dump();
  Json host_bearer = CallBridge(url, intrude, {{"X-Kelvane-Run-Id", "run-busy"}, {"Authorization", "Bearer host-bearer"}});
  EXPECT_EQ(host_bearer["error"]["code"], -32600) << host_bearer.dump();
  for (const auto& r : host_->Requests()) EXPECT_EQ(r.body.find("intruder"), std::string::npos) << r.path;
  daemon_->Signal(SIGINT);
  EXPECT_EQ(daemon_->WaitExit(kLive), 0) << daemon_->Log();
}

// A shell command an OpenCode agent runs prints its environment: neither
// the host's bearer, nor the serve process's password or bridge credential,
// is in it.
TEST_F(OpenCodeThroughCorund, AnAgentsCommandSeesNoBearerNorServePassword) {
  Start(/*bridge=*/true);
  if (HasFatalFailure()) return;
  auto children = ServeChildren(daemon_->pid());
  ASSERT_EQ(children.size(), 1u);
  auto serve_env = EnvironOf(children.begin()->first);
  const std::string password = serve_env["OPENCODE_SERVER_PASSWORD"], credential = serve_env["CORUND_BEARER"];
  ASSERT_FALSE(password.empty());
  ASSERT_FALSE(credential.empty());
  Invoke("run-env", "PRINTENV please.");
  auto close = CloseOf("run-env");
  ASSERT_TRUE(close) << daemon_->Log();
  EXPECT_EQ(close->payload.value("status", ""), "succeeded") << close->payload.dump() << daemon_->Log();
  auto results = model_->ToolResults();
  ASSERT_EQ(results.size(), 1u) << daemon_->Log();
  const std::string printed = results[0];
  EXPECT_NE(printed.find("PATH="), std::string::npos) << "env did not run: " << printed;
  for (const std::string& secret : {std::string("host-bearer"), password, credential})
    EXPECT_EQ(printed.find(secret), std::string::npos) << printed;
  for (const char* name : {"CORUND_BEARER=", "OPENCODE_SERVER_PASSWORD=", "KELVANE_MCP_URL="})
    EXPECT_EQ(printed.find(name), std::string::npos) << name << " in " << printed;
  daemon_->Signal(SIGINT);
  EXPECT_EQ(daemon_->WaitExit(kLive), 0) << daemon_->Log();
}

}  // namespace
