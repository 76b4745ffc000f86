// What the host sees of a woken agent whose runtime cannot run here, through
// the real corund: a run.error frame for the run and one "[agent error]"
// answer in the channel, with the host's headers.
#include <gtest/gtest.h>

#include "connection/corund_host_test.h"
#include "connection/daemon_process.h"
#include "testhost/testhost.h"

namespace {

using namespace std::chrono_literals;
using conntest::DaemonProcess;
using testhost::Json;
using testhost::TestHost;

using conntest::kWait;

// Each test starts its own daemon in the test body, so it can pass the flags and environment that
// case needs.
class CorundReply : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a built corund binary the test is skipped rather than failed, and host_ stays null.
    if (conntest::CorundBinary().empty()) GTEST_SKIP() << "corund binary not built (CORUND_BINARY_DIR)";
    auto h = TestHost::Start();
    ASSERT_TRUE(h.ok()) << h.error().Message();
    host_ = std::move(*h);
    // Every answer the daemon posts into any channel gets a 201 with id "m", so the error answer
    // goes through and WaitRequest can then find it.
    host_->Script("POST", "/api/chat/channels/{channel}/messages/agent", testhost::Response::Json(201, {{"id", "m"}}));
  }
  // A round continuation wakes its agent without scoring the message.
  void SendContinuation(const std::string& trace, const std::string& agent) {
    // An ASSERT in a void helper only returns from the helper, so a failed send is reported but
    // the calling test goes on to its waits, which then time out.
    ASSERT_TRUE(host_->SendFrame("global_agent.wake", {{"channelId", "ch-1"},
                                                       {"traceId", trace},
                                                       {"authorId", "u-1"},
                                                       {"authorKind", "human"},
                                                       {"globalAgentId", agent},
                                                       {"roundId", 3},
                                                       {"text", ""},
                                                       {"messageCount", 1},
                                                       {"createdAt", 0}}));
  }
  // Scripts the agent row the host answers with; its runtime field picks the failure the test
  // sees, such as "nope" for a runtime nobody knows.
  void AgentRow(const std::string& agent, const std::string& runtime) {
    host_->Script("GET", "/api/chat/global-agents/" + agent,
                  testhost::Response::Json(200, {{"slug", agent + "-slug"}, {"name", "Ann"}, {"runtime", runtime}}));
  }
  std::unique_ptr<TestHost> host_;
};

TEST_F(CorundReply, UnknownRuntimeSendsRunErrorAndAnErrorAnswer) {
  // The row is scripted before the daemon connects, so it is in place when the wake arrives.
  AgentRow("agent-x", "nope");
  // The session cookie given in the environment is expected back as the x-session-cookie header of
  // the post.
  DaemonProcess d(host_->URL(), "ticket-1", {"--heartbeat", "1s"}, {{"CORUND_SESSION_COOKIE", "cookie-9"}});
  ASSERT_TRUE(d.started());
  auto conn = host_->WaitConnection([](const testhost::Connection& c) { return c.attested; }, kWait);
  ASSERT_TRUE(conn) << d.Log();
  SendContinuation("trace-rt-1", "agent-x");

  // The same text is expected in the run.error frame and, after "[agent error] ", in the channel
  // answer.
  const std::string text =
      "This computer can't run agents on the \"nope\" runtime. Edit the agent and pick a runtime this computer has.";
  auto err = host_->WaitFrame(testhost::TypeIs("run.error"), kWait);
  ASSERT_TRUE(err) << d.Log();
  // The error's taskId is the wake's traceId.
  EXPECT_EQ(err->payload["taskId"], "trace-rt-1");
  EXPECT_EQ(err->payload["message"], text);

  auto post = host_->WaitRequest(testhost::PathIs("/api/chat/channels/ch-1/messages/agent"), kWait);
  ASSERT_TRUE(post) << d.Log();
  // The bearer must be the one the host issued to this attested connection.
  EXPECT_EQ(post->Header("authorization"), "Bearer " + conn->bearer);
  EXPECT_EQ(post->Header("x-session-cookie"), "cookie-9");
  EXPECT_EQ(post->Header("content-type"), "application/json");
  // The whole body is compared, so any extra or missing field fails; edited_files is expected as
  // null here.
  EXPECT_EQ(Json::parse(post->body), Json({{"agent_run_id", "trace-rt-1"},
                                           {"content", "[agent error] " + text},
                                           {"edited_files", nullptr},
                                           {"global_agent_id", "agent-x"}}));
  // The daemon's log must also record the failed runtime lookup.
  EXPECT_TRUE(d.WaitLog("classifier.wake.runtime_for_failed", kWait));
}

TEST_F(CorundReply, MissingClaudeNamesTheProgramAndItsInstall) {
  AgentRow("agent-c", "claude_code");
  // A search path without the Claude Code program.
  DaemonProcess d(host_->URL(), "ticket-1", {"--heartbeat", "1s", "--label", "ann-pc"},
                  {{"PATH", "/usr/bin:/bin"}});
  ASSERT_TRUE(d.started());
  ASSERT_TRUE(host_->WaitConnection([](const testhost::Connection& c) { return c.attested; }, kWait)) << d.Log();
  SendContinuation("trace-rt-2", "agent-c");
  auto post = host_->WaitRequest(testhost::PathIs("/api/chat/channels/ch-1/messages/agent"), kWait);
  ASSERT_TRUE(post) << d.Log();
  std::string content = Json::parse(post->body)["content"];
  // rfind from position 0 checks only for a prefix; "ann-pc", given with --label, names the
  // computer in the text.
  EXPECT_EQ(content.rfind("[agent error] ann-pc can't run Claude Code: `claude` isn't installed there. Install it with `",
                          0),
            0u)
      << content;
  // The install command between the backticks is not pinned, only that the text closes it and asks
  // to retry.
  EXPECT_NE(content.find("`, then retry."), std::string::npos) << content;
}

}  // namespace
