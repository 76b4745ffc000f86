// The channel directory and the project name against the project's test
// host on loopback: loads, replacement versus merge, the name fall-back and
// its absence without credentials, failures that keep the old state.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "daemon/channel_directory.h"
#include "invocation_test_log.h"
#include "testhost/testhost.h"

namespace corund::daemon {
namespace {

using namespace std::chrono_literals;
using testhost::Json;
using testhost::Response;

// mu_ guards view_ because the directory reads it through View() from RefreshChannelsAsync's
// background work while tests change it with SetView.
class ChannelDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = testhost::TestHost::Start();
    ASSERT_TRUE(h.ok()) << h.error().Message();
    host_ = std::move(*h);
    view_ = {"testhost", host_->URL(), "bearer-1", "srv-1", "sess-1", "cookie-1"};
    // Every probe asks View() for the current credentials, so a SetView takes effect on the next
    // request.
    dir_ = std::make_unique<ChannelDirectory>([this] { return View(); }, CurlHostGet(), log_.Sink());
  }

  HostView View() {
    std::lock_guard<std::mutex> lock(mu_);
    return view_;
  }
  void SetView(HostView v) {
    std::lock_guard<std::mutex> lock(mu_);
    view_ = std::move(v);
  }

  // Always scripts the srv-1 path, so tests using it must keep the server id srv-1 in the view.
  void ScriptChannels(Json channels) {
    host_->Script("GET", "/api/chat/projects/srv-1/channels", Response::Json(200, {{"channels", channels}}));
  }

  // Counts every request the host received, whatever its path.
  size_t RequestCount() const { return host_->Requests().size(); }

  std::unique_ptr<testhost::TestHost> host_;
  std::mutex mu_;
  HostView view_;
  testing::LogRecorder log_;
  std::unique_ptr<ChannelDirectory> dir_;
};

TEST_F(ChannelDirectoryTest, ProbeServerNameLearnsTheProjectName) {
  host_->Script("GET", "/api/chat/projects/srv-1", Response::Json(200, {{"project", {{"id", "srv-1"}, {"name", "Apollo"}}}}));
  // The probe stores the project's name. ResolveServerName gives it only for the directory's own
  // server id and an empty string for any other id.
  dir_->ProbeServerName();
  EXPECT_EQ(dir_->ServerName(), "Apollo");
  EXPECT_EQ(dir_->ResolveServerName("srv-1"), "Apollo");
  EXPECT_EQ(dir_->ResolveServerName("srv-2"), "");

  auto req = host_->WaitRequest(testhost::PathIs("/api/chat/projects/srv-1"), 10s);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Header("authorization"), "Bearer bearer-1");
  EXPECT_EQ(req->Header("x-session-cookie"), "cookie-1");
}

TEST_F(ChannelDirectoryTest, ServerNameFailuresKeepTheOldName) {
  host_->Script("GET", "/api/chat/projects/srv-1", Response::Json(200, {{"project", {{"name", "Apollo"}}}}));
  dir_->ProbeServerName();
  struct Case {
    Response answer;
    std::string record;
  };
  // After a name is known, each failing answer (a 500, a body that is not JSON, an empty name)
  // logs its own record and leaves the old name in place.
  for (const auto& c : std::vector<Case>{{Response::Json(500, {{"error", "x"}}), "server_name probe non-2xx"},
                                         {Response::Text(200, "not json"), "server_name probe decode failed"},
                                         {Response::Json(200, {{"project", {{"name", ""}}}}),
                                          "server_name probe returned empty name"}}) {
    host_->Script("GET", "/api/chat/projects/srv-1", c.answer);
    dir_->ProbeServerName();
    EXPECT_TRUE(log_.Find(c.record)) << c.record;
    EXPECT_EQ(dir_->ServerName(), "Apollo");
  }
}

TEST_F(ChannelDirectoryTest, ProbesNeedServerAndBearer) {
  // The first view has a URL but no bearer; the second has a bearer but no URL. Each makes both
  // probes skip without a request and log "host not configured".
  SetView({"testhost", host_->URL(), "", "srv-1", "", ""});
  dir_->ProbeServerName();
  dir_->ProbeChannels();
  SetView({"", "", "bearer", "srv-1", "", ""});
  dir_->ProbeServerName();
  dir_->ProbeChannels();
  EXPECT_EQ(RequestCount(), 0u);
  EXPECT_TRUE(log_.Find("server_name probe skipped: host not configured"));
  EXPECT_TRUE(log_.Find("channels probe skipped: host not configured"));
}

// A daemon started with a ticket alone has no bearer when it first probes;
// the name is looked up when first needed once the bearer is there, and a
// host without an answer is not asked again within 30 s.
TEST_F(ChannelDirectoryTest, AServerNameUnknownAtStartIsLookedUpWhenNeeded) {
  host_->Script("GET", "/api/chat/projects/srv-1", Response::Json(500, {{"error", "not yet"}}));
  SetView({"testhost", host_->URL(), "", "srv-1", "", ""});
  // There is no bearer yet, so this probe sends nothing.
  dir_->ProbeServerName();
  EXPECT_EQ(RequestCount(), 0u);

  SetView({"testhost", host_->URL(), "bearer-1", "srv-1", "sess-1", "cookie-1"});
  // With the bearer set, the first resolve asks the host and gets the 500. The second resolve does
  // not ask again, so the count is 1.
  EXPECT_EQ(dir_->ResolveServerName("srv-1"), "");
  EXPECT_EQ(dir_->ResolveServerName("srv-1"), "");
  EXPECT_EQ(RequestCount(), 1u) << "a failed look-up was repeated at once";

  // A new directory has no memory of the failure, so it asks at once. Its second resolve is
  // answered from the learned name, which makes 2 requests in total: the failed one and this one.
  ChannelDirectory fresh([this] { return View(); }, CurlHostGet(), log_.Sink());
  host_->Script("GET", "/api/chat/projects/srv-1", Response::Json(200, {{"project", {{"name", "Apollo"}}}}));
  EXPECT_EQ(fresh.ResolveServerName("srv-1"), "Apollo");
  EXPECT_EQ(fresh.ResolveServerName("srv-1"), "Apollo");
  EXPECT_EQ(RequestCount(), 2u);
}

TEST_F(ChannelDirectoryTest, ServerIdIsOneEscapedPathSegment) {
  // The server id is escaped into one segment, and "/channels" is appended after that escaped
  // segment.
  SetView({"testhost", host_->URL(), "bearer-1", "a/../b?c", "", ""});
  dir_->ProbeServerName();
  dir_->ProbeChannels();
  auto reqs = host_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/api/chat/projects/a%2F..%2Fb%3Fc");
  EXPECT_EQ(reqs[1].target, "/api/chat/projects/a%2F..%2Fb%3Fc/channels");
  SetView({"testhost", host_->URL(), "bearer-1", "..", "", ""});
  dir_->ProbeServerName();
  EXPECT_EQ(host_->Requests().back().target, "/api/chat/projects/%2E%2E");
}

TEST_F(ChannelDirectoryTest, LoadReplacesAndFallbackMerges) {
  // Entries with an empty name or an empty id are indexed in neither direction, so only 2 of the 4
  // count as loaded.
  ScriptChannels(Json::array({{{"id", "c1"}, {"name", "general"}},
                              {{"id", "c2"}, {"name", ""}},  // no name: neither direction
                              {{"id", ""}, {"name", "ghost"}},
                              {{"id", "c3"}, {"name", "random"}}}));
  dir_->ProbeChannels();
  EXPECT_EQ(dir_->IDOf("general"), "c1");
  EXPECT_EQ(dir_->NameOf("c3"), "random");
  EXPECT_FALSE(dir_->NameOf("c2"));
  EXPECT_FALSE(dir_->IDOf("ghost"));
  auto loaded = log_.Find("channels loaded");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded->Attr("channels_loaded"), 2);

  // "general" was renamed "lobby": a fallback refresh keeps both names...
  ScriptChannels(Json::array({{{"id", "c1"}, {"name", "lobby"}}, {{"id", "c3"}, {"name", "random"}}}));
  // A refresh from the host returns true on success. It adds the new names without removing the
  // old ones, so "general" and "lobby" both map to c1.
  EXPECT_TRUE(dir_->RefreshChannelsFromHost());
  EXPECT_EQ(dir_->IDOf("general"), "c1");
  EXPECT_EQ(dir_->IDOf("lobby"), "c1");
  // ...a load replaces the directory and drops the old name.
  dir_->ProbeChannels();
  // ProbeChannels rebuilds the directory from the answer alone, so the old name disappears.
  EXPECT_FALSE(dir_->IDOf("general"));
  EXPECT_EQ(dir_->IDOf("lobby"), "c1");
}

TEST_F(ChannelDirectoryTest, FailedLoadsKeepTheDirectory) {
  ScriptChannels(Json::array({{{"id", "c1"}, {"name", "general"}}}));
  dir_->ProbeChannels();
  // Neither a 503 nor an undecodable body changes the directory. Each failure logs its own record,
  // and the refresh reports false.
  host_->Script("GET", "/api/chat/projects/srv-1/channels", Response::Json(503, {{"error", "busy"}}));
  dir_->ProbeChannels();
  EXPECT_FALSE(dir_->RefreshChannelsFromHost());
  host_->Script("GET", "/api/chat/projects/srv-1/channels", Response::Text(200, "{"));
  dir_->ProbeChannels();
  EXPECT_FALSE(dir_->RefreshChannelsFromHost());
  EXPECT_EQ(dir_->IDOf("general"), "c1");
  EXPECT_TRUE(log_.Find("channels probe non-2xx"));
  EXPECT_TRUE(log_.Find("channels probe decode failed"));
  EXPECT_TRUE(log_.Find("refreshChannelsFromHost: decode failed"));
}

TEST_F(ChannelDirectoryTest, ResolveChannel) {
  ScriptChannels(Json::array({{{"id", "c1"}, {"name", "general"}}}));
  dir_->ProbeChannels();
  const size_t after_load = RequestCount();

  // Known ids and names: no host request.
  EXPECT_EQ(dir_->ResolveChannel("c1"), "c1");
  EXPECT_EQ(dir_->ResolveChannel("general"), "c1");
  EXPECT_EQ(dir_->ResolveChannel(""), "");
  EXPECT_EQ(RequestCount(), after_load);

  // An unknown name: one reload from the host finds a channel made since.
  ScriptChannels(Json::array({{{"id", "c1"}, {"name", "general"}}, {{"id", "c9"}, {"name", "new-room"}}}));
  // An unknown reference costs exactly one reload. When the reload lists it, the id is returned.
  EXPECT_EQ(dir_->ResolveChannel("new-room"), "c9");
  EXPECT_EQ(RequestCount(), after_load + 1);
  // Still unknown after the reload: the reference comes back unchanged.
  EXPECT_EQ(dir_->ResolveChannel("c-unlisted"), "c-unlisted");
  EXPECT_EQ(RequestCount(), after_load + 2);

  // Without a bearer there is no fall-back request.
  SetView({"testhost", host_->URL(), "", "srv-1", "", ""});
  // Without a bearer there is no reload and the input is returned unchanged. The miss record notes
  // bearer_set false.
  EXPECT_EQ(dir_->ResolveChannel("elsewhere"), "elsewhere");
  EXPECT_EQ(RequestCount(), after_load + 2);
  auto miss = log_.Find("ResolveChannel: cache miss, trying host fallback");
  ASSERT_TRUE(miss);
  EXPECT_EQ(*miss->Attr("bearer_set"), false);
}

TEST_F(ChannelDirectoryTest, AsyncRefreshLoadsInTheBackground) {
  ScriptChannels(Json::array({{{"id", "c1"}, {"name", "general"}}}));
  // The call returns before the load finishes. The loop polls every 10 ms for up to 20 s, and the
  // check after it reports a load that never came.
  dir_->RefreshChannelsAsync();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!dir_->IDOf("general") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(dir_->IDOf("general"), "c1");
}

}  // namespace
}  // namespace corund::daemon
