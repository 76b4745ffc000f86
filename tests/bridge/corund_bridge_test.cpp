// The MCP bridge of the real corund as a hostile local process meets it: a
// request nested 50,000 deep, and a flood of connections that never show
// the token. The bridge's URL (with its token) is what a run's agent is
// given; a stand-in for Claude Code records it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <thread>

#include "base/files.h"
#include "connection/corund_host_test.h"
#include "connection/daemon_process.h"
#include "testhost/google_apis.h"
#include "testhost/testhost.h"
#include "connection/stand_in_claude.h"
#include "connection/stand_in_daemon_test.h"

namespace {

using namespace std::chrono_literals;
using conntest::DaemonProcess;
using conntest::kWait;
using testhost::Json;
using testhost::TestHost;

// A connected loopback socket, -1 when the connect fails.
int Dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  ::close(fd);
  return -1;
}

// A hostile peer's write: the daemon may have closed the connection, which
// is what it should do, so a failure is no concern of the test.
void SendQuietly(int fd, const std::string& text) { (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

struct Reply {
  int status = 0;
  std::string body;
};

// One POST on a connection of its own; status 0 when no whole answer came
// within ten seconds.
Reply Post(int port, const std::string& path, const std::string& body) {
  Reply r;
  int fd = Dial(port);
  if (fd < 0) return r;
  const timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
  size_t sent = 0;
  while (sent < req.size()) {
    const ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string got;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    const size_t head_end = got.find("\r\n\r\n");
    if (head_end == std::string::npos) continue;
    std::string head = got.substr(0, head_end);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t cl = head.find("content-length:");
    if (cl == std::string::npos) continue;
    const size_t length = std::strtoul(head.c_str() + cl + 15, nullptr, 10);
    if (got.size() < head_end + 4 + length) continue;
    if (got.rfind("HTTP/1.1 ", 0) == 0) r.status = std::atoi(got.c_str() + 9);
    r.body = got.substr(head_end + 4, length);
    break;
  }
  ::close(fd);
  return r;
}

std::string Rpc(const std::string& method, const std::string& params = "", const std::string& id = "1") {
  std::string s = R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + "\"";
  if (!params.empty()) s += R"(,"params":)" + params;
  return s + "}";
}

class CorundBridge : public conntest::StandInDaemonTest {
 protected:
  void SetUp() override {
    StandInDaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(conntest::WriteStandInClaude(dir_ + "/bin", "FAKE_CLAUDE_LOG='" + dir_ + "/claude.log'"));
    daemon_ = std::make_unique<DaemonProcess>(host_->URL(), "ticket-1",
                                              std::vector<std::string>{"--heartbeat", "10s", "--mcp-port", "0"},
                                              std::map<std::string, std::string>{{"PATH", dir_ + "/bin:/usr/bin:/bin"},
                                                                                 {"XDG_CONFIG_HOME", dir_ + "/xdg"},
                                                                                 {"CORUND_GOOGLE_API_URL", host_->URL()}},
                                              false, launch_);
    ASSERT_TRUE(daemon_->started());
    auto conn = host_->WaitConnection([](const testhost::Connection& c) { return c.attested; }, kWait);
    ASSERT_TRUE(conn) << daemon_->Log();
    LearnBridgeURL(conn->id);
  }

  // An invoked Claude Code run hands the stand-in the bridge's URL.
  void LearnBridgeURL(int conn) {
    ASSERT_TRUE(host_->SendFrame("global_agent.invoke",
                                 {{"runId", "run-1"},    {"globalAgentId", "agent-c"}, {"globalAgentName", "Ann"},
                                  {"channelId", "ch-1"}, {"messageId", "m-1"},         {"userContent", "hello"},
                                  {"providerId", ""},    {"baseUrl", ""},              {"modelId", ""},
                                  {"apiKeyEnv", ""},     {"runtime", "claude_code"},   {"systemPrompt", ""},
                                  {"tools", Json::array()}},
                                 conn));
    ASSERT_TRUE(host_->WaitFrame(
        [](const testhost::Frame& f) { return f.type == "run.close" && f.payload.value("runId", "") == "run-1"; },
        kWait))
        << daemon_->Log();
    auto log = base::ReadFile(dir_ + "/claude.log");
    ASSERT_TRUE(log.ok() && !log->empty());
    Json line = Json::parse(log->substr(0, log->find('\n')), nullptr, false);
    Json config = Json::parse(line.value("mcp_config", ""), nullptr, false);
    ASSERT_TRUE(config.is_object()) << *log;
    const std::string url = config["mcpServers"]["kelvane-chat-bridge"].value("url", "");
    const std::string prefix = "http://127.0.0.1:";
    ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
    port_ = std::atoi(url.c_str() + prefix.size());
    path_ = url.substr(url.find('/', prefix.size()));
    ASSERT_GT(port_, 0) << url;
  }

  // A Gmail connector with its refresh token stored, on a scaffolded agent.
  void ConnectGmail(const std::string& connector) {
    ASSERT_TRUE(host_->SendFrame("connector.secret_set", {{"connectorId", connector},
                                                          {"values", {{"refresh_token", "rt-1"}}},
                                                          {"requestId", "s-1"}}));
    auto stored = host_->WaitFrame(
        [](const testhost::Frame& f) {
          return f.type == "connector.secret_set_resp" && f.payload.value("requestId", "") == "s-1";
        },
        kWait);
    ASSERT_TRUE(stored && stored->payload.value("ok", false)) << daemon_->Log();
    const Json entry = {{"id", connector},
                        {"key", "gmail-work"},
                        {"name", "gmail-work"},
                        {"kind", "google"},
                        {"google", {{"service", "gmail"}, {"account", "me@example.com"}}}};
    ASSERT_TRUE(host_->SendFrame("global_agent.scaffold",
                                 {{"runId", "run-sc"}, {"globalAgentId", "agent-g"}, {"slug", "ada"}, {"name", "Ada"},
                                  {"description", "Works with Google"}, {"runtime", "claude_code"},
                                  {"connectors", Json::array({entry})}}));
    ASSERT_TRUE(daemon_->WaitLog("global_agent.scaffold done", kWait)) << daemon_->Log();
  }

  // Five pings with the token, each answered within a second, while 600
  // idle connections and 500 that dribble a wrong-token header are open.
  void ExpectTokenAnsweredUnderFlood();

  conntest::Launch launch_;  // how the daemon is started
  int port_ = 0;
  std::string path_;  // "/mcp/<token>"
};

// The daemon may open only 512 descriptors: fewer than the flood's
// connections.
class CorundBridgeFewDescriptors : public CorundBridge {
 protected:
  CorundBridgeFewDescriptors() { launch_.prefix = {"/usr/bin/prlimit", "--nofile=512:512", "--"}; }
};

// A request nested 50,000 deep in its arguments or its id is answered with
// a parse error, and the daemon serves the next request.
TEST_F(CorundBridge, DeeplyNestedRequestIsAParseErrorAndTheDaemonServesOn) {
  const std::string deep = std::string(50000, '[') + std::string(50000, ']');
  for (const std::string& body : {Rpc("tools/call", R"({"name":"kv_session_info","arguments":{"a":)" + deep + "}}"),
                                  Rpc("ping", "", deep)}) {
    Reply r = Post(port_, path_, body);
    EXPECT_EQ(r.status, 400) << daemon_->Log();
    Json j = Json::parse(r.body, nullptr, false);
    EXPECT_EQ(j["error"]["code"], -32700) << r.body;
  }
  Reply r = Post(port_, path_, Rpc("ping"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","id":1,"result":{}})");
  EXPECT_FALSE(daemon_->WaitExit(100ms)) << daemon_->Log();
}

// Local processes without the token cannot lock out the agents that hold
// it, whatever the daemon's descriptor limit.
TEST_F(CorundBridge, ConnectionsWithoutTheTokenLeaveRoomForTheToken) { ExpectTokenAnsweredUnderFlood(); }
TEST_F(CorundBridgeFewDescriptors, ConnectionsWithoutTheTokenLeaveRoomForTheToken) {
  auto limits = base::ReadFile("/proc/" + std::to_string(daemon_->pid()) + "/limits");
  ASSERT_TRUE(limits.ok());
  ASSERT_TRUE(std::regex_search(*limits, std::regex("Max open files +512 +512"))) << *limits;
  ExpectTokenAnsweredUnderFlood();
}

void CorundBridge::ExpectTokenAnsweredUnderFlood() {
  std::vector<int> idle, dribbling;
  for (int i = 0; i < 600; ++i)
    if (int fd = Dial(port_); fd >= 0) idle.push_back(fd);
  const std::string head = "POST /mcp/not-the-token HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 0; i < 500; ++i)
    if (int fd = Dial(port_); fd >= 0) {
      dribbling.push_back(fd);
      SendQuietly(fd, head.substr(0, 10));
    }
  ASSERT_EQ(idle.size() + dribbling.size(), 1100u);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    for (int fd : dribbling) SendQuietly(fd, "X-A: b\r\n");
    const auto start = std::chrono::steady_clock::now();
    Reply r = Post(port_, path_, Rpc("ping"));
    EXPECT_EQ(r.status, 200) << daemon_->Log().substr(0, 20000);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
  for (int fd : idle) ::close(fd);
  for (int fd : dribbling) ::close(fd);
  EXPECT_FALSE(daemon_->WaitExit(100ms)) << daemon_->Log();
}

// A Google write ends with its request: the agent gives up on a send_email
// while its access token is still being minted, and the message is never
// sent, not even once the token has come. The same call waited for is sent.
TEST_F(CorundBridge, GoogleWriteWhoseRequestEndedIsNeverSent) {
  testhost::GoogleAPIs google(*host_);
  ConnectGmail("gc-1");
  if (HasFatalFailure()) return;
  const std::string google_path = path_ + "/google/gc-1";
  const std::string send = Rpc("tools/call", R"({"name":"send_email","arguments":{"to":"ann@example.com",)"
                                             R"("subject":"Hi","body":"Hello"}})");
  google.PushMint(testhost::Response::Json(200, {{"accessToken", "slow-token"}, {"expiresIn", 3600}}), 1500ms);
  int fd = Dial(port_);
  ASSERT_GE(fd, 0);
  SendQuietly(fd, "POST " + google_path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                  "Content-Length: " + std::to_string(send.size()) + "\r\n\r\n" + send);
  for (int i = 0; i < 500 && google.MintCalls() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(google.MintCalls(), 1) << daemon_->Log();
  ::close(fd);  // the agent gives up
  std::this_thread::sleep_for(2500ms);  // the mint answers after 1.5 s
  EXPECT_TRUE(google.StoredMessages().empty());
  for (const auto& call : google.Calls()) EXPECT_EQ(call.path.find("/send"), std::string::npos) << call.path;

  Reply r = Post(port_, google_path, send);
  EXPECT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(google.StoredMessages().size(), 1u) << r.body;
  EXPECT_EQ(google.StoredMessages()[0].kind, "send");
}

}  // namespace
