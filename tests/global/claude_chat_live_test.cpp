// An invoked agent run through `corund start` and the real Claude Code,
// pointed at the test host's loopback Messages API: the agent's chat tools
// (a post, a question the host answers 408, a permission-gated Write and a
// refused shell command) reach the host and the user's policy with the
// run's ids while the same daemon answers its standard-input face; and a
// long answer or a long chat-tool post of a signed-in Claude Code agent is
// summarised by a second `claude -p` before it reaches the chat. Skips only
// when Claude Code is missing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/files.h"
#include "connection/corund_host_test.h"
#include "connection/daemon_process.h"
#include "global/claude_chat_live.h"
#include "global/real_claude.h"
#include "testhost/messages_api.h"
#include "testhost/testhost.h"

namespace {

using namespace std::chrono_literals;
using conntest::DaemonProcess;
using testhost::Json;
using testhost::MessagesAPI;

using globaltest::ClaudeChatLive;
using globaltest::kChannel;
using globaltest::kAgent;
using globaltest::kLiveWait;
using globaltest::Tool;

TEST_F(ClaudeChatLive, ChatToolsOfAnInvokedRunReachTheHostAndThePolicy) {
  host_->Script("POST", "/api/chat/channels/{channel}/agent-question-ask",
                testhost::Response::Json(408, {{"error", "no answer"}}));
  Start();
  // The user's policy allows edits and refuses running commands.
  const std::string home = daemon_->dir() + "/home";
  ASSERT_FALSE(base::MkdirAll(home + "/.kelvane"));
  ASSERT_FALSE(base::WriteFileAtomic(home + "/.kelvane/permissions.json",
                                     R"({"actions":{"edit":"allow","run":"block"}})"));
  const std::string project = daemon_->dir() + "/project";
  const std::string allowed = project + "/notes.txt";
  const std::string blocked = project + "/made-by-shell.txt";
  api_->Push(MessagesAPI::ToolTurn(Tool("kv_post_message"), {{"channel", kChannel}, {"text", "hello from claude"}}));
  api_->Push(MessagesAPI::ToolTurn(Tool("kv_question"), {{"channel", kChannel}, {"question", "Ship it?"}}));
  api_->Push(MessagesAPI::ToolTurn("Write", {{"file_path", allowed}, {"content", "notes\n"}}));
  api_->Push(MessagesAPI::ToolTurn("Bash", {{"command", "touch " + blocked}}));
  api_->Push(MessagesAPI::TextTurn("Done."));
  Invoke("run-tools", "Post, ask, then write.");

  // The same daemon answers its standard-input face meanwhile.
  ASSERT_TRUE(daemon_->WriteStdin(R"({"jsonrpc":"2.0","id":"info-1","method":"kv_session_info"})" "\n"));
  ASSERT_TRUE(daemon_->WaitStdout("\"id\":\"info-1\"", kLiveWait)) << daemon_->Log();
  std::optional<Json> info;
  std::istringstream lines(daemon_->Stdout());
  for (std::string line; std::getline(lines, line);) {
    Json j = Json::parse(line, nullptr, false);
    if (j.is_object() && j.value("id", "") == "info-1") info = j;
  }
  ASSERT_TRUE(info) << daemon_->Stdout();
  EXPECT_EQ((*info)["result"]["label"], "desk");
  EXPECT_EQ((*info)["result"]["serverId"], "srv-test");

  auto close = CloseOf("run-tools");
  ASSERT_TRUE(close) << daemon_->Log();
  EXPECT_EQ(close->payload["status"], "succeeded") << daemon_->Log();

  // The post, with the run's ids and the host's headers.
  auto posts = PostsOf("run-tools");
  ASSERT_FALSE(posts.empty()) << daemon_->Log();
  EXPECT_EQ(posts[0]["content"], "hello from claude");
  EXPECT_EQ(posts[0]["global_agent_id"], kAgent);
  auto post_req = host_->WaitRequest(testhost::PathIs("/api/chat/channels/" + kChannel + "/messages/agent"), 1s);
  ASSERT_TRUE(post_req);
  EXPECT_EQ(post_req->Header("authorization"), "Bearer " + bearer_);
  EXPECT_EQ(post_req->Header("x-session-cookie"), "cookie-1");

  // The question, answered 408: the agent read that nobody answered.
  auto ask = host_->WaitRequest(testhost::PathIs("/api/chat/channels/" + kChannel + "/agent-question-ask"), 1s);
  ASSERT_TRUE(ask) << daemon_->Log();
  Json q = Json::parse(ask->body);
  EXPECT_EQ(q["runId"], "run-tools");
  EXPECT_EQ(q["block"]["id"], "chat-block-run-tools");
  EXPECT_EQ(q["block"]["questions"][0]["prompt"], "Ship it?");
  std::string seen;
  for (const auto& r : host_->Requests())
    if (r.path == "/v1/messages") seen += r.body;
  EXPECT_NE(seen.find("no human response within 10 minutes"), std::string::npos);

  // The policy: the edit went through, the command was refused with the
  // guard's text, and both tool calls were reported under the run.
  EXPECT_EQ(*base::ReadFile(allowed), "notes\n");
  EXPECT_FALSE(std::filesystem::exists(blocked));
  std::map<std::string, Json> calls;
  for (const auto& f : host_->Frames())
    if (f.type == "run.tool_call") {
      EXPECT_EQ(f.payload.value("runId", ""), "run-tools");
      calls[f.payload.value("name", "")] = f.payload;
    }
  ASSERT_TRUE(calls.count("write")) << daemon_->Log();
  EXPECT_EQ(calls["write"]["status"], "ok");
  ASSERT_TRUE(calls.count("bash"));
  EXPECT_EQ(calls["bash"]["status"], "error");
  EXPECT_NE(calls["bash"]["output"].dump().find("Not allowed on this computer: run touch "), std::string::npos)
      << calls["bash"];
}

TEST_F(ClaudeChatLive, LongPostsOfASignedInClaudeAgentAreSummarisedByClaude) {
  Start();
  std::string nine_lines;
  for (int i = 1; i <= 9; ++i) nine_lines += (i > 1 ? "\n" : "") + std::string("step ") + std::to_string(i) + " done";
  // A run that posts nine lines through the chat tool: a second program run
  // summarises them while the tool call waits. Its closing text stays out
  // of the chat, since the run already posted.
  api_->Push(MessagesAPI::ToolTurn(Tool("kv_post_message"), {{"channel", kChannel}, {"text", nine_lines}}));
  api_->Push(MessagesAPI::TextTurn("Nine steps are finished."));
  api_->Push(MessagesAPI::TextTurn("Posted."));
  Invoke("run-post", "Report the steps.");
  ASSERT_TRUE(CloseOf("run-post")) << daemon_->Log();
  auto posts = PostsOf("run-post");
  ASSERT_EQ(posts.size(), 1u) << Json(posts).dump(1) << daemon_->Log();
  EXPECT_EQ(posts[0]["content"], "Nine steps are finished.\n\n<zt_details>\n" + nine_lines + "\n</zt_details>");

  // A run whose answer is 601 characters: summarised before it is posted.
  const std::string answer = std::string(601, 'a');
  api_->Push(MessagesAPI::TextTurn("\n" + answer + "\n\n"));
  api_->Push(MessagesAPI::TextTurn("The agent wrote a long answer."));
  Invoke("run-answer", "Answer at length.");
  ASSERT_TRUE(CloseOf("run-answer")) << daemon_->Log();
  posts = PostsOf("run-answer");
  ASSERT_EQ(posts.size(), 1u) << Json(posts).dump(1) << daemon_->Log();
  EXPECT_EQ(posts[0]["content"], "The agent wrote a long answer.\n\n<zt_details>\n" + answer + "\n</zt_details>");

  // Both summaries were asked of Claude Code's small model with the
  // summary instruction.
  auto summaries = ModelCallsWith("You rewrite a message an AI agent is about to post in a team chat");
  ASSERT_EQ(summaries.size(), 2u);
  for (const auto& s : summaries)
    EXPECT_NE(s["model"].get<std::string>().find("haiku"), std::string::npos) << s["model"];
  EXPECT_NE(summaries[0]["messages"].dump().find("step 9 done"), std::string::npos);
  EXPECT_NE(summaries[1]["messages"].dump().find(answer), std::string::npos);
}

}  // namespace
