// The chat tools through the real corund program: the line-based JSON-RPC
// face on its standard input and output, whose host calls go to the test
// host with the bearer corund started with and its session cookie, and the
// wiring of the tools into the local MCP bridge.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "connection/corund_host_test.h"
#include "connection/daemon_process.h"
#include "testhost/testhost.h"

namespace {

using namespace std::chrono_literals;
using conntest::DaemonProcess;
using testhost::Json;
using testhost::TestHost;

using conntest::kWait;
using conntest::MapsLibrary;

class CorundChatTools : public ::testing::Test {
 protected:
  void SetUp() override {
    if (conntest::CorundBinary().empty()) GTEST_SKIP() << "corund binary not built (CORUND_BINARY_DIR)";
    auto h = TestHost::Start();
    ASSERT_TRUE(h.ok()) << h.error().Message();
    host_ = std::move(*h);
  }
  std::unique_ptr<TestHost> host_;
};

// The answer line with this id, once the daemon wrote it.
std::optional<Json> Answer(const DaemonProcess& d, const std::string& id) {
  std::optional<Json> found;
  d.WaitStdout("\"id\":\"" + id + "\"", kWait);
  std::istringstream in(d.Stdout());
  std::string line;
  while (std::getline(in, line)) {
    auto j = Json::parse(line, nullptr, false);
    if (j.is_object() && j.value("id", "") == id) found = j;
  }
  return found;
}

// Without a bearer nothing is asked of the host's REST API at start-up, so
// the HTTP client's library stays out of the idle daemon until a tool
// needs it, and then serves that call.
TEST_F(CorundChatTools, HTTPClientLibraryIsLoadedOnTheFirstRequest) {
  host_->Script("POST", "/api/chat/dm/messages/agent", testhost::Response::Json(200, {{"id", "m-1"}}));
  DaemonProcess d(host_->URL(), "ticket-1", {"--mcp-port", "0"}, {{"CORUND_SESSION_COOKIE", "cookie-1"}},
                  /*stdin_pipe=*/true);
  ASSERT_TRUE(d.started());
  ASSERT_TRUE(host_->WaitConnection([](const testhost::Connection& c) { return c.attested; }, kWait)) << d.Log();
  ASSERT_TRUE(d.WriteStdin(R"({"jsonrpc":"2.0","id":"1","method":"kv_session_info"})" "\n"));
  ASSERT_TRUE(Answer(d, "1")) << d.Stdout() << d.Log();
  EXPECT_TRUE(host_->Requests().empty());
  EXPECT_FALSE(MapsLibrary(d.pid(), "libcurl.so")) << "libcurl loaded before any request";

  ASSERT_TRUE(d.WriteStdin(R"({"jsonrpc":"2.0","id":"2","method":"kv_dm_user","params":{"user":"ana","text":"hi"}})" "\n"));
  auto dm = Answer(d, "2");
  ASSERT_TRUE(dm) << d.Stdout() << d.Log();
  EXPECT_EQ((*dm)["result"], Json({{"id", "m-1"}})) << d.Log();
  auto req = host_->WaitRequest(testhost::PathIs("/api/chat/dm/messages/agent"), kWait);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Header("x-session-cookie"), "cookie-1");
  EXPECT_TRUE(MapsLibrary(d.pid(), "libcurl.so"));
}

TEST_F(CorundChatTools, StandardInputLinesAreAnsweredOnStandardOutput) {
  host_->Script("POST", "/api/chat/dm/messages/agent", testhost::Response::Json(200, {{"id", "m-1"}}));
  DaemonProcess d(host_->URL(), "ticket-1", {"--label", "desk", "--mcp-port", "0"},
                  {{"CORUND_BEARER", "start-bearer"}, {"CORUND_SESSION_COOKIE", "cookie-1"}}, /*stdin_pipe=*/true);
  ASSERT_TRUE(d.started());
  ASSERT_TRUE(d.WaitLog("chatbridge.Register: wiring MCP tool callbacks", kWait)) << d.Log();
  EXPECT_NE(d.Log().find("\"tool_count\":29"), std::string::npos) << d.Log();
  ASSERT_TRUE(host_->WaitConnection([](const testhost::Connection& c) { return c.attested; }, kWait)) << d.Log();

  ASSERT_TRUE(d.WriteStdin(R"({"jsonrpc":"2.0","id":"1","method":"kv_session_info"})" "\n"));
  auto info = Answer(d, "1");
  ASSERT_TRUE(info) << d.Stdout() << d.Log();
  EXPECT_NE(d.Stdout().find(R"({"jsonrpc":"2.0","id":"1","result":{"colorKey":)"), std::string::npos) << d.Stdout();
  EXPECT_EQ((*info)["result"]["label"], "desk");
  EXPECT_EQ((*info)["result"]["serverId"], "srv-test");
  EXPECT_TRUE((*info)["result"]["mcpPort"].is_number());
  EXPECT_EQ((*info)["result"]["identityPublicKey"].get<std::string>().size(), 64u);

  // A host call made with what the face was given when corund started.
  ASSERT_TRUE(d.WriteStdin(R"({"jsonrpc":"2.0","id":"2","method":"kv_dm_user","params":{"user":"ana","text":"hi"}})" "\n"));
  auto dm = Answer(d, "2");
  ASSERT_TRUE(dm) << d.Stdout() << d.Log();
  EXPECT_EQ((*dm)["result"], Json({{"id", "m-1"}}));
  auto req = host_->WaitRequest(testhost::PathIs("/api/chat/dm/messages/agent"), kWait);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Header("authorization"), "Bearer start-bearer");
  EXPECT_EQ(req->Header("x-session-cookie"), "cookie-1");
  EXPECT_EQ(Json::parse(req->body),
            Json::parse(R"({"agent_run_id":"","content":"hi","global_agent_id":"","to_user_id":"ana"})"));

  ASSERT_TRUE(d.WriteStdin(R"({"jsonrpc":"2.0","id":3,"method":"kv_session_info"})" "\n"
                           R"({"jsonrpc":"2.0","id":"4","method":"kv_post_message","params":{"channel":"general","text":"x"}})" "\n"
                           R"({"jsonrpc":"2.0","id":"5","method":"tools/list"})" "\n"));
  auto post = Answer(d, "4");
  ASSERT_TRUE(post) << d.Stdout();
  EXPECT_EQ((*post)["error"]["message"], "no active invocation");
  auto list = Answer(d, "5");
  ASSERT_TRUE(list) << d.Stdout();
  EXPECT_EQ((*list)["error"],
            Json::parse(R"({"code":-32601,"message":"unknown tool","data":"tools/list: not registered"})"));
  EXPECT_TRUE(d.WaitLog("corund jsonrpc-stdio: skip malformed line: json: cannot unmarshal number", kWait)) << d.Log();
  EXPECT_EQ(d.Stdout().find("\"id\":3"), std::string::npos);

  // A line nested 50,000 deep is skipped with its reason, and the daemon
  // answers the next one.
  const std::string deep = std::string(50000, '[') + std::string(50000, ']');
  ASSERT_TRUE(d.WriteStdin(R"({"jsonrpc":"2.0","id":"6","method":"kv_session_info","params":{"a":)" + deep + "}}\n" +
                           R"({"jsonrpc":"2.0","id":"7","method":"kv_session_info"})" "\n"));
  EXPECT_TRUE(Answer(d, "7")) << d.Stdout() << d.Log();
  EXPECT_TRUE(d.WaitLog("skip malformed line: JSON nests deeper than 1000 levels", kWait)) << d.Log();
  EXPECT_EQ(d.Stdout().find("\"id\":\"6\""), std::string::npos);
}

// The host calls of the chat tools go out on a kept connection: ten calls
// in a row arrive on one, and a connection the host closed while idle costs
// the next call only a new one, the message sent once.
TEST_F(CorundChatTools, HostCallsShareAKeptConnection) {
  host_->Script("POST", "/api/chat/dm/messages/agent", testhost::Response::Json(200, {{"id", "m-1"}}));
  DaemonProcess d(host_->URL(), "ticket-1", {"--mcp-port", "0"},
                  {{"CORUND_BEARER", "start-bearer"}, {"CORUND_SESSION_COOKIE", "cookie-1"}}, /*stdin_pipe=*/true);
  ASSERT_TRUE(d.started());
  ASSERT_TRUE(host_->WaitConnection([](const testhost::Connection& c) { return c.attested; }, kWait)) << d.Log();
  auto dm = [&](int n) {
    const std::string id = "dm-" + std::to_string(n);
    EXPECT_TRUE(d.WriteStdin(R"({"jsonrpc":"2.0","id":")" + id +
                             R"(","method":"kv_dm_user","params":{"user":"ana","text":"hi )" + std::to_string(n) +
                             "\"}}\n"));
    auto answer = Answer(d, id);
    EXPECT_TRUE(answer && (*answer)["result"] == Json({{"id", "m-1"}})) << d.Stdout() << d.Log();
  };
  for (int n = 0; n < 10; ++n) dm(n);
  auto posts = [&] {
    std::vector<testhost::Request> out;
    for (auto& r : host_->Requests())
      if (r.path == "/api/chat/dm/messages/agent") out.push_back(r);
    return out;
  };
  std::set<int> tcp;
  for (auto& r : posts()) tcp.insert(r.tcp);
  EXPECT_EQ(tcp.size(), 1u) << "ten host calls in a row came on " << tcp.size() << " connections";

  EXPECT_GE(host_->CloseIdleRestConnections(), 1);
  dm(10);
  auto all = posts();
  ASSERT_EQ(all.size(), 11u);
  EXPECT_NE(all.back().tcp, all.front().tcp);
  EXPECT_EQ(Json::parse(all.back().body)["content"], "hi 10");

  // A message the host read before its connection broke, unanswered, is
  // not sent again: the host may have posted it. The agent gets the error
  // and the next message goes out on a new connection.
  auto seen = std::make_shared<std::atomic<int>>(0);
  host_->Route("POST", "/api/chat/dm/messages/agent", [seen](const testhost::Request&) {
    return ++*seen == 1 ? testhost::Response::Drop() : testhost::Response::Json(200, {{"id", "m-1"}});
  });
  ASSERT_TRUE(d.WriteStdin(R"({"jsonrpc":"2.0","id":"lost","method":"kv_dm_user","params":{"user":"ana","text":"once"}})"
                           "\n"));
  auto lost = Answer(d, "lost");
  ASSERT_TRUE(lost) << d.Stdout() << d.Log();
  EXPECT_TRUE(lost->contains("error")) << lost->dump();
  EXPECT_NE(lost->dump().find("not sent again"), std::string::npos) << lost->dump();
  std::vector<testhost::Request> sent;
  for (auto& r : posts())
    if (Json::parse(r.body)["content"] == "once") sent.push_back(r);
  ASSERT_EQ(sent.size(), 1u) << "a message the host had read was sent again";
  dm(11);
  EXPECT_NE(posts().back().tcp, sent[0].tcp);
}

// A host answer of 100 MB to a chat tool's call is refused once it passes
// the cap, with a clear error to the agent, instead of being read whole;
// the daemon then serves the next call.
TEST_F(CorundChatTools, OversizedHostAnswerIsRefusedNotReadWhole) {
  testhost::Response huge;
  huge.body = "{\"id\":\"" + std::string(100'000'000, 'x') + "\"}";
  host_->Script("POST", "/api/chat/dm/messages/agent", std::move(huge));
  DaemonProcess d(host_->URL(), "ticket-1", {"--mcp-port", "0"}, {}, /*stdin_pipe=*/true);
  ASSERT_TRUE(d.started());
  ASSERT_TRUE(host_->WaitConnection([](const testhost::Connection& c) { return c.attested; }, kWait)) << d.Log();

  ASSERT_TRUE(d.WriteStdin(R"({"jsonrpc":"2.0","id":"1","method":"kv_dm_user","params":{"user":"ana","text":"hi"}})" "\n"));
  auto dm = Answer(d, "1");
  ASSERT_TRUE(dm) << d.Stdout() << d.Log();
  EXPECT_EQ((*dm)["error"]["message"], "host answer over 8388608 bytes") << *dm;
  EXPECT_NE((*dm)["error"]["data"].get<std::string>().find("response body over 8388608 bytes"), std::string::npos);
  EXPECT_LT(conntest::ResidentBytes(d.pid()), size_t{80} << 20) << "the answer was held";

  ASSERT_TRUE(d.WriteStdin(R"({"jsonrpc":"2.0","id":"2","method":"kv_session_info"})" "\n"));
  EXPECT_TRUE(Answer(d, "2")) << d.Stdout() << d.Log();
}

}  // namespace
