// The Claude Code runtime over the real Claude Code program, talking to the
// test host's loopback Messages API with a temporary HOME. Skips only when
// the program is not installed.
#include <unistd.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/sync.h"
#include "platform/process.h"
#include "runtimes/claude/claude_help.h"
#include "runtimes/claude/claude_runtime.h"
#include "runtimes/claude_runtime_util.h"
#include "runtimes/edited_files.h"
#include "runtimes/registry.h"
#include "runtimes/session_store.h"
#include "runtimes/test_util.h"
#include "testhost/messages_api.h"
#include "testhost/testhost.h"

namespace runtimes {
namespace {

// The program path is CORUND_CLAUDE_BIN when that is set and not empty; otherwise it sits under
// CORUND_PEERS_DIR or the default peers directory.
std::string RealClaude() {
  if (const char* env = std::getenv("CORUND_CLAUDE_BIN"); env && *env) return env;
  const char* peers = std::getenv("CORUND_PEERS_DIR");
  return std::string(peers && *peers ? peers : "/var/cache/corund-peers") + "/claude-code/bin/claude";
}

class ClaudeRuntimeLive : public ::testing::Test {
 protected:
  // Starts a loopback test host with a Messages API on it and makes a fresh home, with config,
  // cache and data folders, plus a project folder under the temp dir. Make names the dummy key
  // variable as the key source.
  void SetUp() override {
    if (::access(RealClaude().c_str(), X_OK) != 0)
      GTEST_SKIP() << "Claude Code is not installed at " << RealClaude()
                   << " (scripts/setup.d/20-claude-code installs it; CORUND_CLAUDE_BIN names another)";
    auto host = testhost::TestHost::Start();
    ASSERT_TRUE(host.ok()) << host.error().Message();
    host_ = std::move(*host);
    api_ = std::make_unique<testhost::MessagesAPI>(*host_);
    home_ = base::JoinPath(dir_.path(), "home");
    project_ = base::JoinPath(dir_.path(), "project");
    for (const char* d : {"", "/.config", "/.cache", "/.local/share"}) ASSERT_FALSE(base::MkdirAll(home_ + d));
    ASSERT_FALSE(base::MkdirAll(project_));
    ::setenv("CLAUDE_LIVE_TEST_API_KEY", "dummy", 1);
  }

  // Builds the runtime through the registry with all built-ins registered. HOME, the XDG folders
  // and TMPDIR point into the temp dir so the program touches none of the real user's files, and
  // update checks and extra traffic are off. Runtimes share one session store, so resumption shows
  // up across runs.
  std::shared_ptr<Runtime> Make(std::vector<std::string> extra = {}) {
    Config cfg;
    cfg.BinaryPath = RealClaude();
    cfg.WorkingDir = project_;
    cfg.StateDir = base::JoinPath(dir_.path(), "state");
    cfg.BaseURL = host_->URL();
    cfg.Provider = "anthropic";
    cfg.APIKeyEnv = "CLAUDE_LIVE_TEST_API_KEY";
    cfg.ClaudeSessions = sessions_;
    cfg.ExtraArgs = std::move(extra);
    cfg.Env = {{"HOME", home_},
               {"XDG_CONFIG_HOME", home_ + "/.config"},
               {"XDG_CACHE_HOME", home_ + "/.cache"},
               {"XDG_DATA_HOME", home_ + "/.local/share"},
               {"TMPDIR", dir_.path()},
               {"DISABLE_AUTOUPDATER", "1"},
               {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}};
    Registry registry;
    BuiltinOptions builtins;
    // The runtime looks up the home through this function rather than the test process's own HOME.
    builtins.Claude.HomeDir = [h = home_] { return h; };
    RegisterBuiltins(registry, builtins);
    auto rt = registry.New("claude_code", cfg);
    EXPECT_TRUE(rt.ok()) << rt.error().Message();
    return rt.ok() ? *rt : nullptr;
  }

  // Starts the run and drains its events for up to 180 seconds; closed stays false when the stream
  // did not end in that time.
  Drained Run(Runtime& rt, RunInput in, const std::string& run_id = "run-live") {
    auto h = rt.Start(base::Context::Background(), run_id, in);
    EXPECT_TRUE(h.ok());
    auto d = Drain(**h, std::chrono::seconds(180));
    EXPECT_TRUE(d.closed) << "the run did not end";
    return d;
  }

  TempDir dir_;
  std::unique_ptr<testhost::TestHost> host_;
  std::unique_ptr<testhost::MessagesAPI> api_;
  std::string home_, project_;
  std::shared_ptr<ClaudeSessionStore> sessions_ = NewClaudeSessionStore("");
};

TEST_F(ClaudeRuntimeLive, PlainAnswerBecomesTokensAndOneFinish) {
  // Each Push queues one scripted model reply, and the program's requests consume them in order.
  api_->Push(testhost::MessagesAPI::TextTurn("Hello from the loopback model."));
  auto rt = Make();
  RunInput in;
  in.UserMessage = "Say hello.";
  auto d = Run(*rt, in);
  EXPECT_FALSE(d.wait_err) << d.wait_err.Message();
  EXPECT_EQ(Tokens(d), "Hello from the loopback model.");
  EXPECT_EQ(Of<agentproto::RunFinish>(d).size(), 1u);
  EXPECT_EQ(Terminals(d), 1);
}

TEST_F(ClaudeRuntimeLive, ScriptedWriteBecomesToolCallAndEditedFile) {
  std::string target = base::JoinPath(project_, "notes.txt");
  ASSERT_FALSE(base::WriteFileAtomic(target, "old notes\n"));
  api_->Push(testhost::MessagesAPI::ToolTurn("Write", {{"file_path", target}, {"content", "new notes\n"}}));
  api_->Push(testhost::MessagesAPI::TextTurn("Done."));
  // Without the chat bridge nothing can be asked: the agent's owner allows
  // the write up front.
  auto rt = Make({"--allowedTools", "Write"});
  RunInput in;
  in.UserMessage = "Write notes.txt.";
  in.EditedFilesTracker = std::make_shared<EditedFilesTracker>(project_);
  auto d = Run(*rt, in);
  EXPECT_FALSE(d.wait_err) << d.wait_err.Message();
  auto calls = Of<agentproto::RunToolCall>(d);
  ASSERT_FALSE(calls.empty());
  // Tool names come out in lower case, and the edited path is relative to the project.
  EXPECT_EQ(calls[0]->Name, "write");
  EXPECT_EQ(calls[0]->Status, "ok");
  EXPECT_EQ(*base::ReadFile(target), "new notes\n");
  auto finishes = Of<agentproto::RunFinish>(d);
  ASSERT_EQ(finishes.size(), 1u);
  EXPECT_EQ(finishes[0]->EditedPaths, std::vector<std::string>{"notes.txt"});  // project-relative
}

// With no bridge and no allowed-tools flag, the write is refused: the file keeps its old text, the
// call is not ok, and the run still ends with one finish.
TEST_F(ClaudeRuntimeLive, WithoutTheBridgeAWriteThatNeedsApprovalIsRefused) {
  std::string target = base::JoinPath(project_, "notes.txt");
  ASSERT_FALSE(base::WriteFileAtomic(target, "old notes\n"));
  api_->Push(testhost::MessagesAPI::ToolTurn("Write", {{"file_path", target}, {"content", "new notes\n"}}));
  api_->Push(testhost::MessagesAPI::TextTurn("Could not write."));
  auto rt = Make();
  RunInput in;
  in.UserMessage = "Write notes.txt.";
  auto d = Run(*rt, in);
  EXPECT_EQ(*base::ReadFile(target), "old notes\n");
  auto calls = Of<agentproto::RunToolCall>(d);
  ASSERT_FALSE(calls.empty());
  EXPECT_NE(calls[0]->Status, "ok");
  EXPECT_EQ(Of<agentproto::RunFinish>(d).size(), 1u);
}

// Three runs share one session key. The first creates the session and the second resumes it under
// the same id. The third runs after the program's session files are deleted, gets a new id once
// and still finishes without an error event.
TEST_F(ClaudeRuntimeLive, SecondRunResumesTheSessionAndALostOneIsRetried) {
  auto rt = Make();
  RunInput in;
  in.SessionKey = "channel-1:agent-1";
  in.UserMessage = "First.";
  api_->Push(testhost::MessagesAPI::TextTurn("One."));
  auto first = Run(*rt, in, "run-1");
  ASSERT_EQ(Of<agentproto::RunFinish>(first).size(), 1u);

  // BeginWaiting takes the key's lease to read its id and resume flag; the lease is released
  // before the next run starts.
  auto lease = sessions_->BeginWaiting(base::Context::Background(), in.SessionKey);
  ASSERT_TRUE(lease.ok());
  std::string id = (*lease)->ID;
  EXPECT_TRUE((*lease)->Resume);
  (*lease)->Release();

  api_->Push(testhost::MessagesAPI::TextTurn("Two."));
  in.UserMessage = "Second.";
  auto second = Run(*rt, in, "run-2");
  EXPECT_EQ(Tokens(second), "Two.");
  ASSERT_EQ(Of<agentproto::RunFinish>(second).size(), 1u);
  lease = sessions_->BeginWaiting(base::Context::Background(), in.SessionKey);
  EXPECT_EQ((*lease)->ID, id);  // resumed, not replaced

  // The program forgets the session (its HOME is wiped): one retry with a new id.
  (*lease)->Release();
  // Deleting these folders makes the stored id unknown to the program while the session store
  // still holds it.
  std::filesystem::remove_all(base::JoinPath(home_, ".claude"));
  std::filesystem::remove_all(base::JoinPath(home_, ".config/claude"));
  LogCapture logs;
  api_->Push(testhost::MessagesAPI::TextTurn("Three."));
  in.UserMessage = "Third.";
  auto third = Run(*rt, in, "run-3");
  EXPECT_EQ(Of<agentproto::RunFinish>(third).size(), 1u) << logs.Joined();
  EXPECT_EQ(Of<agentproto::RunError>(third).size(), 0u);
  EXPECT_TRUE(logs.Contains("no longer exists; starting a new conversation")) << logs.Joined();
  lease = sessions_->BeginWaiting(base::Context::Background(), in.SessionKey);
  EXPECT_NE((*lease)->ID, id);
  EXPECT_TRUE((*lease)->Resume);
}

TEST_F(ClaudeRuntimeLive, CancelLeavesNoProcessBehind) {
  // The model never answers: the program waits on its request.
  auto release = std::make_shared<base::Signal>();
  // The model route blocks until released or for 60 seconds, so the program stays waiting on its
  // request while the test cancels.
  host_->Route("POST", "/v1/messages", [release](const testhost::Request&) {
    release->WaitFor(std::chrono::seconds(60));
    return testhost::Response::Json(500, {});
  });
  auto rt = Make();
  RunInput in;
  in.UserMessage = "Take your time.";
  LogCapture logs;
  auto h = rt->Start(base::Context::Background(), "run-cancel", in);
  ASSERT_TRUE(h.ok());
  // Wait until the program has asked the model.
  for (int i = 0; i < 600; ++i) {
    bool asked = false;
    for (const auto& r : host_->Requests()) asked = asked || r.path == "/v1/messages";
    if (asked) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The process group is the program's pid: find it from /proc by its args.
  pid_t pgid = 0;
  // Scans numeric /proc entries for a process whose environment holds this test's HOME, which the
  // test gave the program, and takes that process's group.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream env(entry.path() / "environ");
    std::string all((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
    if (all.find("HOME=" + home_) == std::string::npos) continue;
    pgid = ::getpgid(std::stoi(name));
    if (pgid > 0) break;
  }
  ASSERT_GT(pgid, 0) << "the program's process was not found";
  (*h)->Cancel().IgnoreError();  // never fails
  auto d = Drain(**h);
  ASSERT_TRUE(d.closed);
  // A canceled run closes with a cancel error and no finish or error event.
  EXPECT_TRUE(base::Is(d.wait_err, base::ErrCanceled()));
  EXPECT_EQ(Terminals(d), 0);
  bool alive = true;
  // kill with a negative pid and signal 0 checks whether any process in the group still exists; up
  // to about ten seconds are allowed.
  for (int i = 0; i < 100 && alive; ++i) {
    alive = ::kill(-pgid, 0) == 0;
    if (alive) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(alive) << "process group " << pgid << " outlived the cancel";
  // Unblocks the model route so the host's handler can return.
  release->Raise();
}

}  // namespace
}  // namespace runtimes
