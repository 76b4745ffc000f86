// One real Claude Code run through the run plumbing: the runtime chosen for
// the invocation, the saved provider key seeded for it, the gated start, the
// watchdog between the run and its reader, the gathered answer, and the
// answer posted to the test host. Skips only when Claude Code is missing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "agentproto/global_agent.h"
#include "agentproto/run.h"
#include "daemon/daemon.h"
#include "global/real_claude.h"
#include "global/reply.h"
#include "global/run_watch.h"
#include "global/runtime_choice.h"
#include "providers/provider.h"
#include "runtimes/claude/claude_help.h"
#include "runtimes/edited_files.h"
#include "runtimes/registry.h"
#include "testhost/messages_api.h"
#include "testhost/testhost.h"

namespace global {
namespace {

using namespace std::chrono_literals;
using testhost::Json;
using globaltest::RealClaude;

// The daemon's run functions are called in this process, without a corund binary, in the order a
// real invoke takes: seed the key, pick the runtime, gated start, watched events, then the posted
// reply.
TEST(ClaudeReplyLive, AnswerOfARealRunReachesTheHost) {
  const std::string claude = RealClaude();
  if (::access(claude.c_str(), X_OK) != 0) GTEST_SKIP() << "Claude Code is not installed at " << claude;
  char t[] = "/tmp/claude-reply-XXXXXX";
  const std::string dir = ::mkdtemp(t);
  const std::string home = dir + "/home", project = dir + "/project";
  // The empty string entry creates the home itself; the others give the agent program config,
  // cache and data folders inside it.
  for (const char* sub : {"", "/.config", "/.cache", "/.local/share"}) std::filesystem::create_directories(home + sub);
  std::filesystem::create_directories(project);
  // This test's own process: the agent program is found on PATH and gets a
  // home of its own, as it would on a user's computer.
  ::setenv("PATH", (std::filesystem::path(claude).parent_path().string() + ":/usr/bin:/bin").c_str(), 1);
  ::setenv("HOME", home.c_str(), 1);

  auto h = testhost::TestHost::Start();
  ASSERT_TRUE(h.ok());
  auto host = std::move(*h);
  testhost::MessagesAPI api(*host);
  api.Push(testhost::MessagesAPI::TextTurn("The build is green."));
  // The post route answers 201, so PostReply's request succeeds against the host.
  host->Script("POST", "/api/chat/channels/{channel}/messages/agent", testhost::Response::Json(201, {{"id", "m"}}));

  // An in-process daemon with a fresh registry. The Claude builtin's HomeDir returns the temp
  // home, so the program's files stay in the test's folder.
  corund::daemon::Daemon d;
  d.SetRuntimes(std::make_shared<runtimes::Registry>());
  runtimes::BuiltinOptions builtins;
  builtins.Claude.HomeDir = [home] { return home; };
  runtimes::RegisterBuiltins(*d.Runtimes(), builtins);
  d.ProjectRoot = project;
  // The connect URL is built from the host's port with the ws scheme.
  d.Host = "ws://127.0.0.1:" + std::to_string(host->Port()) + "/api/internal/corund/connect";
  d.Bearer.Store("bearer-live");
  // The saved provider's ID matches the invoke's ProviderID, which is how the invoke finds this
  // provider's key and base URL.
  providers::Provider saved;
  saved.ID = "anthropic-live";
  saved.APIKey = "dummy";
  saved.BaseURL = host->URL();
  d.Providers.push_back(saved);

  auto invoke = std::make_shared<agentproto::GlobalAgentInvoke>();
  invoke->RunID = "run-live-1";
  invoke->GlobalAgentID = "agent-live";
  invoke->ChannelID = "ch-live";
  invoke->Runtime = "claude_code";
  invoke->ProviderID = "anthropic-live";
  invoke->BaseURL = host->URL() + "/v1/";
  invoke->APIKeyEnv = "LIVE_REPLY_API_KEY";

  // Runs before RuntimeFor and the start, so the key for the invoke's APIKeyEnv is seeded before
  // anything reads it.
  seedProviderAPIKeyEnv(d, *invoke);
  auto rt = RuntimeFor(d, *invoke);
  ASSERT_TRUE(rt.ok()) << rt.error().Message();

  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::shared_ptr<runtimes::RunHandle> handle;
  runtimes::RunInput in;
  in.UserMessage = "How is the build?";
  in.InvocationMode = "interactive";
  in.GlobalAgentID = invoke->GlobalAgentID;
  in.EditedFilesTracker = std::make_shared<runtimes::EditedFilesTracker>(project);
  // The start runs inside the gate, and a falsy error means success. The lambda stores the handle
  // that the watch needs.
  ASSERT_FALSE(startRunGated(d, invoke->Runtime, "", invoke->ProviderID, invoke->APIKeyEnv, [&]() -> base::Error {
    auto started = (*rt)->Start(ctx, invoke->RunID, in);
    if (!started.ok()) return started.error();
    handle = *started;
    return {};
  }));

  auto watch = newRunWatch(invoke->RunID, cancel);
  // An aliasing shared_ptr: it shares ownership of the handle while pointing at its event queue,
  // so the queue lives as long as the watch holds it.
  auto& events = watch->Watch(std::shared_ptr<runtimes::EventQueue>(handle, &handle->Events()));
  replyText reply;
  int finishes = 0;
  // The loop ends when Receive returns nothing, either because the queue closed or because the 180
  // s limit passed.
  auto [limit, stop_limit] = base::WithTimeout(base::Context(), 180s);
  while (auto ev = events.Receive(limit)) {
    // Token deltas are gathered by part id into one reply text.
    if (auto* tok = dynamic_cast<agentproto::RunToken*>(ev->get())) reply.add(tok->Delta, tok->PartID);
    if (dynamic_cast<agentproto::RunFinish*>(ev->get())) ++finishes;
  }
  watch->Close();
  EXPECT_FALSE(handle->Wait()) << "the run failed";
  EXPECT_EQ(finishes, 1);
  // The watchdog did not stop a run that finished normally.
  EXPECT_FALSE(watch->Stopped());

  ASSERT_FALSE(PostReply(d, *invoke, reply.Reply(), in.EditedFilesTracker));
  auto post = host->WaitRequest(testhost::PathIs("/api/chat/channels/ch-live/messages/agent"), 10000ms);
  ASSERT_TRUE(post);
  // The posted body must hold exactly these four fields, with an empty edited_files list because
  // the tracker saw no edits in the project.
  EXPECT_EQ(Json::parse(post->body), Json({{"agent_run_id", "run-live-1"},
                                           {"content", "The build is green."},
                                           {"edited_files", Json::array()},
                                           {"global_agent_id", "agent-live"}}));
  EXPECT_EQ(post->Header("authorization"), "Bearer bearer-live");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace global
