// The chat tools behind the daemon's local MCP bridge, over HTTP: a call
// acts for the run its run-id header names with that run's credential,
// never for another one.
#include <gtest/gtest.h>

#include "base/format.h"
#include "chatbridge/register.h"
#include "chatbridge/tool_test_util.h"
#include "bridge/bridge.h"
#include "bridge/bridge_start.h"
#include "httpclient/httpclient.h"

namespace chatbridge {
namespace {

using base::json::Value;
using testing::J;
using testing::kOtherChannel;
using testing::kOwnChannel;

class BridgeTools : public testing::ToolFixture {
 protected:
  void SetUp() override {
    ToolFixture::SetUp();
    host_->Script("POST", "/api/chat/channels/{channel}/messages/agent", testhost::Response::Json(200, {{"id", "m"}}));
    host_->Script("POST", "/api/chat/channels/{channel}/messages/{message}/reactions",
                  testhost::Response::Json(200, {{"ok", true}}));
    d_.HostSettings = [this] {
      corund::daemon::HostView v;
      v.RestBase = host_->URL();
      v.Bearer = "tok";
      v.SessionCookie = cookie_;
      return v;
    };
    d_.Runs().Invocations = std::make_unique<corund::daemon::InvocationRegistry>(
        d_.HostSettings, [](const std::string& ref) { return ref == "general" ? kOwnChannel : ref; });
    ASSERT_FALSE(corund::bridge::StartMCPServer(d_, base::Context::Background()));
    Register(d_);
  }
  void TearDown() override { d_.Shutdown(); }

  // One tools/call as the run's agent program makes it (with the
  // credential of credential_of, the run's own by default); the JSON-RPC
  // answer.
  Value CallOverHTTP(const std::string& run_id, const Value& params, const std::string& credential_of = "") {
    return RpcOverHTTP(run_id, {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", params}},
                       credential_of.empty() ? run_id : credential_of);
  }
  Value RpcOverHTTP(const std::string& run_id, const Value& rpc, const std::string& credential_of = "") {
    auto req = httpclient::JSONRequest("POST", corund::bridge::MCPServerURL(d_), rpc.dump());
    if (!run_id.empty()) req.headers.push_back({"X-Kelvane-Run-Id", run_id});
    const std::string credential = d_.Runs().Invocations->CredentialFor(credential_of);
    if (!credential.empty()) req.headers.push_back({"Authorization", "Bearer " + credential});
    auto resp = httpclient::Do(base::Context::Background(), req);
    EXPECT_TRUE(resp.ok()) << resp.error().Message();
    return resp.ok() ? J(resp->body) : Value();
  }
};

TEST_F(BridgeTools, ToolsActForTheNamedRunOnly) {
  d_.Runs().Invocations->SetInvocationContext(kOwnChannel, "run-a", "agent-a", "A");
  d_.Runs().Invocations->SetInvocationContext(kOtherChannel, "run-b", "agent-b", "B");  // the current one
  const Value post = {{"name", "kv_post_message"}, {"arguments", {{"channel", "general"}, {"text", "hi"}}}};

  Value ok = CallOverHTTP("run-a", post);
  ASSERT_TRUE(ok.contains("result")) << ok.dump();
  EXPECT_EQ(ok["result"]["content"][0]["text"], R"({"id":"m"})");
  auto reqs = RequestsTo("/api/chat/channels/" + kOwnChannel + "/messages/agent");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(J(reqs[0].body)["agent_run_id"], "run-a");

  // A run that is no longer live is refused before any tool runs, so it
  // cannot act in the current run's channel.
  const Value react = {{"name", "kv_react"},
                       {"arguments", {{"channel", kOtherChannel}, {"message_id", "m"}, {"emoji", "x"}}}};
  Value gone = CallOverHTTP("run-gone", react);
  ASSERT_TRUE(gone.contains("error")) << gone.dump();
  EXPECT_EQ(gone["error"]["code"], -32600);
  EXPECT_EQ(gone["error"]["data"], R"(run "run-gone" is not live; its tools can no longer be called)");
  EXPECT_EQ(host_->Requests().size(), 1u);

  // Neither a call that names no run nor one that names run b with run
  // a's credential acts, though run b is the one started last.
  for (const Value& refused : {CallOverHTTP("", react), CallOverHTTP("run-b", react, "run-a")})
    EXPECT_EQ(refused["error"]["code"], -32600) << refused.dump();
  EXPECT_EQ(host_->Requests().size(), 1u);
  Value own = CallOverHTTP("run-b", react);
  ASSERT_TRUE(own.contains("result")) << own.dump();
  auto reacted = RequestsTo("/api/chat/channels/" + kOtherChannel + "/messages/m/reactions");
  ASSERT_EQ(reacted.size(), 1u);
  EXPECT_EQ(J(reacted[0].body)["agent_run_id"], "run-b");

  // Tool failures keep their code, message and data.
  Value mismatch = CallOverHTTP("run-a", react);
  EXPECT_EQ(mismatch["error"]["message"], "channel mismatch");
}

TEST_F(BridgeTools, ToolListFollowsTheTableOrder) {
  Value list = RpcOverHTTP("", {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}});
  ASSERT_TRUE(list.contains("result")) << list.dump();
  std::vector<std::string> names;
  for (const auto& tool : list["result"]["tools"]) {
    names.push_back(tool["name"]);
    EXPECT_FALSE(tool.contains("AllowOtherChannel"));
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "kv_post_message", "kv_dm_user", "kv_mention", "kv_react", "kv_question", "kv_list_channels",
                       "kv_session_info", "kv_create_task", "kv_list_tasks", "kv_append_task_subtask",
                       "kv_delete_task", "kv_create_routine", "kv_list_routines", "kv_update_routine",
                       "kv_delete_routine", "kv_create_tunnel", "kv_list_tunnels", "kv_get_tunnel",
                       "kv_revoke_tunnel", "kv_rm_tunnel", "kv_rotate_tunnel", "kv_edit_tunnel", "kv_create_thread", "kv_list_threads", "kv_get_thread", "kv_edit_thread",
                       "kv_delete_thread", "kv_open_in_files", "kv_permission"}));
  EXPECT_EQ(list["result"]["tools"][7]["inputSchema"]["required"], J(R"(["channel","title"])"));
}

}  // namespace
}  // namespace chatbridge
