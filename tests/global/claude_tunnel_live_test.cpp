// The tunnel tools called by an invoked real Claude Code agent through
// `corund start`, against the test host, with the stand-in cloudflared as
// the only cloudflared: a create starts a process the host hears ready
// about and posts its card, an edit and a rotate rewrite tunnels.json, and
// the revoke and the hard delete end the processes, so that when the run
// is over no tunnel process is left and tunnels.json holds no row.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "cloudflared/stand_in.h"
#include "global/claude_chat_live.h"

namespace {

using namespace std::chrono_literals;
using globaltest::ClaudeChatLive;
using globaltest::kChannel;
using globaltest::kLiveWait;
using globaltest::Tool;
using testhost::Json;
using testhost::MessagesAPI;

const std::string kURL = "https://seasonal-deck-organisms-sf.trycloudflare.com";

class ClaudeTunnelLive : public ClaudeChatLive {
 protected:
  std::string TunnelsFile() const {
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(daemon_->dir() + "/home/.kelvane/corunds", ec))
      if (e.path().filename() == "tunnels.json") return e.path().string();
    return "";
  }
  Json TunnelRows() const {
    std::ifstream in(TunnelsFile());
    Json j = Json::parse(in, nullptr, false);
    return j.is_object() ? j["tunnels"] : Json();
  }

  cloudflaredtest::StandIn stand_in_;
  testutil::TempDir logs_;
};

TEST_F(ClaudeTunnelLive, TunnelToolsKeepProcessesTableAndFileInStep) {
  auto created = std::make_shared<std::atomic<int>>(0);
  host_->Route("POST", "/api/expose", [created](const testhost::Request&) {
    return testhost::Response::Json(
        201, {{"tunnel_id", "tnl_" + std::to_string(++*created)}, {"expires_at", "2026-12-16T00:00:00Z"}});
  });
  host_->Route("POST", "/api/expose/{id}/ready", [](const testhost::Request& r) {
    return testhost::Response::Json(200, {{"tunnel_id", r.params.at("id")},
                                          {"url", Json::parse(r.body)["cf_url"]},
                                          {"token", "jwt-" + r.params.at("id")},
                                          {"expires_at", "2026-12-16T00:00:00Z"},
                                          {"created_at", "2026-12-15T00:00:00Z"}});
  });
  host_->Script("PATCH", "/api/expose/{id}", testhost::Response::Json(200, {{"label", "renamed"}}));
  // At the rotate the create and the edit are on disk and the process runs.
  auto at_rotate = std::make_shared<Json>();
  auto at_rotate_alive = std::make_shared<size_t>(0);
  auto mu = std::make_shared<std::mutex>();
  host_->Route("POST", "/api/expose/{id}/rotate", [&, at_rotate, at_rotate_alive, mu](const testhost::Request& r) {
    std::lock_guard lock(*mu);
    *at_rotate = TunnelRows();
    *at_rotate_alive = stand_in_.Alive().size();
    return testhost::Response::Json(200, {{"tunnel_id", r.params.at("id")},
                                          {"url", kURL},
                                          {"token", "jwt-rotated"},
                                          {"expires_at", "2026-12-17T00:00:00Z"}});
  });
  host_->Script("POST", "/api/expose/{id}/revoke", testhost::Response::Json(200, {{"status", "revoked"}}));
  host_->Script("DELETE", "/api/expose/{id}", testhost::Response::Text(204, ""));

  Start({{"PATH", stand_in_.Dir()},
         {"KELVANE_CLOUDFLARED_FORCE_SYSTEM_PATH", "1"},
         {"XDG_RUNTIME_DIR", logs_.path()}});
  api_->Push(MessagesAPI::ToolTurn(Tool("kv_create_tunnel"), {{"port", 8080}, {"label", "web"}}));
  api_->Push(MessagesAPI::ToolTurn(Tool("kv_edit_tunnel"), {{"tunnel_id", "tnl_1"}, {"label", "renamed"}}));
  api_->Push(MessagesAPI::ToolTurn(Tool("kv_rotate_tunnel"), {{"tunnel_id", "tnl_1"}}));
  api_->Push(MessagesAPI::ToolTurn(Tool("kv_create_tunnel"), {{"port", 8081}}));
  api_->Push(MessagesAPI::ToolTurn(Tool("kv_revoke_tunnel"), {{"tunnel_id", "tnl_1"}}));
  api_->Push(MessagesAPI::ToolTurn(Tool("kv_rm_tunnel"), {{"tunnel_id", "tnl_2"}}));
  api_->Push(MessagesAPI::TextTurn("Both tunnels are gone again."));
  Invoke("run-tunnels", "Open two tunnels, then close them.");
  auto close = CloseOf("run-tunnels");
  ASSERT_TRUE(close) << daemon_->Log();
  EXPECT_EQ(close->payload["status"], "succeeded") << daemon_->Log();

  // Two processes were started with the tunnel command line and reported
  // ready with their pid, URL and port.
  ASSERT_TRUE(stand_in_.WaitRuns(2, 1s)) << daemon_->Log();
  std::set<int64_t> ports;
  for (const auto& run : stand_in_.Runs()) {
    const std::string url = run["argv"][2];
    ports.insert(std::stoll(url.substr(url.rfind(':') + 1)));
  }
  EXPECT_EQ(ports, (std::set<int64_t>{8080, 8081}));
  // A confined copy records the pid of its own process namespace; the host
  // is told the pid of the group each ran in, one of its own.
  std::set<int> cf_pids;
  for (const auto& [id, port] : std::vector<std::pair<std::string, int64_t>>{{"tnl_1", 8080}, {"tnl_2", 8081}}) {
    auto ready = host_->WaitRequest(testhost::PathIs("/api/expose/" + id + "/ready"), 1s);
    ASSERT_TRUE(ready) << id;
    const Json body = Json::parse(ready->body);
    EXPECT_GT(body.value("cf_pid", 0), 0);
    cf_pids.insert(body.value("cf_pid", 0));
    EXPECT_EQ(body, Json({{"cf_pid", body["cf_pid"]}, {"cf_url", kURL}, {"proxy_port", port}}));
    EXPECT_EQ(ready->Header("authorization"), "Bearer " + bearer_);
    EXPECT_EQ(ready->Header("x-session-cookie"), "cookie-1");
  }
  EXPECT_EQ(cf_pids.size(), 2u);
  // The created cards (two) and the rotated one, under the run.
  std::vector<std::string> cards;
  for (const auto& post : PostsOf("run-tunnels")) cards.push_back(post["content"]);
  ASSERT_GE(cards.size(), 3u) << Json(cards).dump(1);
  EXPECT_EQ(cards[0],
            "<zt_tunnel_created>{\"createdAt\":\"2026-12-15T00:00:00Z\",\"expiresAt\":\"2026-12-16T00:00:00Z\","
            "\"label\":\"web\",\"port\":8080,\"status\":\"active\",\"tunnelId\":\"tnl_1\",\"url\":\"" +
                kURL + "\"}</zt_tunnel_created>");
  EXPECT_EQ(cards[1].rfind("<zt_tunnel_rotated>", 0), 0u) << cards[1];
  EXPECT_NE(cards[2].find("\"tunnelId\":\"tnl_2\""), std::string::npos) << cards[2];

  // At the rotate: the row written by the create and relabelled by the edit,
  // and the process alive.
  {
    std::lock_guard lock(*mu);
    ASSERT_TRUE(at_rotate->is_array()) << at_rotate->dump();
    ASSERT_EQ(at_rotate->size(), 1u);
    EXPECT_EQ((*at_rotate)[0]["tunnelId"], "tnl_1");
    EXPECT_EQ((*at_rotate)[0]["label"], "renamed");
    EXPECT_EQ((*at_rotate)[0]["publicUrl"], kURL);
    EXPECT_EQ((*at_rotate)[0]["status"], "active");
    EXPECT_EQ(*at_rotate_alive, 1u);
  }
  // The agent read the host's replies: the ready token and the rotated one.
  std::string seen;
  for (const auto& r : host_->Requests())
    if (r.path == "/v1/messages") seen += r.body;
  EXPECT_NE(seen.find("jwt-tnl_1"), std::string::npos);
  EXPECT_NE(seen.find("jwt-rotated"), std::string::npos);

  // After the revoke and the hard delete: no process, no row, and no
  // revoke beyond the agent's own.
  EXPECT_TRUE(stand_in_.WaitNoneAlive(5s)) << daemon_->Log();
  EXPECT_TRUE(TunnelRows().is_array() && TunnelRows().empty()) << TunnelRows().dump();
  struct stat st {};
  ASSERT_EQ(::stat(TunnelsFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::this_thread::sleep_for(1500ms);
  size_t revokes = 0;
  for (const auto& r : host_->Requests()) revokes += r.path.find("/revoke") != std::string::npos;
  EXPECT_EQ(revokes, 1u);
}

// No cloudflared to run and no release to download (the release feed
// refuses): the create fails at once and the host's pending row is
// deleted.
TEST_F(ClaudeTunnelLive, AFailedCreateDeletesItsPendingRow) {
  host_->Script("POST", "/api/expose", testhost::Response::Json(201, {{"tunnel_id", "tnl_1"}}));
  host_->Script("DELETE", "/api/expose/{id}", testhost::Response::Text(204, ""));
  host_->Script("GET", "/repos/cloudflare/cloudflared/releases/latest", testhost::Response::Json(503, {}));
  Start({{"KELVANE_TEST_GITHUB_API_URL", host_->URL()}, {"XDG_RUNTIME_DIR", logs_.path()}});
  api_->Push(MessagesAPI::ToolTurn(Tool("kv_create_tunnel"), {{"port", 8080}}));
  api_->Push(MessagesAPI::TextTurn("The tunnel could not start."));
  Invoke("run-no-tunnel", "Open a tunnel.");
  auto close = CloseOf("run-no-tunnel");
  ASSERT_TRUE(close) << daemon_->Log();

  auto deleted = host_->WaitRequest(
      [](const testhost::Request& r) { return r.method == "DELETE" && r.path == "/api/expose/tnl_1"; }, 1s);
  ASSERT_TRUE(deleted) << daemon_->Log();
  EXPECT_EQ(deleted->Header("authorization"), "Bearer " + bearer_);
  EXPECT_TRUE(daemon_->WaitLog("cleaned up pending tunnel tnl_1 after resolve failure", 1s)) << daemon_->Log();
  // The agent's call failed.
  std::string seen;
  for (const auto& r : host_->Requests())
    if (r.path == "/v1/messages") seen += r.body;
  EXPECT_NE(seen.find("\"is_error\":true"), std::string::npos);
  EXPECT_TRUE(stand_in_.Runs().empty());
}

}  // namespace
