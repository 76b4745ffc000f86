// The tunnel lifecycle through the real corund against the test host, with
// the stand-in cloudflared as the daemon's only cloudflared: tunnel.revive
// on a connection made after a reconnect, a live tunnel revived again (the
// old process stopped), a process killed from outside (one revoke with the
// bearer alone), no tunnel process left after SIGTERM or SIGKILL of the
// daemon, and a downloaded cloudflared kept for the next tunnel.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/files.h"
#include "cloudflared/resolve.h"
#include "cloudflared/stand_in.h"
#include "connection/corund_host_test.h"

namespace {

using namespace std::chrono_literals;
using cloudflaredtest::StandIn;
using conntest::kWait;
using testhost::Frame;
using testhost::Json;

const std::string kURL = "https://seasonal-deck-organisms-sf.trycloudflare.com";

class CorundTunnels : public conntest::CorundHostTest {
 protected:
  void SetUp() override {
    CorundHostTest::SetUp();
    if (!host_) return;
    host_->Route("POST", "/api/expose/{id}/ready", [](const testhost::Request& r) {
      return testhost::Response::Json(200, {{"url", Json::parse(r.body)["cf_url"]}, {"token", "jwt"}});
    });
    host_->Script("POST", "/api/expose/{id}/revoke", testhost::Response::Json(200, {{"status", "revoked"}}));
  }
  std::unique_ptr<conntest::DaemonProcess> Start() {
    return StartDaemon({"--heartbeat", "10s"}, {{"PATH", stand_in_.Dir() + ":/usr/bin:/bin"},
                                                 {"KELVANE_CLOUDFLARED_FORCE_SYSTEM_PATH", "1"},
                                                 {"XDG_RUNTIME_DIR", logs_.path()},
                                                 {"CORUND_SESSION_COOKIE", "cookie-1"}});
  }
  // Sends tunnel.revive and waits for its one answer.
  std::optional<Frame> Revive(const std::string& request, int port) {
    if (!host_->SendFrame("tunnel.revive",
                          {{"tunnelId", "tnl_1"}, {"port", port}, {"label", "web"}, {"requestId", request}}))
      return std::nullopt;
    return host_->WaitFrame(
        [request](const Frame& f) {
          return f.type == "tunnel.revive_done" && f.payload.value("requestId", "") == request;
        },
        kWait);
  }
  bool WaitAlive(size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (stand_in_.Alive().size() != n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    return stand_in_.Alive().size() == n;
  }
  size_t Revokes() {
    size_t n = 0;
    for (const auto& r : host_->Requests()) n += r.path == "/api/expose/tnl_1/revoke";
    return n;
  }

  StandIn stand_in_;
  testutil::TempDir logs_;
};

TEST_F(CorundTunnels, ReviveAfterAReconnectAndStopAtShutdown) {
  auto d = Start();
  ASSERT_TRUE(WaitAttested(1)) << d->Log();
  ASSERT_TRUE(host_->Close(1011, "host restarting", 1));
  auto second = WaitAttested(2);
  ASSERT_TRUE(second) << d->Log();

  auto done = Revive("req-1", 8080);
  ASSERT_TRUE(done) << d->Log();
  EXPECT_EQ(done->conn, 2);
  EXPECT_EQ(done->payload["status"], "active") << done->payload.dump();
  EXPECT_EQ(done->payload["url"], kURL);
  EXPECT_EQ(done->payload["tunnelId"], "tnl_1");
  ASSERT_TRUE(WaitAlive(1));
  const int first_pid = stand_in_.Alive()[0];
  auto ready = host_->WaitRequest(testhost::PathIs("/api/expose/tnl_1/ready"), 1s);
  ASSERT_TRUE(ready);
  // The pid the host is told leads the group the program runs in (the
  // sandbox's wrapper, when confined).
  const Json ready_body = Json::parse(ready->body);
  EXPECT_EQ(ready_body["cf_pid"], ::getpgid(first_pid));
  EXPECT_EQ(ready_body, Json({{"cf_pid", ready_body["cf_pid"]}, {"cf_url", kURL}, {"proxy_port", 8080}}));
  EXPECT_EQ(ready->Header("authorization"), "Bearer " + second->bearer);
  EXPECT_EQ(ready->Header("x-session-cookie"), "cookie-1");
  // The daemon's tunnels.json holds the row, private to the user.
  std::string tunnels;
  for (const auto& e : std::filesystem::recursive_directory_iterator(d->dir() + "/home/.kelvane/corunds"))
    if (e.path().filename() == "tunnels.json") tunnels = e.path().string();
  ASSERT_FALSE(tunnels.empty());
  struct stat st {};
  ASSERT_EQ(::stat(tunnels.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(tunnels);
  Json rows = Json::parse(in)["tunnels"];
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["port"], 8080);
  EXPECT_EQ(rows[0]["label"], "web");

  // Revived while live: the new process serves and the old one is stopped
  // (its end revokes nothing).
  auto again = Revive("req-2", 8081);
  ASSERT_TRUE(again) << d->Log();
  EXPECT_EQ(again->payload["status"], "active");
  ASSERT_TRUE(WaitAlive(1));
  EXPECT_NE(stand_in_.Alive()[0], first_pid);

  // Killed from outside: one revoke of its host row, with the bearer and
  // without the session cookie.
  ASSERT_EQ(::kill(stand_in_.Alive()[0], SIGKILL), 0);
  auto revoke = host_->WaitRequest(testhost::PathIs("/api/expose/tnl_1/revoke"), kWait);
  ASSERT_TRUE(revoke) << d->Log();
  EXPECT_EQ(revoke->Header("authorization"), "Bearer " + second->bearer);
  EXPECT_EQ(revoke->Header("x-session-cookie"), "");

  // A third start, then SIGTERM: the daemon ends its tunnel before it exits.
  ASSERT_TRUE(Revive("req-3", 8082));
  ASSERT_TRUE(WaitAlive(1));
  d->Signal(SIGTERM);
  ASSERT_EQ(d->WaitExit(kWait), 0) << d->Log();
  EXPECT_TRUE(stand_in_.WaitNoneAlive(500ms)) << d->Log();
  EXPECT_TRUE(d->WaitLog("shutdown SIGTERMed cloudflared", 1s));
  EXPECT_EQ(Revokes(), 1u);
  for (const char* req : {"req-1", "req-2", "req-3"}) {
    int answers = 0;
    for (const auto& f : host_->Frames())
      answers += f.type == "tunnel.revive_done" && f.payload.value("requestId", "") == req;
    EXPECT_EQ(answers, 1) << req;
  }
}

// No cloudflared on PATH and none pinned: the first tunnel asks the
// release feed (the test host standing in for GitHub) and downloads the
// stand-in; the next one runs the verified copy without a request.
TEST_F(CorundTunnels, TwoTunnelsInARowDownloadCloudflaredOnce) {
  const std::string bytes = *base::ReadFile(cloudflaredtest::StandInSource());
  const std::string tag = "2026.8.1";
  const std::string asset = cloudflared::PlatformAssetName();
  const std::string download = "/cloudflare/cloudflared/releases/download/" + tag + "/" + asset;
  const std::string digest = cloudflared::sha256sum(bytes);
  Json release = {{"tag_name", tag},
                  {"assets",
                   {{{"name", asset},
                     {"browser_download_url", host_->URL() + download},
                     {"digest", "sha256:" + digest}}}}};
  host_->Script("GET", "/repos/cloudflare/cloudflared/releases/latest", testhost::Response::Json(200, release));
  host_->Script("GET", "/repos/cloudflare/cloudflared/releases/tags/" + tag, testhost::Response::Json(200, release));
  testhost::Response file;
  file.content_type = "application/octet-stream";
  file.body = bytes;
  host_->Script("GET", download, file);

  auto d = StartDaemon({"--heartbeat", "10s"}, {{"PATH", "/usr/bin:/bin"},
                                                 {"KELVANE_TEST_GITHUB_API_URL", host_->URL()},
                                                 {"XDG_RUNTIME_DIR", logs_.path()},
                                                 {"CORUND_SESSION_COOKIE", "cookie-1"}});
  ASSERT_TRUE(WaitAttested(1)) << d->Log();
  for (const char* request : {"req-1", "req-2"}) {
    auto done = Revive(request, 8080);
    ASSERT_TRUE(done) << d->Log();
    EXPECT_EQ(done->payload["status"], "active") << done->payload.dump() << d->Log();
  }
  auto count = [&](const std::string& path) {
    size_t n = 0;
    for (const auto& r : host_->Requests()) n += r.path == path;
    return n;
  };
  EXPECT_EQ(count(download), 1u) << d->Log();
  EXPECT_EQ(count("/repos/cloudflare/cloudflared/releases/latest"), 1u);
  EXPECT_TRUE(d->WaitLog("source=downloaded", 1s));
  EXPECT_TRUE(d->WaitLog("source=cached", 1s)) << d->Log();
  d->Signal(SIGTERM);
  EXPECT_EQ(d->WaitExit(kWait), 0) << d->Log();
}

TEST_F(CorundTunnels, ADaemonKilledTakesItsTunnelsAlong) {
  auto d = Start();
  ASSERT_TRUE(WaitAttested(1)) << d->Log();
  auto done = Revive("req-1", 8080);
  ASSERT_TRUE(done) << d->Log();
  ASSERT_EQ(done->payload["status"], "active") << done->payload.dump();
  ASSERT_TRUE(WaitAlive(1));
  d->Signal(SIGKILL);
  ASSERT_TRUE(d->WaitExit(kWait));
  EXPECT_TRUE(stand_in_.WaitNoneAlive(5s));
}

}  // namespace
