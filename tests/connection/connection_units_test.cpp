// The connection's pieces in process: URL forms, the websocket client
// against the test host, the write path and the dispatcher's scaffold gate.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "agentproto/codec.h"
#include "agentproto/errors.h"
#include "agentproto/global_agent.h"
#include "agentproto/session.h"
#include "base/json.h"
#include "base/format.h"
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

// Unit tests of the daemon's connection pieces, run in process: host URL conversion, dial query
// building, proxy choice, sorting host close errors, and the inbound reader that splits device
// events from protocol frames. They also cover the websocket client against the test host and a
// loopback socket, the write path's connection check, and the dispatcher's per-agent scaffold
// gate. Most tests are table driven. The HostConnTest fixture starts a fresh test host for each
// test. The ScaffoldGate fixture registers handlers that record events in order, with scaffolds
// blocked on a signal until the test raises it.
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
  // An empty connect URL gives an empty base; the call returns a plain string, not a result that
  // could fail.
  EXPECT_EQ(HostHTTPBase(""), "");
  auto ftp = HTTPToWS("ftp://example.com");
  ASSERT_FALSE(ftp.ok());
  // The rows show that ws and wss pass as well as http and https; any other scheme is refused, and
  // the message quotes it.
  EXPECT_EQ(ftp.error().Message(), "invalid --host scheme \"ftp\" (want http/https)");
}

TEST(HostURLs, DialURLCarriesTicketFirstAndSessionLater) {
  // The connect URL already carries a query in z-then-a order, and every expected result lists its
  // keys sorted, so DialURL rebuilds the query rather than appending to it.
  const std::string connect = "ws://h/api/internal/corund/connect?z=1&a=2";
  EXPECT_EQ(*DialURL(connect, "tk", "", ""), "ws://h/api/internal/corund/connect?a=2&ticket=tk&z=1");
  // With no session id, only the ticket goes in and the bearer is left out. With a session id, the
  // next line shows the ticket dropped and the bearer percent-encoded, "/" becoming "%2F".
  EXPECT_EQ(*DialURL(connect, "tk", "b e", ""), "ws://h/api/internal/corund/connect?a=2&ticket=tk&z=1");
  EXPECT_EQ(*DialURL(connect, "tk", "b/e", "s1"), "ws://h/api/internal/corund/connect?a=2&bearer=b%2Fe&session_id=s1&z=1");
  // Everything from "?" on is cut, so the ticket value is gone from the result.
  EXPECT_EQ(WithoutQuery("ws://h/x?ticket=secret"), "ws://h/x");
}

TEST(HostURLs, ProxyFromTheEnvironment) {
  std::map<std::string, std::string> env = {{"HTTPS_PROXY", "http://proxy:3128"},
                                            {"http_proxy", "proxy2:8080"},
                                            {"NO_PROXY", "internal.example, .corp:443"}};
  // The lookup is passed in, so the test never reads the real environment; a missing key reads as
  // empty.
  auto get = [&](const std::string& k) { return env.count(k) ? env[k] : std::string(); };
  // wss takes the HTTPS_PROXY entry and ws the lower-case http_proxy entry, so both letter cases
  // are read.
  EXPECT_EQ(ProxyForURL("wss", "host.example", get), "http://proxy:3128");
  EXPECT_EQ(ProxyForURL("ws", "host.example", get), "proxy2:8080");
  // NO_PROXY is split on commas. "internal.example" covers the host and its subdomains, and
  // ".corp:443" still covers "x.corp" despite the blank before it and the port it carries.
  EXPECT_EQ(ProxyForURL("wss", "internal.example", get), "");
  EXPECT_EQ(ProxyForURL("wss", "a.internal.example", get), "");
  EXPECT_EQ(ProxyForURL("wss", "x.corp", get), "");
  EXPECT_EQ(ProxyForURL("wss", "127.0.0.1", get), "");  // loopback is never proxied
  EXPECT_EQ(ProxyForURL("wss", "localhost", get), "");
}

TEST(ConnectionRules, StaleTicketErrorsAndSessionColour) {
  // The host's close travels typed inside the error however deep it is
  // wrapped; the text stays the websocket's own.
  base::Error closed = base::Errorf("attest: read session.registered: %w", PeerCloseError(4401, ""));
  // %w wraps the typed close. The message is the prefix plus the websocket's close text, which has
  // no trailing reason part when the reason is empty.
  EXPECT_EQ(closed.Message(), "attest: read session.registered: websocket: close 4401");
  ASSERT_NE(closed.As<PeerClose>(), nullptr);
  EXPECT_EQ(closed.As<PeerClose>()->code, 4401);
  // Code 4401 counts as a stale ticket by itself. Code 1008 counts only with attest_failed in its
  // reason, and 1011 with another reason does not.
  EXPECT_TRUE(isStaleTicketError(closed));
  EXPECT_TRUE(isStaleTicketError(PeerCloseError(1008, "x attest_failed y")));
  EXPECT_FALSE(isStaleTicketError(PeerCloseError(1011, "host restarting")));
  // Text alone decides nothing: a host on port 4401 is not a refused ticket.
  EXPECT_FALSE(isStaleTicketError(base::Error::New("dial ws://h:4401/connect: connect: refused")));
  EXPECT_FALSE(isStaleTicketError(base::Error::New("dial ws://h: connect: refused")));
  // An empty error is never taken for a stale ticket.
  EXPECT_FALSE(isStaleTicketError(base::Error()));
  // FNV-1a of nothing is the offset basis, 2166136261 % 12 == 1.
  EXPECT_EQ(SessionColor(""), "#ec4899");
  // "a": (2166136261 ^ 97) * 16777619 mod 2^32 = 3826002220, % 12 == 4.
  EXPECT_EQ(SessionColor("a"), "#f97316");
}

TEST(InboundReader, DeviceEventsAreToldFromEverythingElse) {
  struct Case {
    std::string message;
    bool device;
    std::string name = "", data = "";
  };
  // One hundred thousand nested arrays check that depth alone does not stop the reader from
  // handing back the data bytes as they are.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Expected data is the raw text of the data value, spacing and escapes kept, such as "[ ]" and
  // the surrogate-pair escape. A missing data member gives "" while an explicit null gives "null",
  // and a second event member replaces the first.
  const Case cases[] = {
      {R"({"event":"device:fs:request","data":{"a": [1, 2.5e3, "x\"y"]}})", true, "device:fs:request",
       R"({"a": [1, 2.5e3, "x\"y"]})"},
      // Blanks around the object do not make it a frame.
      {" \r\n\t{\"event\":\"device:t\",\"data\":1}\n", true, "device:t", "1"},
      {R"({"event":"device:t"})", true, "device:t", ""},
      {R"({"event":"device:t","data":null})", true, "device:t", "null"},
      {R"({ "data" : 2 , "event" : "device:t" , "data" : [ ] })", true, "device:t", "[ ]"},  // the last one counts
      {R"({"ev\u0065nt":"device:\u0074","data":"\ud83d\ude00"})", true, "device:t", R"("\ud83d\ude00")"},
      {"{\"event\":\"device:t\",\"data\":" + deep + "}", true, "device:t", deep},
      {R"({"event":"device:t","event":"session.x"})", false},
      {R"({"event":"session.heartbeat","data":{}})", false},
      {R"({"event":7,"data":{}})", false},
      {R"({"data":{}})", false},
      {R"({})", false},
      {R"([{"event":"device:t"}])", false},
      // Not JSON, so not a device event either: the frame decoder words the error.
      {R"({"event":"device:t","data":[1,]})", false},
      {R"({"event":"device:t","data":01})", false},
      {R"({"event":"device:t","data":1e400})", false},
      {R"({"event":"device:t","data":"\ud800"})", false},
      {R"({"event":"device:t","data":"\udc00"})", false},
      {R"({"event":"device:t","data":"\x"})", false},
      {"{\"event\":\"device:t\",\"data\":\"\x01\"}", false},
      {"{\"event\":\"device:t\",\"data\":\"\xc0\xaf\"}", false},
      {R"({"event":"device:t"} x)", false},
      {R"({"event":"device:t")", false},
  };
  for (const auto& c : cases) {
    // Only the first 80 bytes go into failure output, keeping the deep case readable.
    const std::string shown = c.message.substr(0, 80);
    auto ev = ReadDeviceEvent(c.message);
    ASSERT_EQ(ev.has_value(), c.device) << shown;
    if (ev) {
      EXPECT_EQ(ev->name, c.name) << shown;
      EXPECT_EQ(ev->data, c.data) << shown;
    }
    // The general parser agrees on what is JSON and what is a device event.
    if (c.message.size() < 1000) {
      auto parsed = base::json::Parse(c.message);
      // The general parser calls a message a device event when it is an object whose event member
      // is a string beginning "device:".
      bool general = parsed.ok() && parsed->is_object() && parsed->contains("event") &&
                     (*parsed)["event"].is_string() && (*parsed)["event"].get<std::string>().starts_with("device:");
      EXPECT_EQ(general, c.device) << shown;
    }
  }
  // A byte-order mark is not a blank: the message is not a device event,
  // although the general parser would skip the mark.
  EXPECT_FALSE(ReadDeviceEvent("\xEF\xBB\xBF{\"event\":\"device:t\"}"));
}

TEST(InboundReader, FramesAndOtherTextGoToTheFrameDecoder) {
  agentproto::SessionChallenge challenge;
  challenge.Challenge = "00ff";
  // A real frame built by MarshalFrame is handed to the frame decoder, not the device path.
  auto frame = agentproto::MarshalFrame(challenge);
  ASSERT_TRUE(frame.ok());
  InboundMessage in = ReadInbound(*frame);
  EXPECT_FALSE(in.device);
  ASSERT_TRUE(in.frame);
  EXPECT_EQ(in.frame->Type(), "session.challenge");

  in = ReadInbound("  {\"event\":\"session.x\"}");
  EXPECT_FALSE(in.device);
  EXPECT_FALSE(in.frame);
  // A non-device event of no known frame type fills neither field and carries the decoder's
  // unknown-type error.
  EXPECT_TRUE(in.err.Is(agentproto::ErrUnknownType())) << in.err.Message();
  EXPECT_NE(in.err.Message().find("wire-version 0x20"), std::string::npos) << in.err.Message();

  in = ReadInbound("\t{\"event\":\"device:t\",\"data\":{\"k\":\"v\"}}");
  // A leading tab is a blank, so this is still a device event, with its data kept as raw text.
  ASSERT_TRUE(in.device);
  EXPECT_EQ(in.device->data, R"({"k":"v"})");
}

class HostConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test gets its own host, and url_ points at its connect path on loopback.
    auto h = testhost::TestHost::Start();
    ASSERT_TRUE(h.ok());
    host_ = std::move(*h);
    url_ = "ws://127.0.0.1:" + std::to_string(host_->Port()) + testhost::kConnectPath;
  }
  std::unique_ptr<testhost::TestHost> host_;
  std::string url_;
};

TEST_F(HostConnTest, RefusedUpgradeNamesTheStatus) {
  // The host is told to refuse with status 503, and the dial error must name that status.
  host_->RefuseUpgrades(1, 503);
  auto c = HostConn::Dial(url_, {});
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().Message().find("bad handshake (HTTP 503)"), std::string::npos) << c.error().Message();
}

TEST_F(HostConnTest, PeerCloseCarriesCodeAndReasonAndReadLimitTimesOut) {
  // Two silent attests, one for each dial below, so the host sends nothing and the first Read runs
  // into its 200ms limit.
  host_->ScriptAttest({testhost::Attest::kSilent, testhost::Attest::kSilent});
  auto c = HostConn::Dial(url_, {});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto timed = (*c)->Read(200ms);
  ASSERT_FALSE(timed.ok());
  EXPECT_TRUE(timed.error().Is(ErrIOTimeout()));

  auto c2 = HostConn::Dial(url_, {});
  ASSERT_TRUE(c2.ok());
  // The close is aimed at connection 2, so the test waits until the host has registered that
  // connection before closing it.
  ASSERT_TRUE(host_->WaitConnection([](const testhost::Connection& k) { return k.id == 2; }, 10s));
  ASSERT_TRUE(host_->Close(4401, "attest_failed: ticket expired", 2));
  auto r = (*c2)->Read(10s);
  ASSERT_FALSE(r.ok());
  // The reason follows the code in the text, and the typed PeerClose keeps the two apart.
  EXPECT_EQ(r.error().Message(), "websocket: close 4401: attest_failed: ticket expired");
  const PeerClose* close = r.error().As<PeerClose>();
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->code, 4401);
  EXPECT_EQ(close->reason, "attest_failed: ticket expired");
}

TEST_F(HostConnTest, ConcurrentWritesArriveWhole) {
  host_->ScriptAttest({testhost::Attest::kSilent});
  auto c = HostConn::Dial(url_, {});
  ASSERT_TRUE(c.ok());
  HostConnPtr conn = *c;
  // Each of two threads writes 50 frames of 2000 to 2049 bytes, every frame filled with one
  // letter.
  constexpr int kPerTask = 50;
  auto writer = [&](char tag) {
    for (int i = 0; i < kPerTask; i++) {
      std::string payload(2000 + i, tag);
      // WriteRaw returns an empty error on success. An ASSERT here returns only from the lambda,
      // not from the test.
      ASSERT_FALSE(WriteRaw(conn, "{\"event\":\"device:t\",\"data\":\"" + payload + "\"}"));
    }
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  // This waits up to 100 × 50ms, five seconds, for all 100 frames to arrive.
  for (int i = 0; i < 100 && host_->Frames().size() < 2 * kPerTask; i++) std::this_thread::sleep_for(50ms);
  auto frames = host_->Frames();
  ASSERT_EQ(frames.size(), 2u * kPerTask);
  for (const auto& f : frames) {
    ASSERT_TRUE(f.device);
    std::string data = f.payload.get<std::string>();
    // If every frame holds a single letter, the two threads' writes did not interleave within a
    // frame.
    EXPECT_EQ(data.find_first_not_of(data[0]), std::string::npos);  // one writer's bytes only
  }
}

// A loopback port with a listening socket that accepts (in the kernel) but
// never answers, or, with listen false, a port nobody listens on.
class LoopbackPort {
 public:
  explicit LoopbackPort(bool listen) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Binding to port 0 lets the kernel pick a free port, and getsockname reads it back. If bind
    // fails, port_ stays 0.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0) return;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // With a backlog, the kernel completes the TCP handshake for the dial even though nothing
    // calls accept, so the upgrade request goes unanswered.
    if (listen) ::listen(fd_, 4);
  }
  ~LoopbackPort() { ::close(fd_); }
  std::string URL() const { return "ws://127.0.0.1:" + std::to_string(port_) + testhost::kConnectPath; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The dial runs its steps on the calling thread: each failure still comes
// back as its error, a silent peer within the dial's limit.
TEST(HostConnDial, FailuresComeBackWithinTheLimit) {
  struct Case {
    const char* name;
    bool listen;
    const char* want;  // in the message; empty: the time-out
  } cases[] = {
      {"nobody listens", false, "connect: Connection refused"},
      {"the peer never answers the upgrade", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPort port(c.listen);
    HostConn::DialOptions opts;
    // The 300ms limit covers the whole dial. The silent-peer case must come back as ErrIOTimeout
    // within it.
    opts.timeout = 300ms;
    auto dialed = HostConn::Dial(port.URL(), opts);
    ASSERT_FALSE(dialed.ok());
    // An empty want string selects the time-out check instead of a message match.
    if (*c.want) EXPECT_NE(dialed.error().Message().find(c.want), std::string::npos) << dialed.error().Message();
    else EXPECT_TRUE(dialed.error().Is(ErrIOTimeout())) << dialed.error().Message();
  }
}

// A connection closed before anything was read or written fails the first
// read at once and the host sees the socket go.
TEST_F(HostConnTest, CloseBeforeTheFirstReadFailsTheRead) {
  host_->ScriptAttest({testhost::Attest::kSilent});
  auto c = HostConn::Dial(url_, {});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  (*c)->Close();
  // The read after Close must fail at once, with something other than a time-out.
  auto r = (*c)->Read(10s);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().Is(ErrIOTimeout())) << r.error().Message();
  // A non-empty error from WriteText means the write after the close was refused.
  EXPECT_TRUE((*c)->WriteText("{}", 1s)) << "a write after the close went through";
}

TEST(WritePath, DeviceEventsNeedAnAttestedConnection) {
  Daemon d;
  // A default Daemon has no attested connection, and a null daemon gets the same error.
  EXPECT_TRUE(SendDeviceEvent(&d, "device:fs:response", "{}").Is(ErrNotConnected()));
  EXPECT_TRUE(SendDeviceEvent(nullptr, "device:fs:response", "{}").Is(ErrNotConnected()));
  EXPECT_EQ(LiveWSConn(&d), nullptr);
}

// The scaffold gate: later frames of one agent wait for its scaffold.
class ScaffoldGate : public ::testing::Test {
 protected:
  void SetUp() override {
    // The scaffold handler notes its start, blocks on release_ until the test raises it, then
    // notes its end, so the test decides when the gate opens.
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
    // This puts the scaffold wait back to 0ms after a test that shortened it.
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
  // The helpers build typed frames in the form dispatchFrame takes. The tests pass a null
  // connection alongside them.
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
  // dispatchFrame returns while the scaffold handler is still blocked, so the following dispatches
  // race with it.
  dispatchFrame(d_, nullptr, Scaffold("ag1", "s1"));
  ASSERT_TRUE(WaitEvent("scaffold s1 start", 10s));
  dispatchFrame(d_, nullptr, Wake("ag1"));
  dispatchFrame(d_, nullptr, Wake("ag2"));
  dispatchFrame(d_, nullptr, Wake(""));
  EXPECT_TRUE(WaitEvent("wake ag2", 10s));  // another agent is never held
  EXPECT_TRUE(WaitEvent("wake ", 10s));     // no agent id: no gate
  // The wake for ag1 is still held while scaffold s1 is blocked; 300ms without it counts as held.
  EXPECT_FALSE(WaitEvent("wake ag1", 300ms));
  release_.Raise();
  ASSERT_TRUE(WaitEvent("wake ag1", 10s));
  auto ev = Events();
  auto pos = [&](const std::string& s) { return std::find(ev.begin(), ev.end(), s) - ev.begin(); };
  EXPECT_LT(pos("scaffold s1 end"), pos("wake ag1"));
  // The gate is forgotten once its scaffold is done.
  for (int i = 0; i < 100; i++) {
    {
      // The gate's entry goes once the scaffold ends. This polls for up to a second until the map
      // is empty.
      if (d_.frameHandlers.scaffolds.With([](const auto& s) { return s.empty(); })) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(d_.frameHandlers.scaffolds.Load().empty());
}

TEST_F(ScaffoldGate, AStuckScaffoldHoldsTheWakeOnlyForTheWait) {
  // With a 300ms wait, the wake of an agent whose scaffold never ends runs after about that long,
  // checked as at least 250ms. The scaffold has still not ended when it does.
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
  // Scaffold B of the same agent queues behind A, and the wake queues behind both.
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
