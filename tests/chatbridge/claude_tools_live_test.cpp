// The real Claude Code program calling the chat tools through the daemon's
// local MCP bridge, the way a run of the Claude Code runtime does: the
// run's bridge entry with its run-id header and kv_permission as its
// permission prompt, the model scripted by the test host's Messages API and
// the chat tools' host calls answered by the same host. Skips only when the
// program is not installed.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "agentproto/run.h"
#include "base/files.h"
#include <map>
#include "base/format.h"
#include "chatbridge/register.h"
#include "bridge/bridge.h"
#include "bridge/bridge_start.h"
#include "daemon/daemon.h"
#include "daemon/invocation.h"
#include "runtimes/claude/claude_help.h"
#include "runtimes/claude_runtime_util.h"
#include "runtimes/registry.h"
#include "runtimes/session_store.h"
#include "runtimes/test_util.h"
#include "testhost/messages_api.h"
#include "testhost/testhost.h"

namespace chatbridge {
namespace {

using testhost::Json;
using testhost::MessagesAPI;

// The one channel the run lives in; the registry built in SetUp resolves the reference "general"
// to it, so every chat tool call that names "general" reaches this channel's host paths.
const std::string kChannel = "11111111-1111-4111-8111-111111111111";
const std::string kRun = "run-live-1";

// CORUND_CLAUDE_BIN wins when set and non-empty; otherwise the program sits under
// CORUND_PEERS_DIR, so with neither variable set the path is
// /var/cache/corund-peers/claude-code/bin/claude.
std::string RealClaude() {
  if (const char* env = std::getenv("CORUND_CLAUDE_BIN"); env && *env) return env;
  const char* peers = std::getenv("CORUND_PEERS_DIR");
  return std::string(peers && *peers ? peers : "/var/cache/corund-peers") + "/claude-code/bin/claude";
}

// The name Claude Code gives a tool of an MCP server entry: "mcp__", the entry's name, "__", the
// tool, e.g. mcp__kelvane-chat-bridge__kv_post_message; scripted model turns must use it for the
// program to route the call to the bridge.
std::string Tool(const std::string& name) { return "mcp__kelvane-chat-bridge__" + name; }

class ClaudeChatTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked before anything is set up, so a missing program skips the test without starting a
    // host or making a home.
    if (::access(RealClaude().c_str(), X_OK) != 0)
      GTEST_SKIP() << "Claude Code is not installed at " << RealClaude()
                   << " (scripts/setup.d/20-claude-code installs it; CORUND_CLAUDE_BIN names another)";
    auto host = testhost::TestHost::Start();
    ASSERT_TRUE(host.ok()) << host.error().Message();
    host_ = std::move(*host);
    api_ = std::make_unique<MessagesAPI>(*host_);
    home_ = base::JoinPath(dir_.path(), "home");
    project_ = base::JoinPath(dir_.path(), "project");
    for (const char* d : {"", "/.config", "/.cache", "/.local/share", "/.kelvane"})
      ASSERT_FALSE(base::MkdirAll(home_ + d));
    ASSERT_FALSE(base::MkdirAll(project_));
    // The user's policy allows edits and refuses running commands.
    ASSERT_FALSE(base::WriteFileAtomic(home_ + "/.kelvane/permissions.json",
                                       R"({"actions":{"edit":"allow","run":"block"}})"));
    // Kept so TearDown can put HOME back after it points at the test's own home.
    if (const char* h = std::getenv("HOME")) saved_home_ = h;
    ::setenv("HOME", home_.c_str(), 1);

    // The daemon's side: a hub whose run has its invocation context, the
    // bridge on a free port and the chat tools registered into it.
    d_.ProjectRoot = project_;
    d_.Host = "ws://127.0.0.1:" + std::to_string(host_->Port()) + "/api/internal/corund/connect";
    d_.Bearer.Store("bearer-1");
    d_.HostSettings = [this] {
      corund::daemon::HostView v;
      v.RestBase = host_->URL();
      v.Bearer = "bearer-1";
      v.SessionCookie = "cookie-1";
      return v;
    };
    // Names other than "general" pass through unchanged as channel ids.
    d_.Runs().Invocations = std::make_unique<corund::daemon::InvocationRegistry>(
        d_.HostSettings, [](const std::string& ref) { return ref == "general" ? kChannel : ref; });
    // Makes kRun live in kChannel for agent-1, so the bridge accepts calls that carry kRun's
    // run-id header and credential.
    d_.Runs().Invocations->SetInvocationContext(kChannel, kRun, "agent-1", "Ada");
    // A falsy result means the bridge is listening; the chat tools are registered into it only
    // after that.
    ASSERT_FALSE(corund::bridge::StartMCPServer(d_, base::Context::Background()));
    Register(d_);
    ASSERT_FALSE(corund::bridge::MCPServerURL(d_).empty());

    ::setenv("CLAUDE_CHAT_TOOLS_TEST_API_KEY", "dummy", 1);
  }
  void TearDown() override {
    // Restored only when a HOME existed before SetUp.
    if (!saved_home_.empty()) ::setenv("HOME", saved_home_.c_str(), 1);
    // Stops the bridge the daemon started in SetUp.
    d_.Shutdown();
  }

  // Builds a claude_code runtime aimed at the test host for the model and at the bridge for tools,
  // starts run kRun and drains its events; any failure is recorded and an empty Drained is
  // returned.
  runtimes::Drained RunAgent(const std::string& message) {
    runtimes::Config cfg;
    cfg.BinaryPath = RealClaude();
    cfg.WorkingDir = project_;
    cfg.StateDir = base::JoinPath(dir_.path(), "state");
    // The model's calls go to the test host, where MessagesAPI answers them from its scripted
    // turns.
    cfg.BaseURL = host_->URL();
    cfg.Provider = "anthropic";
    // The variable's name, not the key; SetUp set it to a dummy value.
    cfg.APIKeyEnv = "CLAUDE_CHAT_TOOLS_TEST_API_KEY";
    cfg.MCPURL = corund::bridge::MCPServerURL(d_);
    cfg.ClaudeSessions = runtimes::NewClaudeSessionStore("");
    // Keeps the program's config, cache, data and temp files inside the test directory and turns
    // off its updater and nonessential traffic.
    cfg.Env = {{"HOME", home_},
               {"XDG_CONFIG_HOME", home_ + "/.config"},
               {"XDG_CACHE_HOME", home_ + "/.cache"},
               {"XDG_DATA_HOME", home_ + "/.local/share"},
               {"TMPDIR", dir_.path()},
               {"DISABLE_AUTOUPDATER", "1"},
               {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}};
    runtimes::Registry registry;
    runtimes::BuiltinOptions builtins;
    // Captures home_ by value, so the runtime sees the test home whatever HOME holds.
    builtins.Claude.HomeDir = [h = home_] { return h; };
    runtimes::RegisterBuiltins(registry, builtins);
    auto rt = registry.New("claude_code", cfg);
    EXPECT_TRUE(rt.ok()) << rt.error().Message();
    if (!rt.ok()) return {};
    runtimes::RunInput in;
    in.UserMessage = message;
    in.GlobalAgentID = "agent-1";
    in.ChannelID = kChannel;
    // The credential registered for kRun, which the bridge checks against the run-id header of
    // each call.
    in.BridgeCredential = d_.Runs().Invocations->CredentialFor(kRun);
    auto h = (*rt)->Start(base::Context::Background(), kRun, in);
    EXPECT_TRUE(h.ok());
    if (!h.ok()) return {};
    // Waits up to 180 s; closed stays false when the run has not ended by then.
    auto drained = runtimes::Drain(**h, std::chrono::seconds(180));
    EXPECT_TRUE(drained.closed) << "the run did not end";
    return drained;
  }

  // What the model was told a tool answered, from the later model calls.
  std::string ToolResultsSeenByModel() const {
    // Each later model request repeats the earlier tool results, so a substring search over all
    // /v1/messages bodies finds what any tool answered.
    std::string all;
    for (const auto& r : host_->Requests())
      if (r.path == "/v1/messages") all += r.body;
    return all;
  }

  runtimes::TempDir dir_;
  std::unique_ptr<testhost::TestHost> host_;
  std::unique_ptr<MessagesAPI> api_;
  std::string home_, project_, saved_home_;
  corund::daemon::Daemon d_;
};

TEST_F(ClaudeChatTools, PostQuestionAndPermissionReachTheHostWithTheRunsIds) {
  host_->Script("POST", "/api/chat/channels/{channel}/messages/agent", testhost::Response::Json(200, {{"id", "m-1"}}));
  host_->Script("POST", "/api/chat/channels/{channel}/agent-question-ask",
                testhost::Response::Json(408, {{"error", "no answer"}}));
  const std::string allowed = project_ + "/notes.txt";
  const std::string blocked = project_ + "/made-by-shell.txt";
  // Each model call takes the next turn in order: post, question, Write, Bash, then a text turn
  // that ends the run.
  api_->Push(MessagesAPI::ToolTurn(Tool("kv_post_message"), {{"channel", "general"}, {"text", "hello from claude"}}));
  api_->Push(MessagesAPI::ToolTurn(Tool("kv_question"), {{"channel", "general"}, {"question", "Ship it?"}}));
  api_->Push(MessagesAPI::ToolTurn("Write", {{"file_path", allowed}, {"content", "notes\n"}}));
  api_->Push(MessagesAPI::ToolTurn("Bash", {{"command", "touch " + blocked}}));
  api_->Push(MessagesAPI::TextTurn("Done."));

  auto drained = RunAgent("Post, ask, then write.");
  EXPECT_FALSE(drained.wait_err) << drained.wait_err.Message();
  // Keyed by the tool name the run reports; a second call of the same tool would overwrite the
  // first.
  std::map<std::string, std::string> outcome;  // tool -> status and output
  for (const auto& ev : drained.events)
    if (auto* call = agentproto::As<agentproto::RunToolCall>(*ev))
      outcome[call->Name] = call->Status + " " + call->Output.text;

  // The run has already ended, so the request is either recorded or never came; a second is
  // enough.
  auto post = host_->WaitRequest(testhost::PathIs("/api/chat/channels/" + kChannel + "/messages/agent"),
                                 std::chrono::seconds(1));
  ASSERT_TRUE(post) << "no post reached the host";
  // The bearer and cookie are the ones HostSettings gives, showing the tool used the daemon's host
  // credentials.
  EXPECT_EQ(post->Header("authorization"), "Bearer bearer-1");
  EXPECT_EQ(post->Header("x-session-cookie"), "cookie-1");
  auto body = Json::parse(post->body);
  EXPECT_EQ(body["content"], "hello from claude");
  EXPECT_EQ(body["agent_run_id"], kRun);
  EXPECT_EQ(body["global_agent_id"], "agent-1");

  auto ask = host_->WaitRequest(testhost::PathIs("/api/chat/channels/" + kChannel + "/agent-question-ask"),
                                std::chrono::seconds(1));
  ASSERT_TRUE(ask) << "no question reached the host";
  auto q = Json::parse(ask->body);
  EXPECT_EQ(q["runId"], kRun);
  // The block id is derived from the run, here "chat-block-run-live-1".
  EXPECT_EQ(q["block"]["id"], "chat-block-" + kRun);
  EXPECT_EQ(q["block"]["questions"][0]["prompt"], "Ship it?");

  const std::string seen = ToolResultsSeenByModel();
  EXPECT_NE(seen.find("no human response within 10 minutes"), std::string::npos);  // 408 became a result
  EXPECT_EQ(*base::ReadFile(allowed), "notes\n");
  // The permissions file blocks "run", so the Bash turn's touch must not have made the file.
  EXPECT_FALSE(std::filesystem::exists(blocked));
  // rfind with position 0 is a prefix test: the Write call's status is "ok".
  EXPECT_EQ(outcome["write"].rfind("ok ", 0), 0u) << outcome["write"];
  // The guard's refusal is what the agent reads.
  EXPECT_EQ(outcome["bash"].rfind("error \"Not allowed on this computer: run touch ", 0), 0u) << outcome["bash"];
}

}  // namespace
}  // namespace chatbridge
