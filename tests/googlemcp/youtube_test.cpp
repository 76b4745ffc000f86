// The YouTube tools through the connector server against the test host's
// fake YouTube Data API: what each tool asks for (parts, filters, page
// sizes), the rows and links it makes of the answers, and its refusals.
#include <gtest/gtest.h>

#include "googlemcp/server.h"
#include "testhost/google_apis.h"
#include "testhost/google_youtube.h"
#include "testhost/testhost.h"

namespace googlemcp {
namespace {

using namespace std::chrono_literals;
using testhost::GoogleAPIs;
using testhost::GoogleYouTube;
using testhost::Json;
using Outcome = std::pair<std::string, bool>;

// The raw (still encoded) value of a query key in a request target; "-"
// when the key is absent.
std::string QueryValue(const std::string& target, const std::string& key) {
  // Only the part after the first "?" is scanned, and values stay percent-encoded, e.g.
  // "c%2Czz%2Ca".
  const size_t q = target.find('?');
  if (q == std::string::npos) return "-";
  size_t at = q + 1;
  // The <= lets a target ending in "?" or "&" still test its empty last pair. Setting at to end +
  // 1 past the end stops the loop.
  while (at <= target.size()) {
    size_t end = target.find('&', at);
    if (end == std::string::npos) end = target.size();
    const std::string pair = target.substr(at, end - at);
    // The match includes "=" and must start the pair, so the key "max" does not match
    // "maxResults=10".
    if (pair.rfind(key + "=", 0) == 0) return pair.substr(key.size() + 1);
    at = end + 1;
  }
  return "-";
}

// Each test starts the test host, adds a YouTube Data API to it and starts a connector server for
// the "youtube" service. Tests call tools through RPC, Run and RunJSON, then inspect the requests
// the host recorded.
class YouTubeTools : public ConnectorFixture {
 protected:
  void SetUp() override {
    StartHost();
    // Stops when StartHost hit a fatal failure, so the YouTube API is never built on a host that
    // did not start.
    if (HasFatalFailure()) return;
    youtube = std::make_unique<GoogleYouTube>(*host, *google);
    StartServer("youtube", HostOptions());
  }

  size_t CallCount() { return google->Calls().size(); }
  // Returns an empty text when no request has been made yet.
  std::string LastTarget() {
    auto calls = google->Calls();
    return calls.empty() ? "" : calls.back().target;
  }

  // The account's channel with its uploads, two uploads, and a playlist.
  void AddMyChannel() {
    // The true flag makes this the account's own channel: list_my_channel returns it but not
    // UCother. Its uploads playlist UUme gets two items at positions 0 and 1, the newer first.
    youtube->AddChannel(GoogleYouTube::Channel("UCme", "Me on video", "@me", "UUme"), true);
    youtube->AddPlaylistItem(
        GoogleYouTube::PlaylistItem("UUme", 0, "new1", "Newest upload", "2026-12-10T00:00:00Z", "2026-12-09T00:00:00Z"));
    youtube->AddPlaylistItem(
        GoogleYouTube::PlaylistItem("UUme", 1, "old1", "Older upload", "2026-11-10T00:00:00Z", "2026-11-09T00:00:00Z"));
  }

  std::unique_ptr<GoogleYouTube> youtube;
};

// Every YouTube tool is read-only and open-world, names the account in its description and forbids
// extra arguments. ToolNames lists all seven, sorted, as readers and none as writers.
TEST_F(YouTubeTools, ToolListIsReadOnlyWithItsSchemas) {
  Json tools = RPC("tools/list")["result"]["tools"];
  std::vector<std::string> names;
  for (const auto& t : tools) {
    names.push_back(t["name"]);
    EXPECT_EQ(t["annotations"], Json({{"readOnlyHint", true}, {"openWorldHint", true}})) << t["name"];
    EXPECT_NE(t["description"].get<std::string>().find("the Google account me@example.com"), std::string::npos)
        << t["name"];
    EXPECT_EQ(t["inputSchema"]["additionalProperties"], false);
  }
  ASSERT_EQ(names, (std::vector<std::string>{"search_videos", "get_video", "list_my_channel", "list_channel_videos",
                                             "list_playlists", "list_playlist_items", "list_comments"}));
  EXPECT_EQ(tools[0]["description"],
            "Search YouTube for videos, signed in as the Google account me@example.com. Returns each video's id, "
            "title, channel, publish time and description, plus nextPageToken. Use get_video for duration and "
            "statistics.");
  // Members as the server writes them: properties in argument order, enum
  // in its order, items for an array, required only when some argument is.
  HTTPAnswer raw = server->ServeConnector({}, "POST", R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", false, "yt1");
  // Checked on the raw body because member order is part of what is asserted.
  EXPECT_NE(raw.Body.find(R"("inputSchema":{"type":"object","properties":{"q":{"type":"string","description":"What to search for."},"maxResults":{"type":"integer","description":"How many, 1-50 (default 10)."},"order":{"type":"string","description":"Sort order (default relevance).","enum":["relevance","date","rating","viewCount","title"]},"channelId":{"type":"string","description":"Only videos of this channel."},"pageToken":{"type":"string","description":"nextPageToken from an earlier call, for the next page."}},"additionalProperties":false})"),
            std::string::npos);
  EXPECT_EQ(tools[1]["inputSchema"]["properties"]["ids"],
            Json({{"type", "array"}, {"description", "Video ids (the v= part of a watch link)."},
                  {"items", {{"type", "string"}}}}));
  EXPECT_EQ(tools[1]["inputSchema"]["required"], Json::array({"ids"}));
  // list_my_channel takes no arguments, so its schema has empty properties and no required member.
  EXPECT_EQ(tools[2]["inputSchema"], Json({{"type", "object"}, {"properties", Json::object()},
                                           {"additionalProperties", false}}));
  EXPECT_FALSE(tools[3]["inputSchema"].contains("required"));
  EXPECT_FALSE(tools[4]["inputSchema"].contains("required"));
  EXPECT_EQ(tools[5]["inputSchema"]["required"], Json::array({"playlistId"}));
  EXPECT_EQ(tools[6]["inputSchema"]["required"], Json::array({"videoId"}));
  // Comments have their own order values, time and relevance, not search's five.
  EXPECT_EQ(tools[6]["inputSchema"]["properties"]["order"]["enum"], Json::array({"time", "relevance"}));
  EXPECT_EQ(tools[6]["inputSchema"]["properties"]["maxResults"]["description"], "How many, 1-100 (default 20).");
  EXPECT_EQ(tools[3]["inputSchema"]["properties"]["channelId"]["description"],
            "The channel id (UC…); leave out for the account's own channel.");

  EXPECT_EQ(ToolNames("youtube", true),
            (std::vector<std::string>{"get_video", "list_channel_videos", "list_comments", "list_my_channel",
                                      "list_playlist_items", "list_playlists", "search_videos"}));
  EXPECT_TRUE(ToolNames("youtube", false).empty());
}

// Each list tool's page size: absent, above its top, and 0.
TEST_F(YouTubeTools, PageSizesPerTool) {
  AddMyChannel();
  // One video and one playlist give each list tool something to answer; only maxResults in the
  // last request is checked.
  youtube->AddVideo(GoogleYouTube::Video("v1", "A talk", "UCme", "Me on video", "2026-12-01T00:00:00Z"));
  youtube->AddPlaylist(GoogleYouTube::Playlist("PL1", "UCme", "Talks", 2, "public"));
  struct Case {
    const char* tool;
    Json args;
    const char* sent;  // maxResults in the last request
  } cases[] = {
      {"search_videos", {{"q", "talk"}}, "10"},
      {"search_videos", {{"q", "talk"}, {"maxResults", 80}}, "50"},
      {"search_videos", {{"q", "talk"}, {"maxResults", 0}}, "10"},
      {"search_videos", {{"q", "talk"}, {"maxResults", -3}}, "1"},
      {"search_videos", {{"q", "talk"}, {"maxResults", "7"}}, "10"},
      {"list_channel_videos", {}, "25"},
      {"list_channel_videos", {{"maxResults", 80}}, "50"},
      {"list_channel_videos", {{"maxResults", 0}}, "25"},
      {"list_playlists", {}, "25"},
      {"list_playlists", {{"maxResults", 80}}, "50"},
      {"list_playlists", {{"maxResults", 0}}, "25"},
      {"list_playlist_items", {{"playlistId", "PL1"}}, "25"},
      {"list_playlist_items", {{"playlistId", "PL1"}, {"maxResults", 80}}, "50"},
      {"list_playlist_items", {{"playlistId", "PL1"}, {"maxResults", 0.5}}, "25"},
      {"list_comments", {{"videoId", "v1"}}, "20"},
      {"list_comments", {{"videoId", "v1"}, {"maxResults", 80}}, "80"},
      {"list_comments", {{"videoId", "v1"}, {"maxResults", 500}}, "100"},
      {"list_comments", {{"videoId", "v1"}, {"maxResults", 0}}, "20"},
  };
  // search_videos sends 10 by default, caps 80 at 50, treats 0 and the string "7" as absent, and
  // raises -3 to 1. The other list tools default to 25 and cap at 50. list_comments defaults to 20
  // and caps at 100. A fractional 0.5 counts as absent.
  for (const auto& c : cases) {
    RunJSON(c.tool, c.args);
    EXPECT_EQ(QueryValue(LastTarget(), "maxResults"), c.sent) << c.tool << " " << c.args.dump();
  }
}

TEST_F(YouTubeTools, SearchAsksForVideosOfAQueryOrAChannel) {
  // v1's 600-byte description is longer than the search cut; v1 and v3 both belong to UCa.
  youtube->AddVideo(GoogleYouTube::Video("v1", "Bread at home", "UCa", "Ann bakes", "2026-12-01T00:00:00Z",
                                         std::string(600, 'd')));
  youtube->AddVideo(GoogleYouTube::Video("v2", "Sourdough bread", "UCb", "Bo bakes", "2026-12-05T00:00:00Z", "yeast"));
  youtube->AddVideo(GoogleYouTube::Video("v3", "Pasta", "UCa", "Ann bakes", "2026-12-03T00:00:00Z"));

  // Only a channel: that channel's videos.
  Json got = RunJSON("search_videos", {{"channelId", " UCa "}});
  // Query keys are sorted in byte order, type=video and part=snippet are always sent, and the
  // channel id is trimmed.
  EXPECT_EQ(LastTarget(), "/youtube/v3/search?channelId=UCa&maxResults=10&part=snippet&type=video");
  ASSERT_EQ(got["videos"].size(), 2u);
  EXPECT_EQ(got["videos"][0]["videoId"], "v1");
  EXPECT_EQ(got["videos"][1]["videoId"], "v3");
  EXPECT_EQ(got["totalResults"], 2);

  // A query, its order passed on ("date" is YouTube's own), the page token.
  got = RunJSON("search_videos", {{"q", "bread"}, {"order", "date"}, {"maxResults", 1}});
  EXPECT_EQ(LastTarget(), "/youtube/v3/search?maxResults=1&order=date&part=snippet&q=bread&type=video");
  ASSERT_EQ(got["videos"].size(), 1u);
  EXPECT_EQ(got["videos"][0], Json({{"videoId", "v2"},
                                    {"title", "Sourdough bread"},
                                    {"channel", "Bo bakes"},
                                    {"channelId", "UCb"},
                                    {"publishedAt", "2026-12-05T00:00:00Z"},
                                    {"description", "yeast"},
                                    {"link", "https://www.youtube.com/watch?v=v2"}}));
  const std::string next = got["nextPageToken"];
  ASSERT_FALSE(next.empty());
  // The same arguments plus the token give the next page. The 600-byte description comes back cut
  // to 500 bytes with a note of the 100 left, and the last page has an empty nextPageToken.
  got = RunJSON("search_videos", {{"q", "bread"}, {"order", "date"}, {"maxResults", 1}, {"pageToken", next}});
  EXPECT_EQ(QueryValue(LastTarget(), "pageToken"), next);
  ASSERT_EQ(got["videos"].size(), 1u);
  EXPECT_EQ(got["videos"][0]["videoId"], "v1");
  EXPECT_EQ(got["videos"][0]["description"], std::string(500, 'd') + "\n…[cut: 100 more bytes]");
  EXPECT_EQ(got["nextPageToken"], "");

  // The text the agent reads: the result's members in byte order, each row's
  // as listed.
  auto [text, is_error] = Run("search_videos", {{"q", "pasta"}});
  EXPECT_FALSE(is_error);
  EXPECT_LT(text.find("\"nextPageToken\""), text.find("\"totalResults\""));
  EXPECT_LT(text.find("\"totalResults\""), text.find("\"videos\""));
  EXPECT_LT(text.find("\"videoId\""), text.find("\"title\""));
  EXPECT_LT(text.find("\"publishedAt\""), text.find("\"link\""));

  // An order YouTube does not know is YouTube's to refuse.
  EXPECT_TRUE(Run("search_videos", {{"q", "x"}, {"order", "newest"}}).second);
  // The unknown order is still sent as given, so the error is YouTube's answer, not a local check.
  EXPECT_EQ(QueryValue(LastTarget(), "order"), "newest");

  const size_t before = CallCount();
  // A q of spaces counts as empty. With no channelId, the tool refuses before any request, as the
  // unchanged call count shows.
  EXPECT_EQ(Run("search_videos", {{"q", "  "}, {"order", "date"}}),
            (Outcome{"give q (what to search for) or channelId", true}));
  EXPECT_EQ(CallCount(), before);
}

TEST_F(YouTubeTools, GetVideoReadsUpToFiftyIds) {
  Json long_one = GoogleYouTube::Video("a", "Long", "UCa", "Ann", "2026-12-01T00:00:00Z", std::string(5003, 'x'));
  youtube->AddVideo(long_one);
  Json bare = GoogleYouTube::Video("c", "No statistics", "UCa", "Ann", "2026-12-02T00:00:00Z");
  bare.erase("statistics");
  youtube->AddVideo(bare);

  // One comma-separated string: two ids asked for; the unknown one is listed.
  Json got = RunJSON("get_video", {{"ids", "a, b"}});
  // The ids go out as one comma-joined value (%2C) with maxResults=50 and three parts. "b" is
  // unknown to the host, so it is listed under notFound.
  EXPECT_EQ(LastTarget(), "/youtube/v3/videos?id=a%2Cb&maxResults=50&part=snippet%2CcontentDetails%2Cstatistics");
  EXPECT_EQ(got["notFound"], Json::array({"b"}));
  ASSERT_EQ(got["videos"].size(), 1u);
  Json v = got["videos"][0];
  // Descriptions here are cut at 5000 bytes, so 5003 leaves "3 more bytes", unlike the 500-byte
  // cut in search_videos.
  EXPECT_EQ(v["description"], std::string(5000, 'x') + "\n…[cut: 3 more bytes]");
  EXPECT_EQ(v["duration"], "PT4M13S");
  EXPECT_EQ(v["statistics"],
            Json({{"viewCount", "1200"}, {"likeCount", "34"}, {"favoriteCount", "0"}, {"commentCount", "5"}}));
  EXPECT_EQ(v["link"], "https://www.youtube.com/watch?v=a");
  auto [text, is_error] = Run("get_video", {{"ids", Json::array({"a"})}});
  // Statistics as a table (keys in byte order); the row's members as listed;
  // no notFound when every id was answered.
  EXPECT_LT(text.find("\"commentCount\""), text.find("\"favoriteCount\""));
  EXPECT_LT(text.find("\"likeCount\""), text.find("\"viewCount\""));
  EXPECT_LT(text.find("\"description\""), text.find("\"publishedAt\""));
  EXPECT_EQ(text.find("notFound"), std::string::npos);

  // Ids in an array, trimmed, blanks dropped; statistics absent read as {}.
  got = RunJSON("get_video", {{"ids", Json::array({" c ", "", 7, "zz", "a"})}});
  // From [" c ", "", 7, "zz", "a"], the blank and the number are dropped and the rest are trimmed,
  // keeping order: c, zz, a.
  EXPECT_EQ(QueryValue(LastTarget(), "id"), "c%2Czz%2Ca");
  ASSERT_EQ(got["videos"].size(), 2u);
  EXPECT_EQ(got["videos"][0]["statistics"], Json::object());
  EXPECT_EQ(got["notFound"], Json::array({"zz"}));

  std::string many;
  for (int i = 0; i < 51; ++i) many += "id" + std::to_string(i) + ",";
  // 51 ids exceed the limit of 50. A string of only a comma and spaces, or no ids argument, is
  // refused as missing. None of the three makes a request.
  const size_t before = CallCount();
  EXPECT_EQ(Run("get_video", {{"ids", many}}), (Outcome{"at most 50 ids at a time", true}));
  EXPECT_EQ(Run("get_video", {{"ids", " , "}}), (Outcome{"ids is required", true}));
  EXPECT_EQ(Run("get_video", {}), (Outcome{"ids is required", true}));
  EXPECT_EQ(CallCount(), before);
}

TEST_F(YouTubeTools, MyChannelWithAndWithout) {
  // With no channel added, the mine=true lookup finds nothing. The result is an empty list plus a
  // note, not an error.
  Json got = RunJSON("list_my_channel", {});
  EXPECT_EQ(LastTarget(), "/youtube/v3/channels?mine=true&part=snippet%2Cstatistics%2CcontentDetails");
  EXPECT_EQ(got, Json({{"channels", Json::array()}, {"note", "This Google account has no YouTube channel."}}));
  auto [none_text, none_error] = Run("list_my_channel", {});
  // Even the empty result prints channels before note.
  EXPECT_LT(none_text.find("\"channels\""), none_text.find("\"note\""));

  AddMyChannel();
  youtube->AddChannel(GoogleYouTube::Channel("UCother", "Someone else", "@else", "UUother"));
  got = RunJSON("list_my_channel", {});
  EXPECT_FALSE(got.contains("note"));
  ASSERT_EQ(got["channels"].size(), 1u);
  Json c = got["channels"][0];
  // The row carries the uploads playlist id, which list_channel_videos reads from, and a channel
  // link built from the id.
  EXPECT_EQ(c, Json({{"channelId", "UCme"},
                     {"title", "Me on video"},
                     {"handle", "@me"},
                     {"description", "The channel of Me on video."},
                     {"publishedAt", "2019-03-04T05:06:07Z"},
                     {"statistics",
                      {{"viewCount", "52000"}, {"subscriberCount", "310"}, {"hiddenSubscriberCount", false},
                       {"videoCount", "12"}}},
                     {"uploadsPlaylistId", "UUme"},
                     {"link", "https://www.youtube.com/channel/UCme"}}));
  auto [text, is_error] = Run("list_my_channel", {});
  EXPECT_LT(text.find("\"channelId\""), text.find("\"title\""));
  // Statistics keys are written in byte order, so hiddenSubscriberCount precedes subscriberCount,
  // while the row keeps its own member order.
  EXPECT_LT(text.find("\"hiddenSubscriberCount\""), text.find("\"subscriberCount\""));
}

TEST_F(YouTubeTools, ChannelVideosComeFromTheUploadsPlaylist) {
  // Without a channel of its own, the account is told to pass one.
  EXPECT_EQ(Run("list_channel_videos", {}),
            (Outcome{"this Google account has no YouTube channel — pass a channelId", true}));
  AddMyChannel();
  youtube->AddChannel(GoogleYouTube::Channel("UCbare", "Nothing uploaded", "@bare", ""));

  // Without a channelId, the tool first looks up the account's channel and then reads its uploads
  // playlist; the last two requests show that order.
  Json got = RunJSON("list_channel_videos", {{"maxResults", 1}});
  auto calls = google->Calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[calls.size() - 2].target,
            "/youtube/v3/channels?mine=true&part=snippet%2Cstatistics%2CcontentDetails");
  EXPECT_EQ(calls.back().target,
            "/youtube/v3/playlistItems?maxResults=1&part=snippet%2CcontentDetails&playlistId=UUme");
  EXPECT_EQ(got["channelId"], "UCme");
  EXPECT_EQ(got["channel"], "Me on video");
  EXPECT_EQ(got["playlistId"], "UUme");
  EXPECT_EQ(got["totalResults"], 2);
  ASSERT_EQ(got["videos"].size(), 1u);
  // Uploads come newest first, and totalResults counts both uploads though only one row is
  // returned.
  EXPECT_EQ(got["videos"][0]["videoId"], "new1");
  // The next page with the same arguments.
  got = RunJSON("list_channel_videos", {{"maxResults", 1}, {"pageToken", got["nextPageToken"]}});
  ASSERT_EQ(got["videos"].size(), 1u);
  EXPECT_EQ(got["videos"][0]["videoId"], "old1");
  // "channel" sorts before "channelId" in bytes, so it is the first member. Offset 4 follows the
  // opening brace, the newline and the indent.
  auto [text, is_error] = Run("list_channel_videos", {});
  EXPECT_EQ(text.find("\"channel\""), 4u);  // the result's members in byte order
  EXPECT_LT(text.find("\"channelId\": \"UCme\""), text.find("\"nextPageToken\""));
  EXPECT_LT(text.find("\"playlistId\""), text.find("\"totalResults\""));

  RunJSON("list_channel_videos", {{"channelId", "UCme"}});
  // Given a channelId, the channel is looked up by id instead of with mine=true.
  EXPECT_EQ(google->Calls()[google->Calls().size() - 2].target,
            "/youtube/v3/channels?id=UCme&part=snippet%2Cstatistics%2CcontentDetails");

  const struct {
    const char* channel;
    const char* text;
  } refusals[] = {
      {"UCnone\"x", "no YouTube channel \"UCnone\\\"x\""},
      {"UCbare", "the channel has no uploads playlist"},
  };
  for (const auto& r : refusals) {
    const size_t before = CallCount();
    EXPECT_EQ(Run("list_channel_videos", {{"channelId", r.channel}}), (Outcome{r.text, true}));
    EXPECT_EQ(CallCount(), before + 1) << "only the channel is asked for";
  }
}

TEST_F(YouTubeTools, PlaylistsOfTheAccountOrAChannel) {
  AddMyChannel();
  Json mine = GoogleYouTube::Playlist("PLmine", "UCme", "Drafts", 3, "private");
  mine["snippet"]["description"] = std::string(501, 'p');
  youtube->AddPlaylist(mine);
  youtube->AddPlaylist(GoogleYouTube::Playlist("PLpub", "UCo", "Public list", 9, "public"));
  youtube->AddPlaylist(GoogleYouTube::Playlist("PLhid", "UCo", "Hidden list", 1, "private"));

  // Without a channelId, the request uses mine=true and only the account's playlist comes back,
  // private included. Its 501-byte description is cut at 500.
  Json got = RunJSON("list_playlists", {});
  EXPECT_EQ(LastTarget(), "/youtube/v3/playlists?maxResults=25&mine=true&part=snippet%2CcontentDetails%2Cstatus");
  ASSERT_EQ(got["playlists"].size(), 1u);
  EXPECT_EQ(got["playlists"][0], Json({{"playlistId", "PLmine"},
                                       {"title", "Drafts"},
                                       {"description", std::string(500, 'p') + "\n…[cut: 1 more bytes]"},
                                       {"channel", "Channel UCme"},
                                       {"itemCount", 3},
                                       {"privacy", "private"},
                                       {"publishedAt", "2025-06-07T08:09:10Z"},
                                       {"link", "https://www.youtube.com/playlist?list=PLmine"}}));

  // For another channel, only its public playlist is returned, so PLhid is absent and totalResults
  // is 1.
  got = RunJSON("list_playlists", {{"channelId", "UCo"}});
  EXPECT_EQ(LastTarget(), "/youtube/v3/playlists?channelId=UCo&maxResults=25&part=snippet%2CcontentDetails%2Cstatus");
  ASSERT_EQ(got["playlists"].size(), 1u);
  EXPECT_EQ(got["playlists"][0]["playlistId"], "PLpub");
  EXPECT_EQ(got["totalResults"], 1);
  auto [text, is_error] = Run("list_playlists", {});
  EXPECT_LT(text.find("\"nextPageToken\""), text.find("\"playlists\""));
  // The result's members are in byte order: nextPageToken, playlists, totalResults.
  EXPECT_LT(text.find("\"playlists\""), text.find("\"totalResults\""));
}

TEST_F(YouTubeTools, PlaylistItemsInOrderWithTheirLinks) {
  youtube->AddPlaylist(GoogleYouTube::Playlist("PL1", "UCo", "Mix", 3, "public"));
  youtube->AddPlaylistItem(
      GoogleYouTube::PlaylistItem("PL1", 1, "second", "Second", "2026-12-02T00:00:00Z", "2020-01-01T00:00:00Z"));
  // An item whose content details lack the video id: it comes from the
  // snippet's resourceId.
  Json bare = GoogleYouTube::PlaylistItem("PL1", 0, "first", "First", "2026-12-01T00:00:00Z", "2019-01-01T00:00:00Z");
  bare["contentDetails"].erase("videoId");
  youtube->AddPlaylistItem(bare);

  // The playlist id is trimmed before sending, and items come back by position although "second"
  // was added first.
  Json got = RunJSON("list_playlist_items", {{"playlistId", " PL1 "}});
  EXPECT_EQ(LastTarget(), "/youtube/v3/playlistItems?maxResults=25&part=snippet%2CcontentDetails&playlistId=PL1");
  // Empty because both items fit in one page.
  EXPECT_EQ(got["playlistId"], "PL1");
  EXPECT_EQ(got["nextPageToken"], "");
  ASSERT_EQ(got["videos"].size(), 2u);
  // The first item's video id comes from the snippet's resourceId because its content details lack
  // it. publishedAt and addedAt are the item's two separate dates.
  EXPECT_EQ(got["videos"][0], Json({{"position", 0},
                                    {"videoId", "first"},
                                    {"title", "First"},
                                    {"channel", "Maker of first"},
                                    {"channelId", "UCmaker-first"},
                                    {"publishedAt", "2019-01-01T00:00:00Z"},
                                    {"addedAt", "2026-12-01T00:00:00Z"},
                                    {"link", "https://www.youtube.com/watch?v=first"}}));
  EXPECT_EQ(got["videos"][1]["videoId"], "second");
  auto [text, is_error] = Run("list_playlist_items", {{"playlistId", "PL1"}});
  EXPECT_LT(text.find("\"position\""), text.find("\"videoId\""));
  EXPECT_LT(text.find("\"publishedAt\""), text.find("\"addedAt\""));
  EXPECT_LT(text.find("\"nextPageToken\""), text.find("\"playlistId\""));

  // YouTube's own refusal passes through as its text.
  EXPECT_EQ(Run("list_playlist_items", {{"playlistId", "PLgone"}}),
            (Outcome{"Google answered 404: The playlist identified with the request's <code>playlistId</code> "
                     "parameter cannot be found.",
                     true}));
  const size_t before = CallCount();
  // A blank playlistId is refused without a request.
  EXPECT_EQ(Run("list_playlist_items", {{"playlistId", "  "}}), (Outcome{"playlistId is required", true}));
  EXPECT_EQ(CallCount(), before);
}

TEST_F(YouTubeTools, CommentsAndTheirRefusals) {
  youtube->AddVideo(GoogleYouTube::Video("v1", "Talk", "UCa", "Ann", "2026-12-01T00:00:00Z"));
  youtube->AddCommentThread(GoogleYouTube::CommentThread("t1", "v1", "ann", "First!", 2, 0, "2026-12-01T01:00:00Z"));
  Json original_only = GoogleYouTube::CommentThread("t2", "v1", "bo", "", 5, 3, "2026-12-02T01:00:00Z");
  original_only["snippet"]["topLevelComment"]["snippet"]["textOriginal"] = std::string(4001, 'c');
  youtube->AddCommentThread(original_only);
  youtube->AddCommentThread(GoogleYouTube::CommentThread("t3", "v2", "cy", "Elsewhere", 0, 0, "2026-12-03T01:00:00Z"));

  Json got = RunJSON("list_comments", {{"videoId", "v1"}, {"order", "date"}});
  // The tool's "date" order is sent as YouTube's "time", with textFormat=plainText and
  // part=snippet; the thread on v2 is left out.
  EXPECT_EQ(LastTarget(),
            "/youtube/v3/commentThreads?maxResults=20&order=time&part=snippet&textFormat=plainText&videoId=v1");
  EXPECT_EQ(got["videoId"], "v1");
  ASSERT_EQ(got["comments"].size(), 2u);
  // t2 is newest, so it leads under this order. Its display text is empty, so the 4001-byte
  // original text is used and cut at 4000 bytes.
  EXPECT_EQ(got["comments"][0], Json({{"threadId", "t2"},
                                      {"author", "bo"},
                                      {"authorChannelId", "UC-bo"},
                                      {"text", std::string(4000, 'c') + "\n…[cut: 1 more bytes]"},
                                      {"likeCount", 5},
                                      {"replyCount", 3},
                                      {"publishedAt", "2026-12-02T01:00:00Z"},
                                      {"updatedAt", "2026-12-02T01:00:00Z"}}));
  EXPECT_EQ(got["comments"][1]["text"], "First!");

  got = RunJSON("list_comments", {{"videoId", "v1"}, {"order", "relevance"}});
  // "relevance" passes through unchanged, and the host ranks t1 first.
  EXPECT_EQ(QueryValue(LastTarget(), "order"), "relevance");
  EXPECT_EQ(got["comments"][0]["threadId"], "t1");
  auto [text, is_error] = Run("list_comments", {{"videoId", "v1"}});
  EXPECT_LT(text.find("\"comments\""), text.find("\"nextPageToken\""));
  EXPECT_LT(text.find("\"nextPageToken\""), text.find("\"videoId\": \"v1\""));
  EXPECT_LT(text.find("\"threadId\""), text.find("\"author\""));

  // Comments turned off: a plain error, without the reconnect hint.
  youtube->DisableComments("v1");
  EXPECT_EQ(Run("list_comments", {{"videoId", "v1"}}), (Outcome{"comments are turned off on this video", true}));
  // Google's own 403 for disabled comments gives the same text, even for a video the host has not
  // marked.
  google->FailNext(GoogleAPIs::Failure::k403DisabledComments);
  EXPECT_EQ(Run("list_comments", {{"videoId", "v2"}}), (Outcome{"comments are turned off on this video", true}));
  // Any other 403 keeps Google's text and the hint.
  google->FailNext(GoogleAPIs::Failure::k403, "The caller does not have permission");
  // Any other 403 keeps Google's message and adds that the account may not have granted access,
  // with the reconnect hint.
  EXPECT_EQ(Run("list_comments", {{"videoId", "v2"}}),
            (Outcome{"Google answered 403: The caller does not have permission — the Google account me@example.com "
                     "may not have granted this; reconnect it on the Connectors page.",
                     true}));
  // An unknown video is YouTube's 404, as answered.
  EXPECT_EQ(Run("list_comments", {{"videoId", "nope"}}).first.rfind("Google answered 404: ", 0), 0u);

  // A blank or numeric videoId is refused as missing, and no request is sent.
  const size_t before = CallCount();
  EXPECT_EQ(Run("list_comments", {{"videoId", " "}}), (Outcome{"videoId is required", true}));
  EXPECT_EQ(Run("list_comments", {{"videoId", 12}}), (Outcome{"videoId is required", true}));
  EXPECT_EQ(CallCount(), before);
}

}  // namespace
}  // namespace googlemcp
