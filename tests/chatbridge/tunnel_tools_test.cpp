// The tunnel tools through CallTool against the test host, with the
// stand-in cloudflared on PATH: validation and request bodies, and the
// lifecycle around each host call (the process, the live table and
// tunnels.json kept in step), including the host's tunnel.revive.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "agentproto/tunnel.h"
#include "base/files.h"
#include "chatbridge/tunnel_lifecycle.h"
#include "chatbridge/tunnel_revive.h"
#include "chatbridge/tool_test_util.h"
#include "cloudflared/stand_in.h"
#include "daemon/session_state_testutil.h"
#include "daemon/tunnels.h"

namespace chatbridge::testing {
namespace {

using namespace std::chrono_literals;
using cloudflaredtest::ScopedEnv;
using cloudflaredtest::StandIn;
using testhost::Json;

// The text an error's data holds.
std::string DataText(const corund::bridge::JSONRPCError& e) {
  Json j = Json::parse(e.Data.text, nullptr, false);
  return j.is_string() ? j.get<std::string>() : e.Data.text;
}

const std::string kURL = "https://seasonal-deck-organisms-sf.trycloudflare.com";

class TunnelTools : public ToolFixture {
 protected:
  void SetUp() override {
    ToolFixture::SetUp();
    env_.Set("HOME", home_.path());
    env_.Set("XDG_RUNTIME_DIR", home_.path() + "/run");
    env_.Set("PATH", stand_in_.Dir() + ":/usr/bin:/bin");
    env_.Set("KELVANE_CLOUDFLARED_FORCE_SYSTEM_PATH", "1");
    d_.Host = "ws://127.0.0.1:" + std::to_string(host_->Port()) + "/api/internal/corund/connect";
    d_.Server = "srv";
    d_.Bearer.Store("tok");
    inv_.SessionID = "sess-1";
    host_->Script("POST", "/api/expose",
                  testhost::Response::Json(201, {{"tunnel_id", "tnl_1"}, {"expires_at", "2026-12-16T00:00:00Z"},
                                                 {"url", "https://pending.example"}}));
    host_->Route("POST", "/api/expose/{id}/ready", [](const testhost::Request& r) {
      return testhost::Response::Json(200, {{"tunnel_id", r.params.at("id")},
                                            {"url", Json::parse(r.body)["cf_url"]},
                                            {"token", "jwt-1"},
                                            {"expires_at", "2026-12-16T00:00:00Z"},
                                            {"created_at", "2026-12-15T00:00:00Z"}});
    });
    host_->Script("DELETE", "/api/expose/{id}", testhost::Response::Text(204, ""));
    host_->Script("POST", "/api/expose/{id}/revoke", testhost::Response::Json(200, {{"status", "revoked"}}));
    host_->Script("POST", "/api/chat/channels/{channel}/messages/agent", testhost::Response::Json(200, {{"id", "m1"}}));
  }
  void TearDown() override { d_.Shutdown(); }

  corund::daemon::TunnelRows Rows() {
    auto rows = corund::daemon::TunnelsState(d_.Host, d_.Server).Load();
    EXPECT_TRUE(rows.ok()) << rows.error().Message();
    return rows.ok() ? *rows : corund::daemon::TunnelRows{};
  }
  std::string TunnelsPath() { return *corund::daemon::TunnelsState(d_.Host, d_.Server).Path(); }
  size_t Count(const std::string& method, const std::string& path) {
    size_t n = 0;
    for (const auto& r : host_->Requests()) n += r.method == method && r.path == path;
    return n;
  }
  // A created tunnel tnl_1 on port 8080, live.
  std::shared_ptr<corund::daemon::TunnelProcess> CreateLive(const std::string& label = "web") {
    auto out = Call("kv_create_tunnel", {{"port", 8080}, {"label", label}});
    EXPECT_FALSE(out.Error) << out.Error->Message << " " << out.Error->Data.text;
    auto proc = d_.Tunnels().Take("tnl_1");
    EXPECT_TRUE(proc);
    if (proc) d_.Tunnels().Put("tnl_1", proc);
    return proc;
  }
  bool WaitGone(int pid) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (StandIn::Running(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    return !StandIn::Running(pid);
  }

  testutil::TempDir home_;
  ScopedEnv env_;
  StandIn stand_in_;
};

TEST_F(TunnelTools, ValidationAndBodies) {
  // The host answers creates without a tunnel id here, so nothing starts:
  // only the checks and the bodies are looked at.
  host_->Script("POST", "/api/expose", testhost::Response::Json(200, {{"ok", true}, {"n", 2}}));
  host_->Script("PATCH", "/api/expose/{id}", testhost::Response::Json(200, {{"label", "x"}}));
  const std::string l120(120, 'a'), l121(121, 'a');
  std::string threes;
  for (int i = 0; i < 41; ++i) threes += "\xe2\x82\xac";  // 41 euro signs: 123 bytes
  struct Case {
    const char* name;
    const char* tool;
    Json args;
    std::string want_error;  // the invalid-params data; "" the call reaches the host
    Json want_body;          // for creates that reach the host
  };
  const Case cases[] = {
      {"port 8080.0", "kv_create_tunnel", {{"port", 8080.0}}, "", {{"port", 8080}, {"ttl_seconds", 3600}}},
      {"port as text", "kv_create_tunnel", {{"port", "8080"}}, "port is required (integer 1-65535)", nullptr},
      {"port missing", "kv_create_tunnel", Json::object(), "port is required (integer 1-65535)", nullptr},
      {"port 70000", "kv_create_tunnel", {{"port", 70000}}, "port must be in 1-65535, got 70000", nullptr},
      {"ttl as text", "kv_create_tunnel", {{"port", 1}, {"ttl_seconds", "600"}}, "",
       {{"port", 1}, {"ttl_seconds", 3600}}},
      {"ttl 1.5", "kv_create_tunnel", {{"port", 1}, {"ttl_seconds", 1.5}}, "", {{"port", 1}, {"ttl_seconds", 3600}}},
      {"ttl 0", "kv_create_tunnel", {{"port", 1}, {"ttl_seconds", 0}}, "ttl_seconds must be a positive integer",
       nullptr},
      {"ttl -5", "kv_create_tunnel", {{"port", 1}, {"ttl_seconds", -5}}, "ttl_seconds must be a positive integer",
       nullptr},
      {"ttl 100000 and texts", "kv_create_tunnel",
       {{"port", 3000}, {"ttl_seconds", 100000}, {"label", " api "}, {"local_url", "http://localhost:3000"},
        {"device_id", "d"}},
       "",
       {{"port", 3000}, {"ttl_seconds", 100000}, {"label", " api "}, {"local_url", "http://localhost:3000"}}},
      {"blank label", "kv_create_tunnel", {{"port", 2}, {"label", "  "}}, "", {{"port", 2}, {"ttl_seconds", 3600}}},
      {"label of 120 bytes", "kv_edit_tunnel", {{"tunnel_id", "t"}, {"label", l120}}, "", nullptr},
      {"label of 121 bytes", "kv_edit_tunnel", {{"tunnel_id", "t"}, {"label", l121}}, "label must be 1-120 chars",
       nullptr},
      {"41 three-byte characters", "kv_edit_tunnel", {{"tunnel_id", "t"}, {"label", threes}},
       "label must be 1-120 chars", nullptr},
      {"label and port", "kv_edit_tunnel", {{"tunnel_id", "t"}, {"label", "x"}, {"port", nullptr}},
       "port change is not supported by kv_edit_tunnel; call kv_revoke_tunnel then kv_create_tunnel with the new port",
       nullptr},
      {"neither", "kv_edit_tunnel", {{"tunnel_id", "t"}}, "at least one of label or port is required", nullptr},
      {"label 5", "kv_edit_tunnel", {{"tunnel_id", "t"}, {"label", 5}}, "label must be a string", nullptr},
      {"no tunnel id", "kv_get_tunnel", {{"tunnel_id", " "}}, "tunnel_id is required", nullptr},
      {"revoke with a number", "kv_revoke_tunnel", {{"tunnel_id", 7}}, "tunnel_id is required", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = host_->Requests().size();
    auto out = Call(c.tool, c.args);
    if (!c.want_error.empty()) {
      ASSERT_TRUE(out.Error);
      EXPECT_EQ(out.Error->Code, -32602);
      EXPECT_EQ(DataText(*out.Error), c.want_error);
      EXPECT_EQ(host_->Requests().size(), before);
      continue;
    }
    ASSERT_GT(host_->Requests().size(), before);
    if (c.want_body.is_null()) continue;
    // No tunnel id in the host's reply: the call fails after it, showing
    // the reply, and no process was started.
    ASSERT_TRUE(out.Error);
    EXPECT_EQ(out.Error->Message, "postprocess failed");
    EXPECT_EQ(DataText(*out.Error), "postProcess: host response missing tunnel_id: map[n:2 ok:true]");
    Json body = Json::parse(host_->Requests().back().body);
    Json want = c.want_body;
    want["globalAgentId"] = "agent-1";
    want["agentRunId"] = "run-1";
    want["corundSessionId"] = "sess-1";
    EXPECT_EQ(body, want);
  }
  EXPECT_TRUE(stand_in_.Runs().empty());

  // A call outside a run sends only the arguments it was given.
  corund::daemon::InvocationContext bare;
  bare.HostBaseURL = host_->URL();
  ASSERT_TRUE(CallTool(&d_, "kv_create_tunnel", {{"port", 9}}, &bare).Error);
  EXPECT_EQ(Json::parse(host_->Requests().back().body), Json({{"port", 9}, {"ttl_seconds", 3600}}));
  EXPECT_EQ(host_->Requests().back().Header("authorization"), "");

  // An id with a slash stays one path segment; revoke and rotate send null.
  host_->Script("POST", "/api/expose/{id}/rotate", testhost::Response::Json(200, {{"ok", true}}));
  for (const char* tool : {"kv_get_tunnel", "kv_revoke_tunnel", "kv_rotate_tunnel", "kv_rm_tunnel"}) {
    SCOPED_TRACE(tool);
    Call(tool, {{"tunnel_id", "a/b"}});
    const auto r = host_->Requests().back();
    EXPECT_EQ(r.target.rfind("/api/expose/a%2Fb", 0), 0u) << r.target;
    if (std::string(tool) == "kv_revoke_tunnel" || std::string(tool) == "kv_rotate_tunnel") {
      EXPECT_EQ(r.body, "null");
    }
  }
  // The list takes no arguments.
  host_->Script("GET", "/api/expose", testhost::Response::Json(200, {{"tunnels", Json::array()}}));
  auto list = Call("kv_list_tunnels", nullptr);
  EXPECT_FALSE(list.Error);
  EXPECT_EQ(list.Text, R"({"tunnels":[]})");
}

TEST_F(TunnelTools, CreateReportsPostsRecordsAndRevokeStopsFirst) {
  auto out = Call("kv_create_tunnel", {{"port", 8080}, {"label", "web"}});
  ASSERT_FALSE(out.Error) << out.Error->Data.text;
  // The result is the host's reply to the ready report.
  Json result = Json::parse(out.Text);
  EXPECT_EQ(result["token"], "jwt-1");
  EXPECT_EQ(result["url"], kURL);

  auto proc = d_.Tunnels().Take("tnl_1");
  ASSERT_TRUE(proc);
  d_.Tunnels().Put("tnl_1", proc);
  const int pid = proc->PID();
  EXPECT_TRUE(StandIn::Running(pid));

  auto ready = host_->WaitRequest(testhost::PathIs("/api/expose/tnl_1/ready"), 1s);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->body, "{\"cf_pid\":" + std::to_string(pid) + ",\"cf_url\":\"" + kURL + "\",\"proxy_port\":8080}");
  EXPECT_EQ(ready->Header("authorization"), "Bearer tok");
  EXPECT_EQ(ready->Header("x-session-cookie"), "cookie-1");

  auto card = host_->WaitRequest(testhost::PathIs("/api/chat/channels/" + kOwnChannel + "/messages/agent"), 1s);
  ASSERT_TRUE(card);
  Json card_body = Json::parse(card->body);
  EXPECT_EQ(card_body["global_agent_id"], "agent-1");
  EXPECT_EQ(card_body["agent_run_id"], "run-1");
  EXPECT_EQ(card_body["content"],
            "<zt_tunnel_created>{\"createdAt\":\"2026-12-15T00:00:00Z\",\"expiresAt\":\"2026-12-16T00:00:00Z\","
            "\"label\":\"web\",\"port\":8080,\"status\":\"active\",\"tunnelId\":\"tnl_1\",\"url\":\"" +
                kURL + "\"}</zt_tunnel_created>");

  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].TunnelID, "tnl_1");
  EXPECT_EQ(rows[0].PublicURL, kURL);
  EXPECT_EQ(rows[0].Port, 8080);
  EXPECT_EQ(rows[0].Label, "web");
  EXPECT_EQ(rows[0].ExpiresAt, "2026-12-16T00:00:00Z");
  EXPECT_EQ(rows[0].SessionID, "sess-1");
  EXPECT_EQ(rows[0].Status, "active");
  struct stat st {};
  ASSERT_EQ(::stat(TunnelsPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The revoke stops the process before the host call, even when the host
  // then fails; no exit revoke follows, and the row goes only on success.
  host_->Script("POST", "/api/expose/{id}/revoke", testhost::Response::Json(500, {{"error", "down"}}));
  auto failed = Call("kv_revoke_tunnel", {{"tunnel_id", "tnl_1"}});
  ASSERT_TRUE(failed.Error);
  EXPECT_EQ(failed.Error->Message, "host returned 500");
  EXPECT_TRUE(WaitGone(pid));
  EXPECT_EQ(d_.Tunnels().Size(), 0u);
  EXPECT_EQ(Rows().size(), 1u);
  host_->Script("POST", "/api/expose/{id}/revoke", testhost::Response::Json(200, {{"status", "revoked"}}));
  auto revoked = Call("kv_revoke_tunnel", {{"tunnel_id", "tnl_1"}});
  EXPECT_FALSE(revoked.Error);
  EXPECT_EQ(revoked.Text, R"({"status":"revoked"})");
  EXPECT_TRUE(Rows().empty());
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(Count("POST", "/api/expose/tnl_1/revoke"), 2u);  // the two tool calls, nothing more
}

TEST_F(TunnelTools, HardDeleteRotateAndEditKeepProcessTableAndFileInStep) {
  auto proc = CreateLive();
  ASSERT_TRUE(proc);

  // Edit: the label changes; an unknown id rewrites the same rows.
  host_->Script("PATCH", "/api/expose/{id}", testhost::Response::Json(200, {{"label", "renamed"}}));
  EXPECT_FALSE(Call("kv_edit_tunnel", {{"tunnel_id", "tnl_1"}, {"label", "renamed"}}).Error);
  EXPECT_EQ(Rows()[0].Label, "renamed");
  const auto before = *base::ReadFile(TunnelsPath());
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(Call("kv_edit_tunnel", {{"tunnel_id", "tnl_unknown"}, {"label", "x"}}).Error);
  EXPECT_EQ(Rows().size(), 1u);
  EXPECT_EQ(Rows()[0].Label, "renamed");
  EXPECT_NE(*base::ReadFile(TunnelsPath()), before);  // a new cachedAt
  EXPECT_TRUE(StandIn::Running(proc->PID()));

  // Rotate under another id and without a url: the old row goes, the new
  // one is written, and a card that cannot be posted does not cost the
  // agent its new token.
  host_->Script("POST", "/api/expose/{id}/rotate",
                testhost::Response::Json(200, {{"tunnel_id", "tnl_2"}, {"token", "jwt-2"}, {"port", 8080}}));
  host_->Script("POST", "/api/chat/channels/{channel}/messages/agent", testhost::Response::Json(403, {{"e", "no"}}));
  auto rotated = Call("kv_rotate_tunnel", {{"tunnel_id", "tnl_1"}, {"label", "web"}});
  ASSERT_FALSE(rotated.Error) << rotated.Error->Data.text;
  EXPECT_EQ(Json::parse(rotated.Text)["token"], "jwt-2");
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].TunnelID, "tnl_2");
  EXPECT_EQ(rows[0].PublicURL, "");
  EXPECT_EQ(rows[0].Port, 8080);
  EXPECT_EQ(rows[0].Label, "web");
  const auto cards = RequestsTo("/api/chat/channels/" + kOwnChannel + "/messages/agent");
  ASSERT_FALSE(cards.empty());
  EXPECT_EQ(Json::parse(cards.back().body)["content"],
            "<zt_tunnel_rotated>{\"expiresAt\":null,\"label\":\"web\",\"port\":0,\"status\":\"active\","
            "\"tunnelId\":\"tnl_1\",\"url\":null}</zt_tunnel_rotated>");
  EXPECT_TRUE(StandIn::Running(proc->PID()));  // a rotate leaves the process alone

  // Hard delete: after the host's DELETE the process goes too, and its end
  // revokes nothing.
  host_->Script("DELETE", "/api/expose/{id}", testhost::Response::Json(500, {}));
  ASSERT_TRUE(Call("kv_rm_tunnel", {{"tunnel_id", "tnl_1"}}).Error);
  EXPECT_TRUE(StandIn::Running(proc->PID()));  // the host refused: nothing changes here
  host_->Script("DELETE", "/api/expose/{id}", testhost::Response::Text(204, ""));
  EXPECT_FALSE(Call("kv_rm_tunnel", {{"tunnel_id", "tnl_1"}}).Error);
  EXPECT_TRUE(WaitGone(proc->PID()));
  EXPECT_EQ(d_.Tunnels().Size(), 0u);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Count("POST", "/api/expose/tnl_1/revoke"), 0u);
}

TEST_F(TunnelTools, CreateFailures) {
  // Ready report refused: the process is stopped, the pending row deleted
  // and the call fails with the report's error.
  host_->Script("POST", "/api/expose/{id}/ready", testhost::Response::Text(500, std::string(600, 'e')));
  auto out = Call("kv_create_tunnel", {{"port", 8080}});
  ASSERT_TRUE(out.Error);
  EXPECT_EQ(out.Error->Message, "postprocess failed");
  EXPECT_EQ(DataText(*out.Error), "ready POST status=500 body=" + std::string(512, 'e') + "...(truncated)");
  ASSERT_TRUE(stand_in_.WaitRuns(1, 1s));
  EXPECT_TRUE(stand_in_.WaitNoneAlive(5s));
  EXPECT_EQ(Count("DELETE", "/api/expose/tnl_1"), 1u);
  EXPECT_EQ(d_.Tunnels().Size(), 0u);
  EXPECT_FALSE(base::FileExists(TunnelsPath()));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Count("POST", "/api/expose/tnl_1/revoke"), 0u);  // a stop, not an unexpected end

  // cloudflared nowhere to be found: the pending row goes as well.
  env_.Set("PATH", "/usr/bin:/bin");
  out = Call("kv_create_tunnel", {{"port", 8080}});
  ASSERT_TRUE(out.Error);
  EXPECT_EQ(DataText(*out.Error), "cloudflared resolve: cloudflared: not in $PATH");
  EXPECT_EQ(Count("DELETE", "/api/expose/tnl_1"), 2u);

  // A step whose time ran out while cloudflared was looked for still
  // clears the row.
  auto [spent, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::nanoseconds(1));
  spent.Wait();
  auto late = postProcessCreateTunnel(spent, &d_, &inv_, {{"port", 8080}}, Json{{"tunnel_id", "tnl_late"}});
  cancel();
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Message(), "cloudflared resolve: cloudflared: not in $PATH");
  EXPECT_EQ(Count("DELETE", "/api/expose/tnl_late"), 1u);

  // A DELETE the host answers 200 is reported (logged) as a failure, with
  // its body cut.
  InvocationContext inv = inv_;
  host_->Script("DELETE", "/api/expose/{id}", testhost::Response::Text(200, std::string(250, 'b')));
  EXPECT_EQ(deletePendingRow(base::Context::Background(), &d_, inv, "tnl_1").Message(),
            "host returned status=200 body=" + std::string(200, 'b') + "...");
  host_->Script("DELETE", "/api/expose/{id}", testhost::Response::Json(404, {}));
  EXPECT_FALSE(deletePendingRow(base::Context::Background(), &d_, inv, "tnl_1"));
}

TEST_F(TunnelTools, SpawnTimeoutDeletesThePendingRow) {
  stand_in_.Behave({{"mode", "no_url"}});
  auto out = Call("kv_create_tunnel", {{"port", 8080}});
  ASSERT_TRUE(out.Error);
  EXPECT_EQ(DataText(*out.Error), "cloudflared spawn: cloudflared: spawn timeout");
  EXPECT_EQ(Count("DELETE", "/api/expose/tnl_1"), 1u);
  EXPECT_TRUE(stand_in_.Alive().empty());
}

TEST_F(TunnelTools, AProcessKilledFromOutsideRevokesItsRowOnce) {
  auto proc = CreateLive();
  ASSERT_TRUE(proc);
  ASSERT_EQ(::kill(proc->PID(), SIGKILL), 0);
  auto revoke = host_->WaitRequest(testhost::PathIs("/api/expose/tnl_1/revoke"), 5s);
  ASSERT_TRUE(revoke);
  EXPECT_EQ(revoke->Header("authorization"), "Bearer tok");
  EXPECT_EQ(revoke->Header("x-session-cookie"), "");
  EXPECT_EQ(revoke->body, "");
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (d_.Tunnels().Size() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(d_.Tunnels().Size(), 0u);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Status, "active");  // the row stays
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Count("POST", "/api/expose/tnl_1/revoke"), 1u);
}

TEST_F(TunnelTools, AHostIdIsOneEscapedPathSegmentInEveryLocalCall) {
  // A catch-all route also takes the create itself.
  host_->Route("POST", "/api/expose/*", [](const testhost::Request& r) {
    if (r.target == "/api/expose") return testhost::Response::Json(201, {{"tunnel_id", "tnl/1?x"}});
    return testhost::Response::Json(200, {{"url", kURL}});
  });
  auto out = Call("kv_create_tunnel", {{"port", 8080}});
  ASSERT_FALSE(out.Error) << out.Error->Data.text;
  auto proc = d_.Tunnels().Take("tnl/1?x");
  ASSERT_TRUE(proc);
  d_.Tunnels().Put("tnl/1?x", proc);
  ASSERT_EQ(::kill(proc->PID(), SIGKILL), 0);
  auto revoke = host_->WaitRequest(
      [](const testhost::Request& r) { return r.target == "/api/expose/tnl%2F1%3Fx/revoke"; }, 5s);
  EXPECT_TRUE(revoke);
  std::vector<std::string> targets;
  for (const auto& r : host_->Requests()) targets.push_back(r.target);
  EXPECT_NE(std::find(targets.begin(), targets.end(), "/api/expose/tnl%2F1%3Fx/ready"), targets.end())
      << ::testing::PrintToString(targets);
}

TEST_F(TunnelTools, ReviveAnswers) {
  agentproto::TunnelRevive req;
  req.TunnelID = "tnl_1";
  req.RequestID = "r1";
  req.Port = 0;
  auto zero = TunnelReviveAnswer(d_, req);
  EXPECT_EQ(zero.Status, "error");
  EXPECT_EQ(zero.Error, "spawn: cloudflared spawn: cloudflared: invalid port 0");

  // A live tunnel revived: the new process serves, the old one is stopped
  // (its end revokes nothing), and the row is rewritten.
  auto old = CreateLive();
  ASSERT_TRUE(old);
  req.Port = 8081;
  req.Label = "again";
  auto done = TunnelReviveAnswer(d_, req);
  EXPECT_EQ(done.Status, "active") << done.Error;
  EXPECT_EQ(done.URL, kURL);
  EXPECT_EQ(done.TunnelID, "tnl_1");
  EXPECT_EQ(done.RequestID, "r1");
  EXPECT_TRUE(WaitGone(old->PID()));
  auto now_live = d_.Tunnels().Take("tnl_1");
  ASSERT_TRUE(now_live);
  d_.Tunnels().Put("tnl_1", now_live);
  EXPECT_NE(now_live->PID(), old->PID());
  EXPECT_TRUE(StandIn::Running(now_live->PID()));
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Port, 8081);
  EXPECT_EQ(rows[0].Label, "again");
  EXPECT_EQ(rows[0].SessionID, "");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Count("POST", "/api/expose/tnl_1/revoke"), 0u);

  // A revive whose ready report fails stops its new process and leaves the
  // live one serving.
  host_->Script("POST", "/api/expose/{id}/ready", testhost::Response::Json(503, Json::object()));
  auto failed = TunnelReviveAnswer(d_, req);
  EXPECT_EQ(failed.Error, "spawn: postReadyToHost failed: ready POST status=503 body={}");
  ASSERT_TRUE(stand_in_.WaitRuns(3, 1s));
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (stand_in_.Alive().size() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(stand_in_.Alive(), std::vector<int>{now_live->PID()});

  // Without a bearer nothing starts.
  d_.Bearer.Store("");
  EXPECT_EQ(TunnelReviveAnswer(d_, req).Error, "corund not configured (host/bearer missing)");
  EXPECT_EQ(stand_in_.Runs().size(), 3u);
}

}  // namespace
}  // namespace chatbridge::testing
