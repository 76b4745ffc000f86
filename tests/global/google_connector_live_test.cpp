// A Gmail connector through the real corund and the real Claude Code against
// the test host: the host stores the account's refresh token and scaffolds a
// Claude Code agent with the connector; the invoked run calls search_threads
// on the connector's server behind the bridge, the daemon mints the access
// token at the host, and the rows from the fake Gmail reach the model's next
// request. Then the protocol through the bridge as any local client sees it:
// initialize, an unknown connector, two parallel calls on a cold cache (one
// mint) and a Google 403 as a tool error with the reconnect hint.
#include <dirent.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "global/claude_chat_live.h"
#include "httpclient/httpclient.h"
#include "testhost/google_apis.h"

namespace {

using namespace std::chrono_literals;
using globaltest::ClaudeChatLive;
using globaltest::kAgent;
using globaltest::kLiveWait;
using testhost::GoogleAPIs;
using testhost::Json;
using testhost::MessagesAPI;

const std::string kConnector = "gc-work-1";

std::string ReadProc(int pid, const char* what) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + what, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int ParentOf(int pid) {
  const std::string stat = ReadProc(pid, "stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string state;
  int ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

// KELVANE_MCP_URL of a running descendant of `root` (the agent program the
// daemon started), "" when there is none now.
std::string BridgeURLBelow(int root) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return "";
  std::string found;
  while (dirent* e = ::readdir(proc)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    int p = pid;
    for (int depth = 0; depth < 8 && p > 1 && p != root; ++depth) p = ParentOf(p);
    if (p != root || pid == root) continue;
    const std::string env = ReadProc(pid, "environ");
    const std::string key = std::string("KELVANE_MCP_URL=");
    for (size_t at = 0; at < env.size();) {
      const size_t end = env.find('\0', at);
      const std::string item = env.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (item.rfind(key, 0) == 0 && item.size() > key.size()) found = item.substr(key.size());
      if (end == std::string::npos) break;
      at = end + 1;
    }
    if (!found.empty()) break;
  }
  ::closedir(proc);
  return found;
}

class GoogleConnectorLive : public ClaudeChatLive {
 protected:
  Json Post(const std::string& url, const Json& body, int* status = nullptr) {
    auto resp = httpclient::Do(base::Context(), httpclient::JSONRequest("POST", url, body.dump()));
    EXPECT_TRUE(resp.ok()) << (resp.ok() ? "" : resp.error().Message());
    if (!resp.ok()) return Json();
    if (status) *status = resp->status;
    return Json::parse(resp->body, nullptr, false);
  }
  static Json Call(int id, const Json& args) {
    return {{"jsonrpc", "2.0"},
            {"id", id},
            {"method", "tools/call"},
            {"params", {{"name", "search_threads"}, {"arguments", args}}}};
  }
  bool SetSecret(const std::string& request_id) {
    if (!host_->SendFrame("connector.secret_set", {{"connectorId", kConnector},
                                                    {"values", {{"refresh_token", "rt-work"}}},
                                                    {"requestId", request_id}}))
      return false;
    auto resp = host_->WaitFrame(
        [&](const testhost::Frame& f) {
          return f.type == "connector.secret_set_resp" && f.payload.value("requestId", "") == request_id;
        },
        kLiveWait);
    return resp && resp->payload.value("ok", false);
  }
};

TEST_F(GoogleConnectorLive, GmailSearchThroughTheBridgeAndTheProtocolAround) {
  GoogleAPIs google(*host_);
  google.AddMessage(GoogleAPIs::PlainMessage("m1", "t-plans", "Ann <ann@example.com>", "Quarterly plans", "Draft"));
  google.AddMessage(GoogleAPIs::PlainMessage("m2", "t-lunch", "Bob <bob@example.com>", "Lunch on Friday", "Noon?"));
  const std::string config = dir_ + "/xdg";
  std::filesystem::create_directories(config);
  Start({{"XDG_CONFIG_HOME", config}, {"CORUND_GOOGLE_API_URL", host_->URL()}});
  if (HasFatalFailure()) return;

  ASSERT_TRUE(SetSecret("s-1")) << daemon_->Log();
  Json connector = {{"id", kConnector},
                    {"key", "gmail-work"},
                    {"name", "Work Gmail"},
                    {"kind", "google"},
                    {"google", {{"service", "gmail"}, {"account", "me@example.com"}}}};
  ASSERT_TRUE(host_->SendFrame("global_agent.scaffold", {{"runId", "run-sc"},
                                                         {"globalAgentId", kAgent},
                                                         {"slug", "ada"},
                                                         {"name", "Ada"},
                                                         {"description", "Reads mail"},
                                                         {"runtime", "claude_code"},
                                                         {"connectors", Json::array({connector})}}));
  ASSERT_TRUE(daemon_->WaitLog("global_agent.scaffold done", kLiveWait)) << daemon_->Log();

  api_->Push(MessagesAPI::ToolTurn("mcp__gmail-work__search_threads", {{"query", "newer_than:7d"}}));
  api_->Push(MessagesAPI::TextTurn("Two threads."));
  std::atomic<bool> running{true};
  auto url_seen = std::async(std::launch::async, [&] {
    std::string url;
    while (running && url.empty()) {
      url = BridgeURLBelow(daemon_->pid());
      if (url.empty()) std::this_thread::sleep_for(5ms);
    }
    return url;
  });
  Invoke("run-g1", "What is new in my mail?");
  auto close = CloseOf("run-g1");
  running = false;
  ASSERT_TRUE(close) << daemon_->Log();
  const std::string bridge = url_seen.get();
  ASSERT_FALSE(bridge.empty()) << "no agent program carried the bridge URL";

  // The model's request after the tool call holds the rows from the fake Gmail.
  bool rows_seen = false;
  for (const auto& r : host_->Requests()) {
    if (r.path != "/v1/messages") continue;
    if (r.body.find("tool_result") != std::string::npos && r.body.find("Quarterly plans") != std::string::npos &&
        r.body.find("Lunch on Friday") != std::string::npos)
      rows_seen = true;
  }
  EXPECT_TRUE(rows_seen) << daemon_->Log();
  EXPECT_EQ(google.MintCalls(), 1);
  if (!google.MintRequests().empty()) {
    EXPECT_EQ(google.MintRequests()[0], (std::pair<std::string, std::string>{"rt-work", "Bearer " + bearer_}));
  }
  if (!google.Calls().empty()) {
    EXPECT_EQ(google.Calls()[0].bearer, "fake-access-1");
    EXPECT_NE(google.Calls()[0].target.find("q=newer_than%3A7d"), std::string::npos);
  }

  const std::string url = bridge + "/google/" + kConnector;
  int status = 0;
  Json init = Post(url, {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}}, &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(init["result"]["protocolVersion"], "2024-11-05");
  EXPECT_EQ(init["result"]["serverInfo"]["name"], "kelvane-gmail");

  Json unknown = Post(bridge + "/google/no-such-connector", {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "ping"}},
                      &status);
  EXPECT_EQ(status, 404);
  EXPECT_EQ(unknown["error"]["message"], "no such Google connector on this computer");

  // The secrets stored again drop the cached token: two calls at once mint once.
  ASSERT_TRUE(SetSecret("s-2"));
  const int mints = google.MintCalls();
  auto a = std::async(std::launch::async, [&] { return Post(url, Call(3, Json::object())); });
  auto b = std::async(std::launch::async, [&] { return Post(url, Call(4, Json::object())); });
  Json ra = a.get(), rb = b.get();
  EXPECT_FALSE(ra["result"].value("isError", false)) << ra.dump();
  EXPECT_FALSE(rb["result"].value("isError", false)) << rb.dump();
  EXPECT_EQ(google.MintCalls(), mints + 1);

  google.FailNext(GoogleAPIs::Failure::k403, "Insufficient Permission");
  Json refused = Post(url, Call(5, Json::object()));
  EXPECT_TRUE(refused["result"].value("isError", false)) << refused.dump();
  const std::string text = refused["result"]["content"][0].value("text", "");
  const std::string hint = "may not have granted this; reconnect it on the Connectors page.";
  ASSERT_GE(text.size(), hint.size());
  EXPECT_EQ(text.substr(text.size() - hint.size()), hint) << text;
  EXPECT_EQ(text.rfind("Google answered 403: Insufficient Permission — the Google account me@example.com", 0), 0u)
      << text;

  // Disconnecting the account revokes the stored refresh token at Google.
  ASSERT_TRUE(host_->SendFrame("connector.secret_set",
                               {{"connectorId", kConnector}, {"removeAll", true}, {"revokeGoogle", true},
                                {"requestId", "s-3"}}));
  ASSERT_TRUE(host_->WaitFrame([](const testhost::Frame& f) { return f.type == "connector.secret_set_resp" &&
                                                                     f.payload.value("requestId", "") == "s-3"; },
                               kLiveWait));
  EXPECT_EQ(google.Revoked(), std::vector<std::string>{"rt-work"});
  Json gone = Post(url, Call(6, Json::object()));
  EXPECT_EQ(gone["result"]["content"][0].value("text", ""),
            "this Google account is not connected on this computer — reconnect it on the Connectors page while this "
            "computer is online");
}

}  // namespace
