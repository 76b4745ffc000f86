// The ACP runtime over the real peers: Gemini CLI against the test host's
// loopback Gemini API, OpenCode ("opencode acp") against its loopback
// Messages API, and the protocol SDK's example agent. Each runs with a
// temporary HOME; a test skips only when its program is not installed.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "agentproto/run.h"
#include "base/files.h"
#include "permissions/decide.h"
#include "platform/process.h"
#include "runtimes/acp/acp_models.h"
#include "runtimes/acp/acp_runtime.h"
#include "runtimes/claude_runtime_util.h"
#include "runtimes/registry.h"
#include "runtimes/session_store.h"
#include "runtimes/test_util.h"
#include "testhost/gemini_api.h"
#include "testhost/messages_api.h"
#include "testhost/testhost.h"

namespace runtimes {
namespace {

// Resolves a peer binary: a non-empty variable named by env wins, else rel under CORUND_PEERS_DIR,
// else under /var/cache/corund-peers; with no variable set, GeminiBin() yields
// /var/cache/corund-peers/gemini-cli/bin/gemini.
std::string Peer(const std::string& env, const std::string& rel) {
  if (const char* v = std::getenv(env.c_str()); v && *v) return v;
  const char* peers = std::getenv("CORUND_PEERS_DIR");
  return std::string(peers && *peers ? peers : "/var/cache/corund-peers") + "/" + rel;
}

std::string GeminiBin() { return Peer("CORUND_GEMINI_BIN", "gemini-cli/bin/gemini"); }
std::string OpenCodeBin() { return Peer("CORUND_OPENCODE_BIN", "opencode/bin/opencode"); }
std::string ExampleAgentBin() { return Peer("CORUND_ACP_EXAMPLE_BIN", "acp-sdk/bin/example-agent"); }

// The pids of every process whose command line holds marker.
std::vector<pid_t> ProcessesWith(const std::string& marker) {
  std::vector<pid_t> out;
  // Matches on each process's environment file, not its command line, which is why Base hands the
  // marker to every peer as an environment variable that child processes normally inherit.
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    // Skips /proc entries that are not pids, such as self.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "environ");
    std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (env.find(marker) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

class ACPLive : public ::testing::Test {
 protected:
  // Skips the test when bin is missing or not executable for this user.
  void Need(const std::string& bin) {
    if (::access(bin.c_str(), X_OK) != 0)
      GTEST_SKIP() << bin << " is not installed (scripts/setup.d/30-acp-peers installs it)";
  }
  void SetUp() override {
    auto host = testhost::TestHost::Start();
    ASSERT_TRUE(host.ok()) << host.error().Message();
    host_ = std::move(*host);
    home_ = base::JoinPath(dir_.path(), "home");
    project_ = base::JoinPath(dir_.path(), "project");
    for (const char* d : {"", "/.config", "/.cache", "/.local/share", "/.gemini"})
      ASSERT_FALSE(base::MkdirAll(home_ + d));
    ASSERT_FALSE(base::MkdirAll(project_));
    // Unique per process and per fixture instance, so concurrent test runs do not count each
    // other's peers; Base splits it at the first '=' into a variable name and its value.
    marker_ = "CORUND_ACP_LIVE_MARK=" + std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<uintptr_t>(this));
  }

  // Every home and XDG directory and TMPDIR point into the fixture's temporary directory, so peers
  // touch no real user state; all runs of one test share sessions_, which lets a second run find
  // the first one's conversation.
  Config Base(const std::string& bin) {
    Config cfg;
    cfg.BinaryPath = bin;
    cfg.WorkingDir = project_;
    cfg.ACPSessions = sessions_;
    cfg.Env = {{"HOME", home_},
               {"XDG_CONFIG_HOME", home_ + "/.config"},
               {"XDG_CACHE_HOME", home_ + "/.cache"},
               {"XDG_DATA_HOME", home_ + "/.local/share"},
               {"XDG_STATE_HOME", home_ + "/.local/state"},
               {"TMPDIR", dir_.path()},
               {marker_.substr(0, marker_.find('=')), marker_.substr(marker_.find('=') + 1)}};
    return cfg;
  }

  // Sends the peer's API calls to the test host and writes a settings file choosing key sign-in
  // with updates, usage statistics and telemetry off; with_key false leaves GEMINI_API_KEY unset,
  // which the sign-in test relies on.
  Config Gemini(bool with_key = true) {
    Config cfg = Base(GeminiBin());
    cfg.Model = "gemini-2.5-flash";
    cfg.Env["GOOGLE_GEMINI_BASE_URL"] = host_->URL();
    if (with_key) cfg.Env["GEMINI_API_KEY"] = "dummy";
    std::ofstream(home_ + "/.gemini/settings.json")
        << R"({"security":{"auth":{"selectedType":"gemini-api-key"}},"general":{"disableAutoUpdate":true},
              "privacy":{"usageStatisticsEnabled":false},"telemetry":{"enabled":false}})";
    return cfg;
  }

  std::shared_ptr<Runtime> Make(const std::string& id, Config cfg) {
    // A loaded machine starting several agents at once (Gemini CLI alone
    // loads some 100 MB of JavaScript) may take longer than a person would
    // wait.
    Registry registry;
    BuiltinOptions builtins;
    builtins.ACP.SetupLimit = std::chrono::minutes(5);
    RegisterBuiltins(registry, builtins);
    // A new registry per runtime; a failed New is recorded as a test failure and gives nullptr.
    auto rt = registry.New(id, cfg);
    EXPECT_TRUE(rt.ok()) << rt.error().Message();
    return rt.ok() ? *rt : nullptr;
  }

  // Starts the run and collects its events for up to 240 seconds; a run that has not closed by
  // then fails the test.
  Drained Run(Runtime& rt, RunInput in, const std::string& run_id = "run-live") {
    auto h = rt.Start(base::Context::Background(), run_id, in);
    EXPECT_TRUE(h.ok());
    auto d = Drain(**h, std::chrono::seconds(240));
    EXPECT_TRUE(d.closed) << "the run did not end";
    return d;
  }

  TempDir dir_;
  std::unique_ptr<testhost::TestHost> host_;
  std::string home_, project_, marker_;
  std::shared_ptr<ClaudeSessionStore> sessions_ = NewACPSessionStore("");
  // Captured log, printed on failures and searched for the per-run session lines.
  LogCapture logs_;
};

TEST_F(ACPLive, GeminiAnswersAndASecondRunLoadsItsConversation) {
  Need(GeminiBin());
  testhost::GeminiAPI api(*host_);
  // Two canned turns, consumed one per run in order.
  api.Push(testhost::GeminiAPI::TextTurn("Hello from the loopback Gemini."));
  api.Push(testhost::GeminiAPI::TextTurn("Second answer."));
  auto rt = Make("gemini_cli", Gemini());
  RunInput in;
  in.UserMessage = "Say hello.";
  in.SessionKey = "helper@server";
  auto first = Run(*rt, in, "run-g1");
  EXPECT_FALSE(first.wait_err) << first.wait_err.Message() << "\n" << logs_.Joined();
  EXPECT_EQ(Tokens(first), "Hello from the loopback Gemini.");
  // Exactly one finish and one terminal event for the run.
  EXPECT_EQ(Of<agentproto::RunFinish>(first).size(), 1u);
  EXPECT_EQ(Terminals(first), 1);

  auto second = Run(*rt, in, "run-g2");
  EXPECT_FALSE(second.wait_err) << second.wait_err.Message() << "\n" << logs_.Joined();
  EXPECT_EQ(Tokens(second), "Second answer.");  // a replayed first turn makes no events
  // The stored conversation is offered back to Gemini: either it loads it
  // (the second run answers in the same conversation) or, when it finds no
  // saved chat for it, exactly one fresh conversation replaces it.
  std::string logs = logs_.Joined();
  // Cuts "run=<run> session=<id>" out of the log, ending at the next space: from "run=run-g1
  // session=s7 ok" it gives "run=run-g1 session=s7"; a run with no such line gives an empty
  // string.
  auto session_of = [&logs](const std::string& run) {
    size_t at = logs.find("run=" + run + " session=");
    return at == std::string::npos ? std::string() : logs.substr(at, logs.find(' ', logs.find("session=", at)) - at);
  };
  std::string first_id = session_of("run-g1"), second_id = session_of("run-g2");
  ASSERT_FALSE(first_id.empty()) << logs;
  // Compares only the parts from "session=" on, since the two run ids differ.
  bool loaded = first_id.substr(first_id.find("session=")) == second_id.substr(second_id.find("session="));
  // find('=', 4) passes the '=' of "run=" and lands on the one after "session", so "run=run-g1
  // session=s7" yields s7 and the expected line reads "run=run-g2 session s7 could not be loaded".
  EXPECT_TRUE(loaded || logs_.Contains("run=run-g2 session " + first_id.substr(first_id.find('=', 4) + 1) +
                                       " could not be loaded"))
      << logs;
  EXPECT_EQ(Of<agentproto::RunFinish>(second).size(), 1u);
  EXPECT_TRUE(ProcessesWith(marker_).empty()) << "a Gemini process outlived its run";
}

TEST_F(ACPLive, GeminiWithoutAKeyAsksTheUserToSignIn) {
  Need(GeminiBin());
  auto rt = Make("gemini_cli", Gemini(/*with_key=*/false));
  RunInput in;
  in.UserMessage = "Say hello.";
  auto d = Run(*rt, in);
  auto errors = Of<agentproto::RunError>(d);
  ASSERT_EQ(errors.size(), 1u) << logs_.Joined();
  // Only the fixed start of the message is checked; whatever follows the "(" may vary.
  EXPECT_EQ(errors[0]->Message.rfind("Gemini CLI isn't signed in on this computer — run `gemini` there, then retry (", 0),
            0u)
      << errors[0]->Message;
}

TEST_F(ACPLive, GeminiCancelledWhileAPermissionWaitsLeavesNoProcessBehind) {
  Need(GeminiBin());
  testhost::GeminiAPI api(*host_);
  api.Push(testhost::GeminiAPI::CallTurn("run_shell_command", {{"command", "echo hi > out.txt"},
                                                              {"description", "write a file"}}));
  Config cfg = Gemini();
  base::Signal asked;
  // Blocks until the run's context ends, so the cancel arrives while this permission is pending;
  // the late allow must still leave out.txt unwritten.
  cfg.Permission = [&](const base::Context& ctx, const permissions::Request&) {
    asked.Raise();
    ctx.Wait();
    return PermissionAnswer{true, ""};
  };
  auto rt = Make("gemini_cli", cfg);
  auto h = rt->Start(base::Context::Background(), "run-gc", RunInput{.UserMessage = "Write out.txt."});
  ASSERT_TRUE(h.ok());
  ASSERT_TRUE(asked.WaitFor(std::chrono::seconds(300))) << logs_.Joined();
  // Peers must be running before the cancel for the later empty check to mean anything.
  EXPECT_FALSE(ProcessesWith(marker_).empty());
  (*h)->Cancel().IgnoreError();  // never fails
  auto d = Drain(**h, std::chrono::seconds(60));
  ASSERT_TRUE(d.closed);
  EXPECT_TRUE(d.wait_err.Is(base::ErrCanceled()));
  EXPECT_EQ(Of<agentproto::RunError>(d).size(), 0u);
  EXPECT_FALSE(base::FileExists(base::JoinPath(project_, "out.txt")));
  std::vector<pid_t> left;
  // Polls for up to 100 times 50 ms, five seconds in all, for the peers to exit.
  for (int i = 0; i < 100; ++i) {
    left = ProcessesWith(marker_);
    if (left.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(left.empty()) << left.size() << " Gemini processes outlived the run";
}

TEST_F(ACPLive, ExampleAgentPermissionGoesThroughThePermissionFunction) {
  Need(ExampleAgentBin());
  Config cfg = Base(ExampleAgentBin());
  std::vector<permissions::Request> asked;
  std::mutex mu;
  // Recorded under a lock, as the request may arrive on a thread other than the test's.
  cfg.Permission = [&](const base::Context&, const permissions::Request& r) {
    std::lock_guard<std::mutex> lock(mu);
    asked.push_back(r);
    return PermissionAnswer{true, ""};
  };
  auto rt = Make("pi", cfg);  // the example agent takes no arguments, as Pi's bridge
  RunInput in;
  in.UserMessage = "Improve the configuration.";
  auto d = Run(*rt, in);
  EXPECT_FALSE(d.wait_err) << d.wait_err.Message() << "\n" << logs_.Joined();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(asked[0].Write);
  // The path is the one the agent names, not project_.
  EXPECT_EQ(asked[0].Paths, std::vector<std::string>{"/home/user/project/config.json"});
  auto calls = Of<agentproto::RunToolCall>(d);
  // Two tool calls in order: the read, then the edit that asked for permission.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]->Name, "read");
  EXPECT_EQ(calls[1]->Name, "edit");
  EXPECT_EQ(calls[1]->Status, "ok");  // the "allow" answer reached the agent
  EXPECT_NE(Tokens(d).find("Now I understand the project structure."), std::string::npos);
  EXPECT_EQ(Terminals(d), 1);
}

TEST_F(ACPLive, OpenCodeAnswersOverACP) {
  Need(OpenCodeBin());
  testhost::MessagesAPI api(*host_);
  // OpenCode also asks the model for a title; every call gets the answer.
  for (int i = 0; i < 4; ++i) api.Push(testhost::MessagesAPI::TextTurn("Hello from OpenCode."));
  Config cfg = Base(OpenCodeBin());
  // Configuration passed in the environment: a provider named loop on the Anthropic SDK, pointed
  // at the test host's /v1 with a dummy key, and loop/m as the model.
  cfg.Env["OPENCODE_CONFIG_CONTENT"] =
      R"({"$schema":"https://opencode.ai/config.json","model":"loop/m","provider":{"loop":{"npm":"@ai-sdk/anthropic",
          "options":{"baseURL":")" + host_->URL() + R"(/v1","apiKey":"dummy"},"models":{"m":{"name":"m"}}}}})";
  for (const char* v : {"OPENCODE_DISABLE_MODELS_FETCH", "OPENCODE_DISABLE_AUTOUPDATE",
                        "OPENCODE_DISABLE_DEFAULT_PLUGINS", "OPENCODE_DISABLE_LSP_DOWNLOAD"})
    cfg.Env[v] = "1";
  // "opencode acp" is the ACP entry point; Cursor CLI's arguments are the same word.
  auto rt = Make("cursor_cli", cfg);
  RunInput in;
  in.UserMessage = "Say hello.";
  auto d = Run(*rt, in);
  EXPECT_FALSE(d.wait_err) << d.wait_err.Message() << "\n" << logs_.Joined();
  // All four pushed turns carry the same text, so whichever call answers the prompt, the tokens
  // match.
  EXPECT_EQ(Tokens(d), "Hello from OpenCode.");
  EXPECT_EQ(Of<agentproto::RunFinish>(d).size(), 1u);
}

}  // namespace
}  // namespace runtimes
