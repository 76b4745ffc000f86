// A YouTube connector through the real corund and the real Claude Code
// against the test host: the agent's run calls search_videos on the
// connector's server without asking (every YouTube tool only reads) and the
// videos from the fake YouTube reach the model's next request; then, through
// the bridge as any local client, tools/list answers the seven read-only
// tools and list_comments on a video with comments turned off answers the
// plain error, without the reconnect hint.
#include "global/google_connector_live.h"
#include "testhost/google_apis.h"
#include "testhost/google_youtube.h"

namespace {

using globaltest::GoogleConnectorLive;
using testhost::GoogleAPIs;
using testhost::GoogleYouTube;
using testhost::Json;
using testhost::MessagesAPI;

const std::string kYouTubeConnector = "gc-yt-1";

TEST_F(GoogleConnectorLive, YouTubeToolsThroughTheBridge) {
  GoogleAPIs google(*host_);
  GoogleYouTube youtube(*host_, google);
  youtube.AddVideo(GoogleYouTube::Video("vSour", "Sourdough from scratch", "UCbake", "Ann bakes",
                                        "2026-12-01T10:00:00Z", "Flour, water, salt."));
  youtube.AddVideo(GoogleYouTube::Video("vQuiet", "A quiet sourdough loaf", "UCbake", "Ann bakes",
                                        "2026-12-02T10:00:00Z"));
  youtube.DisableComments("vQuiet");
  StartWithGoogle();
  if (HasFatalFailure()) return;

  ASSERT_TRUE(SetSecret(kYouTubeConnector, "s-yt")) << daemon_->Log();
  Scaffold(Json::array({Connector(kYouTubeConnector, "youtube-work", "youtube")}));
  if (HasFatalFailure()) return;

  api_->Push(MessagesAPI::ToolTurn("mcp__youtube-work__search_videos", {{"q", "sourdough"}}));
  api_->Push(MessagesAPI::TextTurn("Two videos."));
  const std::string bridge = InvokeCatchingBridge("run-yt1", "Find sourdough videos on YouTube.");
  ASSERT_FALSE(bridge.empty()) << "no agent program carried the bridge URL";

  bool rows_seen = false;
  for (const auto& r : host_->Requests()) {
    if (r.path != "/v1/messages") continue;
    if (r.body.find("tool_result") != std::string::npos &&
        r.body.find("Sourdough from scratch") != std::string::npos &&
        r.body.find("https://www.youtube.com/watch?v=vQuiet") != std::string::npos)
      rows_seen = true;
  }
  EXPECT_TRUE(rows_seen) << daemon_->Log();
  bool searched = false;
  for (const auto& c : google.Calls())
    searched = searched || c.target == "/youtube/v3/search?maxResults=10&part=snippet&q=sourdough&type=video";
  EXPECT_TRUE(searched);

  // The server as the agent of a live run calls it, with the run's headers.
  HoldRun("run-yt2");
  if (HasFatalFailure()) return;
  const std::string url = bridge + "/google/" + kYouTubeConnector;
  int status = 0;
  Json listed = Post(url, {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}}, &status);
  EXPECT_EQ(status, 200);
  std::vector<std::string> names;
  for (const auto& t : listed["result"]["tools"]) {
    names.push_back(t.value("name", ""));
    // No writing tool: the agent setup has nothing of this service to ask about.
    EXPECT_EQ(t["annotations"], Json({{"readOnlyHint", true}, {"openWorldHint", true}})) << t.dump();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"search_videos", "get_video", "list_my_channel", "list_channel_videos",
                                             "list_playlists", "list_playlist_items", "list_comments"}));

  Json off = Post(url, ToolCall(2, "list_comments", {{"videoId", "vQuiet"}}), &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(ResultOf(off), (std::pair<std::string, bool>{"comments are turned off on this video", true}))
      << off.dump();
  EXPECT_EQ(google.Calls().back().target,
            "/youtube/v3/commentThreads?maxResults=20&order=time&part=snippet&textFormat=plainText&videoId=vQuiet");
}

}  // namespace
