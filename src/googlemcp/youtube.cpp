// The YouTube tools: search, videos, the account's channel, a channel's
// uploads, playlists and their items, and a video's comments, all read-only
// calls to the YouTube Data API. Every list pages with maxResults and
// nextPageToken, and every row links to the video site.
#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "googlemcp/server.h"

namespace googlemcp {

namespace {
namespace yt {

using base::json::F;
using base::json::RawJSON;

// The video site the links point at.
constexpr std::string_view kVideoSite = "https://www.youtube.com";

// Lengths passed to Truncate. Search rows and playlists use the short one; video and channel
// details use the long one.
constexpr size_t kShortDescription = 500;
constexpr size_t kLongDescription = 5000;
// The length passed to Truncate for one comment's text.
constexpr size_t kCommentText = 4000;

// Each type's JsonFields pairs the JSON keys it takes with the member each key fills. Of pageInfo,
// only totalResults is mapped.
struct YtPageInfo {
  int64_t TotalResults = 0;
  static constexpr std::string_view kJsonName = "ytPageInfo";
  static constexpr auto JsonFields() { return std::tuple{F("totalResults", &YtPageInfo::TotalResults)}; }
};

// The videoId inside a playlist item's resourceId. PlaylistItems uses it when contentDetails has
// no video id.
struct YtResourceID {
  std::string VideoID;
  static constexpr std::string_view kJsonName = "ytResourceId";
  static constexpr auto JsonFields() { return std::tuple{F("videoId", &YtResourceID::VideoID)}; }
};

// One snippet shape serves channels, videos, search results, playlists and playlist items. Each
// use reads only the members its API part fills, and the rest keep their defaults.
struct YtSnippet {
  std::string Title;
  std::string Description;
  std::string ChannelID;
  std::string ChannelTitle;
  std::string PublishedAt;
  // Shown in MyChannel's rows as handle.
  std::string CustomURL;
  // An item's place in its playlist, written as position.
  int64_t Position = 0;
  std::string PlaylistID;
  // For playlist items, the channel that owns the video, which can differ from the playlist's own
  // channel.
  std::string VideoOwnerChannelTitle;
  std::string VideoOwnerChannelID;
  YtResourceID ResourceID;
  static constexpr std::string_view kJsonName = "ytSnippet";
  static constexpr auto JsonFields() {
    return std::tuple{F("title", &YtSnippet::Title),
                      F("description", &YtSnippet::Description),
                      F("channelId", &YtSnippet::ChannelID),
                      F("channelTitle", &YtSnippet::ChannelTitle),
                      F("publishedAt", &YtSnippet::PublishedAt),
                      F("customUrl", &YtSnippet::CustomURL),
                      F("position", &YtSnippet::Position),
                      F("playlistId", &YtSnippet::PlaylistID),
                      F("videoOwnerChannelTitle", &YtSnippet::VideoOwnerChannelTitle),
                      F("videoOwnerChannelId", &YtSnippet::VideoOwnerChannelID),
                      F("resourceId", &YtSnippet::ResourceID)};
  }
};

// The id of the playlist that holds a channel's uploads; ChannelVideos lists it through
// PlaylistItems.
struct YtRelatedPlaylists {
  std::string Uploads;
  static constexpr std::string_view kJsonName = "ytRelatedPlaylists";
  static constexpr auto JsonFields() { return std::tuple{F("uploads", &YtRelatedPlaylists::Uploads)}; }
};

struct YtChannelDetails {
  YtRelatedPlaylists RelatedPlaylists;
  static constexpr std::string_view kJsonName = "ytChannelDetails";
  static constexpr auto JsonFields() {
    return std::tuple{F("relatedPlaylists", &YtChannelDetails::RelatedPlaylists)};
  }
};

// statistics is kept as raw JSON and passed through Statistics, so whatever counters the API sends
// appear unchanged.
struct YtChannel {
  std::string ID;
  YtSnippet Snippet;
  RawJSON Statistics;
  YtChannelDetails ContentDetails;
  static constexpr std::string_view kJsonName = "ytChannel";
  static constexpr auto JsonFields() {
    return std::tuple{F("id", &YtChannel::ID), F("snippet", &YtChannel::Snippet),
                      F("statistics", &YtChannel::Statistics), F("contentDetails", &YtChannel::ContentDetails)};
  }
};

struct YtChannelList {
  std::vector<YtChannel> Items;
  static constexpr std::string_view kJsonName = "ytChannelList";
  static constexpr auto JsonFields() { return std::tuple{F("items", &YtChannelList::Items)}; }
};

// Search results carry the video id inside an id object rather than as a plain string.
struct YtSearchID {
  std::string VideoID;
  static constexpr std::string_view kJsonName = "ytSearchId";
  static constexpr auto JsonFields() { return std::tuple{F("videoId", &YtSearchID::VideoID)}; }
};

struct YtSearchItem {
  YtSearchID ID;
  YtSnippet Snippet;
  static constexpr std::string_view kJsonName = "ytSearchItem";
  static constexpr auto JsonFields() {
    return std::tuple{F("id", &YtSearchItem::ID), F("snippet", &YtSearchItem::Snippet)};
  }
};

struct YtSearchList {
  std::string NextPageToken;
  YtPageInfo PageInfo;
  std::vector<YtSearchItem> Items;
  static constexpr std::string_view kJsonName = "ytSearchList";
  static constexpr auto JsonFields() {
    return std::tuple{F("nextPageToken", &YtSearchList::NextPageToken), F("pageInfo", &YtSearchList::PageInfo),
                      F("items", &YtSearchList::Items)};
  }
};

// The duration string as the API sends it, written through to the row unchanged.
struct YtVideoDetails {
  std::string Duration;
  static constexpr std::string_view kJsonName = "ytVideoDetails";
  static constexpr auto JsonFields() { return std::tuple{F("duration", &YtVideoDetails::Duration)}; }
};

struct YtVideo {
  std::string ID;
  YtSnippet Snippet;
  YtVideoDetails ContentDetails;
  // Kept raw, like a channel's statistics, and passed through Statistics.
  RawJSON Statistics;
  static constexpr std::string_view kJsonName = "ytVideo";
  static constexpr auto JsonFields() {
    return std::tuple{F("id", &YtVideo::ID), F("snippet", &YtVideo::Snippet),
                      F("contentDetails", &YtVideo::ContentDetails), F("statistics", &YtVideo::Statistics)};
  }
};

struct YtVideoList {
  std::vector<YtVideo> Items;
  static constexpr std::string_view kJsonName = "ytVideoList";
  static constexpr auto JsonFields() { return std::tuple{F("items", &YtVideoList::Items)}; }
};

// A playlist item's contentDetails: the video id, and when the video itself was published. The
// snippet's publishedAt instead gives when the item was added.
struct YtItemDetails {
  std::string VideoID;
  std::string VideoPublishedAt;
  static constexpr std::string_view kJsonName = "ytItemDetails";
  static constexpr auto JsonFields() {
    return std::tuple{F("videoId", &YtItemDetails::VideoID), F("videoPublishedAt", &YtItemDetails::VideoPublishedAt)};
  }
};

struct YtPlaylistItem {
  YtSnippet Snippet;
  YtItemDetails ContentDetails;
  static constexpr std::string_view kJsonName = "ytPlaylistItem";
  static constexpr auto JsonFields() {
    return std::tuple{F("snippet", &YtPlaylistItem::Snippet), F("contentDetails", &YtPlaylistItem::ContentDetails)};
  }
};

struct YtPlaylistItemList {
  std::string NextPageToken;
  YtPageInfo PageInfo;
  std::vector<YtPlaylistItem> Items;
  static constexpr std::string_view kJsonName = "ytPlaylistItemList";
  static constexpr auto JsonFields() {
    return std::tuple{F("nextPageToken", &YtPlaylistItemList::NextPageToken),
                      F("pageInfo", &YtPlaylistItemList::PageInfo), F("items", &YtPlaylistItemList::Items)};
  }
};

// The number of videos in a playlist, written as itemCount.
struct YtPlaylistDetails {
  int64_t ItemCount = 0;
  static constexpr std::string_view kJsonName = "ytPlaylistDetails";
  static constexpr auto JsonFields() { return std::tuple{F("itemCount", &YtPlaylistDetails::ItemCount)}; }
};

// Written through to the row as privacy.
struct YtStatus {
  std::string PrivacyStatus;
  static constexpr std::string_view kJsonName = "ytStatus";
  static constexpr auto JsonFields() { return std::tuple{F("privacyStatus", &YtStatus::PrivacyStatus)}; }
};

struct YtPlaylist {
  std::string ID;
  YtSnippet Snippet;
  YtPlaylistDetails ContentDetails;
  YtStatus Status;
  static constexpr std::string_view kJsonName = "ytPlaylist";
  static constexpr auto JsonFields() {
    return std::tuple{F("id", &YtPlaylist::ID), F("snippet", &YtPlaylist::Snippet),
                      F("contentDetails", &YtPlaylist::ContentDetails), F("status", &YtPlaylist::Status)};
  }
};

struct YtPlaylistList {
  std::string NextPageToken;
  YtPageInfo PageInfo;
  std::vector<YtPlaylist> Items;
  static constexpr std::string_view kJsonName = "ytPlaylistList";
  static constexpr auto JsonFields() {
    return std::tuple{F("nextPageToken", &YtPlaylistList::NextPageToken), F("pageInfo", &YtPlaylistList::PageInfo),
                      F("items", &YtPlaylistList::Items)};
  }
};

// The API nests the author's channel id under a value key.
struct YtAuthorChannel {
  std::string ID;
  static constexpr std::string_view kJsonName = "ytAuthorChannel";
  static constexpr auto JsonFields() { return std::tuple{F("value", &YtAuthorChannel::ID)}; }
};

// Both text forms are read; rows prefer TextDisplay and fall back to TextOriginal when it is
// empty.
struct YtCommentSnippet {
  std::string AuthorDisplayName;
  YtAuthorChannel AuthorChannelID;
  std::string TextDisplay;
  std::string TextOriginal;
  int64_t LikeCount = 0;
  std::string PublishedAt;
  std::string UpdatedAt;
  static constexpr std::string_view kJsonName = "ytCommentSnippet";
  static constexpr auto JsonFields() {
    return std::tuple{F("authorDisplayName", &YtCommentSnippet::AuthorDisplayName),
                      F("authorChannelId", &YtCommentSnippet::AuthorChannelID),
                      F("textDisplay", &YtCommentSnippet::TextDisplay),
                      F("textOriginal", &YtCommentSnippet::TextOriginal),
                      F("likeCount", &YtCommentSnippet::LikeCount),
                      F("publishedAt", &YtCommentSnippet::PublishedAt),
                      F("updatedAt", &YtCommentSnippet::UpdatedAt)};
  }
};

struct YtComment {
  YtCommentSnippet Snippet;
  static constexpr std::string_view kJsonName = "ytComment";
  static constexpr auto JsonFields() { return std::tuple{F("snippet", &YtComment::Snippet)}; }
};

// A thread's top-level comment and its reply count. The replies themselves are not read.
struct YtThreadSnippet {
  int64_t TotalReplyCount = 0;
  YtComment TopLevelComment;
  static constexpr std::string_view kJsonName = "ytThreadSnippet";
  static constexpr auto JsonFields() {
    return std::tuple{F("totalReplyCount", &YtThreadSnippet::TotalReplyCount),
                      F("topLevelComment", &YtThreadSnippet::TopLevelComment)};
  }
};

struct YtCommentThread {
  std::string ID;
  YtThreadSnippet Snippet;
  static constexpr std::string_view kJsonName = "ytCommentThread";
  static constexpr auto JsonFields() {
    return std::tuple{F("id", &YtCommentThread::ID), F("snippet", &YtCommentThread::Snippet)};
  }
};

struct YtCommentThreadList {
  std::string NextPageToken;
  std::vector<YtCommentThread> Items;
  static constexpr std::string_view kJsonName = "ytCommentThreadList";
  static constexpr auto JsonFields() {
    return std::tuple{F("nextPageToken", &YtCommentThreadList::NextPageToken),
                      F("items", &YtCommentThreadList::Items)};
  }
};

// Links on the video site, built from the id as given. For example, id abc gives the site followed
// by /watch?v=abc.
std::string WatchLink(std::string_view video_id) { return std::string(kVideoSite) + "/watch?v=" + std::string(video_id); }
std::string ChannelLink(std::string_view channel_id) {
  return std::string(kVideoSite) + "/channel/" + std::string(channel_id);
}
std::string PlaylistLink(std::string_view playlist_id) {
  return std::string(kVideoSite) + "/playlist?list=" + std::string(playlist_id);
}

// A result object: its own members in ascending key order, the rows inside
// as they were built.
Value Table(const Value& v) {
  // The keys are collected and sorted, then each member is copied into a new object in that order.
  // Row arrays are copied whole.
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  Value out = Value::object();
  for (const auto& k : keys) out[k] = v.at(k);
  return out;
}

// Statistics as answered, an empty object when absent.
Value Statistics(const RawJSON& raw) {
  // An absent statistics part gives {} rather than null, and so does text that does not parse to a
  // JSON object.
  if (raw.empty()) return Value::object();
  auto parsed = base::json::Parse(raw.text);
  if (!parsed.ok() || !parsed->is_object()) return Value::object();
  return base::json::SortedKeys(*parsed);
}

// maxResults is always sent, taken from ClampInt of the argument with these bounds and default.
// pageToken is sent only when it is given and non-empty.
void WithPage(Query& query, const Value& args, int64_t low, int64_t high, int64_t dflt) {
  query.emplace_back("maxResults", std::to_string(ClampInt(Num(args, "maxResults"), low, high, dflt)));
  if (std::string page = Str(args, "pageToken"); !page.empty()) query.emplace_back("pageToken", page);
}

// An empty channel_id asks for the signed-in account's own channels (mine=true); otherwise the
// single id is looked up. Both forms ask for contentDetails, so the uploads playlist id arrives in
// the same request.
base::Result<std::vector<YtChannel>> Channels(const base::Context& ctx, const Server& server, const Caller& caller,
                                              const std::string& channel_id) {
  Query query = {{"part", "snippet,statistics,contentDetails"}};
  if (channel_id.empty()) query.emplace_back("mine", "true");
  else query.emplace_back("id", channel_id);
  YtChannelList list;
  if (base::Error err = caller.GetJSON(ctx, server.YouTubeURL("/channels", query), list)) return err;
  return std::move(list.Items);
}

// Shared by ListPlaylistItems and ChannelVideos. It returns the object unsorted, so ChannelVideos
// can add its channel members before Table sorts everything.
base::Result<Value> PlaylistItems(const base::Context& ctx, const Server& server, const Caller& caller,
                                  const std::string& playlist_id, const Value& args) {
  Query query = {{"part", "snippet,contentDetails"}, {"playlistId", playlist_id}};
  WithPage(query, args, 1, 50, 25);
  YtPlaylistItemList list;
  if (base::Error err = caller.GetJSON(ctx, server.YouTubeURL("/playlistItems", query), list)) return err;
  Value videos = Value::array();
  for (const auto& item : list.Items) {
    // contentDetails.videoId is preferred; the snippet's resourceId is used when it is empty.
    const std::string video_id =
        item.ContentDetails.VideoID.empty() ? item.Snippet.ResourceID.VideoID : item.ContentDetails.VideoID;
    Value row = Value::object();
    row["position"] = item.Snippet.Position;
    row["videoId"] = video_id;
    row["title"] = item.Snippet.Title;
    row["channel"] = item.Snippet.VideoOwnerChannelTitle;
    row["channelId"] = item.Snippet.VideoOwnerChannelID;
    row["publishedAt"] = item.ContentDetails.VideoPublishedAt;
    // The snippet's publishedAt is when the item joined the playlist, so it becomes addedAt, not
    // publishedAt.
    row["addedAt"] = item.Snippet.PublishedAt;
    row["link"] = WatchLink(video_id);
    videos.push_back(std::move(row));
  }
  Value out = Value::object();
  out["playlistId"] = playlist_id;
  out["videos"] = std::move(videos);
  out["nextPageToken"] = list.NextPageToken;
  out["totalResults"] = list.PageInfo.TotalResults;
  return out;
}

base::Result<Value> Search(const base::Context& ctx, const Server& server, const Caller& caller, const Value& args) {
  // type=video restricts the results to videos, so each item's id object carries a videoId.
  Query query = {{"part", "snippet"}, {"type", "video"}};
  WithPage(query, args, 1, 50, 10);
  const std::string q = Str(args, "q");
  const std::string channel_id = Str(args, "channelId");
  if (!q.empty()) query.emplace_back("q", q);
  if (std::string order = Str(args, "order"); !order.empty()) query.emplace_back("order", order);
  if (!channel_id.empty()) query.emplace_back("channelId", channel_id);
  // The check comes after the query is built but before any request, so with neither q nor
  // channelId nothing is sent.
  if (q.empty() && channel_id.empty()) return base::Error::New("give q (what to search for) or channelId");

  YtSearchList list;
  if (base::Error err = caller.GetJSON(ctx, server.YouTubeURL("/search", query), list)) return err;
  Value videos = Value::array();
  for (const auto& item : list.Items) {
    Value row = Value::object();
    row["videoId"] = item.ID.VideoID;
    row["title"] = item.Snippet.Title;
    row["channel"] = item.Snippet.ChannelTitle;
    row["channelId"] = item.Snippet.ChannelID;
    row["publishedAt"] = item.Snippet.PublishedAt;
    row["description"] = Truncate(item.Snippet.Description, kShortDescription);
    row["link"] = WatchLink(item.ID.VideoID);
    videos.push_back(std::move(row));
  }
  Value out = Value::object();
  out["videos"] = std::move(videos);
  out["nextPageToken"] = list.NextPageToken;
  out["totalResults"] = list.PageInfo.TotalResults;
  return Table(out);
}

base::Result<Value> GetVideo(const base::Context& ctx, const Server& server, const Caller& caller, const Value& args) {
  // More than 50 ids are refused before any request. The ids go out comma-joined in one request,
  // with maxResults 50.
  const std::vector<std::string> ids = StrList(args, "ids");
  if (ids.empty()) return base::Error::New("ids is required");
  if (ids.size() > 50) return base::Error::New("at most 50 ids at a time");
  const Query query = {
      {"part", "snippet,contentDetails,statistics"}, {"id", base::Join(ids, ",")}, {"maxResults", "50"}};
  YtVideoList list;
  if (base::Error err = caller.GetJSON(ctx, server.YouTubeURL("/videos", query), list)) return err;
  Value videos = Value::array();
  // Ids the API did not return are listed under notFound in request order. For example, asking for
  // a, b and c with only b answered gives notFound [a, c].
  std::set<std::string> answered;
  for (const auto& v : list.Items) {
    answered.insert(v.ID);
    Value row = Value::object();
    row["videoId"] = v.ID;
    row["title"] = v.Snippet.Title;
    row["channel"] = v.Snippet.ChannelTitle;
    row["channelId"] = v.Snippet.ChannelID;
    row["description"] = Truncate(v.Snippet.Description, kLongDescription);
    row["publishedAt"] = v.Snippet.PublishedAt;
    row["duration"] = v.ContentDetails.Duration;
    row["statistics"] = Statistics(v.Statistics);
    row["link"] = WatchLink(v.ID);
    videos.push_back(std::move(row));
  }
  Value out = Value::object();
  out["videos"] = std::move(videos);
  Value missing = Value::array();
  for (const auto& id : ids)
    if (!answered.count(id)) missing.push_back(id);
  // notFound appears only when at least one id is missing.
  if (!missing.empty()) out["notFound"] = std::move(missing);
  return Table(out);
}

base::Result<Value> MyChannel(const base::Context& ctx, const Server& server, const Caller& caller, const Value&) {
  // The empty id asks for the account's own channels.
  auto channels = Channels(ctx, server, caller, "");
  if (!channels.ok()) return channels.error();
  Value rows = Value::array();
  for (const auto& c : *channels) {
    Value row = Value::object();
    row["channelId"] = c.ID;
    row["title"] = c.Snippet.Title;
    row["handle"] = c.Snippet.CustomURL;
    row["description"] = Truncate(c.Snippet.Description, kLongDescription);
    row["publishedAt"] = c.Snippet.PublishedAt;
    row["statistics"] = Statistics(c.Statistics);
    row["uploadsPlaylistId"] = c.ContentDetails.RelatedPlaylists.Uploads;
    row["link"] = ChannelLink(c.ID);
    rows.push_back(std::move(row));
  }
  Value out = Value::object();
  // An account without a channel gets a note and an empty channels array, not an error.
  if (rows.empty()) out["note"] = "This Google account has no YouTube channel.";
  out["channels"] = std::move(rows);
  return Table(out);
}

base::Result<Value> ChannelVideos(const base::Context& ctx, const Server& server, const Caller& caller,
                                  const Value& args) {
  const std::string channel_id = Str(args, "channelId");
  auto channels = Channels(ctx, server, caller, channel_id);
  if (!channels.ok()) return channels.error();
  // No channel was found. With an id, the message names it; without one, the agent is told to pass
  // a channelId.
  if (channels->empty()) {
    if (!channel_id.empty()) return base::Errorf("no YouTube channel %q", channel_id);
    return base::Error::New("this Google account has no YouTube channel — pass a channelId");
  }
  // Only the first channel is used when the answer holds several.
  const YtChannel& channel = channels->front();
  const std::string& uploads = channel.ContentDetails.RelatedPlaylists.Uploads;
  if (uploads.empty()) return base::Error::New("the channel has no uploads playlist");
  // Uploads are listed through the channel's uploads playlist, and the paging arguments are passed
  // along unchanged.
  auto out = PlaylistItems(ctx, server, caller, uploads, args);
  if (!out.ok()) return out.error();
  (*out)["channelId"] = channel.ID;
  (*out)["channel"] = channel.Snippet.Title;
  // Sorting happens after the channel members are added, so they take their places among the other
  // keys.
  return Table(*out);
}

base::Result<Value> ListPlaylists(const base::Context& ctx, const Server& server, const Caller& caller,
                                  const Value& args) {
  Query query = {{"part", "snippet,contentDetails,status"}};
  WithPage(query, args, 1, 50, 25);
  // Without a channelId, mine=true lists the account's own playlists.
  if (std::string channel_id = Str(args, "channelId"); !channel_id.empty()) query.emplace_back("channelId", channel_id);
  else query.emplace_back("mine", "true");
  YtPlaylistList list;
  if (base::Error err = caller.GetJSON(ctx, server.YouTubeURL("/playlists", query), list)) return err;
  Value rows = Value::array();
  for (const auto& p : list.Items) {
    Value row = Value::object();
    row["playlistId"] = p.ID;
    row["title"] = p.Snippet.Title;
    row["description"] = Truncate(p.Snippet.Description, kShortDescription);
    row["channel"] = p.Snippet.ChannelTitle;
    row["itemCount"] = p.ContentDetails.ItemCount;
    row["privacy"] = p.Status.PrivacyStatus;
    row["publishedAt"] = p.Snippet.PublishedAt;
    row["link"] = PlaylistLink(p.ID);
    rows.push_back(std::move(row));
  }
  Value out = Value::object();
  out["playlists"] = std::move(rows);
  out["nextPageToken"] = list.NextPageToken;
  out["totalResults"] = list.PageInfo.TotalResults;
  return Table(out);
}

base::Result<Value> ListPlaylistItems(const base::Context& ctx, const Server& server, const Caller& caller,
                                      const Value& args) {
  const std::string playlist_id = Str(args, "playlistId");
  if (playlist_id.empty()) return base::Error::New("playlistId is required");
  auto out = PlaylistItems(ctx, server, caller, playlist_id, args);
  if (!out.ok()) return out.error();
  return Table(*out);
}

base::Result<Value> Comments(const base::Context& ctx, const Server& server, const Caller& caller, const Value& args) {
  const std::string video_id = Str(args, "videoId");
  if (video_id.empty()) return base::Error::New("videoId is required");
  // Any order other than relevance, an absent one included, becomes time.
  const std::string order = Str(args, "order") == "relevance" ? "relevance" : "time";
  // plainText asks for comment text without markup, and the query always names the order.
  Query query = {{"part", "snippet"}, {"videoId", video_id}, {"order", order}, {"textFormat", "plainText"}};
  WithPage(query, args, 1, 100, 20);
  YtCommentThreadList list;
  // A 403 whose message contains "disabled comments", matched case-insensitively, becomes a plain
  // explanation. Every other error passes through unchanged.
  if (base::Error err = caller.GetJSON(ctx, server.YouTubeURL("/commentThreads", query), list)) {
    if (const APIError* api = err.As<APIError>();
        api && api->Status == 403 && base::Lower(api->Message).find("disabled comments") != std::string::npos)
      return base::Error::New("comments are turned off on this video");
    return err;
  }
  Value rows = Value::array();
  for (const auto& t : list.Items) {
    const YtCommentSnippet& c = t.Snippet.TopLevelComment.Snippet;
    Value row = Value::object();
    row["threadId"] = t.ID;
    row["author"] = c.AuthorDisplayName;
    row["authorChannelId"] = c.AuthorChannelID.ID;
    // TextOriginal is the fallback when the display text is empty, and either one is cut to the
    // comment length.
    row["text"] = Truncate(c.TextDisplay.empty() ? c.TextOriginal : c.TextDisplay, kCommentText);
    row["likeCount"] = c.LikeCount;
    row["replyCount"] = t.Snippet.TotalReplyCount;
    row["publishedAt"] = c.PublishedAt;
    row["updatedAt"] = c.UpdatedAt;
    rows.push_back(std::move(row));
  }
  Value out = Value::object();
  out["videoId"] = video_id;
  out["comments"] = std::move(rows);
  out["nextPageToken"] = list.NextPageToken;
  return Table(out);
}

// The shared paging property, so every list tool describes it the same way.
Property PageToken() {
  return {"pageToken", "string", "nextPageToken from an earlier call, for the next page.", false, {}};
}

Property MaxResults(const char* text) { return {"maxResults", "integer", text, false, {}}; }

}  // namespace yt
}  // namespace

// Every description names the account, and all seven tools are read-only. Each MaxResults text
// states the same bounds and default that its tool passes to WithPage.
std::vector<Tool> YouTubeTools(std::string_view account) {
  using namespace yt;
  const std::string y = "the Google account " + std::string(account);
  std::vector<Tool> tools;
  // q and channelId are both optional in the schema, but Search refuses a call that gives neither.
  tools.push_back(Tool{
      "search_videos",
      "Search YouTube for videos, signed in as " + y +
          ". Returns each video's id, title, channel, publish time and description, plus nextPageToken. Use "
          "get_video for duration and statistics.",
      Schema({{"q", "string", "What to search for.", false, {}},
              MaxResults("How many, 1-50 (default 10)."),
              {"order", "string", "Sort order (default relevance).", false,
               {"relevance", "date", "rating", "viewCount", "title"}},
              {"channelId", "string", "Only videos of this channel.", false, {}},
              PageToken()}),
      true, Search});
  // ids is the only argument and is required; as an array property it gets string items.
  tools.push_back(Tool{"get_video",
                       "Read one or more YouTube videos (up to 50 ids), signed in as " + y +
                           ": title, channel, description, publish time, duration (ISO 8601, e.g. PT4M13S) and "
                           "statistics (views, likes, comments).",
                       Schema({{"ids", "array", "Video ids (the v= part of a watch link).", true, {}}}), true,
                       GetVideo});
  // Takes no arguments, so its schema has empty properties and no required list.
  tools.push_back(Tool{"list_my_channel",
                       "The YouTube channel(s) of " + y +
                           ": id, title, description, handle, statistics (subscribers, views, videos) and the "
                           "uploads playlist id.",
                       Schema({}), true, MyChannel});
  // Newest-first order is the order the uploads playlist itself returns, since no order is sent.
  tools.push_back(Tool{
      "list_channel_videos",
      "List a YouTube channel's uploaded videos, newest first (default: the channel of " + y +
          "). Returns video id, title, publish time and nextPageToken.",
      Schema({{"channelId", "string", "The channel id (UC…); leave out for the account's own channel.", false, {}},
              MaxResults("How many, 1-50 (default 25)."),
              PageToken()}),
      true, ChannelVideos});
  tools.push_back(Tool{"list_playlists",
                       "List YouTube playlists (default: those of " + y +
                           ", private ones included): id, title, description, video count and privacy, plus "
                           "nextPageToken.",
                       Schema({{"channelId", "string", "Another channel's id, for its public playlists.", false, {}},
                               MaxResults("How many, 1-50 (default 25)."),
                               PageToken()}),
                       true, ListPlaylists});
  tools.push_back(Tool{
      "list_playlist_items",
      "List the videos in one YouTube playlist, in playlist order, signed in as " + y +
          ": position, video id, title, the video's channel and publish time, plus nextPageToken.",
      Schema({{"playlistId", "string", "The playlist id (from list_playlists, or the list= part of a link).", true, {}},
              MaxResults("How many, 1-50 (default 25)."),
              PageToken()}),
      true, ListPlaylistItems});
  // The order enum matches what Comments accepts; any other value falls back to time.
  tools.push_back(Tool{"list_comments",
                       "Read a YouTube video's top-level comments, signed in as " + y +
                           ": author, text, likes, reply count and time, plus nextPageToken.",
                       Schema({{"videoId", "string", "The video id.", true, {}},
                               {"order", "string", "Newest first (time, default) or most relevant.", false,
                                {"time", "relevance"}},
                               MaxResults("How many, 1-100 (default 20)."),
                               PageToken()}),
                       true, Comments});
  return tools;
}

}  // namespace googlemcp
