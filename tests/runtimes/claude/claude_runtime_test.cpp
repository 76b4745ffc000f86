// The Claude Code runtime over a fake program (fake_claude/claude) that
// hangs, crashes, lingers, prints huge lines or loses sessions on demand.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "platform/process.h"
#include "runtimes/claude/claude_help.h"
#include "runtimes/claude_proc.h"
#include "runtimes/claude/claude_runtime.h"
#include "runtimes/claude_runtime_util.h"
#include "runtimes/registry.h"
#include "runtimes/run_stream.h"
#include "runtimes/session_store.h"
#include "runtimes/test_util.h"

namespace runtimes {
namespace {

// The fake lives under the source tree: the CORUND_SOURCE_DIR environment variable wins when set,
// otherwise the compiled-in fallback is used.
std::string FakeClaude() {
  const char* src = std::getenv("CORUND_SOURCE_DIR");
  return std::string(src ? src : CORUND_SOURCE_DIR_FALLBACK) + "/tests/runtimes/claude/fake_claude/claude";
}

// Each non-empty line of the fake's log is one JSON object for one program start, with argv,
// stdin, pid and child as the tests read them; a missing file gives an empty vector, which the
// polling loops below depend on.
std::vector<nlohmann::json> ReadLog(const std::string& path) {
  std::vector<nlohmann::json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

// Every test gets a fresh temp folder with project and state folders and a log path; sessions_ is
// shared by all runtimes one test makes, so a later run can resume a session an earlier one
// started.
class ClaudeRuntimeFake : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without an executable /usr/bin/python3 every test of this fixture is skipped rather than
    // failed.
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "/usr/bin/python3 is not available";
    log_path_ = base::JoinPath(dir_.path(), "starts.jsonl");
    ASSERT_FALSE(base::MkdirAll(base::JoinPath(dir_.path(), "project")));
    ASSERT_FALSE(base::MkdirAll(base::JoinPath(dir_.path(), "state")));
  }

  // A runtime from the built-in runtimes, built with opts (a fresh help
  // cache per runtime).
  std::shared_ptr<Runtime> Make(const std::string& mode, std::map<std::string, std::string> env = {},
                                ClaudeOptions opts = {}) {
    Config cfg;
    cfg.BinaryPath = FakeClaude();
    cfg.WorkingDir = base::JoinPath(dir_.path(), "project");
    cfg.StateDir = base::JoinPath(dir_.path(), "state");
    cfg.ClaudeSessions = sessions_;
    // These two keys are set after the caller's env is copied, so they always override any caller
    // values for the same keys.
    env["FAKE_CLAUDE_MODE"] = mode;
    env["FAKE_CLAUDE_LOG"] = log_path_;
    cfg.Env = env;
    Registry registry;
    BuiltinOptions builtins;
    builtins.Claude = std::move(opts);
    RegisterBuiltins(registry, builtins);
    // Going through the registry under "claude_code" also covers the built-in registration and the
    // ClaudeOptions passed to it.
    auto rt = registry.New("claude_code", cfg);
    EXPECT_TRUE(rt.ok()) << rt.error().Message();
    return rt.ok() ? *rt : nullptr;
  }

  // Starts one run under the fixed id "run-1" and drains it until its queue closes, for at most
  // 120 s.
  Drained RunOnce(Runtime& rt, RunInput in = {}) {
    if (in.UserMessage.empty()) in.UserMessage = "hello there";
    auto h = rt.Start(base::Context::Background(), "run-1", in);
    EXPECT_TRUE(h.ok());
    return Drain(**h);
  }

  TempDir dir_;
  std::string log_path_;
  std::shared_ptr<ClaudeSessionStore> sessions_ = NewClaudeSessionStore("");
  LogCapture logs_;
};

TEST_F(ClaudeRuntimeFake, AnswerFromStdinEndsWithOneFinishAndNoFilesLeft) {
  auto rt = Make("answer");
  RunInput in;
  in.UserMessage = "what is up";
  in.SystemPrompt = "  be brief  ";
  in.GlobalAgentID = "agent-7";
  auto d = RunOnce(*rt, in);
  ASSERT_TRUE(d.closed);
  EXPECT_FALSE(d.wait_err) << d.wait_err.Message();
  EXPECT_EQ(Of<agentproto::RunFinish>(d).size(), 1u);
  EXPECT_EQ(Terminals(d), 1);
  auto lifecycle = Of<agentproto::RunLifecycle>(d);
  ASSERT_FALSE(lifecycle.empty());
  EXPECT_EQ(lifecycle[0]->Phase, "starting");
  EXPECT_EQ(lifecycle[0]->AgentID, "agent-7");
  // No event of the run may be a RunError, not just the terminal one.
  for (const auto& ev : d.events) EXPECT_TRUE(agentproto::As<agentproto::RunError>(*ev) == nullptr);
  auto starts = ReadLog(log_path_);
  ASSERT_EQ(starts.size(), 1u);
  // The fake logs what it read on stdin, so the user message reaches the program there and not in
  // argv.
  EXPECT_EQ(starts[0]["stdin"], "what is up");
  // The prompt file was passed and is gone after the run.
  auto argv = starts[0]["argv"].get<std::vector<std::string>>();
  // The argument after the flag is the prompt file's path; its absence after the drain shows the
  // runtime deletes the file once the run ends.
  auto it = std::find(argv.begin(), argv.end(), "--append-system-prompt-file");
  ASSERT_NE(it, argv.end());
  EXPECT_FALSE(base::FileExists(*(it + 1)));
  // Never the bypass mode, even without the chat bridge.
  EXPECT_EQ(std::find(argv.begin(), argv.end(), "bypassPermissions"), argv.end());
}

// The runtime is built directly rather than through the registry, with no working folder set, to
// install a WorkerEmitHook.
TEST_F(ClaudeRuntimeFake, RoundRunHandsItsEmitToTheHookBeforeTheFinish) {
  Config cfg;
  cfg.BinaryPath = FakeClaude();
  cfg.StateDir = base::JoinPath(dir_.path(), "state");
  cfg.Env = {{"FAKE_CLAUDE_MODE", "answer"}};
  std::vector<std::pair<WorkerEmitData, WorkerEmitContext>> seen;
  // The hook keeps a copy of each call and returns an empty Error, which counts as success.
  cfg.WorkerEmitHook = [&](const base::Context&, WorkerEmitData& data, const WorkerEmitContext& emit) {
    seen.emplace_back(data, emit);
    return base::Error();
  };
  auto rt = NewClaudeCodeRuntime(cfg);
  ASSERT_TRUE(rt.ok());
  RunInput in;
  // In answer mode the reply carries this message, so the JSON object at its end reaches the hook
  // split into SQText and SKText.
  in.UserMessage = R"(Done. {"s_q":"need a reviewer","s_k":"offer tests"})";
  in.RoundID = 7;
  in.Generation = 2;
  in.GlobalAgentID = "agent-1";
  in.ChannelID = "ch";
  auto d = RunOnce(**rt, in);
  ASSERT_TRUE(d.closed);
  ASSERT_EQ(seen.size(), 1u) << Tokens(d);
  EXPECT_EQ(seen[0].first.SQText, "need a reviewer");
  EXPECT_EQ(seen[0].first.SKText, "offer tests");
  EXPECT_EQ(seen[0].second.RoundID, 7);
  EXPECT_EQ(seen[0].second.AgentID, "agent-1");
  EXPECT_EQ(Of<agentproto::RunFinish>(d).size(), 1u);

  // RoundID 0 means the run is outside any round, so the count stays at one after this second run.
  in.RoundID = 0;  // outside rounds the hook is not called
  RunOnce(**rt, in);
  EXPECT_EQ(seen.size(), 1u);
}

// One fake mode, the stderr it is told to print, and the exact message both the RunError event and
// Wait must carry.
struct FailureCase {
  const char* mode;
  const char* stderr_text;
  const char* message;
};

TEST_F(ClaudeRuntimeFake, ExitWithoutResultIsRunErrorWithStderrTail) {
  // Empty stderr gives the bare message; "  warned\n" is trimmed to "warned" and appended after ":
  // "; a crash also names its exit status.
  const FailureCase cases[] = {
      {"noresult", "", "claude exited without a result"},
      {"noresult", "  warned\n", "claude exited without a result: warned"},
      {"crash", "boom", "claude exited (exit status 1): boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + std::string(" ") + c.stderr_text);
    auto rt = Make(c.mode, {{"FAKE_CLAUDE_STDERR", c.stderr_text}});
    auto d = RunOnce(*rt);
    ASSERT_TRUE(d.closed);
    auto errors = Of<agentproto::RunError>(d);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]->Message, c.message);
    EXPECT_EQ(d.wait_err.Message(), c.message);
  }
}

// 5000 bytes of 'a' then "end" make 5003 bytes; a tail of 4096 keeps the last 4093 'a's followed
// by "end".
TEST_F(ClaudeRuntimeFake, StderrTailKeepsTheLast4096Bytes) {
  TailBuffer tail(4096);
  tail.Write(std::string(5000, 'a'));
  tail.Write("end");
  auto s = tail.String();
  EXPECT_EQ(s.size(), 4096u);
  EXPECT_EQ(s.substr(s.size() - 3), "end");
}

TEST_F(ClaudeRuntimeFake, HugeLineIsSkippedAndTheResultStillCounts) {
  auto rt = Make("huge");
  auto d = RunOnce(*rt);
  ASSERT_TRUE(d.closed);
  EXPECT_EQ(Of<agentproto::RunFinish>(d).size(), 1u);
  // 33554432 is 32 MiB; the line over it is dropped with a log entry, and reading goes on to the
  // result line after it.
  EXPECT_TRUE(logs_.Contains("skipped a stdout line over 33554432 bytes"));
}

TEST_F(ClaudeRuntimeFake, TwoResultLinesGiveOneTerminalAndNothingAfterIt) {
  auto rt = Make("two_results");
  auto d = RunOnce(*rt);
  ASSERT_TRUE(d.closed);
  EXPECT_EQ(Terminals(d), 1);
  // The terminal event is the last one, so the second result line adds nothing.
  EXPECT_TRUE(IsTerminal(*d.events.back()));
}

// The fake prints its result before its init line; the runtime holds the finish back so it is the
// last event.
TEST_F(ClaudeRuntimeFake, FinishBeforeInitIsHeldBackToTheEnd) {
  auto rt = Make("finish_before_init");
  auto d = RunOnce(*rt);
  ASSERT_TRUE(d.closed);
  ASSERT_EQ(Of<agentproto::RunFinish>(d).size(), 1u);
  EXPECT_TRUE(agentproto::As<agentproto::RunFinish>(*d.events.back()));
}

TEST_F(ClaudeRuntimeFake, CancelEndsTheWholeProcessGroup) {
  auto rt = Make("hang");
  RunInput in;
  in.UserMessage = "wait";
  auto h = rt->Start(base::Context::Background(), "run-c", in);
  ASSERT_TRUE(h.ok());
  // Wait until the program and its helper child run.
  std::vector<nlohmann::json> starts;
  // Polls the log every 50 ms, up to 600 times (30 s), until the fake has logged its start.
  for (int i = 0; i < 600 && starts.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    starts = ReadLog(log_path_);
  }
  ASSERT_EQ(starts.size(), 1u);
  // The fake logs its own pid and the pid of the helper child it forks.
  pid_t pid = starts[0]["pid"], child = starts[0]["child"];
  ASSERT_GT(child, 0);
  // Cancel succeeds twice in a row, so a repeated cancel is not an error.
  EXPECT_FALSE((*h)->Cancel());
  EXPECT_FALSE((*h)->Cancel());
  auto d = Drain(**h);
  ASSERT_TRUE(d.closed);
  // A cancelled run ends with ErrCanceled from Wait and with neither RunFinish nor RunError.
  EXPECT_TRUE(base::Is(d.wait_err, base::ErrCanceled())) << d.wait_err.Message();
  EXPECT_EQ(Terminals(d), 0);
  // The group is gone: neither the program nor its child is left.
  for (int i = 0; i < 100 && (platform::ProcessAlive(pid) || platform::ProcessAlive(child)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(platform::ProcessAlive(pid));
  EXPECT_FALSE(platform::ProcessAlive(child));
}

// The run's task belongs to its handle: letting go of the handle cancels
// the run and joins its task, so the program is ended and reaped by then.
TEST_F(ClaudeRuntimeFake, LettingGoOfTheHandleEndsTheRun) {
  auto rt = Make("hang");
  RunInput in;
  in.UserMessage = "wait";
  auto h = rt->Start(base::Context::Background(), "run-d", in);
  ASSERT_TRUE(h.ok());
  std::vector<nlohmann::json> starts;
  for (int i = 0; i < 600 && starts.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    starts = ReadLog(log_path_);
  }
  ASSERT_EQ(starts.size(), 1u);
  const pid_t pid = starts[0]["pid"];
  // Dropping the handle is the only thing done here; the check after it does not poll, because the
  // release waits for the run's task.
  h->reset();
  EXPECT_FALSE(platform::ProcessAlive(pid));
}

TEST_F(ClaudeRuntimeFake, ProgramLingeringAfterItsResultIsEndedWithItsChildren) {
  ClaudeOptions quick;
  // Cuts the wait after a result to 300 ms so the lingering fake is killed quickly.
  quick.ResultKillDelay = std::chrono::milliseconds(300);
  auto rt = Make("linger", {}, quick);
  auto d = RunOnce(*rt);
  ASSERT_TRUE(d.closed);
  // Killing a program that lingers after its result is not a failure: Wait reports no error and
  // the finish stands.
  EXPECT_FALSE(d.wait_err) << d.wait_err.Message();
  EXPECT_EQ(Of<agentproto::RunFinish>(d).size(), 1u);
  auto starts = ReadLog(log_path_);
  ASSERT_EQ(starts.size(), 1u);
  pid_t child = starts[0]["child"];
  // The helper child is checked as well, showing the kill reaches the whole group and not only the
  // main process.
  for (int i = 0; i < 100 && platform::ProcessAlive(child); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(platform::ProcessAlive(child));
}

// Three starts are expected: the first run with --session-id and --name, then the second run's
// --resume of that id, which the fake reports lost, and one retry with a new --session-id.
TEST_F(ClaudeRuntimeFake, LostSessionIsRetriedOnceWithANewId) {
  auto rt = Make("lost_session");
  RunInput in;
  in.SessionKey = "chan:agent";
  in.SessionTitle = "Chat";
  auto first = RunOnce(*rt, in);  // creates and starts the session
  ASSERT_EQ(Of<agentproto::RunFinish>(first).size(), 1u);
  auto second = RunOnce(*rt, in);  // told to resume it: gone, so a new one
  ASSERT_TRUE(second.closed);
  EXPECT_EQ(Of<agentproto::RunFinish>(second).size(), 1u);
  EXPECT_EQ(Of<agentproto::RunError>(second).size(), 0u);
  auto starts = ReadLog(log_path_);
  ASSERT_EQ(starts.size(), 3u);
  // Returns the argument after flag, or an empty string when the flag is absent.
  auto arg = [](const nlohmann::json& s, const std::string& flag) {
    auto argv = s["argv"].get<std::vector<std::string>>();
    auto it = std::find(argv.begin(), argv.end(), flag);
    return it == argv.end() ? std::string() : *(it + 1);
  };
  std::string id1 = arg(starts[0], "--session-id");
  EXPECT_EQ(arg(starts[0], "--name"), "Chat");
  EXPECT_EQ(arg(starts[1], "--resume"), id1);
  std::string id2 = arg(starts[2], "--session-id");
  EXPECT_FALSE(id2.empty());
  EXPECT_NE(id2, id1);
  EXPECT_TRUE(logs_.Contains("no longer exists; starting a new conversation"));
}

// Two runs with the same SessionKey cannot run at once: the second waits for the first's lease and
// reports "queued".
TEST_F(ClaudeRuntimeFake, SecondRunOfAKeyQueuesAndCancelWhileQueuedEndsQuietly) {
  auto hang = Make("hang");
  RunInput in;
  in.SessionKey = "k";
  in.UserMessage = "first";
  auto first = hang->Start(base::Context::Background(), "run-a", in);
  ASSERT_TRUE(first.ok());
  // The first run holds the lease once its program runs.
  for (int i = 0; i < 600 && ReadLog(log_path_).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(ReadLog(log_path_).size(), 1u);
  auto second = hang->Start(base::Context::Background(), "run-b", in);
  ASSERT_TRUE(second.ok());
  // The second run says it is queued.
  bool queued = false;
  std::vector<RunEvent> seen;
  // Reads the second run's events for up to 60 s until a "queued" lifecycle event; events taken
  // here are not seen by the later Drain.
  for (int i = 0; i < 600 && !queued; ++i) {
    auto ev = (*second)->Events().ReceiveFor(std::chrono::milliseconds(100));
    if (!ev) continue;
    if (auto* l = agentproto::As<agentproto::RunLifecycle>(**ev)) queued = l->Phase == "queued";
  }
  ASSERT_TRUE(queued);
  (*second)->Cancel().IgnoreError();  // never fails
  auto d = Drain(**second);
  ASSERT_TRUE(d.closed);
  EXPECT_TRUE(base::Is(d.wait_err, base::ErrCanceled()));
  EXPECT_TRUE(d.events.empty());  // no "starting" after "queued", no terminal
  (*first)->Cancel().IgnoreError();
  Drain(**first);
}

// The constructor checks its config: a bare name not on PATH gives ErrClaudeNotInstalled, and
// ExtraArgs with an absolute path in a flag value are rejected before any run.
TEST(ClaudeRuntime, ConstructorErrors) {
  Config cfg;
  cfg.BinaryPath = "definitely-not-a-claude-binary";
  auto rt = NewClaudeCodeRuntime(cfg);
  ASSERT_FALSE(rt.ok());
  EXPECT_TRUE(base::Is(rt.error(), ErrClaudeNotInstalled()));
  EXPECT_NE(rt.error().Message().find("not found on PATH"), std::string::npos);

  cfg.BinaryPath = "/bin/true";
  cfg.ExtraArgs = {"--x=/etc/passwd"};
  rt = NewClaudeCodeRuntime(cfg);
  ASSERT_FALSE(rt.ok());
  EXPECT_EQ(rt.error().Message(),
            "claude_code: ExtraArgs validation failed (audit H-3): extraArgs[0]=\"--x=/etc/passwd\": absolute path in "
            "flag value");

  cfg.ExtraArgs = {};
  rt = NewClaudeCodeRuntime(cfg);
  ASSERT_TRUE(rt.ok());
  EXPECT_EQ((*rt)->Name(), "claude_code");
  // Start rejects an empty run id.
  EXPECT_FALSE((*rt)->Start(base::Context::Background(), "", RunInput{}).ok());
}

// The 100-byte line comes back flagged too_long while the short lines pass; "\r\n" is stripped
// like "\n", the blank line between "two" and the long one yields an empty string, and "last"
// without a newline is still returned at end of input.
TEST(ClaudeLineReader, LinesEndingsAndTheCap) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string data = "one\r\ntwo\n\n" + std::string(100, 'x') + "\nafter\nlast";
  // The writer closes its end after writing so the reader sees end of input.
  std::thread writer([&] {
    ssize_t n = ::write(fds[1], data.data(), data.size());
    (void)n;
    ::close(fds[1]);
  });
  ClaudeLineReader r(fds[0], 16, 50);
  std::vector<std::string> got;
  for (;;) {
    auto l = r.Next();
    if (l.too_long) got.push_back("<long>");
    else if (l.has_line) got.push_back(l.text);
    // A line, if any, is kept before an error, end of input included, ends the loop.
    if (l.err) break;
  }
  writer.join();
  ::close(fds[0]);
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "", "<long>", "after", "last"}));
}

}  // namespace
}  // namespace runtimes
