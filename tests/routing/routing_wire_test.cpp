// The frames wake routing writes for several hosted agents, on a real
// websocket to the test host: the routing activity lines once per message,
// and a round's addressed set. (The corund program hosts agents only once a
// scaffolder is wired, so these run in process over the hub.)
#include <gtest/gtest.h>

#include <thread>

#include "daemon/connection_ws.h"
#include "routing/routing_fixture.h"
#include "testhost/testhost.h"

namespace routing {
namespace {

using namespace std::chrono_literals;
using routingtest::Axis;
using routingtest::Hub;
using routingtest::HumanWake;

class RoutingWire : public ::testing::Test {
 protected:
  void SetUp() override {
    auto host = testhost::TestHost::Start();
    ASSERT_TRUE(host.ok()) << host.error().Message();
    host_ = std::move(*host);
    host_->ScriptAttest({testhost::Attest::kSilent});
    auto conn = corund::daemon::HostConn::Dial(
        "ws://127.0.0.1:" + std::to_string(host_->Port()) + testhost::kConnectPath + "?ticket=t", {});
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    conn_ = *conn;
  }
  void TearDown() override {
    if (conn_) conn_->Close();
  }

  std::vector<testhost::Frame> FramesOf(const std::string& type, size_t n) {
    std::vector<testhost::Frame> out;
    for (int i = 0; i < 200; ++i) {
      out.clear();
      for (const auto& f : host_->Frames())
        if (f.type == type) out.push_back(f);
      if (out.size() >= n) break;
      std::this_thread::sleep_for(25ms);
    }
    return out;
  }

  std::unique_ptr<testhost::TestHost> host_;
  corund::daemon::HostConnPtr conn_;
};

TEST_F(RoutingWire, ActivityLinesOncePerMessage) {
  // Writer and reviewer are hosted here; the daemon has no model, so the
  // frame order decides and writer answers.
  Hub hub({}, /*semantic=*/false);
  hub.Host("w", "writer", "");
  hub.Host("r", "reviewer", "");
  const std::vector<agentproto::WakeCandidate> cands = {{"w", "writer"}, {"r", "reviewer"}};
  routing::HandleAgentWake(hub.d, &hub.receiver, conn_, HumanWake("m1", "hello", cands, "w"));
  routing::HandleAgentWake(hub.d, &hub.receiver, conn_, HumanWake("m1", "hello", cands, "r"));

  auto lines = FramesOf("activity.summary", 3);
  ASSERT_EQ(lines.size(), 3u);
  const auto& check = lines[0].payload;
  EXPECT_EQ(check["kind"], "routing");
  EXPECT_EQ(check["phase"], "working");
  EXPECT_EQ(check["summary"], "Writer, Reviewer: check if the message is meant for it");
  EXPECT_EQ(check["agentIds"], (testhost::Json{"w", "r"}));
  EXPECT_EQ(check["runId"], "trace-m1-w");
  EXPECT_EQ(check["taskId"], "trace-m1-w");
  EXPECT_EQ(check["channelId"], "ch");
  EXPECT_EQ(lines[1].payload["summary"], "Writer: accepted the message");
  EXPECT_EQ(lines[1].payload["agentId"], "w");
  EXPECT_EQ(lines[1].payload["phase"], "idle");
  EXPECT_EQ(lines[2].payload["summary"], "Reviewer: declined the message");
  for (const auto& l : lines) EXPECT_EQ(l.payload["createdAt"], check["createdAt"]);

  // The reviewer's frame sent nothing more; the next message reports again.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(FramesOf("activity.summary", 3).size(), 3u);
  routing::HandleAgentWake(hub.d, &hub.receiver, conn_, HumanWake("m2", "again", cands, "r"));
  EXPECT_EQ(FramesOf("activity.summary", 6).size(), 6u);

  // A frame whose report is empty (nobody hosted among its candidates) does
  // not use up its message's report.
  routing::HandleAgentWake(hub.d, &hub.receiver, conn_, HumanWake("m3", "x", {{"z", "zulu"}}, "z"));
  routing::HandleAgentWake(hub.d, &hub.receiver, conn_, HumanWake("m3", "x", cands, "w"));
  EXPECT_EQ(FramesOf("activity.summary", 9).size(), 9u);
}

TEST_F(RoutingWire, RoundAddressedSetIsSentOnTheLiveConnection) {
  Hub hub({{"pa", Axis(0)}, {"pb", Axis(1)}, {"t", Axis(0)}});
  hub.Host("A", "alpha", "pa");
  hub.Host("B", "bravo", "pb");
  hub.d.SetConn(conn_, true);
  agentproto::AgentWake w;
  w.ChannelID = "ch";
  w.MessageID = "m1";
  w.TraceID = "tr1";
  w.AuthorKind = "agent";
  w.AuthorAgentID = "other";
  w.Text = "t";
  w.RoundID = 12;
  routing::HandleAgentWake(hub.d, &hub.receiver, conn_, w);
  w.TraceID = "tr2";
  w.GlobalAgentID = "B";
  w.ThreadID = "t2";
  routing::HandleAgentWake(hub.d, &hub.receiver, conn_, w);

  auto rosters = FramesOf("global_agent.round_roster", 2);
  ASSERT_EQ(rosters.size(), 2u);
  for (const auto& f : rosters) {
    EXPECT_EQ(f.payload["channelId"], "ch");
    EXPECT_EQ(f.payload["roundId"], 12);
    EXPECT_EQ(f.payload["addressed"], (testhost::Json{"A"}));  // recorded once, sent again
    EXPECT_EQ(f.payload.value("expectedEmits", 0), 0);
  }
  // Both frames reported their verdicts: the second message id is the same.
  EXPECT_EQ(FramesOf("activity.summary", 3).size(), 3u);
}

}  // namespace
}  // namespace routing
