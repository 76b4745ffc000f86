// The connection's pieces in process: URL forms, the websocket client
// against the test host, the write path and the dispatcher's scaffold gate.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "agentproto/global_agent.h"
#include "base/sync.h"
#include "daemon/connection.h"
#include "daemon/connection_urls.h"
#include "daemon/daemon.h"
#include "daemon/dispatch.h"
#include "daemon/write_path.h"
#include "testhost/testhost.h"

namespace {

using namespace std::chrono_literals;
using namespace corund::daemon;

TEST(HostURLs, ConversionsBetweenHostConnectURLAndRestBase) {
  struct Case {
    std::string host, ws, connect, rest;
  };
  const Case cases[] = {
      {"https://example.com:8443/base/", "wss://example.com:8443/base/",
       "wss://example.com:8443/base/api/internal/corund/connect", "https://example.com:8443/base"},
      {"http://127.0.0.1:4317", "ws://127.0.0.1:4317", "ws://127.0.0.1:4317/api/internal/corund/connect",
       "http://127.0.0.1:4317"},
      {"HTTPS://h/", "wss://h/", "wss://h/api/internal/corund/connect", "https://h"},
      {"wss://h/p//?x=1", "wss://h/p//?x=1", "wss://h/p/api/internal/corund/connect?x=1", "wss://h/p"},
      {"ws://[::1]:9/", "ws://[::1]:9/", "ws://[::1]:9/api/internal/corund/connect", "http://[::1]:9"},
  };
  for (const auto& c : cases) {
    auto ws = HTTPToWS(c.host);
    ASSERT_TRUE(ws.ok()) << c.host << ": " << ws.error().Message();
    EXPECT_EQ(*ws, c.ws) << c.host;
    auto connect = CorundConnectURL(*ws);
    ASSERT_TRUE(connect.ok());
    EXPECT_EQ(*connect, c.connect) << c.host;
    if (c.host.rfind("wss://h/p", 0) != 0) {
      EXPECT_EQ(HostHTTPBase(*connect), c.rest) << c.host;
    }
  }
  EXPECT_EQ(HostHTTPBase(""), "");
  auto ftp = HTTPToWS("ftp://example.com");
  ASSERT_FALSE(ftp.ok());
  EXPECT_EQ(ftp.error().Message(), "invalid --host scheme \"ftp\" (want http/https)");
}

TEST(HostURLs, DialURLCarriesTicketFirstAndSessionLater) {
  const std::string connect = "ws://h/api/internal/corund/connect?z=1&a=2";
  EXPECT_EQ(*DialURL(connect, "tk", "", ""), "ws://h/api/internal/corund/connect?a=2&ticket=tk&z=1");
  EXPECT_EQ(*DialURL(connect, "tk", "b e", ""), "ws://h/api/internal/corund/connect?a=2&ticket=tk&z=1");
  EXPECT_EQ(*DialURL(connect, "tk", "b/e", "s1"), "ws://h/api/internal/corund/connect?a=2&bearer=b%2Fe&session_id=s1&z=1");
  EXPECT_EQ(WithoutQuery("ws://h/x?ticket=secret"), "ws://h/x");
}

TEST(HostURLs, ProxyFromTheEnvironment) {
  std::map<std::string, std::string> env = {{"HTTPS_PROXY", "http://proxy:3128"},
                                            {"http_proxy", "proxy2:8080"},
                                            {"NO_PROXY", "internal.example, .corp:443"}};
  auto get = [&](const std::string& k) { return env.count(k) ? env[k] : std::string(); };
  EXPECT_EQ(ProxyForURL("wss", "host.example", get), "http://proxy:3128");
  EXPECT_EQ(ProxyForURL("ws", "host.example", get), "proxy2:8080");
  EXPECT_EQ(ProxyForURL("wss", "internal.example", get), "");
  EXPECT_EQ(ProxyForURL("wss", "a.internal.example", get), "");
  EXPECT_EQ(ProxyForURL("wss", "x.corp", get), "");
  EXPECT_EQ(ProxyForURL("wss", "127.0.0.1", get), "");  // loopback is never proxied
  EXPECT_EQ(ProxyForURL("wss", "localhost", get), "");
}

TEST(ConnectionRules, StaleTicketErrorsAndSessionColour) {
  EXPECT_TRUE(isStaleTicketError(base::Error::New("attest: read session.registered: websocket: close 4401")));
  EXPECT_TRUE(isStaleTicketError(base::Error::New("x attest_failed y")));
  EXPECT_FALSE(isStaleTicketError(base::Error::New("dial ws://h: connect: refused")));
  EXPECT_FALSE(isStaleTicketError(base::Error()));
  // FNV-1a of nothing is the offset basis, 2166136261 % 12 == 1.
  EXPECT_EQ(SessionColor(""), "#ec4899");
  // "a": (2166136261 ^ 97) * 16777619 mod 2^32 = 3826002220, % 12 == 4.
  EXPECT_EQ(SessionColor("a"), "#f97316");
}

class HostConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = testhost::TestHost::Start();
    ASSERT_TRUE(h.ok());
    host_ = std::move(*h);
    url_ = "ws://127.0.0.1:" + std::to_string(host_->Port()) + testhost::kConnectPath;
  }
  std::unique_ptr<testhost::TestHost> host_;
  std::string url_;
};

TEST_F(HostConnTest, RefusedUpgradeNamesTheStatus) {
  host_->RefuseUpgrades(1, 503);
  auto c = HostConn::Dial(url_, {});
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().Message().find("bad handshake (HTTP 503)"), std::string::npos) << c.error().Message();
}

TEST_F(HostConnTest, PeerCloseCarriesCodeAndReasonAndReadLimitTimesOut) {
  host_->ScriptAttest({testhost::Attest::kSilent, testhost::Attest::kSilent});
  auto c = HostConn::Dial(url_, {});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto timed = (*c)->Read(200ms);
  ASSERT_FALSE(timed.ok());
  EXPECT_TRUE(timed.error().Is(ErrIOTimeout()));

  auto c2 = HostConn::Dial(url_, {});
  ASSERT_TRUE(c2.ok());
  ASSERT_TRUE(host_->WaitConnection([](const testhost::Connection& k) { return k.id == 2; }, 10s));
  ASSERT_TRUE(host_->Close(4401, "attest_failed: ticket expired", 2));
  auto r = (*c2)->Read(10s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "websocket: close 4401: attest_failed: ticket expired");
}

TEST_F(HostConnTest, ConcurrentWritesArriveWhole) {
  host_->ScriptAttest({testhost::Attest::kSilent});
  auto c = HostConn::Dial(url_, {});
  ASSERT_TRUE(c.ok());
  HostConnPtr conn = *c;
  constexpr int kPerTask = 50;
  auto writer = [&](char tag) {
    for (int i = 0; i < kPerTask; i++) {
      std::string payload(2000 + i, tag);
      ASSERT_FALSE(WriteRaw(conn, "{\"event\":\"device:t\",\"data\":\"" + payload + "\"}"));
    }
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  for (int i = 0; i < 100 && host_->Frames().size() < 2 * kPerTask; i++) std::this_thread::sleep_for(50ms);
  auto frames = host_->Frames();
  ASSERT_EQ(frames.size(), 2u * kPerTask);
  for (const auto& f : frames) {
    ASSERT_TRUE(f.device);
    std::string data = f.payload.get<std::string>();
    EXPECT_EQ(data.find_first_not_of(data[0]), std::string::npos);  // one writer's bytes only
  }
}

TEST(WritePath, DeviceEventsNeedAnAttestedConnection) {
  Daemon d;
  EXPECT_TRUE(SendDeviceEvent(&d, "device:fs:response", "{}").Is(ErrNotConnected()));
  EXPECT_TRUE(SendDeviceEvent(nullptr, "device:fs:response", "{}").Is(ErrNotConnected()));
  EXPECT_EQ(LiveWSConn(&d), nullptr);
}

// The scaffold gate: later frames of one agent wait for its scaffold.
class ScaffoldGate : public ::testing::Test {
 protected:
  void SetUp() override {
    d_.RegisterFrameHandler<agentproto::GlobalAgentScaffold>(
        [this](Daemon&, const HostConnPtr&, const agentproto::GlobalAgentScaffold& s) {
          Note("scaffold " + s.Slug + " start");
          release_.Wait();
          Note("scaffold " + s.Slug + " end");
        });
    d_.RegisterFrameHandler<agentproto::AgentWake>(
        [this](Daemon&, const HostConnPtr&, const agentproto::AgentWake& w) { Note("wake " + w.GlobalAgentID); });
  }
  void TearDown() override {
    release_.Raise();
    SetScaffoldWaitForTesting(0ms);
    std::this_thread::sleep_for(50ms);  // let handler tasks finish before the hub goes
  }
  void Note(const std::string& s) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(s);
    cv_.notify_all();
  }
  bool WaitEvent(const std::string& s, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return std::find(events_.begin(), events_.end(), s) != events_.end(); });
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  static std::shared_ptr<const agentproto::Typed> Scaffold(std::string agent, std::string slug) {
    auto s = std::make_shared<agentproto::GlobalAgentScaffold>();
    s->GlobalAgentID = std::move(agent);
    s->Slug = std::move(slug);
    return s;
  }
  static std::shared_ptr<const agentproto::Typed> Wake(std::string agent) {
    auto w = std::make_shared<agentproto::AgentWake>();
    w->GlobalAgentID = std::move(agent);
    return w;
  }

  Daemon d_;
  base::Signal release_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

TEST_F(ScaffoldGate, WakeWaitsForTheScaffoldOfItsAgentOnly) {
  dispatchFrame(d_, nullptr, Scaffold("ag1", "s1"));
  ASSERT_TRUE(WaitEvent("scaffold s1 start", 10s));
  dispatchFrame(d_, nullptr, Wake("ag1"));
  dispatchFrame(d_, nullptr, Wake("ag2"));
  dispatchFrame(d_, nullptr, Wake(""));
  EXPECT_TRUE(WaitEvent("wake ag2", 10s));  // another agent is never held
  EXPECT_TRUE(WaitEvent("wake ", 10s));     // no agent id: no gate
  EXPECT_FALSE(WaitEvent("wake ag1", 300ms));
  release_.Raise();
  ASSERT_TRUE(WaitEvent("wake ag1", 10s));
  auto ev = Events();
  auto pos = [&](const std::string& s) { return std::find(ev.begin(), ev.end(), s) - ev.begin(); };
  EXPECT_LT(pos("scaffold s1 end"), pos("wake ag1"));
  // The gate is forgotten once its scaffold is done.
  for (int i = 0; i < 100; i++) {
    {
      std::lock_guard<std::mutex> lock(d_.frameHandlers.scaffoldMu);
      if (d_.frameHandlers.scaffolds.empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard<std::mutex> lock(d_.frameHandlers.scaffoldMu);
  EXPECT_TRUE(d_.frameHandlers.scaffolds.empty());
}

TEST_F(ScaffoldGate, AStuckScaffoldHoldsTheWakeOnlyForTheWait) {
  SetScaffoldWaitForTesting(300ms);
  dispatchFrame(d_, nullptr, Scaffold("ag1", "slow"));
  ASSERT_TRUE(WaitEvent("scaffold slow start", 10s));
  auto start = std::chrono::steady_clock::now();
  dispatchFrame(d_, nullptr, Wake("ag1"));
  ASSERT_TRUE(WaitEvent("wake ag1", 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  auto ev = Events();
  EXPECT_EQ(std::find(ev.begin(), ev.end(), "scaffold slow end"), ev.end());
}

TEST_F(ScaffoldGate, SecondScaffoldWaitsForTheFirst) {
  dispatchFrame(d_, nullptr, Scaffold("ag1", "A"));
  ASSERT_TRUE(WaitEvent("scaffold A start", 10s));
  dispatchFrame(d_, nullptr, Scaffold("ag1", "B"));
  dispatchFrame(d_, nullptr, Wake("ag1"));
  EXPECT_FALSE(WaitEvent("scaffold B start", 300ms));
  release_.Raise();  // both scaffolds may now finish, in order
  ASSERT_TRUE(WaitEvent("wake ag1", 10s));
  auto ev = Events();
  auto pos = [&](const std::string& s) { return std::find(ev.begin(), ev.end(), s) - ev.begin(); };
  EXPECT_LT(pos("scaffold A end"), pos("scaffold B start"));
  EXPECT_LT(pos("scaffold B end"), pos("wake ag1"));
}

}  // namespace
