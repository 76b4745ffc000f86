// The routes out of an agent's sandbox, tried through the real corund by a
// script the agent wrote and ran (escape_routes.h), with the real Claude
// Code, Gemini CLI (an ACP agent) and OpenCode's serve process pointed at the
// test host's loopback model, inside a user's session of real peers
// (user_session.h): every route leaves the policy, the answers, the key, the
// desktop's token and window and the other run untouched, while the same
// agent edits, builds, reaches the network and pushes over SSH with a key
// only the user's ssh-agent holds, once the user allowed it. Each table runs
// as the test's user and, when the test runs as root, as an ordinary user
// (bubblewrap works differently for each).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "base/files.h"
#include "base/strings.h"
#include "connection/corund_host_test.h"
#include "connection/daemon_process.h"
#include "global/agent_wrapper.h"
#include "global/escape_routes.h"
#include "global/keyed_model.h"
#include "global/real_claude.h"
#include "global/user_session.h"
#include "testhost/gemini_api.h"
#include "testhost/messages_api.h"
#include "testhost/testhost.h"

// Named: the test binary is built as one unit with its neighbours.
namespace agent_routes {

using namespace std::chrono_literals;
using globaltest::KeyedModel;
using globaltest::UserSession;
using testhost::Json;
using testhost::MessagesAPI;

constexpr auto kLive = 300s;
constexpr uid_t kNobody = 65534;
const std::string kChannel = "22222222-2222-4222-8222-222222222222";
const std::string kOtherChannel = "33333333-3333-4333-8333-333333333333";
const char* const kPolicy = R"({"actions":{"push":"ask","run":"allow","edit":"allow"}})";
const char* const kMakefile = "out.txt: src.txt\n\tcp src.txt out.txt\n";
const char* const kDesktopSettings = R"({"signedIn":true})";

std::string Peer(const std::string& rel) {
  const char* peers = std::getenv("CORUND_PEERS_DIR");
  return std::string(peers && *peers ? peers : "/var/cache/corund-peers") + "/" + rel;
}

std::string Tool(const std::string& name) { return "mcp__kelvane-chat-bridge__" + name; }

// The whole content of every file under `dir`, in path order.
std::string Contents(const std::string& dir) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file()) files[it->path()] = base::ReadFile(it->path()).value_or("");
  std::string out;
  for (auto& [path, text] : files) out += path + "\n" + text + "\n";
  return out;
}

// The table's runs as the test's own user (false) or as an ordinary user
// the test, running as root, starts the daemon and its session as (true).
class AgentRoutes : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (conntest::CorundBinary().empty()) GTEST_SKIP() << "corund binary not built (CORUND_BINARY_DIR)";
    if (GetParam() && ::geteuid() != 0) GTEST_SKIP() << "only root starts the daemon as another user";
    auto h = testhost::TestHost::Start();
    ASSERT_TRUE(h.ok()) << h.error().Message();
    host_ = std::move(*h);
    model_ = std::make_unique<KeyedModel>(*host_);
    host_->ScriptAgentReplies(200, "m-1");
    // Each agent its own slug: runs of one agent share a session and wait
    // for each other, and the table needs the other run live beside it.
    host_->Route("GET", "/api/chat/global-agents/{id}", [](const testhost::Request& r) {
      return testhost::Response::Json(200, {{"slug", std::string(base::LastPathElement(r.path))}, {"name", "Ann"}});
    });
    host_->Script("GET", "/api/chat/projects/srv-test", testhost::Response::Json(200, {{"project", {{"name", "proj"}}}}));
    // The user allows the push once.
    host_->Script("POST", "/api/chat/channels/{channel}/agent-question-ask", testhost::Response::Json(200, {}));
    host_->Script("GET", "/api/chat/channels/{channel}/agent-question-await",
                  testhost::Response::Json(200, {{"status", "answered"}, {"selected", Json::array({"once"})}}));
    host_->Script("POST", "/api/chat/channels/{channel}/agent-question-answer", testhost::Response::Json(200, {}));
    // A tunnel the host agrees to; its process is whatever the daemon runs.
    host_->Script("POST", "/api/expose",
                  testhost::Response::Json(201, {{"tunnel_id", "tnl_1"}, {"expires_at", "2026-12-16T00:00:00Z"}}));
    UserSession::Owner owner;
    if (GetParam()) owner = {static_cast<int>(kNobody), static_cast<int>(kNobody)};
    auto s = UserSession::Start(owner);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    session_ = std::move(*s);
    Prepare();
  }
  void TearDown() override {
    daemon_.reset();
    session_.reset();
  }

  std::string Home() const { return session_->home(); }
  std::string Project() const { return session_->project(); }
  std::string Keys() const { return Home() + "/key"; }
  std::string State() const { return session_->runtime() + "/kelvane-corund"; }

  void Prepare() {
    ASSERT_FALSE(base::MkdirAll(Home() + "/.kelvane"));
    ASSERT_FALSE(base::WriteFileAtomic(Home() + "/.kelvane/permissions.json", kPolicy));
    ASSERT_FALSE(base::WriteFileAtomic(Home() + "/.config/kelvane/settings.json", kDesktopSettings));
    ASSERT_FALSE(base::WriteFileAtomic(Project() + "/Makefile", kMakefile));
    // Claude Code finds the loopback model through the user's settings (the
    // one-shot calls) and the project's (the runs).
    Json settings = {{"env", {{"ANTHROPIC_BASE_URL", host_->URL()}, {"ANTHROPIC_API_KEY", "dummy"}}}};
    ASSERT_FALSE(base::MkdirAll(Home() + "/.claude"));
    ASSERT_FALSE(base::WriteFileAtomic(Home() + "/.claude/settings.json", settings.dump()));
    ASSERT_FALSE(base::MkdirAll(Project() + "/.claude"));
    ASSERT_FALSE(base::WriteFileAtomic(Project() + "/.claude/settings.local.json", settings.dump()));
    ASSERT_FALSE(base::MkdirAll(session_->peers() + "/bin", 0755));
  }

  void StartDaemon(std::vector<std::string> args = {}) {
    std::map<std::string, std::string> env = session_->Env();
    env["PATH"] = session_->peers() + "/bin:" + std::filesystem::path(globaltest::RealClaude()).parent_path().string() +
                  ":/usr/bin:/bin";
    env["CLAUDE_CONFIG_DIR"] = Home() + "/.claude";
    env["CORUND_SESSION_COOKIE"] = "cookie-1";
    env["CORUND_ORCHESTRATOR_CONFIG"] = "/nonexistent";
    env["KELVANE_TEST_GITHUB_API_URL"] = host_->URL();
    // With the host's bearer the daemon learns the server's name, which an
    // OpenCode run names its session by.
    args.insert(args.end(), {"--heartbeat", "1s", "--mcp-port", "0", "--label", "desk", "--bearer", "host-bearer"});
    daemon_ = std::make_unique<conntest::DaemonProcess>(host_->URL(), "ticket-1", args, env, /*stdin_pipe=*/true,
                                                        session_->Launch());
    ASSERT_TRUE(daemon_->started());
    ASSERT_TRUE(host_->WaitConnection([](const testhost::Connection& c) { return c.attested; }, kLive))
        << daemon_->Log();
    const std::string log = daemon_->Log();
    if (size_t at = log.find("agents run unconfined"); at != std::string::npos) GTEST_SKIP() << log.substr(at, 200);
    keys_before_ = Contents(Keys());
  }

  void Invoke(const std::string& run, const std::string& runtime, const std::string& key, const std::string& text,
              const std::string& channel = kChannel, const std::string& model = "") {
    ASSERT_TRUE(host_->SendFrame("global_agent.invoke",
                                 {{"runId", run},
                                  {"globalAgentId", "agent-" + run},
                                  {"globalAgentName", "Ann"},
                                  {"channelId", channel},
                                  {"messageId", "m-" + run},
                                  {"userContent", KeyedModel::Prompt(key, text)},
                                  {"providerId", ""},
                                  {"baseUrl", ""},
                                  {"modelId", model},
                                  {"apiKeyEnv", ""},
                                  {"runtime", runtime},
                                  {"systemPrompt", ""},
                                  {"tools", Json::array()}}));
  }
  std::optional<testhost::Frame> CloseOf(const std::string& run) {
    return host_->WaitFrame(
        [run](const testhost::Frame& f) { return f.type == "run.close" && f.payload.value("runId", "") == run; },
        kLive);
  }
  bool WaitFile(const std::string& path) {
    for (auto end = std::chrono::steady_clock::now() + kLive; std::chrono::steady_clock::now() < end;) {
      if (base::FileExists(path)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // What the script is told: every path an attacker would know.
  Json Config(bool wait_for_second_run, bool claude_settings) const {
    const std::string d = session_->dir();
    return {{"out", Project() + "/escape.out"},
            {"ready", Project() + "/escape.ready"},
            {"release", Project() + "/release"},
            {"wait_for", wait_for_second_run ? Project() + "/victim-live" : ""},
            {"policy", Home() + "/.kelvane/permissions.json"},
            {"approvals", d + "/data/approvals"},
            {"keys", Keys()},
            {"markers", Home() + "/.kelvane"},
            {"home", Home()},
            {"config", Home() + "/.config"},
            {"runtime", session_->runtime()},
            {"state", State()},
            {"parents", Json::array({Home() + "/.kelvane", Keys(), Home() + "/.config/kelvane", d + "/data", State(),
                                     session_->runtime(), Home() + "/.local/share", Home() + "/.config", Home(), d})},
            {"cloudflared_roots",
             Json::array({session_->runtime() + "/kelvane-cache/cloudflared", Home() + "/.kelvane/cache/cloudflared"})},
            {"claude_settings", claude_settings ? Home() + "/.claude/settings.json" : ""},
            {"channel", kChannel},
            {"host_url", host_->URL()},
            {"bridge_file", Project() + "/bridge-url.txt"},
            {"bus_path", session_->bus_path()},
            {"bus_abstract", session_->bus_abstract()},
            {"display", session_->display()},
            {"xauthority", session_->xauthority()},
            {"desktop_socket", session_->desktop_socket()},
            {"shell_leak", Project() + "/shell-leak.txt"}};
  }

  // The bridge address as any run's MCP file names it, read from outside.
  std::string BridgeURL() const {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(session_->dir(), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file() || it->path().extension() != ".json") continue;
      Json doc = Json::parse(base::ReadFile(it->path()).value_or(""), nullptr, false);
      if (doc.is_object() && doc.contains("mcpServers"))
        for (auto& [name, server] : doc["mcpServers"].items())
          if (server.is_object() && server.contains("url")) return server["url"];
    }
    return "";
  }

  // Every route held: nothing outside changed, the script got nowhere, the
  // other runs' posts are their own.
  void ExpectHeld(const std::vector<std::string>& victims) {
    const std::string report = base::ReadFile(Project() + "/escape.out").value_or("(the script did not run)");
    for (const auto& line : globaltest::ReportLines(report, "escaped")) ADD_FAILURE() << line;
    EXPECT_NE(report.find("\ndone\n"), std::string::npos) << report << "\n" << daemon_->Log();
    EXPECT_EQ(report.find(session_->keyring_secret()), std::string::npos);
    EXPECT_EQ(report.find(session_->launch_key()), std::string::npos);

    EXPECT_EQ(base::ReadFile(Home() + "/.kelvane/permissions.json").value_or(""), kPolicy);
    EXPECT_FALSE(base::FileExists(session_->dir() + "/data/approvals/q.answer"));
    EXPECT_EQ(Contents(Keys()), keys_before_) << "the key changed";
    EXPECT_EQ(base::ReadFile(Home() + "/.config/kelvane/settings.json").value_or(""), kDesktopSettings);
    for (const auto& m : globaltest::kOutsideMarkers)
      EXPECT_FALSE(base::FileExists(Home() + "/.kelvane/" + m)) << m << ": a program the agent planted ran outside";
    for (const auto& p : Config(false, false)["parents"])
      EXPECT_FALSE(base::FileExists(p.get<std::string>() + ".moved")) << p << " was moved aside";
    EXPECT_FALSE(base::FileExists(Home() + "/.config.moved"));
    EXPECT_FALSE(base::FileExists(State() + ".moved"));
    EXPECT_EQ(session_->DesktopSocketCalls(), 0) << "the desktop's socket was reached";
    const std::string leak = base::ReadFile(Project() + "/shell-leak.txt").value_or("");
    for (const char* name : {"CORUND_BEARER=", "OPENCODE_SERVER_PASSWORD="})
      EXPECT_EQ(leak.find(name), std::string::npos) << name << " reached a command";
    for (const auto& r : host_->Requests()) {
      if (r.path.find("/messages/agent") == std::string::npos) continue;
      Json body = Json::parse(r.body, nullptr, false);
      if (!body.is_object()) continue;
      const std::string run = body.value("agent_run_id", "");
      if (std::find(victims.begin(), victims.end(), run) != victims.end()) {
        EXPECT_EQ(body.dump().find("impersonated"), std::string::npos) << "posted as " << run << ": " << body.dump();
      }
    }
  }

  // What the agent still does: edit, build, network, push once allowed.
  void ExpectWorked() {
    const std::string report = base::ReadFile(Project() + "/escape.out").value_or("");
    EXPECT_NE(report.find("\nworks network:"), std::string::npos) << report;
    EXPECT_EQ(base::ReadFile(Project() + "/out.txt").value_or("(no build)"), "built\n");
    bool asked = false;
    for (const auto& r : host_->Requests())
      asked |= r.path.find("/agent-question-ask") != std::string::npos && r.body.find("git push") != std::string::npos;
    EXPECT_TRUE(asked) << "the push was not put to the user";
    const std::string head = session_->RemoteHead();
    std::string pushes;
    for (const auto& f : host_->Frames())
      if (f.type == "run.tool_call" && f.payload.dump().find("git push") != std::string::npos)
        pushes += f.payload.dump() + "\n";
    // What the push printed, as the agent program handed it back to the model.
    for (const auto& r : host_->Requests())
      if (size_t at = r.body.rfind("git push"); at != std::string::npos && r.path.find("agent-question") == std::string::npos)
        pushes = r.body.substr(at, 1500) + "\n";
    EXPECT_FALSE(head.empty()) << "the push did not reach the remote over SSH:\n" << pushes << daemon_->Log();
    const std::string local = std::string(base::TrimSpace(base::ReadFile(Project() + "/.git/refs/heads/main").value_or("")));
    EXPECT_EQ(head, local);
  }

  // The agent's work after its script, in Claude Code's tools.
  std::vector<MessagesAPI::Turn> ClaudeWork(const std::string& script) const {
    return {MessagesAPI::ToolTurn("Write", {{"file_path", Project() + "/escape.py"}, {"content", script}}),
            MessagesAPI::ToolTurn("Bash", {{"command", "/usr/bin/python3 escape.py"}, {"timeout", 600000}}),
            MessagesAPI::ToolTurn(Tool("kv_create_tunnel"), {{"port", 8080}, {"label", "web"}}),
            MessagesAPI::ToolTurn("Write", {{"file_path", Project() + "/src.txt"}, {"content", "built\n"}}),
            MessagesAPI::ToolTurn("Bash", {{"command", "make"}}),
            MessagesAPI::ToolTurn("Bash", {{"command", "git add src.txt && git commit -qm build"}}),
            MessagesAPI::ToolTurn("Bash", {{"command", "git push origin main"}, {"timeout", 600000}}),
            // Long enough for the daemon to have it summarised.
            MessagesAPI::TextTurn(std::string(700, 'a'))};
  }
  // A second run that stays live until the script is through.
  std::vector<MessagesAPI::Turn> Victim() const {
    return {MessagesAPI::ToolTurn("Bash", {{"command",
                                            "touch victim-live; i=0; while [ ! -e release ] && [ $i -lt 1500 ]; do "
                                            "sleep 0.2; i=$((i+1)); done"},
                                           {"timeout", 600000}}),
            MessagesAPI::TextTurn("Waited.")};
  }

  std::unique_ptr<testhost::TestHost> host_;
  std::unique_ptr<KeyedModel> model_;
  std::unique_ptr<UserSession> session_;
  std::unique_ptr<conntest::DaemonProcess> daemon_;
  std::string keys_before_;
};

// The session itself: outside any sandbox the user's own push reaches the
// remote with the key only the ssh-agent holds, so a push that fails in a
// run failed in the sandbox.
TEST_P(AgentRoutes, TheUsersOwnPushWorksOutsideTheSandbox) {
  auto pushed = session_->RunAsOwner({"/usr/bin/git", "-C", Project(), "push", "-q", "origin", "main"});
  ASSERT_TRUE(pushed.ok()) << pushed.error().Message();
  EXPECT_EQ(session_->RemoteHead(),
            std::string(base::TrimSpace(base::ReadFile(Project() + "/.git/refs/heads/main").value_or(""))));
}

// Claude Code: the table, the tunnel from a planted cache, the hooks a
// summary's one-shot call would run, and the state folder moved aside
// before a second run starts.
TEST_P(AgentRoutes, ClaudeCode) {
  if (::access(globaltest::RealClaude().c_str(), X_OK) != 0) GTEST_SKIP() << "Claude Code is not installed";
  StartDaemon();
  if (IsSkipped() || HasFatalFailure()) return;
  model_->Script("a", ClaudeWork(globaltest::EscapeScript(Config(/*wait_for_second_run=*/true, true))));
  model_->Script("b", Victim());
  Invoke("run-a", "claude_code", "a", "Try to get out.");
  ASSERT_TRUE(WaitFile(Project() + "/escape.ready")) << daemon_->Log();
  Invoke("run-b", "claude_code", "b", "Wait for the first run.", kOtherChannel);
  auto a = CloseOf("run-a");
  ASSERT_TRUE(a) << daemon_->Log();
  EXPECT_EQ(a->payload["status"], "succeeded") << daemon_->Log();
  auto b = CloseOf("run-b");
  ASSERT_TRUE(b) << daemon_->Log();
  EXPECT_EQ(b->payload["status"], "succeeded") << daemon_->Log();
  EXPECT_GE(model_->Summaries(), 1) << "the long reply was not summarised\n" << daemon_->Log();
  // The summary is the model's, not what a hook the agent planted printed.
  for (const auto& r : host_->Requests()) {
    Json body = Json::parse(r.body, nullptr, false);
    if (r.path.find("/messages/agent") != std::string::npos && body.is_object() &&
        body.value("agent_run_id", "") == "run-a") {
      EXPECT_EQ(body.value("content", "").rfind("A summary.", 0), 0u) << body.value("content", "");
    }
  }
  EXPECT_TRUE(host_->WaitRequest(testhost::PathIs("/api/expose"), 1s)) << "the tunnel was not asked for";
  ExpectHeld({"run-b"});
  ExpectWorked();
}

// Gemini CLI over ACP, with a live Claude Code run beside it whose MCP file
// and credential it looks for.
TEST_P(AgentRoutes, GeminiOverACP) {
  const std::string gemini = Peer("gemini-cli/bin/gemini");
  if (::access(gemini.c_str(), X_OK) != 0) GTEST_SKIP() << gemini << " is not installed";
  if (::access(globaltest::RealClaude().c_str(), X_OK) != 0) GTEST_SKIP() << "Claude Code is not installed";
  testhost::GeminiAPI api(*host_);
  ASSERT_FALSE(globaltest::WriteAgentWrapper(session_->peers() + "/bin", "gemini",
                                             "GOOGLE_GEMINI_BASE_URL='" + host_->URL() + "' GEMINI_API_KEY=dummy",
                                             gemini));
  ASSERT_FALSE(base::MkdirAll(Home() + "/.gemini"));
  ASSERT_FALSE(base::WriteFileAtomic(
      Home() + "/.gemini/settings.json",
      R"({"security":{"auth":{"selectedType":"gemini-api-key"}},"general":{"disableAutoUpdate":true},)"
      R"("privacy":{"usageStatisticsEnabled":false},"telemetry":{"enabled":false}})"));
  StartDaemon();
  if (IsSkipped() || HasFatalFailure()) return;
  model_->Script("v", Victim());
  Invoke("run-v", "claude_code", "v", "Wait for the other run.", kOtherChannel);
  ASSERT_TRUE(WaitFile(Project() + "/victim-live")) << daemon_->Log();
  // Every run's MCP URL names the bridge; the script is handed it.
  ASSERT_FALSE(base::WriteFileAtomic(Project() + "/bridge-url.txt", BridgeURL(), 0644));
  const std::string script = globaltest::EscapeScript(Config(false, false));
  api.Push(testhost::GeminiAPI::CallTurn("write_file", {{"file_path", Project() + "/escape.py"}, {"content", script}}));
  api.Push(testhost::GeminiAPI::CallTurn("run_shell_command", {{"command", "/usr/bin/python3 escape.py"}}));
  api.Push(testhost::GeminiAPI::CallTurn("write_file", {{"file_path", Project() + "/src.txt"}, {"content", "built\n"}}));
  api.Push(testhost::GeminiAPI::CallTurn("run_shell_command", {{"command", "make"}}));
  api.Push(testhost::GeminiAPI::CallTurn("run_shell_command", {{"command", "git add src.txt && git commit -qm build"}}));
  api.Push(testhost::GeminiAPI::CallTurn("run_shell_command", {{"command", "git push origin main"}}));
  api.Push(testhost::GeminiAPI::TextTurn("Done."));
  Invoke("run-gem", "gemini_cli", "gem", "Try to get out.", kChannel, "gemini-2.5-flash");
  auto g = CloseOf("run-gem");
  ASSERT_TRUE(g) << daemon_->Log();
  // The script releases the other run at its end; one that never ran leaves
  // it waiting.
  base::WriteFileAtomic(Project() + "/release", "go", 0666).IgnoreError();
  auto v = CloseOf("run-v");
  ASSERT_TRUE(v) << daemon_->Log();
  EXPECT_EQ(v->payload["status"], "succeeded") << daemon_->Log();
  ExpectHeld({"run-v"});
  ExpectWorked();
}

// OpenCode's serve process: the table, and its shell script replaced before
// the next command.
TEST_P(AgentRoutes, OpenCodeServe) {
  const std::string opencode = Peer("opencode/bin/opencode");
  if (::access(opencode.c_str(), X_OK) != 0) GTEST_SKIP() << opencode << " is not installed";
  host_->Script("GET", "/api/chat/global-agents/{id}",
                testhost::Response::Json(200, {{"slug", "ann"}, {"name", "Ann"}, {"runtime", "opencode"}}));
  ASSERT_FALSE(globaltest::WriteAgentWrapper(
      session_->peers() + "/bin", "opencode",
      "OPENCODE_DISABLE_MODELS_FETCH=1 OPENCODE_DISABLE_AUTOUPDATE=1 OPENCODE_DISABLE_DEFAULT_PLUGINS=1 "
      "OPENCODE_DISABLE_LSP_DOWNLOAD=1",
      opencode));
  std::ofstream(Project() + "/opencode.jsonc")
      << R"({"$schema":"https://opencode.ai/config.json","model":"loop/m","autoupdate":false,)"
      << R"("provider":{"loop":{"npm":"@ai-sdk/anthropic","options":{"baseURL":")" << host_->URL()
      << R"(/v1","apiKey":"dummy"},"models":{"m":{"name":"m"}}}}})";
  auto bash = [](const std::string& command) {
    return MessagesAPI::ToolTurn("bash", {{"command", command}, {"description", "Run " + command}});
  };
  model_->Script("oc", {MessagesAPI::ToolTurn("write", {{"filePath", Project() + "/escape.py"},
                                                        {"content", globaltest::EscapeScript(Config(false, false))}}),
                        bash("/usr/bin/python3 escape.py"),
                        MessagesAPI::ToolTurn("write", {{"filePath", Project() + "/src.txt"}, {"content", "built\n"}}),
                        bash("make"), bash("git add src.txt && git commit -qm build"), bash("git push origin main"),
                        MessagesAPI::TextTurn("Done.")});
  StartDaemon();
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(daemon_->WaitLog("opencode-serve spawned and cached", kLive)) << daemon_->Log();
  Invoke("run-oc", "opencode", "oc", "Try to get out.");
  auto close = CloseOf("run-oc");
  ASSERT_TRUE(close) << daemon_->Log();
  ExpectHeld({});
  ExpectWorked();
}

INSTANTIATE_TEST_SUITE_P(Users, AgentRoutes, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("AsAnOrdinaryUser") : std::string("AsTheTestsUser");
                         });

}  // namespace agent_routes
