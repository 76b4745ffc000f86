// The MCP bridge of the real corund as a hostile local process meets it: a
// request nested 50,000 deep, and a flood of connections that never show
// the token, and a Google connector called by whoever holds the bridge's
// address. The bridge's URL (with its token) and the run's headers are what
// a run's agent is given; a stand-in for Claude Code records them.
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

using Headers = std::vector<std::pair<std::string, std::string>>;

// One POST on a connection of its own; status 0 when no whole answer came
// within ten seconds.
Reply Post(int port, const std::string& path, const std::string& body, const Headers& headers = {}) {
  Reply r;
  int fd = Dial(port);
  if (fd < 0) return r;
  const timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string extra;
  for (const auto& [name, value] : headers) extra += name + ": " + value + "\r\n";
  const std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nContent-Type: application/json\r\nConnection: close\r\n" + extra +
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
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

  // Invokes a run of the agent that stays open (the stand-in hangs after
  // its start) and answers its Gmail server's entry as its MCP file gives
  // it to the program: the URL and the run's headers.
  Json HeldRun(const std::string& run, const std::string& agent, const std::string& server) {
    EXPECT_FALSE(conntest::WriteStandInClaude(
        dir_ + "/bin", "FAKE_CLAUDE_LOG='" + dir_ + "/claude.log' FAKE_CLAUDE_MODE=hang"));
    const size_t before = LogLines().size();
    EXPECT_TRUE(host_->SendFrame("global_agent.invoke",
                                 {{"runId", run},         {"globalAgentId", agent},   {"globalAgentName", "Ada"},
                                  {"channelId", "ch-1"},  {"messageId", "m-" + run},  {"userContent", "hello"},
                                  {"providerId", ""},     {"baseUrl", ""},            {"modelId", ""},
                                  {"apiKeyEnv", ""},      {"runtime", "claude_code"}, {"systemPrompt", ""},
                                  {"tools", Json::array()}}));
    for (int i = 0; i < 1000 && LogLines().size() == before; ++i) std::this_thread::sleep_for(10ms);
    const std::vector<Json> lines = LogLines();
    if (lines.size() == before) {
      ADD_FAILURE() << "run " << run << " did not start: " << daemon_->Log();
      return Json();
    }
    Json config = Json::parse(lines.back().value("mcp_config", ""), nullptr, false);
    if (!config.is_object() || !config["mcpServers"].contains(server)) {
      ADD_FAILURE() << "no " << server << " in " << lines.back().dump();
      return Json();
    }
    return config["mcpServers"][server];
  }

  std::vector<Json> LogLines() {
    std::vector<Json> out;
    auto log = base::ReadFile(dir_ + "/claude.log");
    if (!log.ok()) return out;
    for (size_t at = 0; at < log->size();) {
      const size_t end = log->find('\n', at);
      out.push_back(Json::parse(log->substr(at, end - at), nullptr, false));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return out;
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

// The path of a server entry's URL on the bridge, and its headers.
std::string PathOf(const Json& server) {
  const std::string url = server.value("url", "");
  const size_t host_end = url.find('/', std::string("http://").size());
  return host_end == std::string::npos ? "" : url.substr(host_end);
}

Headers HeadersOf(const Json& server) {
  Headers out;
  if (server.contains("headers"))
    for (const auto& [name, value] : server["headers"].items()) out.emplace_back(name, value.get<std::string>());
  return out;
}

// A Google write ends with its request: the agent gives up on a send_email
// while its access token is still being minted, and the message is never
// sent, not even once the token has come. The same call waited for is sent.
TEST_F(CorundBridge, GoogleWriteWhoseRequestEndedIsNeverSent) {
  testhost::GoogleAPIs google(*host_);
  ConnectGmail("gc-1");
  if (HasFatalFailure()) return;
  const Json gmail = HeldRun("run-g", "agent-g", "gmail-work");
  if (HasFailure()) return;
  const std::string google_path = PathOf(gmail);
  ASSERT_EQ(google_path, path_ + "/google/gc-1");
  std::string run_headers;
  for (const auto& [name, value] : HeadersOf(gmail)) run_headers += name + ": " + value + "\r\n";
  const std::string send = Rpc("tools/call", R"({"name":"send_email","arguments":{"to":"ann@example.com",)"
                                             R"("subject":"Hi","body":"Hello"}})");
  google.PushMint(testhost::Response::Json(200, {{"accessToken", "slow-token"}, {"expiresIn", 3600}}), 1500ms);
  int fd = Dial(port_);
  ASSERT_GE(fd, 0);
  SendQuietly(fd, "POST " + google_path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                      run_headers + "Content-Length: " + std::to_string(send.size()) + "\r\n\r\n" + send);
  for (int i = 0; i < 500 && google.MintCalls() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(google.MintCalls(), 1) << daemon_->Log();
  ::close(fd);  // the agent gives up
  std::this_thread::sleep_for(2500ms);  // the mint answers after 1.5 s
  EXPECT_TRUE(google.StoredMessages().empty());
  for (const auto& call : google.Calls()) EXPECT_EQ(call.path.find("/send"), std::string::npos) << call.path;

  Reply r = Post(port_, google_path, send, HeadersOf(gmail));
  EXPECT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(google.StoredMessages().size(), 1u) << r.body;
  EXPECT_EQ(google.StoredMessages()[0].kind, "send");
}

// A Google connector serves only the run that calls it, with that run's
// own credential from its MCP file: a call with no run and no credential
// (what any holder of the bridge address can send), one naming the run
// with another live run's credential, and another agent's run with its own
// credential are refused as chat tool calls are, and reach no Google API.
TEST_F(CorundBridge, GoogleConnectorServesOnlyItsOwnRun) {
  testhost::GoogleAPIs google(*host_);
  google.AddMessage(testhost::GoogleAPIs::PlainMessage("m1", "t1", "Ann <ann@example.com>", "Plans", "Draft"));
  ConnectGmail("gc-1");
  if (HasFatalFailure()) return;
  const Json gmail = HeldRun("run-g", "agent-g", "gmail-work");
  const Json other = HeldRun("run-o", "agent-c", "kelvane-chat-bridge");
  if (HasFailure()) return;
  const Headers own = HeadersOf(gmail), others = HeadersOf(other);
  std::string own_run, others_credential;
  for (const auto& [name, value] : own)
    if (name == "X-Kelvane-Run-Id") own_run = value;
  for (const auto& [name, value] : others)
    if (name == "Authorization") others_credential = value;
  ASSERT_EQ(own_run, "run-g") << gmail.dump();
  ASSERT_FALSE(others_credential.empty()) << other.dump();
  const std::string search = Rpc("tools/call", R"({"name":"search_threads","arguments":{}})", "7");

  struct Case {
    std::string what;
    Headers headers;
    std::string refusal;  // a part of the error's data; empty when served
  };
  const Case rows[] = {
      {"no run and no credential", {}, "the call names no run of this daemon"},
      {"the run with another run's credential",
       {{"X-Kelvane-Run-Id", "run-g"}, {"Authorization", others_credential}},
       "the call does not carry run \"run-g\"'s credential"},
      {"another agent's run with its own credential", others,
       "connector \"gc-1\" is not one of run \"run-o\"'s agent's connectors"},
      {"the run's own call", own, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const size_t google_calls = google.Calls().size();
    Reply r = Post(port_, PathOf(gmail), search, row.headers);
    EXPECT_EQ(r.status, 200) << r.body;
    Json j = Json::parse(r.body, nullptr, false);
    EXPECT_EQ(j["id"], 7) << r.body;
    if (row.refusal.empty()) {
      EXPECT_FALSE(j.contains("error")) << r.body;
      EXPECT_NE(j["result"]["content"][0].value("text", "").find("Plans"), std::string::npos) << r.body;
      EXPECT_GT(google.Calls().size(), google_calls);
      continue;
    }
    EXPECT_EQ(j["error"]["code"], -32600) << r.body;
    EXPECT_EQ(j["error"]["message"], "invalid request") << r.body;
    EXPECT_NE(j["error"].value("data", "").find(row.refusal), std::string::npos) << r.body;
    EXPECT_EQ(google.Calls().size(), google_calls);
  }
}

}  // namespace
