// The real corund binary against the local test host: dialling with the
// ticket, redialling with the session, heartbeats, the doubling reconnect
// wait, the stale-ticket exit, and bad frames that must not cost the
// connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "connection/corund_host_test.h"
#include "connection/daemon_process.h"
#include "testhost/testhost.h"

namespace {

using namespace std::chrono_literals;
using conntest::DaemonProcess;
using testhost::Attest;
using testhost::Connection;
using testhost::Frame;
using testhost::TestHost;

using conntest::kWait;

class CorundConnection : public conntest::CorundHostTest {
 protected:
  // Heartbeats every second: these tests watch them.
  std::unique_ptr<DaemonProcess> StartDaemon(std::vector<std::string> args = {"--heartbeat", "1s"},
                                             std::map<std::string, std::string> env = {}) {
    return CorundHostTest::StartDaemon(std::move(args), std::move(env));
  }

};

TEST_F(CorundConnection, FirstDialCarriesTicketAndRedialCarriesTheSession) {
  auto d = StartDaemon();
  auto first = WaitAttested(1);
  ASSERT_TRUE(first) << d->Log();
  EXPECT_EQ(first->upgrade.path, testhost::kConnectPath);
  EXPECT_EQ(first->upgrade.query, (std::map<std::string, std::string>{{"ticket", "ticket-1"}}));
  EXPECT_EQ(first->upgrade.Header("authorization"), "");  // no bearer before the first session

  auto attest = host_->WaitFrame(testhost::TypeIs("session.attest"), kWait);
  ASSERT_TRUE(attest);
  EXPECT_EQ(attest->payload["publicKey"].get<std::string>().size(), 64u);
  EXPECT_EQ(attest->payload["signature"].get<std::string>().size(), 128u);
  EXPECT_EQ(attest->payload["os"], "linux amd64");
  EXPECT_GT(attest->payload["startedAt"].get<int64_t>(), 0);

  // The host drops the connection; the daemon comes back with its session.
  ASSERT_TRUE(host_->Close(1011, "host restarting", 1));
  auto second = WaitAttested(2);
  ASSERT_TRUE(second) << d->Log();
  EXPECT_EQ(second->upgrade.query, (std::map<std::string, std::string>{{"bearer", first->bearer},
                                                                        {"session_id", first->session_id}}));
  EXPECT_EQ(second->upgrade.Header("authorization"), "Bearer " + first->bearer);
  // The close code and reason reach the log with the reconnect.
  EXPECT_TRUE(d->WaitLog("connection lost; reconnecting", kWait));
  EXPECT_NE(d->Log().find("1011"), std::string::npos);
  EXPECT_NE(d->Log().find("host restarting"), std::string::npos);

  // A third dial (after an abrupt drop) uses the newest bearer.
  ASSERT_TRUE(host_->Drop(2));
  auto third = WaitAttested(3);
  ASSERT_TRUE(third) << d->Log();
  EXPECT_EQ(third->upgrade.query.at("bearer"), second->bearer);
  EXPECT_EQ(third->upgrade.query.count("ticket"), 0u);
}

TEST_F(CorundConnection, HeartbeatsFollowTheIntervalAfterAttestation) {
  auto d = StartDaemon({"--heartbeat", "1s"});
  ASSERT_TRUE(WaitAttested(1)) << d->Log();
  auto attest = host_->WaitFrame(testhost::TypeIs("session.attest"), kWait);
  std::vector<Frame> beats;
  int64_t after = 0;
  for (int i = 0; i < 2; i++) {
    auto hb = host_->WaitFrame(
        [after](const Frame& f) { return f.type == "session.heartbeat" && f.conn == 1 && f.seq > after; }, kWait);
    ASSERT_TRUE(hb) << d->Log();
    beats.push_back(*hb);
    after = hb->seq;
  }
  ASSERT_GE(beats.size(), 2u);
  // Not at once: the first one a whole interval after the attestation.
  EXPECT_GE(beats[0].at - attest->at, 900ms);
  EXPECT_GE(beats[1].at - beats[0].at, 300ms);  // a ticker, not a burst (a late tick shortens the next gap)
  EXPECT_EQ(beats[0].payload["serverId"], "srv-test");
  EXPECT_TRUE(beats[0].payload.contains("deviceFp"));
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(beats[0].payload["sentAt"].get<int64_t>(), now, 60);
  // Frame ids are 16 hex digits, the frame is the JSON form.
  EXPECT_EQ(beats[0].raw[0], '\0');
  EXPECT_EQ(beats[0].envelope["id"].get<std::string>().size(), 16u);
}

TEST_F(CorundConnection, ReconnectWaitDoubles) {
  host_->RefuseUpgrades(5, 503);
  auto d = StartDaemon({"--heartbeat", "10s"}, {{"CORUND_TEST_RECONNECT_WAIT", "200ms"}});
  ASSERT_TRUE(WaitAttested(6)) << d->Log();
  auto conns = host_->Connections();
  ASSERT_GE(conns.size(), 6u);
  // Waits of 200, 400, 800, 1600, 3200 ms between the refused dials.
  for (int i = 1; i < 6; i++) {
    auto gap = conns[i].upgrade.at - conns[i - 1].upgrade.at;
    auto expected = std::chrono::milliseconds(200 << (i - 1));
    EXPECT_GE(gap, expected - 20ms) << "wait " << i;
    EXPECT_LT(gap, expected + 5000ms) << "wait " << i;
  }
  EXPECT_EQ(d->CountInLog("connection lost; reconnecting"), 5u);
  EXPECT_NE(d->Log().find("bad handshake (HTTP 503)"), std::string::npos);
}

// A connection that stays attested long enough (a minute; a second here)
// starts the reconnect wait again from the first wait.
TEST_F(CorundConnection, ReconnectWaitStartsAgainAfterASteadyConnection) {
  host_->RefuseUpgrades(3, 503);
  auto d = StartDaemon({"--heartbeat", "10s"},
                       {{"CORUND_TEST_RECONNECT_WAIT", "200ms"}, {"CORUND_TEST_RESET_WAIT_AFTER", "1s"}});
  ASSERT_TRUE(WaitAttested(4)) << d->Log();
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(host_->Drop(4));
  ASSERT_TRUE(WaitAttested(5)) << d->Log();
  auto lost = conntest::LogRecords(d->Log(), "connection lost; reconnecting");
  ASSERT_EQ(lost.size(), 4u) << d->Log();
  EXPECT_EQ(lost[2]["backoff"], "800ms");  // the refused dials doubled it
  EXPECT_EQ(lost[3]["backoff"], "200ms");  // then the steady connection reset it
}

TEST_F(CorundConnection, FiveStaleTicketFailuresEndTheDaemonWithExit1) {
  host_->ScriptAttest({Attest::kStale, Attest::kStale, Attest::kStale, Attest::kStale, Attest::kStale});
  auto d = StartDaemon({"--heartbeat", "10s"}, {{"CORUND_TEST_RECONNECT_WAIT", "100ms"}});
  auto code = d->WaitExit(kWait);
  ASSERT_TRUE(code) << d->Log();
  EXPECT_EQ(*code, 1);
  EXPECT_EQ(host_->Connections().size(), 5u);
  EXPECT_NE(d->Log().find("attest_failed: stale ticket — CLI must respawn corund with a fresh ticket"),
            std::string::npos)
      << d->Log();
  EXPECT_EQ(d->CountInLog("attest_failed with stale ticket; giving up after retries exhausted"), 5u);
}

TEST_F(CorundConnection, FourStaleFailuresThenAnotherFailureResetTheCount) {
  host_->ScriptAttest({Attest::kStale, Attest::kStale, Attest::kStale, Attest::kStale, Attest::kWrongFirstFrame,
                       Attest::kStale});
  auto d = StartDaemon({"--heartbeat", "10s"}, {{"CORUND_TEST_RECONNECT_WAIT", "50ms"}});
  // After the reset the sixth dial is stale, the seventh succeeds... but the
  // ticket was never redeemed, so the host still accepts it.
  ASSERT_TRUE(WaitAttested(7)) << d->Log();
  EXPECT_FALSE(d->WaitExit(100ms));
  EXPECT_NE(d->Log().find("expected session.challenge, got SessionRegistered"), std::string::npos) << d->Log();
}

TEST_F(CorundConnection, AttestationFailuresAreReportedAndRetried) {
  host_->ScriptAttest({Attest::kMissingBearer});
  auto d = StartDaemon({"--heartbeat", "10s"}, {{"CORUND_TEST_RECONNECT_WAIT", "50ms"}});
  EXPECT_TRUE(d->WaitLog("session.registered missing fields", kWait)) << d->Log();
  EXPECT_NE(d->Log().find("bearer_len=0"), std::string::npos);
  // The host spent the ticket on that registration: the next dial is stale.
  EXPECT_TRUE(d->WaitLog("attest_failed with stale ticket", kWait)) << d->Log();
}

TEST_F(CorundConnection, BadAndUnknownFramesAreLoggedWithoutDroppingTheConnection) {
  auto d = StartDaemon({"--heartbeat", "1s"});
  ASSERT_TRUE(WaitAttested(1)) << d->Log();
  ASSERT_TRUE(host_->SendRaw(std::string("\0{not json", 10)));
  ASSERT_TRUE(host_->SendRaw("{\"type\":\"plain json without the wire byte\"}"));
  ASSERT_TRUE(host_->SendRaw(std::string("\x01\x01", 2)));
  ASSERT_TRUE(host_->SendFrame("no.such_type", {{"x", 1}}));
  ASSERT_TRUE(host_->SendFrame("run.finish", {{"tokensIn", "not a number"}}));
  ASSERT_TRUE(host_->SendRaw(TestHost::MsgpackRunToken("task-1", "hello", 3)));
  ASSERT_TRUE(host_->SendDeviceEvent("device:nothing:here", {{"a", 1}}));
  ASSERT_TRUE(host_->SendFrame("agent.run_cancel", {{"runId", "run-unknown"}}));

  EXPECT_TRUE(d->WaitLog("\"run_id\":\"run-unknown\"", kWait)) << d->Log();
  EXPECT_TRUE(d->WaitLog("no handler for device event device:nothing:here", kWait)) << d->Log();
  EXPECT_TRUE(d->WaitLog("no handler for frame type RunToken", kWait)) << d->Log();
  EXPECT_EQ(d->CountInLog("inbound frame decode failed"), 5u) << d->Log();
  EXPECT_NE(d->Log().find("\"found\":false"), std::string::npos);

  // Still the same connection: a heartbeat arrives on it after all that.
  int64_t seen = host_->Frames().back().seq;
  auto later =
      host_->WaitFrame([seen](const Frame& f) { return f.type == "session.heartbeat" && f.seq > seen; }, kWait);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->conn, 1);
  EXPECT_EQ(host_->Connections().size(), 1u);
}

TEST_F(CorundConnection, DeviceEventWithLeadingBlanksReachesTheDeviceTable) {
  auto d = StartDaemon({"--heartbeat", "10s"});
  ASSERT_TRUE(WaitAttested(1)) << d->Log();
  ASSERT_TRUE(host_->SendRaw(" \r\n\t{\"event\":\"device:blank:lead\",\"data\":{\"a\":1}}"));
  EXPECT_TRUE(d->WaitLog("no handler for device event device:blank:lead", kWait)) << d->Log();
  EXPECT_EQ(d->CountInLog("inbound frame decode failed"), 0u) << d->Log();
}

TEST_F(CorundConnection, InterruptClosesWithShutdownAndExitsCleanly) {
  auto d = StartDaemon({"--heartbeat", "10s"});
  ASSERT_TRUE(WaitAttested(1)) << d->Log();
  d->Signal(SIGINT);
  auto closed = host_->WaitClosed(1, kWait);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->close_code, 1000);
  EXPECT_EQ(closed->close_reason, "shutdown");
  auto code = d->WaitExit(kWait);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0) << d->Log();
}

}  // namespace

namespace {

// The session folder under a daemon's home and the files in it whose names
// begin with prefix.
std::vector<std::string> SessionDirFiles(const std::string& home, const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& folder : std::filesystem::directory_iterator(home + "/.kelvane/corunds", ec))
    for (const auto& f : std::filesystem::directory_iterator(folder.path(), ec))
      if (f.path().filename().string().rfind(prefix, 0) == 0) out.push_back(f.path().string());
  return out;
}

template <class Pred>
bool WaitUntilTrue(Pred pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// session.json is replaced whole: a daemon killed while it writes the file
// (held there by the test build's slowed write) leaves the previous file,
// and the next start removes the interrupted write's temp file.
TEST_F(CorundConnection, SessionFileSurvivesAKillDuringItsWrite) {
  auto d = StartDaemon({"--heartbeat", "10s"},
                       {{"CORUND_TEST_SESSION_WRITE_DELAY", "3s"}, {"CORUND_TEST_RECONNECT_WAIT", "100ms"}});
  ASSERT_TRUE(WaitAttested(1)) << d->Log();
  const std::string home = d->dir() + "/home";
  // The file written at start-up is replaced by the attestation's, with
  // the session id.
  std::string path;
  ASSERT_TRUE(WaitUntilTrue(
      [&] {
        auto files = SessionDirFiles(home, "session.json");
        if (files.size() != 1 || files[0].find(".tmp-") != std::string::npos) return false;
        path = files[0];
        return base::ReadFile(path).value_or("").find("\"sessionId\"") != std::string::npos;
      },
      kWait))
      << d->Log();
  const std::string before = base::ReadFile(path).value_or("");
  ASSERT_TRUE(testhost::Json::parse(before, nullptr, false).is_object()) << before;

  // The second attestation rewrites the file with the new bearer; the kill
  // falls between the temp file and the rename.
  ASSERT_TRUE(host_->Drop(1));
  ASSERT_TRUE(WaitAttested(2)) << d->Log();
  ASSERT_TRUE(WaitUntilTrue([&] { return !SessionDirFiles(home, "session.json.tmp-").empty(); }, kWait)) << d->Log();
  d->Signal(SIGKILL);
  ASSERT_TRUE(d->WaitExit(kWait));
  EXPECT_EQ(base::ReadFile(path).value_or(""), before);
  ASSERT_EQ(SessionDirFiles(home, "session.json.tmp-").size(), 1u);

  // Leftovers of other interrupted writes in the daemon's folders go too;
  // files that only look alike, or are not the daemon's, stay.
  const std::string data = d->dir() + "/data", hex = "0123456789ab";
  ASSERT_FALSE(base::MkdirAll(data + "/approvals"));
  ASSERT_FALSE(base::MkdirAll(home + "/.kelvane"));
  struct Planted {
    std::string path;
    bool removed;
  };
  const std::vector<Planted> planted = {
      {data + "/runs.json.tmp-" + hex, true},
      {data + "/approvals/q-1.json.tmp-" + hex, true},
      {home + "/.kelvane/permissions.json.tmp-" + hex, true},
      {home + "/.kelvane/config.json.tmp-" + hex, false},
      {data + "/notes.tmp-draft", false},
  };
  for (const auto& p : planted) ASSERT_FALSE(base::WriteFileInPlace(p.path, "x"));

  auto again = StartDaemon({"--heartbeat", "10s"},
                           {{"HOME", home}, {"KELVANE_CORUND_KEY_DIR", home + "/key"}, {"CORUND_DATA_DIR", data}});
  // The sweep logs once it has removed everything.
  EXPECT_TRUE(again->WaitLog("corund: removed the temp file of an interrupted write", kWait)) << again->Log();
  EXPECT_TRUE(SessionDirFiles(home, "session.json.tmp-").empty());
  for (const auto& p : planted) EXPECT_EQ(base::FileExists(p.path), !p.removed) << p.path;
}

// A host that stops reading with TCP open answers no ping: the daemon drops
// the connection once three heartbeats pass without a frame or a pong, and
// reconnects.
TEST_F(CorundConnection, HostThatStopsReadingIsDroppedAndTheDaemonReconnects) {
  auto d = StartDaemon({"--heartbeat", "1s"}, {{"CORUND_TEST_RECONNECT_WAIT", "100ms"}});
  ASSERT_TRUE(WaitAttested(1)) << d->Log();
  // Pongs keep a quiet but reading host's connection up.
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(d->CountInLog("connection lost; reconnecting"), 0u) << d->Log();
  ASSERT_TRUE(host_->StopReading(1));
  ASSERT_TRUE(WaitAttested(2)) << d->Log();
  EXPECT_NE(d->Log().find("no frame or pong"), std::string::npos) << d->Log();
}

// The daemon's thread count, from /proc.
int ThreadsOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// A burst of frames is handled by a bounded set of tasks: the thread count
// stays within the frame slots, and every frame of the burst is handled.
TEST_F(CorundConnection, FrameBurstIsHandledWithBoundedThreads) {
  auto d = StartDaemon({"--heartbeat", "10s"});
  ASSERT_TRUE(WaitAttested(1)) << d->Log();
  std::this_thread::sleep_for(500ms);
  const int idle = ThreadsOf(d->pid());
  ASSERT_GT(idle, 0);
  constexpr int kFrames = 3000;
  std::atomic<int> most{idle};
  std::atomic<bool> sending{true};
  std::thread watch([&] {
    while (sending) {
      most = std::max(most.load(), ThreadsOf(d->pid()));
      std::this_thread::sleep_for(1ms);
    }
  });
  for (int i = 0; i < kFrames; ++i) host_->SendFrame("agent.run_cancel", {{"runId", "burst-" + std::to_string(i)}});
  const bool all = WaitUntilTrue([&] { return d->CountInLog("\"msg\":\"agent.run_cancel\"") >= kFrames; }, kWait);
  sending = false;
  watch.join();
  EXPECT_TRUE(all) << d->CountInLog("\"msg\":\"agent.run_cancel\"");
  EXPECT_LE(most.load(), idle + 64 + 8) << "idle " << idle;
}

// A host value of 20 MiB (a run id) is logged cut, with its length: the
// record stays small.
TEST_F(CorundConnection, HugeHostValueIsLoggedCutWithItsLength) {
  auto d = StartDaemon({"--heartbeat", "10s"});
  ASSERT_TRUE(WaitAttested(1)) << d->Log();
  const std::string huge(20 << 20, 'r');
  ASSERT_TRUE(host_->SendFrame("agent.run_cancel", {{"runId", huge}}));
  ASSERT_TRUE(d->WaitLog("bytes)", kWait));
  auto records = conntest::LogRecords(d->Log(), "agent.run_cancel");
  ASSERT_EQ(records.size(), 1u);
  const std::string logged = records[0]["run_id"];
  EXPECT_LT(logged.size(), 16u << 10);
  EXPECT_NE(logged.find("(cut; 20971520 bytes)"), std::string::npos);
  EXPECT_LT(d->Log().size(), 1u << 20);
}

// Threads of every process whose real user is uid: what the process limit
// counts.
int TasksOfUser(uid_t uid) {
  int tasks = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "status");
    uid_t real = static_cast<uid_t>(-1);
    int threads = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("Uid:", 0) == 0) real = static_cast<uid_t>(std::stoul(line.substr(4)));
      if (line.rfind("Threads:", 0) == 0) threads = std::stoi(line.substr(8));
    }
    if (real == uid) tasks += threads;
  }
  return tasks;
}

// A loopback TCP connection to port, or -1.
int Dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// The first line of the bridge's answer to a request without its token.
std::string BridgeAnswer(int port) {
  int fd = Dial(port);
  if (fd < 0) return "";
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string req = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}";
  std::string got;
  if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) got.assign(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got.substr(0, got.find('\r'));
}

// Under a process limit a few threads above what the daemon idles with, as
// an unprivileged user (the limit does not bind root): a burst of frames
// and a flood of plain connections to the bridge find no thread for much
// of their work, and a dial finds none for its connection, yet the daemon
// neither crashes nor stays deaf: it is attested again once threads come
// back, and its bridge answers.
TEST_F(CorundConnection, UnderAThreadLimitTheDaemonStaysUpAndServes) {
  constexpr uid_t kNobody = 65534;
  if (::geteuid() != 0)
    GTEST_SKIP() << "the daemon must run as another user, and only root can start it so (the limit does not bind "
                    "root itself)";
  if (::access("/usr/bin/prlimit", X_OK) != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "prlimit and setpriv (util-linux) are not installed";
  int idle = 0;
  {
    auto probe = StartDaemon({"--heartbeat", "10s", "--mcp-port", "0"});
    ASSERT_TRUE(WaitAttested(1)) << probe->Log();
    std::this_thread::sleep_for(500ms);
    idle = ThreadsOf(probe->pid());
  }
  ASSERT_GT(idle, 0);
  const int limit = TasksOfUser(kNobody) + idle + 8;
  conntest::Launch launch{{"/usr/bin/prlimit", "--nproc=" + std::to_string(limit), "/usr/bin/setpriv",
                           "--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody),
                           "--clear-groups"},
                          static_cast<int>(kNobody),
                          static_cast<int>(kNobody)};
  DaemonProcess d(host_->URL(), "ticket-2", {"--heartbeat", "10s", "--mcp-port", "0"}, {}, false, launch);
  ASSERT_TRUE(d.started());
  ASSERT_TRUE(WaitAttested(2)) << d.Log();
  const std::string listening = "MCP chat bridge listening on http://127.0.0.1:";
  ASSERT_TRUE(d.WaitLog(listening, kWait)) << d.Log();
  const std::string log = d.Log();
  const int port = std::atoi(log.c_str() + log.find(listening) + listening.size());
  ASSERT_GT(port, 0);

  std::vector<int> held;
  for (int i = 0; i < 300; ++i)
    if (int fd = Dial(port); fd >= 0) held.push_back(fd);
  for (int i = 0; i < 2000; ++i) host_->SendFrame("agent.run_cancel", {{"runId", "limit-" + std::to_string(i)}});
  std::this_thread::sleep_for(2s);
  for (int fd : held) ::close(fd);
  EXPECT_FALSE(d.WaitExit(100ms)) << d.Log();

  // Attested (again, if the limit cost it the connection) and answering.
  EXPECT_TRUE(WaitUntilTrue(
      [&] {
        auto conns = host_->Connections();
        return !conns.empty() && conns.back().id >= 2 && conns.back().attested && !conns.back().close_code;
      },
      90s))
      << d.Log();
  std::string answer;
  WaitUntilTrue([&] { return !(answer = BridgeAnswer(port)).empty(); }, kWait);
  EXPECT_EQ(answer.rfind("HTTP/1.1 ", 0), 0u) << "the bridge no longer answers: " << answer;
  EXPECT_FALSE(d.WaitExit(100ms)) << d.Log();
  EXPECT_EQ(d.Log().find("bearer="), std::string::npos) << "a dial error logged the bearer";
}

}  // namespace
