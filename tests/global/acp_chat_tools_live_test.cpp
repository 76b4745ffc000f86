// ACP agents calling the chat tools through the real corund's MCP bridge:
// the real Gemini CLI against the test host's loopback Gemini API and the
// real "opencode acp" against its loopback Messages API, each invoked by a
// frame, each asking its model for a kv_dm_user call that the bridge turns
// into the host's direct-message call with the run's id. A second invoked
// opencode acp run of the same agent loads its conversation: its model call
// carries the first run's turn. A test skips only when its program is not
// installed.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "connection/corund_host_test.h"
#include "connection/daemon_process.h"
#include "global/agent_wrapper.h"
#include "testhost/gemini_api.h"
#include "testhost/messages_api.h"
#include "testhost/testhost.h"

namespace {

using namespace std::chrono_literals;
using conntest::DaemonProcess;
using testhost::Json;
using testhost::TestHost;

// Agent programs load a lot on a busy machine.
constexpr auto kLive = 240s;

std::string Peer(const std::string& rel) {
  const char* peers = std::getenv("CORUND_PEERS_DIR");
  return std::string(peers && *peers ? peers : "/var/cache/corund-peers") + "/" + rel;
}
std::string GeminiBin() { return Peer("gemini-cli/bin/gemini"); }
std::string OpenCodeBin() { return Peer("opencode/bin/opencode"); }

// The SSE body of one scripted Messages API turn.
testhost::Response EventStream(const testhost::MessagesAPI::Turn& turn) {
  std::string out;
  for (const auto& [name, data] : turn) out += "event: " + name + "\ndata: " + data.dump() + "\n\n";
  testhost::Response resp = testhost::Response::Text(200, std::move(out));
  resp.content_type = "text/event-stream";
  return resp;
}

class ACPChatToolsLive : public ::testing::Test {
 protected:
  void Need(const std::string& bin) {
    if (conntest::CorundBinary().empty()) GTEST_SKIP() << "corund binary not built (CORUND_BINARY_DIR)";
    if (::access(bin.c_str(), X_OK) != 0) GTEST_SKIP() << bin << " is not installed (scripts/setup installs it)";
  }
  void SetUp() override {
    auto h = TestHost::Start();
    ASSERT_TRUE(h.ok()) << h.error().Message();
    host_ = std::move(*h);
    host_->ScriptAgentReplies();
    host_->Script("POST", "/api/chat/dm/messages/agent", testhost::Response::Json(200, {{"id", "dm-1"}}));
    // The agent's row and the project's name give its runs a conversation
    // key (slug@server).
    host_->Script("GET", "/api/chat/global-agents/agent-a",
                  testhost::Response::Json(200, {{"slug", "ann"}, {"name", "Ann"}}));
    host_->Script("GET", "/api/chat/projects/srv-test", testhost::Response::Json(200, {{"project", {{"name", "proj"}}}}));
    char t[] = "/tmp/corund-acp-tools-XXXXXX";
    dir_ = ::mkdtemp(t);
    ASSERT_FALSE(base::MkdirAll(dir_ + "/bin"));
  }
  void TearDown() override {
    // The agents' whole groups end with the daemon's runs; the daemon's
    // group is its own.
    daemon_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  void Wrapper(const std::string& name, const std::string& vars, const std::string& target) {
    ASSERT_FALSE(globaltest::WriteAgentWrapper(dir_ + "/bin", name, vars, target));
  }

  void Start() {
    daemon_ = std::make_unique<DaemonProcess>(
        host_->URL(), "ticket-1", std::vector<std::string>{"--heartbeat", "1s", "--mcp-port", "0", "--bearer", "host-bearer"},
        std::map<std::string, std::string>{{"PATH", dir_ + "/bin:/usr/bin:/bin"},
                                           {"CORUND_ORCHESTRATOR_CONFIG", "/nonexistent"}});
    ASSERT_TRUE(daemon_->started());
    auto conn = host_->WaitConnection([](const testhost::Connection& c) { return c.attested; }, kLive);
    ASSERT_TRUE(conn) << daemon_->Log();
    conn_ = conn->id;
  }
  std::string Home() const { return daemon_->dir() + "/home"; }
  std::string Project() const { return daemon_->dir() + "/project"; }

  void Invoke(const std::string& run, const std::string& runtime, const std::string& model, const std::string& text) {
    ASSERT_TRUE(host_->SendFrame("global_agent.invoke",
                                 {{"runId", run},        {"globalAgentId", "agent-a"}, {"globalAgentName", "Ann"},
                                  {"channelId", "ch-1"}, {"messageId", "m-" + run},    {"userContent", text},
                                  {"providerId", ""},    {"baseUrl", ""},              {"modelId", model},
                                  {"apiKeyEnv", ""},     {"runtime", runtime},         {"systemPrompt", ""},
                                  {"tools", Json::array()}},
                                 conn_));
  }
  std::optional<testhost::Frame> CloseOf(const std::string& run) {
    return host_->WaitFrame(
        [run](const testhost::Frame& f) { return f.type == "run.close" && f.payload.value("runId", "") == run; },
        kLive);
  }
  // The direct message the bridge sent for a run, once the host has it.
  std::optional<Json> DMOf(const std::string& run) {
    auto req = host_->WaitRequest(
        [run](const testhost::Request& r) {
          return r.path == "/api/chat/dm/messages/agent" &&
                 Json::parse(r.body, nullptr, false).value("agent_run_id", "") == run;
        },
        kLive);
    if (!req) return std::nullopt;
    return Json::parse(req->body);
  }

  std::unique_ptr<TestHost> host_;
  std::unique_ptr<DaemonProcess> daemon_;
  int conn_ = 0;
  std::string dir_;
};

// Gemini CLI takes the bridge's MCP entry only in a folder it trusts; the
// run trusts its project, so the model's call of the chat tool reaches the
// host.
TEST_F(ACPChatToolsLive, GeminiCallsAChatToolThroughTheBridge) {
  Need(GeminiBin());
  testhost::GeminiAPI api(*host_);
  // Gemini names a server's tools mcp_<server>_<tool>.
  api.Push(testhost::GeminiAPI::CallTurn("mcp_kelvane-chat-bridge_kv_dm_user",
                                         {{"user", "ana"}, {"text", "hello from gemini"}}));
  api.Push(testhost::GeminiAPI::TextTurn("Sent."));
  Wrapper("gemini", "GOOGLE_GEMINI_BASE_URL='" + host_->URL() + "' GEMINI_API_KEY=dummy", GeminiBin());
  Start();
  ASSERT_FALSE(base::MkdirAll(Home() + "/.gemini"));
  ASSERT_FALSE(base::WriteFileAtomic(
      Home() + "/.gemini/settings.json",
      R"({"security":{"auth":{"selectedType":"gemini-api-key"}},"general":{"disableAutoUpdate":true},)"
      R"("privacy":{"usageStatisticsEnabled":false},"telemetry":{"enabled":false}})"));

  Invoke("run-gem", "gemini_cli", "gemini-2.5-flash", "Send Ana a hello.");
  auto dm = DMOf("run-gem");
  ASSERT_TRUE(dm) << daemon_->Log();
  EXPECT_EQ((*dm)["content"], "hello from gemini");
  EXPECT_EQ((*dm)["to_user_id"], "ana");
  EXPECT_EQ((*dm)["global_agent_id"], "agent-a");
  auto close = CloseOf("run-gem");
  ASSERT_TRUE(close) << daemon_->Log();
  EXPECT_EQ(close->payload["status"], "succeeded") << daemon_->Log();
  // The user's own trusted-folders file is left alone.
  EXPECT_FALSE(base::FileExists(Home() + "/.gemini/trustedFolders.json"));
}

// "opencode acp" (started as an ACP agent program) calls the chat tool, and
// a second run of the same agent in the same channel loads the first run's
// conversation.
TEST_F(ACPChatToolsLive, OpenCodeACPCallsAChatToolAndASecondRunLoadsItsConversation) {
  Need(OpenCodeBin());
  testhost::MessagesAPI api(*host_);
  // Answered by what the request holds rather than in turn, since OpenCode
  // also asks its model for a title: a turn that offers the chat tool and
  // has not used it yet gets the call, every other turn a text.
  std::mutex mu;
  std::vector<Json> turns;  // the streamed requests that offered the tool
  host_->Route("POST", "/v1/messages", [&](const testhost::Request& r) {
    Json body = Json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.value("stream", false))
      return testhost::MessagesAPI::TextReply("ok");
    bool offered = false;
    for (const auto& tool : body.value("tools", Json::array()))
      if (tool.value("name", "") == "kelvane-chat-bridge_kv_dm_user") offered = true;
    if (!offered) return EventStream(testhost::MessagesAPI::TextTurn("A title"));
    const std::string all = body["messages"].dump();
    {
      std::lock_guard<std::mutex> lock(mu);
      turns.push_back(body);
    }
    if (all.find("Send Ana a hello.") != std::string::npos && all.find("tool_result") == std::string::npos)
      return EventStream(testhost::MessagesAPI::ToolTurn("kelvane-chat-bridge_kv_dm_user",
                                                         {{"user", "ana"}, {"text", "hello from opencode"}}));
    return EventStream(testhost::MessagesAPI::TextTurn("Done."));
  });
  Wrapper("agent",
          "OPENCODE_DISABLE_MODELS_FETCH=1 OPENCODE_DISABLE_AUTOUPDATE=1 OPENCODE_DISABLE_DEFAULT_PLUGINS=1 "
          "OPENCODE_DISABLE_LSP_DOWNLOAD=1",
          OpenCodeBin());
  Start();
  std::ofstream(Project() + "/opencode.jsonc")
      << R"({"$schema":"https://opencode.ai/config.json","model":"loop/m","autoupdate":false,)"
      << R"("provider":{"loop":{"npm":"@ai-sdk/anthropic","options":{"baseURL":")" << host_->URL()
      << R"(/v1","apiKey":"dummy"},"models":{"m":{"name":"m"}}}}})";

  // "agent acp" is the Cursor CLI's way in, and OpenCode's.
  Invoke("run-oc-1", "cursor_cli", "", "Send Ana a hello.");
  auto dm = DMOf("run-oc-1");
  ASSERT_TRUE(dm) << daemon_->Log();
  EXPECT_EQ((*dm)["content"], "hello from opencode");
  auto first = CloseOf("run-oc-1");
  ASSERT_TRUE(first) << daemon_->Log();
  EXPECT_EQ(first->payload["status"], "succeeded") << daemon_->Log();

  Invoke("run-oc-2", "cursor_cli", "", "And now say goodbye.");
  auto second = CloseOf("run-oc-2");
  ASSERT_TRUE(second) << daemon_->Log();
  EXPECT_EQ(second->payload["status"], "succeeded") << daemon_->Log();
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_FALSE(turns.empty());
  const std::string last = turns.back()["messages"].dump();
  EXPECT_NE(last.find("And now say goodbye."), std::string::npos) << last;
  EXPECT_NE(last.find("Send Ana a hello."), std::string::npos) << "the second run started a new conversation";
  EXPECT_EQ(daemon_->Log().find("could not be loaded"), std::string::npos) << daemon_->Log();
}

}  // namespace
