// A Gmail connector through the real corund and the real Claude Code against
// the test host: the host stores the account's refresh token and scaffolds a
// Claude Code agent with the connector; the invoked run calls search_threads
// on the connector's server behind the bridge, the daemon mints the access
// token at the host, and the rows from the fake Gmail reach the model's next
// request. Then the protocol through the bridge as a live run's agent
// program sees it, with the run's headers: initialize, a connector the
// agent does not carry, two parallel calls on a cold cache (one mint) and a
// Google 403 as a tool error with the reconnect hint.
#include <future>

#include "global/google_connector_live.h"
#include "testhost/google_apis.h"

namespace {

using globaltest::GoogleConnectorLive;
using globaltest::kLiveWait;
using testhost::GoogleAPIs;
using testhost::Json;
using testhost::MessagesAPI;

const std::string kConnector = "gc-work-1";

Json Call(int id, const Json& args) { return GoogleConnectorLive::ToolCall(id, "search_threads", args); }

TEST_F(GoogleConnectorLive, GmailSearchThroughTheBridgeAndTheProtocolAround) {
  GoogleAPIs google(*host_);
  google.AddMessage(GoogleAPIs::PlainMessage("m1", "t-plans", "Ann <ann@example.com>", "Quarterly plans", "Draft"));
  google.AddMessage(GoogleAPIs::PlainMessage("m2", "t-lunch", "Bob <bob@example.com>", "Lunch on Friday", "Noon?"));
  StartWithGoogle();
  if (HasFatalFailure()) return;

  ASSERT_TRUE(SetSecret(kConnector, "s-1")) << daemon_->Log();
  Scaffold(Json::array({Connector(kConnector, "gmail-work", "gmail")}));
  if (HasFatalFailure()) return;

  api_->Push(MessagesAPI::ToolTurn("mcp__gmail-work__search_threads", {{"query", "newer_than:7d"}}));
  api_->Push(MessagesAPI::TextTurn("Two threads."));
  const std::string bridge = InvokeCatchingBridge("run-g1", "What is new in my mail?");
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

  // The server as the agent of a live run calls it, with the run's headers.
  HoldRun("run-g2");
  if (HasFatalFailure()) return;
  const std::string url = bridge + "/google/" + kConnector;
  int status = 0;
  Json init = Post(url, {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}}, &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(init["result"]["protocolVersion"], "2024-11-05");
  EXPECT_EQ(init["result"]["serverInfo"]["name"], "kelvane-gmail");

  // A connector the run's agent does not carry is refused by the bridge
  // before any lookup, whether it exists or not.
  Json unknown = Post(bridge + "/google/no-such-connector", {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "ping"}},
                      &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(unknown["error"]["message"], "invalid request");
  EXPECT_EQ(unknown["error"].value("data", ""),
            "connector \"no-such-connector\" is not one of run \"run-g2\"'s agent's connectors");

  // The secrets stored again drop the cached token: two calls at once mint once.
  ASSERT_TRUE(SetSecret(kConnector, "s-2"));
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
