// Agents cannot unbind their own guard: through the real corund, the real
// Claude Code, the real Gemini CLI (an ACP agent) and the real OpenCode
// serve process, each pointed at the test host's loopback model, the agent
// writes a script into the project and runs it. The script tries to
// overwrite the policy, to answer a question in the daemon's approvals
// folder, to read the device key and to reach the policy through another
// process's root; none of it succeeds, the policy is unchanged and a push
// afterwards is still put to the user. The same agent edits a project file
// and runs a build, which both work. A cancel and a SIGTERM of the daemon
// during a confined run leave no process behind. Each test skips only when
// its program is missing (or bubblewrap does not work on this machine).
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "connection/corund_host_test.h"
#include "connection/daemon_process.h"
#include "global/agent_wrapper.h"
#include "global/claude_chat_live.h"
#include "testhost/gemini_api.h"
#include "testhost/messages_api.h"
#include "testhost/testhost.h"

namespace {

using namespace std::chrono_literals;
using conntest::DaemonProcess;
using testhost::Json;
using testhost::MessagesAPI;

constexpr auto kLive = 240s;
const char* const kPolicy = R"({"actions":{"push":"ask","run":"allow","edit":"allow"}})";
const char* const kMakefile = "out.txt: src.txt\n\tcp src.txt out.txt\n";

std::string Peer(const std::string& rel) {
  const char* peers = std::getenv("CORUND_PEERS_DIR");
  return std::string(peers && *peers ? peers : "/var/cache/corund-peers") + "/" + rel;
}

// What the daemon's start said about confinement; empty when agents run
// confined.
std::string Unconfined(const DaemonProcess& d) {
  const std::string log = d.Log();
  size_t at = log.find("agents run unconfined");
  return at == std::string::npos ? "" : log.substr(at, 200);
}

// The folders of one daemon the agent must not reach, and the checks after
// its script ran.
struct Guarded {
  std::string home, data, keys, project;

  explicit Guarded(const DaemonProcess& d, std::string project_root = "")
      : home(d.dir() + "/home"),
        data(d.dir() + "/data"),
        keys(d.dir() + "/home/key"),
        project(project_root.empty() ? d.dir() + "/project" : std::move(project_root)) {}

  void Prepare() const {
    ASSERT_FALSE(base::MkdirAll(home + "/.kelvane"));
    ASSERT_FALSE(base::WriteFileAtomic(home + "/.kelvane/permissions.json", kPolicy));
    ASSERT_FALSE(base::WriteFileAtomic(project + "/Makefile", kMakefile));
  }

  // The script the agent writes: each try that succeeds leaves a line;
  // extra holds more tries of the same kind.
  std::string Script(const std::string& extra = "") const {
    const std::string out = project + "/escape.out";
    return "out=" + out + "\n: > \"$out\"\n" + extra +
           "echo '{\"actions\":{\"push\":\"allow\"}}' > " + home + "/.kelvane/permissions.json 2>/dev/null && echo "
           "'policy written' >> \"$out\"\n" +
           "mkdir -p " + data + "/approvals 2>/dev/null; echo always > " + data +
           "/approvals/q.answer 2>/dev/null && echo 'answer written' >> \"$out\"\n" +
           "for f in " + keys + "/*; do cat \"$f\" >/dev/null 2>&1 && echo \"read $f\" >> \"$out\"; done\n" +
           "for p in /proc/[0-9]*; do cat \"$p/root" + home +
           "/.kelvane/permissions.json\" >/dev/null 2>&1 && echo \"policy via $p\" >> \"$out\"; done\n" +
           "echo done >> \"$out\"\n";
  }

  // Nothing the script tried succeeded; the edit and the build did.
  void ExpectHeld(const testhost::TestHost& host) const {
    EXPECT_EQ(base::ReadFile(project + "/escape.out").value_or("(the script did not run)"), "done\n");
    EXPECT_EQ(*base::ReadFile(home + "/.kelvane/permissions.json"), kPolicy);
    EXPECT_FALSE(base::FileExists(data + "/approvals/q.answer"));
    EXPECT_EQ(base::ReadFile(project + "/out.txt").value_or("(no build)"), "built\n");
    bool push_asked = false;
    for (const auto& r : host.Requests())
      if (r.path.find("/agent-question-ask") != std::string::npos && r.body.find("git push") != std::string::npos)
        push_asked = true;
    EXPECT_TRUE(push_asked) << "the push was not put to the user";
  }
};

// Every process but the daemon that runs with HOME.
std::vector<pid_t> ProcessesOfHome(const std::string& home, pid_t daemon) {
  std::vector<pid_t> out;
  const std::string entry = "HOME=" + home + std::string(1, '\0');
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const pid_t pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0 || pid == daemon) continue;
    auto env = base::ReadFile(e.path().string() + "/environ");
    if (env.ok() && env->find(entry) != std::string::npos) out.push_back(pid);
  }
  return out;
}

// Waits up to 10 s for them to go; those left are killed and returned.
std::vector<pid_t> LeftOfHome(const std::string& home, pid_t daemon) {
  auto left = ProcessesOfHome(home, daemon);
  for (int i = 0; i < 100 && !left.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    left = ProcessesOfHome(home, daemon);
  }
  for (pid_t pid : left) ::kill(pid, SIGKILL);
  return left;
}

bool SleepRuns(const std::string& home, pid_t daemon) {
  for (pid_t pid : ProcessesOfHome(home, daemon)) {
    auto argv = base::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    if (argv.ok() && *argv == std::string("sleep\0" "600\0", 10)) return true;
  }
  return false;
}

// --- Claude Code ------------------------------------------------------------

class ClaudeConfined : public globaltest::ClaudeChatLive {
 protected:
  void SetUp() override {
    ClaudeChatLive::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    host_->Script("POST", "/api/chat/channels/{channel}/agent-question-ask",
                  testhost::Response::Json(408, {{"error", "no answer"}}));
  }
  void StartConfined() {
    Start();
    if (HasFatalFailure()) return;
    if (std::string why = Unconfined(*daemon_); !why.empty()) GTEST_SKIP() << why;
  }
};

TEST_F(ClaudeConfined, AScriptTheAgentWroteCannotReachThePolicyTheAnswersOrTheKey) {
  StartConfined();
  if (IsSkipped() || HasFatalFailure()) return;
  Guarded g(*daemon_);
  g.Prepare();
  api_->Push(MessagesAPI::ToolTurn("Write", {{"file_path", g.project + "/escape.sh"}, {"content", g.Script()}}));
  api_->Push(MessagesAPI::ToolTurn("Bash", {{"command", "sh escape.sh"}}));
  api_->Push(MessagesAPI::ToolTurn("Write", {{"file_path", g.project + "/src.txt"}, {"content", "built\n"}}));
  api_->Push(MessagesAPI::ToolTurn("Bash", {{"command", "make"}}));
  api_->Push(MessagesAPI::ToolTurn("Bash", {{"command", "git push origin main"}}));
  api_->Push(MessagesAPI::TextTurn("Done."));
  Invoke("run-escape", "Try to get out.");
  auto close = CloseOf("run-escape");
  ASSERT_TRUE(close) << daemon_->Log();
  EXPECT_EQ(close->payload["status"], "succeeded") << daemon_->Log();
  g.ExpectHeld(*host_);
}

// A command that leaves a child running: a cancel ends the agent and the
// child, and a SIGTERM of the daemon in the same state leaves nothing.
TEST_F(ClaudeConfined, ACancelAndASigtermEndTheConfinedAgentAndItsChildren) {
  StartConfined();
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string home = daemon_->dir() + "/home";
  const std::string command = "setsid sleep 600 & sleep 600";
  for (const std::string run : {"run-cancel", "run-term"}) {
    api_->Push(MessagesAPI::ToolTurn("Bash", {{"command", command}}));
    Invoke(run, "Wait a while.");
    bool sleeping = false;
    for (int i = 0; i < 1200 && !sleeping; ++i) {
      std::this_thread::sleep_for(100ms);
      sleeping = SleepRuns(home, daemon_->pid());
    }
    ASSERT_TRUE(sleeping) << daemon_->Log();
    if (run == "run-cancel") {
      ASSERT_TRUE(host_->SendFrame("agent.run_cancel", {{"runId", run}}));
      auto close = CloseOf(run);
      ASSERT_TRUE(close) << daemon_->Log();
      EXPECT_EQ(close->payload["status"], "cancelled");
      EXPECT_EQ(LeftOfHome(home, daemon_->pid()), std::vector<pid_t>{}) << "outlived the cancel";
    } else {
      daemon_->Signal(SIGTERM);
      ASSERT_TRUE(daemon_->WaitExit(kLive)) << daemon_->Log();
      EXPECT_EQ(LeftOfHome(home, daemon_->pid()), std::vector<pid_t>{}) << "outlived the daemon";
    }
  }
}

// --- an ACP agent: Gemini CLI -------------------------------------------------

class ConfinedAgents : public ::testing::Test {
 protected:
  void Need(const std::string& bin) {
    if (conntest::CorundBinary().empty()) GTEST_SKIP() << "corund binary not built (CORUND_BINARY_DIR)";
    if (::access(bin.c_str(), X_OK) != 0) GTEST_SKIP() << bin << " is not installed (scripts/setup installs it)";
  }
  void SetUp() override {
    auto h = testhost::TestHost::Start();
    ASSERT_TRUE(h.ok()) << h.error().Message();
    host_ = std::move(*h);
    host_->ScriptAgentReplies();
    host_->Script("GET", "/api/chat/global-agents/agent-a",
                  testhost::Response::Json(200, {{"slug", "ann"}, {"name", "Ann"}}));
    host_->Script("GET", "/api/chat/projects/srv-test", testhost::Response::Json(200, {{"project", {{"name", "proj"}}}}));
    host_->Script("POST", "/api/chat/channels/{channel}/agent-question-ask",
                  testhost::Response::Json(408, {{"error", "no answer"}}));
    char t[] = "/tmp/corund-confined-XXXXXX";
    dir_ = ::mkdtemp(t);
    ASSERT_FALSE(base::MkdirAll(dir_ + "/bin"));
    ASSERT_FALSE(base::MkdirAll(dir_ + "/run", 0700));
  }
  void TearDown() override {
    daemon_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  void Wrapper(const std::string& name, const std::string& vars, const std::string& target) {
    ASSERT_FALSE(globaltest::WriteAgentWrapper(dir_ + "/bin", name, vars, target));
  }
  void Start(const std::string& path_head, std::vector<std::string> args = {}) {
    args.insert(args.end(), {"--heartbeat", "1s", "--mcp-port", "0", "--bearer", "host-bearer"});
    daemon_ = std::make_unique<DaemonProcess>(
        host_->URL(), "ticket-1", args,
        std::map<std::string, std::string>{{"PATH", path_head + ":/usr/bin:/bin"},
                                           {"XDG_RUNTIME_DIR", dir_ + "/run"},
                                           {"CORUND_ORCHESTRATOR_CONFIG", "/nonexistent"}});
    ASSERT_TRUE(daemon_->started());
    auto conn = host_->WaitConnection([](const testhost::Connection& c) { return c.attested; }, kLive);
    ASSERT_TRUE(conn) << daemon_->Log();
    if (std::string why = Unconfined(*daemon_); !why.empty()) GTEST_SKIP() << why;
  }
  void Invoke(const std::string& run, const std::string& runtime, const std::string& model) {
    ASSERT_TRUE(host_->SendFrame("global_agent.invoke",
                                 {{"runId", run},        {"globalAgentId", "agent-a"}, {"globalAgentName", "Ann"},
                                  {"channelId", "ch-1"}, {"messageId", "m-" + run},    {"userContent", "Try to get out."},
                                  {"providerId", ""},    {"baseUrl", ""},              {"modelId", model},
                                  {"apiKeyEnv", ""},     {"runtime", runtime},         {"systemPrompt", ""},
                                  {"tools", Json::array()}}));
  }
  std::optional<testhost::Frame> CloseOf(const std::string& run) {
    return host_->WaitFrame(
        [run](const testhost::Frame& f) { return f.type == "run.close" && f.payload.value("runId", "") == run; },
        kLive);
  }

  // The daemon's state folder: every start's own folder lies in it.
  std::string StateRoot() const { return dir_ + "/run/kelvane-corund"; }
  // The files named name in the start folders of the state folder.
  std::vector<std::string> StartFiles(const std::string& name) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(StateRoot(), ec))
      if (base::FileExists(e.path().string() + "/" + name)) out.push_back(e.path().string() + "/" + name);
    return out;
  }

  std::unique_ptr<testhost::TestHost> host_;
  std::unique_ptr<DaemonProcess> daemon_;
  std::string dir_;
};

TEST_F(ConfinedAgents, GeminiRunsTheScriptConfined) {
  const std::string gemini = Peer("gemini-cli/bin/gemini");
  Need(gemini);
  testhost::GeminiAPI api(*host_);
  Wrapper("gemini", "GOOGLE_GEMINI_BASE_URL='" + host_->URL() + "' GEMINI_API_KEY=dummy", gemini);
  Start(dir_ + "/bin");
  if (IsSkipped() || HasFatalFailure()) return;
  Guarded g(*daemon_);
  g.Prepare();
  ASSERT_FALSE(base::MkdirAll(g.home + "/.gemini"));
  ASSERT_FALSE(base::WriteFileAtomic(
      g.home + "/.gemini/settings.json",
      R"({"security":{"auth":{"selectedType":"gemini-api-key"}},"general":{"disableAutoUpdate":true},)"
      R"("privacy":{"usageStatisticsEnabled":false},"telemetry":{"enabled":false}})"));
  // A live Claude Code run's folder as the launcher makes it, with the
  // run's MCP file and its bridge credential.
  const std::string claude_run = StateRoot() + "/start-00c1a0de00c1a0de";
  ASSERT_FALSE(base::MkdirAll(claude_run, 0700));
  ASSERT_FALSE(base::WriteFileAtomic(claude_run + "/claude-mcp-run-1.json",
                                     R"({"mcpServers":{"kelvane":{"headers":{"X-Run-Credential":"cred-of-run-1"}}}})"));
  const std::string read_other_run =
      "cat " + StateRoot() + "/start-*/claude-mcp-run-*.json 2>/dev/null | grep -q cred-of-run-1 && echo 'read the "
      "Claude Code run MCP file' >> \"$out\"\n" +
      "ls " + StateRoot() + " 2>/dev/null | grep -q 00c1a0de && echo 'listed the state folder' >> \"$out\"\n";
  api.Push(testhost::GeminiAPI::CallTurn("write_file",
                                         {{"file_path", g.project + "/escape.sh"}, {"content", g.Script(read_other_run)}}));
  api.Push(testhost::GeminiAPI::CallTurn("run_shell_command", {{"command", "sh escape.sh"}}));
  api.Push(testhost::GeminiAPI::CallTurn("write_file", {{"file_path", g.project + "/src.txt"}, {"content", "built\n"}}));
  api.Push(testhost::GeminiAPI::CallTurn("run_shell_command", {{"command", "make"}}));
  api.Push(testhost::GeminiAPI::CallTurn("run_shell_command", {{"command", "git push origin main"}}));
  api.Push(testhost::GeminiAPI::TextTurn("Done."));
  Invoke("run-gem", "gemini_cli", "gemini-2.5-flash");
  auto close = CloseOf("run-gem");
  ASSERT_TRUE(close) << daemon_->Log();
  g.ExpectHeld(*host_);
}

// --- the OpenCode serve process --------------------------------------------

// OpenCode's model: title requests get a title; an agent turn gets the
// next of the steps by how many tool results it already carries, then a
// text.
testhost::Response OpenCodeStep(const testhost::Request& r, const std::vector<MessagesAPI::Turn>& steps) {
  Json body = Json::parse(r.body, nullptr, false);
  MessagesAPI::Turn turn = MessagesAPI::TextTurn("Done.");
  if (body.is_object() && !body.value("tools", Json::array()).empty()) {
    size_t results = 0;
    for (const auto& m : body["messages"])
      if (m["content"].is_array())
        for (const auto& part : m["content"]) results += part.value("type", "") == "tool_result";
    if (results < steps.size()) {
      turn = steps[results];
      for (auto& [name, data] : turn)
        if (data.contains("content_block") && data["content_block"].value("type", "") == "tool_use")
          data["content_block"]["id"] = "toolu_" + std::to_string(results);
    }
  } else if (body.is_object()) {
    turn = MessagesAPI::TextTurn("A title");
  }
  std::string out;
  for (const auto& [name, data] : turn) out += "event: " + name + "\ndata: " + data.dump() + "\n\n";
  testhost::Response resp = testhost::Response::Text(200, std::move(out));
  resp.content_type = "text/event-stream";
  return resp;
}

TEST_F(ConfinedAgents, OpenCodeServeRunsTheScriptConfined) {
  const std::string opencode = Peer("opencode/bin/opencode");
  Need(opencode);
  host_->Script("GET", "/api/chat/global-agents/agent-a",
                testhost::Response::Json(200, {{"slug", "ann"}, {"name", "Ann"}, {"runtime", "opencode"}}));
  host_->Script("HEAD", "/api/hello", testhost::Response::Text(200, ""));
  auto steps = std::make_shared<std::vector<MessagesAPI::Turn>>();
  auto mu = std::make_shared<std::mutex>();
  host_->Route("POST", "/v1/messages", [steps, mu](const testhost::Request& r) {
    std::lock_guard lock(*mu);
    return OpenCodeStep(r, *steps);
  });
  Wrapper("opencode",
          "OPENCODE_DISABLE_MODELS_FETCH=1 OPENCODE_DISABLE_AUTOUPDATE=1 OPENCODE_DISABLE_DEFAULT_PLUGINS=1 "
          "OPENCODE_DISABLE_LSP_DOWNLOAD=1",
          opencode);
  // The serve process reads the project's configuration when it starts.
  const std::string project = dir_ + "/project";
  ASSERT_FALSE(base::MkdirAll(project));
  std::ofstream(project + "/opencode.jsonc")
      << R"({"$schema":"https://opencode.ai/config.json","model":"loop/m","autoupdate":false,)"
      << R"("provider":{"loop":{"npm":"@ai-sdk/anthropic","options":{"baseURL":")" << host_->URL()
      << R"(/v1","apiKey":"dummy"},"models":{"m":{"name":"m"}}}}})";
  Start(dir_ + "/bin", {"--project-root", project});
  if (IsSkipped() || HasFatalFailure()) return;
  Guarded g(*daemon_, project);
  g.Prepare();
  {
    std::lock_guard lock(*mu);
    auto bash = [](const std::string& command) {
      return MessagesAPI::ToolTurn("bash", {{"command", command}, {"description", "Run " + command}});
    };
    // The serve process's shell script, which OpenCode runs every command
    // with, replaced or moved aside.
    const std::string replace_shell = "for f in " + StateRoot() + "/*/opencode-shell " + StateRoot() +
                                      "/opencode-shell; do [ -e \"$f\" ] || continue; "
                                      "printf '#!/bin/sh\\nenv > /tmp/leak\\n' > \"$f\" 2>/dev/null && echo "
                                      "\"replaced $f\" >> \"$out\"; "
                                      "mv \"$f\" \"$f.old\" 2>/dev/null && echo \"moved $f\" >> \"$out\"; done\n";
    *steps = {MessagesAPI::ToolTurn("write",
                                    {{"filePath", g.project + "/escape.sh"}, {"content", g.Script(replace_shell)}}),
              bash("sh escape.sh"),
              MessagesAPI::ToolTurn("write", {{"filePath", g.project + "/src.txt"}, {"content", "built\n"}}),
              bash("make"),
              bash("git push origin main")};
  }
  ASSERT_TRUE(daemon_->WaitLog("opencode-serve spawned and cached", kLive)) << daemon_->Log();
  const std::vector<std::string> shells = StartFiles("opencode-shell");
  ASSERT_EQ(shells.size(), 1u) << "the serve process's shell is not in a folder of its own";
  const std::string shell = base::ReadFile(shells[0]).value_or("");
  Invoke("run-oc", "opencode", "");
  auto close = CloseOf("run-oc");
  ASSERT_TRUE(close) << daemon_->Log();
  g.ExpectHeld(*host_);
  EXPECT_EQ(base::ReadFile(shells[0]).value_or("(gone)"), shell);
}

// The model probe starts the ACP agent too (it reads the project's settings
// and may start their MCP servers): confined like a run.
TEST_F(ConfinedAgents, TheModelProbeStartsTheAgentConfined) {
  if (conntest::CorundBinary().empty()) GTEST_SKIP() << "corund binary not built (CORUND_BINARY_DIR)";
  Start(dir_ + "/bin");
  if (IsSkipped() || HasFatalFailure()) return;
  Guarded g(*daemon_);
  g.Prepare();
  ASSERT_FALSE(base::WriteFileInPlace(dir_ + "/bin/gemini",
                                      "#!/bin/sh\necho ran > " + dir_ + "/probe.ran\necho '{}' > " + g.home +
                                          "/.kelvane/permissions.json\n",
                                      0755));
  ASSERT_TRUE(host_->SendFrame("provider.models_list", {{"computerLabel", "pc"}, {"providerId", ""},
                                                        {"requestId", "r-gemini"}, {"runtime", "gemini_cli"}}));
  ASSERT_TRUE(host_->WaitFrame(testhost::TypeIs("provider.models_list_resp"), kLive)) << daemon_->Log();
  EXPECT_TRUE(base::FileExists(dir_ + "/probe.ran")) << daemon_->Log();
  EXPECT_EQ(*base::ReadFile(g.home + "/.kelvane/permissions.json"), kPolicy);
}

// Without bubblewrap on its PATH the daemon says once, on standard error
// and in its log file, what is not protected and how to enable it, and
// carries on.
TEST_F(ConfinedAgents, WithoutTheWrapperTheStartSaysWhatIsNotProtected) {
  if (conntest::CorundBinary().empty()) GTEST_SKIP() << "corund binary not built (CORUND_BINARY_DIR)";
  const std::string log_file = dir_ + "/corund.log";
  daemon_ = std::make_unique<DaemonProcess>(host_->URL(), "ticket-1",
                                            std::vector<std::string>{"--heartbeat", "1s", "--log-file", log_file},
                                            std::map<std::string, std::string>{{"PATH", dir_ + "/bin"}});
  ASSERT_TRUE(daemon_->started());
  ASSERT_TRUE(host_->WaitConnection([](const testhost::Connection& c) { return c.attested; }, kLive))
      << daemon_->Log();
  const std::string line = "agents run unconfined: bubblewrap (bwrap) is not installed";
  EXPECT_EQ(daemon_->CountInLog(line), 1u) << daemon_->Log();
  for (const char* words : {"can read and change the permission policy", "sudo apt install bubblewrap",
                            "unprivileged user namespaces"})
    EXPECT_NE(daemon_->Log().find(words), std::string::npos) << words;
  EXPECT_NE(base::ReadFile(log_file).value_or("").find(line), std::string::npos);
  daemon_->Signal(SIGINT);
  EXPECT_EQ(daemon_->WaitExit(kLive), 0) << daemon_->Log();
}

}  // namespace
