// The real corund binary against the local test host, for what start-up
// wires into the running daemon: the tunnel revive answer, the metrics debug
// records, the platform name shared by the attestation and the fingerprint,
// and the session cookie of host calls.
#include <openssl/sha.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <sstream>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/files.h"
#include "connection/corund_host_test.h"
#include "connection/daemon_process.h"
#include "testhost/testhost.h"

namespace {

using namespace std::chrono_literals;
using conntest::DaemonProcess;
using testhost::Connection;
using testhost::Frame;
using testhost::Json;
using testhost::TestHost;

using conntest::kWait;

class CorundWiring : public conntest::CorundHostTest {};

// The JSON records of the daemon's log with this message.
std::vector<Json> Records(const std::string& log, const std::string& msg) { return conntest::LogRecords(log, msg); }

TEST_F(CorundWiring, TunnelReviveIsAnsweredOnceWithItsIds) {
  // Only PATH may give cloudflared here, and it holds none.
  auto d = StartDaemon({"--heartbeat", "10s"}, {{"KELVANE_CLOUDFLARED_FORCE_SYSTEM_PATH", "1"}});
  ASSERT_TRUE(WaitAttested(1)) << d->Log();
  ASSERT_TRUE(host_->SendFrame("tunnel.revive", {{"tunnelId", "tun-1"}, {"port", 8080}, {"requestId", "req-1"}}));
  auto done = host_->WaitFrame(testhost::TypeIs("tunnel.revive_done"), kWait);
  ASSERT_TRUE(done) << d->Log();
  EXPECT_EQ(done->payload["tunnelId"], "tun-1");
  EXPECT_EQ(done->payload["requestId"], "req-1");
  EXPECT_EQ(done->payload["status"], "error");
  // Configured (host and bearer known), but no tunnel program can be started.
  EXPECT_EQ(done->payload["error"], "spawn: cloudflared resolve: cloudflared: not in $PATH") << done->payload.dump();
  EXPECT_EQ(done->payload["url"], "");

  // A second request is answered on its own; the first got exactly one answer.
  ASSERT_TRUE(host_->SendFrame("tunnel.revive", {{"tunnelId", "tun-2"}, {"port", 9090}, {"requestId", "req-2"}}));
  auto second = host_->WaitFrame(
      [](const Frame& f) { return f.type == "tunnel.revive_done" && f.payload.value("requestId", "") == "req-2"; },
      kWait);
  ASSERT_TRUE(second) << d->Log();
  EXPECT_EQ(second->payload["tunnelId"], "tun-2");
  int answers = 0;
  for (const auto& f : host_->Frames())
    answers += f.type == "tunnel.revive_done" && f.payload.value("requestId", "") == "req-1";
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(d->CountInLog("no handler for frame type TunnelRevive"), 0u);
}

TEST_F(CorundWiring, MetricsDebugRecordsCarryLabelsAndValue) {
  auto d = StartDaemon({"--heartbeat", "10s"}, {{"CORUND_LOG_LEVEL", "debug"},
                                                {"CORUND_TEST_RECONNECT_WAIT", "100ms"},
                                                {"CORUND_TEST_METRICS_TICK", "1s"}});
  ASSERT_TRUE(WaitAttested(1)) << d->Log();
  // One lost connection: the reconnect counter reads 1 at the next tick (every
  // second here, every 10 s by default).
  ASSERT_TRUE(host_->Close(1011, "host restarting", 1));
  ASSERT_TRUE(WaitAttested(2)) << d->Log();
  ASSERT_TRUE(d->WaitLog("\"corund_ws_reconnects_total\"", 60s)) << d->Log();
  // Histograms come last in a tick.
  ASSERT_TRUE(d->WaitLog("\"corund_classifier_encode_seconds\"", kWait)) << d->Log();

  bool saw_reconnects = false, saw_histogram = false;
  for (const Json& r : Records(d->Log(), "corund_metric")) {
    EXPECT_EQ(r["level"], "DEBUG");
    if (r["kind"] == "counter") {
      ASSERT_TRUE(r.contains("labels")) << r.dump();
      EXPECT_TRUE(r["labels"].is_object()) << r.dump();
      ASSERT_TRUE(r.contains("value")) << r.dump();
      EXPECT_FALSE(r.contains("count")) << r.dump();
      if (r["name"] == "corund_ws_reconnects_total") {
        saw_reconnects = true;
        EXPECT_EQ(r["value"], 1) << r.dump();
      }
    } else {
      saw_histogram = true;
      EXPECT_EQ(r["kind"], "histogram");
      EXPECT_TRUE(r.contains("buckets")) << r.dump();
      EXPECT_TRUE(r.contains("sum")) << r.dump();
    }
  }
  EXPECT_TRUE(saw_reconnects) << d->Log();
  EXPECT_TRUE(saw_histogram) << d->Log();
  EXPECT_EQ(d->CountInLog("\"msg\":\"metric\""), 0u);
}

TEST_F(CorundWiring, MetricsDebugRecordsFollowTheLogLevel) {
  auto d = StartDaemon({"--heartbeat", "1s"}, {{"CORUND_LOG_LEVEL", "info"}, {"CORUND_TEST_METRICS_TICK", "500ms"}});
  ASSERT_TRUE(WaitAttested(1)) << d->Log();
  // Past the first ticks: nothing is written at info.
  auto hb = host_->WaitFrame(testhost::TypeIs("session.heartbeat"), kWait);
  ASSERT_TRUE(hb);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(d->CountInLog("corund_metric"), 0u) << d->Log();
}

std::string Sha256Hex(const std::string& s) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), digest);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string RunForOutput(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The fingerprint hashes the operating system's name alone: the attestation's
// os without its processor.
TEST_F(CorundWiring, FingerprintHashesTheAttestationsSystemNameAlone) {
  auto d = StartDaemon();
  ASSERT_TRUE(WaitAttested(1)) << d->Log();
  auto attest = host_->WaitFrame(testhost::TypeIs("session.attest"), kWait);
  ASSERT_TRUE(attest);
  const std::string os = attest->payload["os"];
  EXPECT_NE(os.find(' '), std::string::npos) << os;  // "<os> <arch>"

  std::string fp = RunForOutput(conntest::CorundBinary() + " --print-fingerprint");
  while (!fp.empty() && fp.back() == '\n') fp.pop_back();
  char name[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  std::string host = name[0] ? name : "unknown-host";
  std::string machine = host;
  if (auto id = base::ReadFile("/etc/machine-id"); id.ok()) {
    std::string t = *id;
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.erase(0, 1);
    if (!t.empty()) machine = t;
  }
  EXPECT_EQ(fp, Sha256Hex(host + "|" + os.substr(0, os.find(' ')) + "|" + machine));
}

TEST_F(CorundWiring, HostCallsCarryTheSessionCookieWithoutLoggingIt) {
  const std::string cookie = "sess-cookie-4f1c9a";
  host_->Script("GET", "/api/chat/projects/{server}", testhost::Response::Json(200, {{"name", "Acme"}}));
  auto d = StartDaemon({"--heartbeat", "10s"},
                       {{"CORUND_BEARER", "bearer-0"}, {"CORUND_SESSION_COOKIE", cookie}, {"CORUND_LOG_LEVEL", "debug"}});
  auto project = host_->WaitRequest(testhost::PathIs("/api/chat/projects/srv-test"), kWait);
  ASSERT_TRUE(project) << d->Log();
  EXPECT_EQ(project->Header("x-session-cookie"), cookie);
  EXPECT_EQ(project->Header("authorization"), "Bearer bearer-0");
  auto channels = host_->WaitRequest(testhost::PathIs("/api/chat/projects/srv-test/channels"), kWait);
  ASSERT_TRUE(channels) << d->Log();
  EXPECT_EQ(channels->Header("x-session-cookie"), cookie);
  ASSERT_TRUE(WaitAttested(1)) << d->Log();
  EXPECT_EQ(d->Log().find(cookie), std::string::npos) << d->Log();
}

TEST_F(CorundWiring, WithoutTheSettingTheCookieHeaderIsEmpty) {
  auto d = StartDaemon({"--heartbeat", "10s"}, {{"CORUND_BEARER", "bearer-0"}});
  auto project = host_->WaitRequest(testhost::PathIs("/api/chat/projects/srv-test"), kWait);
  ASSERT_TRUE(project) << d->Log();
  EXPECT_EQ(project->Header("x-session-cookie"), "");
}

}  // namespace
