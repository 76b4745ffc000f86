// Whole ACP runs over a scripted agent (fake_acp/agent.py) that does on
// demand what real agents will not: exit early, write malformed or huge
// lines, answer with error objects, refuse a model.
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agentproto/run.h"
#include "base/files.h"
#include "permissions/decide.h"
#include "platform/process.h"
#include "runtimes/acp/acp_runtime.h"
#include "runtimes/claude_runtime_util.h"
#include "runtimes/registry.h"
#include "runtimes/session_store.h"
#include "runtimes/test_util.h"

namespace runtimes {
namespace {

// Takes the source root from CORUND_SOURCE_DIR when it is set and from the compiled-in fallback
// otherwise, so the script path works whatever directory the tests run from.
std::string FakeAgent() {
  const char* src = std::getenv("CORUND_SOURCE_DIR");
  return std::string(src ? src : CORUND_SOURCE_DIR_FALLBACK) + "/tests/runtimes/acp/fake_acp/agent.py";
}

// Reads the JSON-lines log the agent appends to. Parsing runs with exceptions off, so a malformed
// line becomes a discarded value instead of aborting the test, and blank lines are skipped.
std::vector<nlohmann::json> ReadAgentLog(const std::string& path) {
  std::vector<nlohmann::json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(nlohmann::json::parse(line, nullptr, false));
  return out;
}

// Keeps, in log order, the logged messages whose "method" equals the given one. Responses carry no
// method, so they read as the empty default and never match.
std::vector<nlohmann::json> Sent(const std::vector<nlohmann::json>& log, const std::string& method) {
  std::vector<nlohmann::json> out;
  for (const auto& m : log)
    if (m.value("method", "") == method) out.push_back(m);
  return out;
}

// Joins every lifecycle phase with a trailing bar, so order and count compare as one string. For
// example, starting, working and idle give "starting|working|idle|".
std::string Phases(const Drained& d) {
  std::string out;
  for (auto* l : Of<agentproto::RunLifecycle>(d)) out += l->Phase + "|";
  return out;
}

class ACPRuntimeFake : public ::testing::Test {
 protected:
  void SetUp() override {
    // The agent is a Python script, so a machine without python3 skips these tests rather than
    // failing them.
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "/usr/bin/python3 is not available";
    log_path_ = base::JoinPath(dir_.path(), "agent.jsonl");
    project_ = base::JoinPath(dir_.path(), "project");
    // MkdirAll returns an error value, so asserting it is false asserts that the project folder
    // was made.
    ASSERT_FALSE(base::MkdirAll(project_));
  }

  // A runtime from the built-in runtimes, built with opts.
  std::shared_ptr<Runtime> Make(const std::string& scenario, std::function<void(Config&)> edit = {},
                                ACPOptions opts = {}) {
    // The environment tells the script which scenario to act out, where to log every message it
    // sends or receives, and where to write the pid of the child it spawns. The edit callback runs
    // last, so a test can override any of these fields.
    Config cfg;
    cfg.BinaryPath = FakeAgent();
    cfg.WorkingDir = project_;
    cfg.ACPSessions = sessions_;
    cfg.Env = {{"FAKE_ACP_SCENARIO", scenario}, {"FAKE_ACP_LOG", log_path_},
               {"FAKE_ACP_CHILD_PID", base::JoinPath(dir_.path(), "child.pid")}};
    if (edit) edit(cfg);
    auto rt = New("pi", cfg, opts);  // "Pi" takes no arguments of its own
    EXPECT_TRUE(rt.ok()) << rt.error().Message();
    // On failure the EXPECT above has already recorded the error message, and a null runtime is
    // returned.
    return rt.ok() ? *rt : nullptr;
  }

  // Each call builds a fresh registry holding only the built-ins, with opts as their ACP options,
  // so no test sees another test's registrations.
  static base::Result<std::shared_ptr<Runtime>> New(const std::string& id, const Config& cfg, ACPOptions opts = {}) {
    Registry registry;
    BuiltinOptions builtins;
    builtins.ACP = std::move(opts);
    RegisterBuiltins(registry, builtins);
    return registry.New(id, cfg);
  }

  Drained Run(Runtime& rt, RunInput in = {}, const std::string& run_id = "run-1") {
    // The default message matters: the load test expects "hello there" verbatim as the second
    // prompt's text.
    if (in.UserMessage.empty()) in.UserMessage = "hello there";
    auto h = rt.Start(base::Context::Background(), run_id, in);
    EXPECT_TRUE(h.ok());
    // Drain gathers every event until the handle closes, together with the run's wait error and
    // whether the stream closed.
    return Drain(**h);
  }

  std::vector<nlohmann::json> Log() const { return ReadAgentLog(log_path_); }

  TempDir dir_;
  std::string log_path_, project_;
  // The fixture shares one session store with every runtime it makes, so the session id recorded
  // by one run under a SessionKey is the one the next run with that key loads.
  std::shared_ptr<ClaudeSessionStore> sessions_ = NewACPSessionStore("");
  // Captures log output so tests can look for exact log lines with Contains.
  LogCapture logs_;
};

TEST_F(ACPRuntimeFake, AFullTurnBecomesRunEventsAndOneFinish) {
  auto rt = Make("plain", [](Config& c) {
    // Setting MCPURL makes session/new carry the chat bridge entry checked below. The padded
    // SystemPrompt shows that the prompt wrapper trims it.
    c.MCPURL = "http://127.0.0.1:1/mcp/token";
    c.SystemPrompt = "  Be brief.  ";
  });
  RunInput in;
  in.GlobalAgentID = "agent-7";
  in.UserMessage = "hi";
  in.BridgeCredential = "cred-42";
  auto d = Run(*rt, in, "run-42");
  EXPECT_FALSE(d.wait_err) << d.wait_err.Message();
  EXPECT_EQ(Tokens(d), "Hello world.");
  // Six phases in order: starting, working once the agent is ready, output for the first text,
  // working for the tool call, output again, and idle at the end.
  EXPECT_EQ(Phases(d), "starting|working|output|working|output|idle|");
  auto lifecycle = Of<agentproto::RunLifecycle>(d);
  // Indices 0, 1 and 3 are the starting, ready and tool-call lifecycle events in the phase string
  // above.
  EXPECT_EQ(lifecycle[0]->Detail, "Starting Pi");
  EXPECT_EQ(lifecycle[1]->Detail, "Pi ready");
  EXPECT_EQ(lifecycle[3]->Detail, "Reading notes.txt");
  for (auto* l : lifecycle) EXPECT_EQ(l->AgentID, "agent-7");
  auto calls = Of<agentproto::RunToolCall>(d);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]->Name, "read");
  // Tool output text is JSON-encoded, so the agent's string notes arrives with its quotes.
  EXPECT_EQ(calls[0]->Output.text, "\"notes\"");
  auto finishes = Of<agentproto::RunFinish>(d);
  ASSERT_EQ(finishes.size(), 1u);
  EXPECT_EQ(finishes[0]->TaskID, "run-42");
  EXPECT_EQ(finishes[0]->TokensIn, 12);
  EXPECT_EQ(finishes[0]->TokensOut, 5);
  // Terminals counts finish and error events. A run must end with exactly one of them.
  EXPECT_EQ(Terminals(d), 1);
  EXPECT_EQ(Of<agentproto::RunReasoning>(d).size(), 1u);

  auto log = Log();
  auto init = Sent(log, "initialize");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0]["params"]["clientInfo"]["name"], "kelvane-corund");
  auto opened = Sent(log, "session/new");
  ASSERT_EQ(opened.size(), 1u);
  // The chat bridge entry names the run and carries its credential, so its
  // tool calls act for this run.
  EXPECT_EQ(opened[0]["params"]["mcpServers"],
            nlohmann::json::parse(R"([{"type":"http","name":"kelvane-chat-bridge","url":"http://127.0.0.1:1/mcp/token",
                                      "headers":[{"name":"X-Kelvane-Run-Id","value":"run-42"},
                                                 {"name":"Authorization","value":"Bearer cred-42"}]}])"));
  // The session is opened in the configured working directory.
  EXPECT_EQ(opened[0]["params"]["cwd"], project_);
  auto prompt = Sent(log, "session/prompt");
  ASSERT_EQ(prompt.size(), 1u);
  // On a conversation's first prompt, the trimmed system prompt is wrapped in agent-instructions
  // tags ahead of the user message, with a blank line between them.
  EXPECT_EQ(prompt[0]["params"]["prompt"][0]["text"], "<agent-instructions>\nBe brief.\n</agent-instructions>\n\nhi");
}

// Each scenario runs on a fresh runtime and must end with exactly one RunError. Its message must
// equal the wait error, and the run's last lifecycle detail must be "Run failed".
TEST_F(ACPRuntimeFake, FailuresAreWordedForTheUser) {
  struct Case {
    std::string scenario, model, want;
  } cases[] = {
      {"exit_early", "", "Pi exited (exit status 3) before it answered: fake agent: no configuration found"},
      {"auth_error", "", "Pi isn't signed in on this computer (Authentication required: no key)"},
      {"no_session_id", "", "Pi: the agent answered session/new without a session id"},
      {"prompt_error", "", "Pi: Internal error: model overloaded"},
      {"exit_in_prompt", "", "Pi exited (exit status 1) before it answered: fake agent: crashed"},
      {"model_refused", "smart-3",
       "model \"smart-3\" isn't available in Pi on this computer (available: fast-1, vendor/smart-2): unknown model"},
      {"hang_setup", "", "Pi did not start within 3s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    ACPOptions opts;
    // Only the hanging scenario gets a 3-second setup limit. This keeps the test short and fixes
    // the "within 3s" wording in the expected message.
    if (c.scenario == "hang_setup") opts.SetupLimit = std::chrono::seconds(3);
    // A model is set only for model_refused. Every other case leaves Model empty, so no model
    // choice is attempted.
    auto rt = Make(c.scenario, [&](Config& cfg) { cfg.Model = c.model; }, opts);
    auto d = Run(*rt);
    // Asserting closed first ensures that a failing agent still ends the event stream rather than
    // leaving it open.
    ASSERT_TRUE(d.closed);
    auto errors = Of<agentproto::RunError>(d);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]->Message, c.want);
    EXPECT_EQ(d.wait_err.Message(), c.want);
    EXPECT_EQ(Terminals(d), 1);
    EXPECT_EQ(Of<agentproto::RunLifecycle>(d).back()->Detail, "Run failed");
  }
}

TEST_F(ACPRuntimeFake, MalformedAndHugeLinesDoNotStallTheRun) {
  // The malformed scenario mixes unparsable lines into its output, and the reply must still arrive
  // whole.
  auto malformed = Run(*Make("malformed"));
  EXPECT_FALSE(malformed.wait_err) << malformed.wait_err.Message();
  EXPECT_EQ(Tokens(malformed), "Hello world.");

  auto big = Run(*Make("big_line"));
  EXPECT_FALSE(big.wait_err) << big.wait_err.Message();
  // One line carries 3 MiB plus 4 bytes of reply text, that is 3145728 + 4 = 3145732 bytes, and
  // all of it comes through as tokens.
  EXPECT_EQ(Tokens(big).size(), 3u * 1024 * 1024 + 4);
}

TEST_F(ACPRuntimeFake, TheConfiguredModelIsChosenFromWhatTheAgentOffers) {
  // "smart 2" is not one of the offered values as written, yet the runtime sends "vendor/smart-2".
  // Matching tolerates case, the space in place of a hyphen, and the vendor prefix.
  auto d = Run(*Make("model_option", [](Config& c) { c.Model = "smart 2"; }));
  EXPECT_FALSE(d.wait_err) << d.wait_err.Message();
  auto set = Sent(Log(), "session/set_config_option");
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0]["params"]["configId"], "model");
  EXPECT_EQ(set[0]["params"]["value"], "vendor/smart-2");

  ::unlink(log_path_.c_str());
  // This scenario offers its models in a separate models block, so the choice goes out as
  // session/set_model. "M-B" matches the offered id "m-b" regardless of case.
  d = Run(*Make("models_block", [](Config& c) { c.Model = "M-B"; }));
  EXPECT_FALSE(d.wait_err) << d.wait_err.Message();
  auto models = Sent(Log(), "session/set_model");
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0]["params"]["modelId"], "m-b");

  ::unlink(log_path_.c_str());
  // When the configured model is already the current value, no set_config_option call is sent at
  // all.
  d = Run(*Make("model_option", [](Config& c) { c.Model = "fast-1"; }));  // already current
  EXPECT_TRUE(Sent(Log(), "session/set_config_option").empty());
}

TEST_F(ACPRuntimeFake, ASecondRunLoadsTheConversationWithoutReplayingIt) {
  auto rt = Make("load", [](Config& c) { c.SystemPrompt = "Be brief."; });
  RunInput in;
  in.SessionKey = "slug@server";
  // The first run creates the conversation, and its session id is stored in sessions_ under
  // "slug@server".
  auto first = Run(*rt, in, "run-a");
  EXPECT_FALSE(first.wait_err) << first.wait_err.Message();
  auto second = Run(*rt, in, "run-b");
  EXPECT_FALSE(second.wait_err) << second.wait_err.Message();
  // Loading makes the agent replay the old turns as updates. The translator drops those, so the
  // second run shows only its own reply.
  EXPECT_EQ(Tokens(second), "Hello world.");  // the replayed history made no events
  auto log = Log();
  auto loads = Sent(log, "session/load");
  ASSERT_EQ(loads.size(), 1u);
  // "sess-1" is the id the agent gave the first run's session/new, looked up again through the
  // shared store.
  EXPECT_EQ(loads[0]["params"]["sessionId"], "sess-1");
  auto prompts = Sent(log, "session/prompt");
  ASSERT_EQ(prompts.size(), 2u);
  // The instructions wrapper goes only on a conversation's first prompt, so a loaded conversation
  // gets the bare message.
  EXPECT_EQ(prompts[1]["params"]["prompt"][0]["text"], "hello there");  // no instructions wrapper
}

TEST_F(ACPRuntimeFake, AConversationThatCannotBeLoadedIsReplacedOnce) {
  auto rt = Make("load_fails");
  RunInput in;
  in.SessionKey = "slug@server";
  EXPECT_FALSE(Run(*rt, in, "run-a").wait_err);
  auto second = Run(*rt, in, "run-b");
  EXPECT_FALSE(second.wait_err) << second.wait_err.Message();
  // The failed load is logged with the run id and the old session id before a new conversation
  // starts.
  EXPECT_TRUE(logs_.Contains("pi: run=run-b session sess-1 could not be loaded; starting a new conversation"));
  auto log = Log();
  // Three initializes: one for the first run, one for the failed load attempt, and one for the
  // replacement. Only the first run and the replacement open a new session.
  EXPECT_EQ(Sent(log, "initialize").size(), 3u);  // one process per attempt
  EXPECT_EQ(Sent(log, "session/new").size(), 2u);
  EXPECT_EQ(Terminals(second), 1);
}

TEST_F(ACPRuntimeFake, PermissionRequestsGoThroughThePermissionFunction) {
  std::vector<permissions::Request> asked;
  auto rt = Make("permission", [&](Config& c) {
    c.Permission = [&](const base::Context&, const permissions::Request& r) {
      asked.push_back(r);
      // Denies with a reason. The scenario replies with the option id it was answered with.
      return PermissionAnswer{false, "not now"};
    };
  });
  auto d = Run(*rt);
  EXPECT_FALSE(d.wait_err) << d.wait_err.Message();
  ASSERT_EQ(asked.size(), 1u);
  // The request built from the agent's execute tool call carries its command and the project
  // folder as Dir.
  EXPECT_EQ(asked[0].Command, "rm -rf build");
  EXPECT_EQ(asked[0].Dir, project_);
  // A denial selects the agent's reject option, whose id the scenario echoes as "no".
  EXPECT_EQ(Tokens(d), "permission:selected:no");

  // Without a permission function the agent's "always" option is taken.
  auto fallback = Run(*Make("permission"));
  EXPECT_EQ(Tokens(fallback), "permission:selected:always");
}

// Checks three things about a cancel while a permission question is open: the question is answered
// "cancelled", session/cancel is sent once, and the agent's child process exits.
TEST_F(ACPRuntimeFake, CancelAnswersPendingPermissionsAndLeavesNoProcessBehind) {
  base::Signal asked;
  auto rt = Make("cancel", [&](Config& c) {
    c.Permission = [&](const base::Context& ctx, const permissions::Request&) {
      asked.Raise();
      // Blocks until the run's context is cancelled, which keeps the permission request pending
      // until Cancel arrives.
      ctx.Wait();  // a question nobody answers before the cancel
      return PermissionAnswer{true, ""};
    };
  });
  auto h = rt->Start(base::Context::Background(), "run-c", RunInput{.UserMessage = "go"});
  ASSERT_TRUE(h.ok());
  // Cancel is issued only once the question is known to be open, waiting at most 30 seconds.
  ASSERT_TRUE(asked.WaitFor(std::chrono::seconds(30)));
  (*h)->Cancel().IgnoreError();  // never fails
  auto d = Drain(**h);
  ASSERT_TRUE(d.closed);
  // A cancel ends the run with ErrCanceled and produces no RunError event.
  EXPECT_TRUE(d.wait_err.Is(base::ErrCanceled()));
  EXPECT_EQ(Of<agentproto::RunError>(d).size(), 0u);
  auto log = Log();
  // Every logged response that carries an outcome overwrites the flag, so the last such answer
  // decides the result.
  bool answered_cancelled = false;
  for (const auto& m : log)
    if (m.contains("result") && m["result"].is_object() && m["result"].contains("outcome"))
      answered_cancelled = m["result"]["outcome"]["outcome"] == "cancelled";
  EXPECT_TRUE(answered_cancelled);
  EXPECT_EQ(Sent(log, "session/cancel").size(), 1u);
  // The scenario writes its child's pid to child.pid. The loop polls up to 100 times at 50 ms,
  // about 5 seconds, for that process to exit.
  auto pid = base::ReadFile(base::JoinPath(dir_.path(), "child.pid"));
  ASSERT_TRUE(pid.ok());
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !platform::ProcessAlive(std::stoi(*pid));
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone) << "the agent's helper outlived the run";
}

TEST_F(ACPRuntimeFake, ConstructionNeedsTheProgramAndSafeArguments) {
  Config cfg;
  auto missing = ACPSpecFor("codex_cli");
  ASSERT_NE(missing, nullptr);
  // PATH is saved and then pointed at the empty temporary folder so codex-acp cannot be found. It
  // is restored before any assertion, so a failure cannot leave it changed for later tests.
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  ::setenv("PATH", dir_.path().c_str(), 1);
  auto rt = New("codex_cli", cfg);
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(rt.ok());
  // A missing program is reported as ErrRuntimeNotInstalled, and the message names the program and
  // its install command.
  EXPECT_TRUE(rt.error().Is(ErrRuntimeNotInstalled()));
  EXPECT_EQ(rt.error().Message(),
            "codex_cli: \"codex-acp\" not found on PATH (install Codex: npm install -g @agentclientprotocol/codex-acp): "
            "runtime CLI not installed");
  // Start rejects an empty run id before doing anything else, with the error prefixed by the
  // runtime id.
  auto empty_run = Make("plain")->Start(base::Context::Background(), "", RunInput{});
  ASSERT_FALSE(empty_run.ok());
  EXPECT_EQ(empty_run.error().Message(), "pi: runID is required");
}

}  // namespace
}  // namespace runtimes
