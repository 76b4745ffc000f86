/*
 * Serves fake YouTube Data API v3 list endpoints on the test host from resources that tests store
 * through the Add methods. Each route first runs the Google screener, then reads `part` and its
 * filter, and refuses bad input before taking the lock. It then selects, sorts and trims the
 * stored resources, pages them through PageOf, and writes the answer through Wire in YouTube's
 * member order. The route lambdas and the Add methods share one State through a shared_ptr, and
 * one mutex guards every read and write of it. The static builders return resources in the API's
 * shape, filled with fixed sample values.
 */
#include "testhost/google_youtube.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "base/strings.h"

namespace testhost {

// Everything the routes answer from. The constructor's lambdas hold their own copy of the
// shared_ptr, so State lives as long as any route does, and each access, from a route or an Add
// method, holds mu.
struct GoogleYouTube::State {
  std::mutex mu;
  std::vector<Json> videos;
  std::vector<Json> channels;
  std::set<std::string> mine;  // channel ids of the signed-in account
  std::vector<Json> playlists;
  std::vector<Json> items;
  std::vector<Json> threads;
  // Video ids whose commentThreads requests answer the disabled-comments 403 instead of a list.
  std::set<std::string> disabled;
};

namespace {

namespace ytfake {

// Splits on commas and drops empty pieces. For example, "a,,b," gives {"a","b"} and "" gives
// nothing. The `<=` bound lets the text after the last comma be read as its own piece.
std::vector<std::string> SplitCommas(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(',', start);
    if (end == std::string::npos) end = s.size();
    std::string piece = s.substr(start, end - start);
    if (!piece.empty()) out.push_back(piece);
    start = end + 1;
  }
  return out;
}

// A missing key and an empty value both give "", so callers treat the two alike.
std::string Query(const Request& r, const std::string& key) {
  auto it = r.query.find(key);
  return it == r.query.end() ? "" : it->second;
}

// Google's error body with YouTube's domain for the reason.
Response Error(int status, const std::string& message, const std::string& reason, const std::string& domain) {
  return GoogleAPIs::ErrorAnswer(status, message, reason, domain);
}

// The resource with only the parts asked for (and its kind, etag and id).
Json WithParts(const Json& resource, const std::string& kind, const std::set<std::string>& parts) {
  // Kind and etag are always present. The etag comes from the id, for example "etag-v1" for id
  // "v1", or "etag-x" when there is none.
  Json out = {{"kind", kind}, {"etag", "etag-" + resource.value("id", std::string("x"))}};
  if (resource.contains("id")) out["id"] = resource["id"];
  // The id was copied above whatever parts are asked, so it is skipped here. A part the resource
  // lacks is simply absent, and a part name that matches no member is ignored.
  for (auto it = resource.begin(); it != resource.end(); ++it)
    if (it.key() != "id" && parts.count(it.key())) out[it.key()] = it.value();
  return out;
}

// The page of `all` the query selects, as a list answer; or the refusal.
struct Paging {
  // The inclusive range maxResults must fall in, and the page size used without it. Most routes
  // use {0, 50, 5}; commentThreads uses {1, 100, 20}.
  int low = 0;
  int high = 50;
  int dflt = 5;
};

std::optional<Response> PageOf(const Request& r, const std::vector<Json>& all, const std::string& kind,
                               const Paging& paging, Json& answer) {
  int size = paging.dflt;
  if (std::string max = Query(r, "maxResults"); !max.empty()) {
    char* end = nullptr;
    long n = std::strtol(max.c_str(), &end, 10);
    // Setting `end` and checking it refuses trailing text such as "10x" as well as out-of-range
    // values. The value "0" is accepted when low is 0 and yields an empty page.
    if (*end != '\0' || n < paging.low || n > paging.high)
      return Error(400,
                   "Invalid value '" + max + "'. Values must be within the range: [" + std::to_string(paging.low) +
                       ", " + std::to_string(paging.high) + "]",
                   "invalidParameter", "youtube.parameter");
    size = static_cast<int>(n);
  }
  size_t offset = 0;
  if (std::string token = Query(r, "pageToken"); !token.empty()) {
    // The token must be "page-" followed by at least one digit, all digits. "page-10" gives offset
    // 10, while "page-" and "page-1a" are refused.
    if (token.rfind("page-", 0) != 0 || token.size() == 5 ||
        token.find_first_not_of("0123456789", 5) != std::string::npos)
      return Error(400, "The request specifies an invalid page token.", "invalidPageToken", "youtube.parameter");
    offset = std::stoul(token.substr(5));
  }
  answer = {{"kind", kind}, {"etag", "etag-list"}};
  Json items = Json::array();
  // Copies at most `size` resources starting at offset. An offset at or past the end gives an
  // empty items array.
  for (size_t i = offset; i < all.size() && items.size() < static_cast<size_t>(size); ++i) items.push_back(all[i]);
  // A next token appears only while resources remain after this page. For example, with 12
  // resources, size 5 and offset 5, the page holds 5 and the token is "page-10".
  if (offset + items.size() < all.size()) answer["nextPageToken"] = "page-" + std::to_string(offset + items.size());
  // The previous token steps back one page size and never goes below 0. Offset 5 with size 5 gives
  // "page-0", and so does offset 3 with size 5. The first page has no previous token.
  if (offset > 0) answer["prevPageToken"] = "page-" + std::to_string(offset - std::min<size_t>(offset, size));
  // totalResults counts every selected resource, not just this page.
  answer["pageInfo"] = {{"totalResults", all.size()}, {"resultsPerPage", size}};
  answer["items"] = std::move(items);
  return std::nullopt;
}

// Names are added to `parts` without checks against a list of known parts.
std::optional<Response> Parts(const Request& r, std::set<std::string>& parts) {
  const std::string part = Query(r, "part");
  if (part.empty()) return Error(400, "Required parameter: part", "required", "global");
  for (const auto& p : SplitCommas(part)) parts.insert(p);
  return std::nullopt;
}

// Gives "" when there is no snippet or the snippet lacks the key.
std::string Snip(const Json& resource, const std::string& key) {
  return resource.contains("snippet") ? resource["snippet"].value(key, std::string()) : std::string();
}

// The members of an answer in the order YouTube writes them (the fake's
// records keep theirs sorted): known names first in that order, any other
// after them.
nlohmann::ordered_json Wire(const Json& v) {
  // Position in this list is the rank. A name not in it ranks after all of them.
  static const std::vector<std::string> kOrder = {
      "kind", "etag", "nextPageToken", "prevPageToken", "regionCode", "pageInfo", "items", "id", "snippet",
      "contentDetails", "statistics", "status", "viewCount", "subscriberCount", "hiddenSubscriberCount", "likeCount",
      "favoriteCount", "commentCount", "videoCount", "totalResults", "resultsPerPage"};
  if (v.is_array()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& e : v) out.push_back(Wire(e));
    return out;
  }
  // Scalars are copied unchanged; only objects are reordered, at every depth, including inside
  // arrays.
  if (!v.is_object()) return nlohmann::ordered_json(v);
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  auto rank = [](const std::string& k) {
    return static_cast<size_t>(std::find(kOrder.begin(), kOrder.end(), k) - kOrder.begin());
  };
  // The stable sort keeps unranked names in the order the source object gave them.
  std::stable_sort(keys.begin(), keys.end(), [&](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& k : keys) out[k] = Wire(v.at(k));
  return out;
}

// A refusal passes through untouched. Otherwise the response body is the answer serialized in wire
// order.
Response Answer(std::optional<Response> refused, const Json& answer) {
  if (refused) return *refused;
  Response r;
  r.body = Wire(answer).dump();
  return r;
}

}  // namespace ytfake
}  // namespace

// Each route runs the screener first, so a scripted failure wins over any validation or stored
// data.
GoogleYouTube::GoogleYouTube(TestHost& host, GoogleAPIs& google) : state_(std::make_shared<State>()) {
  using namespace ytfake;
  auto st = state_;
  auto screen = google.Screener();
  const std::string base = "/youtube/v3";

  host.Route("GET", base + "/search", [st, screen](const Request& r) {
    if (auto f = screen(r)) return *f;
    std::set<std::string> parts;
    if (auto refused = Parts(r, parts)) return *refused;
    // "relevance" and "videoCount" are accepted but have no sort branch below, so they keep the
    // order the videos were added in.
    const std::string order = Query(r, "order").empty() ? "relevance" : Query(r, "order");
    static const std::set<std::string> kOrders = {"date", "rating", "relevance", "title", "videoCount", "viewCount"};
    if (!kOrders.count(order))
      return Error(400, "Invalid value for order: " + order, "invalidParameter", "youtube.parameter");
    // q is a case-insensitive substring match against the title and description joined by a space.
    // An empty q matches every video.
    const std::string q = base::Lower(Query(r, "q"));
    const std::string channel = Query(r, "channelId");
    // The lock is held from here to the return, covering both the reads of videos and the sorting
    // of the copies.
    std::lock_guard<std::mutex> lock(st->mu);
    std::vector<Json> found;
    for (const auto& v : st->videos) {
      if (!channel.empty() && Snip(v, "channelId") != channel) continue;
      if (!q.empty() && base::Lower(Snip(v, "title") + " " + Snip(v, "description")).find(q) == std::string::npos)
        continue;
      found.push_back(v);
    }
    auto count = [](const Json& v, const std::string& key) {
      // Statistics are stored as strings and parsed here. A missing count reads as "0", and a
      // video without statistics counts 0.
      return v.contains("statistics") ? std::stoll(v["statistics"].value(key, std::string("0"))) : 0LL;
    };
    // Newest first, by comparing the publishedAt strings; timestamps in one RFC 3339 form sort by
    // plain string comparison.
    if (order == "date")
      std::stable_sort(found.begin(), found.end(),
                       [](const Json& a, const Json& b) { return Snip(a, "publishedAt") > Snip(b, "publishedAt"); });
    else if (order == "title")
      std::stable_sort(found.begin(), found.end(),
                       [](const Json& a, const Json& b) { return Snip(a, "title") < Snip(b, "title"); });
    else if (order == "viewCount" || order == "rating")
      std::stable_sort(found.begin(), found.end(), [&](const Json& a, const Json& b) {
        // "rating" sorts by likeCount, highest first.
        const std::string key = order == "viewCount" ? "viewCount" : "likeCount";
        return count(a, key) > count(b, key);
      });
    std::vector<Json> results;
    for (const auto& v : found) {
      Json s = v["snippet"];
      // The search snippet is rebuilt rather than copied. Its thumbnails are always empty, and
      // publishTime repeats publishedAt.
      Json snippet = {{"publishedAt", s.value("publishedAt", "")},
                      {"channelId", s.value("channelId", "")},
                      {"title", s.value("title", "")},
                      {"description", s.value("description", "")},
                      {"thumbnails", Json::object()},
                      {"channelTitle", s.value("channelTitle", "")},
                      {"liveBroadcastContent", "none"},
                      {"publishTime", s.value("publishedAt", "")}};
      // The search id is an object holding videoId, not a string. Only the snippet part is
      // honoured here.
      Json item = {{"kind", "youtube#searchResult"},
                   {"etag", "etag-" + v.value("id", "")},
                   {"id", {{"kind", "youtube#video"}, {"videoId", v.value("id", "")}}}};
      if (parts.count("snippet")) item["snippet"] = snippet;
      results.push_back(item);
    }
    Json answer;
    // Paging happens after sorting, so page tokens count positions in the sorted results.
    auto refused = PageOf(r, results, "youtube#searchListResponse", {0, 50, 5}, answer);
    // regionCode is added only to a successful answer.
    if (!refused) answer["regionCode"] = "US";
    return Answer(refused, answer);
  });

  host.Route("GET", base + "/videos", [st, screen](const Request& r) {
    if (auto f = screen(r)) return *f;
    std::set<std::string> parts;
    if (auto refused = Parts(r, parts)) return *refused;
    // Only the id filter is served. A request naming chart or myRating but no id gets the same
    // refusal as one with no filter.
    if (!r.query.count("id"))
      return Error(400, "No filter selected. Expected one of: chart, id, myRating.", "missingRequiredParameter",
                   "youtube.parameter");
    std::lock_guard<std::mutex> lock(st->mu);
    // With ids, every known one is answered in the order asked; maxResults
    // does not apply. Unknown ids are simply absent.
    Json items = Json::array();
    // The nested loops answer ids in the order asked. An id asked twice appears twice, and
    // maxResults and pageToken are neither read nor checked.
    for (const auto& id : SplitCommas(Query(r, "id")))
      for (const auto& v : st->videos)
        if (v.value("id", "") == id) items.push_back(WithParts(v, "youtube#video", parts));
    return Answer(std::nullopt, {{"kind", "youtube#videoListResponse"},
                                 {"etag", "etag-list"},
                                 {"items", items},
                                 {"pageInfo", {{"totalResults", items.size()}, {"resultsPerPage", items.size()}}}});
  });

  host.Route("GET", base + "/channels", [st, screen](const Request& r) {
    if (auto f = screen(r)) return *f;
    std::set<std::string> parts;
    if (auto refused = Parts(r, parts)) return *refused;
    // Only the exact value "true" selects the account's own channels. With mine set, any ids are
    // ignored.
    const bool mine = Query(r, "mine") == "true";
    if (!mine && !r.query.count("id"))
      return Error(400,
                   "No filter selected. Expected one of: forUsername, managedByMe, categoryId, mine, mySubscribers, "
                   "id, idParam, forHandle.",
                   "missingRequiredParameter", "youtube.parameter");
    std::lock_guard<std::mutex> lock(st->mu);
    const std::vector<std::string> ids = SplitCommas(Query(r, "id"));
    std::vector<Json> found;
    for (const auto& c : st->channels) {
      const std::string id = c.value("id", "");
      // Results keep the order the channels were added in, not the order of the ids asked for.
      if (mine ? st->mine.count(id) > 0 : std::find(ids.begin(), ids.end(), id) != ids.end())
        found.push_back(WithParts(c, "youtube#channel", parts));
    }
    Json answer;
    auto refused = PageOf(r, found, "youtube#channelListResponse", {0, 50, 5}, answer);
    // YouTube leaves "items" out when no channel matches.
    if (!refused && answer["items"].empty()) answer.erase("items");
    return Answer(refused, answer);
  });

  host.Route("GET", base + "/playlists", [st, screen](const Request& r) {
    if (auto f = screen(r)) return *f;
    std::set<std::string> parts;
    if (auto refused = Parts(r, parts)) return *refused;
    const bool mine = Query(r, "mine") == "true";
    const std::string channel = Query(r, "channelId");
    const std::vector<std::string> ids = SplitCommas(Query(r, "id"));
    // At least one of mine, channelId or id is required.
    if (!mine && channel.empty() && ids.empty())
      return Error(400, "No filter selected. Expected one of: channelId, id, mine.", "missingRequiredParameter",
                   "youtube.parameter");
    std::lock_guard<std::mutex> lock(st->mu);
    std::vector<Json> found;
    for (const auto& p : st->playlists) {
      const std::string owner = Snip(p, "channelId");
      // When several filters are given, mine takes precedence over channelId, and channelId over
      // id.
      const bool match = mine ? st->mine.count(owner) > 0
                         : !channel.empty()
                             ? owner == channel
                             : std::find(ids.begin(), ids.end(), p.value("id", "")) != ids.end();
      // Another channel's private playlists are not listed.
      if (match && (mine || p["status"].value("privacyStatus", "public") != "private"))
        found.push_back(WithParts(p, "youtube#playlist", parts));
    }
    Json answer;
    auto refused = PageOf(r, found, "youtube#playlistListResponse", {0, 50, 5}, answer);
    return Answer(refused, answer);
  });

  host.Route("GET", base + "/playlistItems", [st, screen](const Request& r) {
    if (auto f = screen(r)) return *f;
    std::set<std::string> parts;
    if (auto refused = Parts(r, parts)) return *refused;
    const std::string playlist = Query(r, "playlistId");
    if (playlist.empty())
      return Error(400, "No filter selected. Expected one of: id, playlistId.", "missingRequiredParameter",
                   "youtube.parameter");
    std::lock_guard<std::mutex> lock(st->mu);
    bool known = false;
    // A playlist is known if it was added as a playlist or is some channel's uploads playlist.
    for (const auto& p : st->playlists) known = known || p.value("id", "") == playlist;
    for (const auto& c : st->channels)
      known = known || c["contentDetails"]["relatedPlaylists"].value("uploads", "") == playlist;
    std::vector<Json> found;
    for (const auto& i : st->items)
      if (Snip(i, "playlistId") == playlist) found.push_back(i);
    // The 404 comes only when the playlist is unknown and has no items. Stored items of an
    // unlisted playlist are still answered.
    if (!known && found.empty())
      return Error(404,
                   "The playlist identified with the request's <code>playlistId</code> parameter cannot be found.",
                   "playlistNotFound", "youtube.playlistItem");
    // Position order, with a missing position counting 0. The stable sort keeps items added with
    // equal positions in their added order.
    std::stable_sort(found.begin(), found.end(), [](const Json& a, const Json& b) {
      return a["snippet"].value("position", 0) < b["snippet"].value("position", 0);
    });
    // Trimming waits until after the sort, because position lives in the snippet, which the caller
    // may not have asked for.
    for (auto& i : found) i = WithParts(i, "youtube#playlistItem", parts);
    Json answer;
    auto refused = PageOf(r, found, "youtube#playlistItemListResponse", {0, 50, 5}, answer);
    return Answer(refused, answer);
  });

  host.Route("GET", base + "/commentThreads", [st, screen](const Request& r) {
    if (auto f = screen(r)) return *f;
    std::set<std::string> parts;
    if (auto refused = Parts(r, parts)) return *refused;
    const std::string video = Query(r, "videoId");
    if (video.empty())
      return Error(400, "No filter selected. Expected one of: allThreadsRelatedToChannelId, id, videoId.",
                   "missingRequiredParameter", "youtube.parameter");
    // Only "time", the default, and "relevance" are accepted.
    const std::string order = Query(r, "order").empty() ? "time" : Query(r, "order");
    if (order != "time" && order != "relevance")
      return Error(400, "Invalid value for order: " + order, "invalidParameter", "youtube.parameter");
    std::lock_guard<std::mutex> lock(st->mu);
    // The disabled check runs before the existence check, so disabling an id no video has still
    // answers the 403.
    if (st->disabled.count(video))
      return GoogleAPIs::FailureAnswer(GoogleAPIs::Failure::k403DisabledComments);
    bool known = false;
    for (const auto& v : st->videos) known = known || v.value("id", "") == video;
    std::vector<Json> found;
    for (const auto& t : st->threads)
      if (Snip(t, "videoId") == video) found.push_back(t);
    if (!known && found.empty())
      return Error(404, "The video identified by the <code>videoId</code> parameter could not be found.",
                   "videoNotFound", "youtube.commentThread");
    // Newest top-level comment first. "relevance" keeps the order the threads were added in.
    if (order == "time")
      std::stable_sort(found.begin(), found.end(), [](const Json& a, const Json& b) {
        return a["snippet"]["topLevelComment"]["snippet"].value("publishedAt", "") >
               b["snippet"]["topLevelComment"]["snippet"].value("publishedAt", "");
      });
    for (auto& t : found) t = WithParts(t, "youtube#commentThread", parts);
    Json answer;
    // Here maxResults=0 is refused, unlike on the other routes.
    auto refused = PageOf(r, found, "youtube#commentThreadListResponse", {1, 100, 20}, answer);
    return Answer(refused, answer);
  });
}

void GoogleYouTube::AddVideo(const Json& video) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->videos.push_back(video);
}

void GoogleYouTube::AddChannel(const Json& channel, bool mine) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->channels.push_back(channel);
  // A channel without an id registers "" as one of the account's ids.
  if (mine) state_->mine.insert(channel.value("id", ""));
}

void GoogleYouTube::AddPlaylist(const Json& playlist) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->playlists.push_back(playlist);
}

void GoogleYouTube::AddPlaylistItem(const Json& item) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->items.push_back(item);
}

void GoogleYouTube::AddCommentThread(const Json& thread) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->threads.push_back(thread);
}

void GoogleYouTube::DisableComments(const std::string& video_id) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->disabled.insert(video_id);
}

Json GoogleYouTube::Video(const std::string& id, const std::string& title, const std::string& channel_id,
                          const std::string& channel_title, const std::string& published_at,
                          const std::string& description) {
  // Every video gets the same duration, category and statistics; the counts are strings, as the
  // API writes them.
  return {{"id", id},
          {"snippet",
           {{"publishedAt", published_at},
            {"channelId", channel_id},
            {"title", title},
            {"description", description},
            {"thumbnails", Json::object()},
            {"channelTitle", channel_title},
            {"categoryId", "22"},
            {"liveBroadcastContent", "none"}}},
          {"contentDetails",
           {{"duration", "PT4M13S"}, {"dimension", "2d"}, {"definition", "hd"}, {"caption", "false"}}},
          {"statistics", {{"viewCount", "1200"}, {"likeCount", "34"}, {"favoriteCount", "0"}, {"commentCount", "5"}}}};
}

Json GoogleYouTube::Channel(const std::string& id, const std::string& title, const std::string& handle,
                            const std::string& uploads) {
  Json related = Json::object();
  // uploads appears only when given, so playlistItems treats only channels with a non-empty
  // uploads id as owning an uploads playlist. likes is always "".
  if (!uploads.empty()) related["uploads"] = uploads;
  related["likes"] = "";
  return {{"id", id},
          {"snippet",
           {{"title", title},
            {"description", "The channel of " + title + "."},
            {"customUrl", handle},
            {"publishedAt", "2019-03-04T05:06:07Z"},
            {"thumbnails", Json::object()}}},
          {"statistics",
           {{"viewCount", "52000"}, {"subscriberCount", "310"}, {"hiddenSubscriberCount", false}, {"videoCount", "12"}}},
          {"contentDetails", {{"relatedPlaylists", related}}}};
}

Json GoogleYouTube::Playlist(const std::string& id, const std::string& channel_id, const std::string& title,
                             int item_count, const std::string& privacy) {
  return {{"id", id},
          {"snippet",
           {{"publishedAt", "2025-06-07T08:09:10Z"},
            {"channelId", channel_id},
            {"title", title},
            {"description", ""},
            {"thumbnails", Json::object()},
            {"channelTitle", "Channel " + channel_id}}},
          {"contentDetails", {{"itemCount", item_count}}},
          {"status", {{"privacyStatus", privacy}}}};
}

Json GoogleYouTube::PlaylistItem(const std::string& playlist_id, int position, const std::string& video_id,
                                 const std::string& title, const std::string& added_at,
                                 const std::string& published_at) {
  // The id joins the playlist id and the position, so "PL1" at position 3 gives "PL1-3".
  return {{"id", playlist_id + "-" + std::to_string(position)},
          {"snippet",
           {{"publishedAt", added_at},
            {"channelId", "UCowner-of-" + playlist_id},
            {"title", title},
            {"description", ""},
            {"thumbnails", Json::object()},
            {"channelTitle", "Owner of " + playlist_id},
            {"playlistId", playlist_id},
            {"position", position},
            {"resourceId", {{"kind", "youtube#video"}, {"videoId", video_id}}},
            {"videoOwnerChannelTitle", "Maker of " + video_id},
            {"videoOwnerChannelId", "UCmaker-" + video_id}}},
          {"contentDetails", {{"videoId", video_id}, {"videoPublishedAt", published_at}}}};
}

Json GoogleYouTube::CommentThread(const std::string& id, const std::string& video_id, const std::string& author,
                                  const std::string& text, int likes, int replies, const std::string& published_at) {
  // Unlike the other builders, the top-level comment carries its own kind and etag, and its
  // likeCount is a number rather than a string.
  Json comment = {{"kind", "youtube#comment"},
                  {"etag", "etag-" + id},
                  {"id", id},
                  {"snippet",
                   {{"channelId", "UCvideo-owner"},
                    {"videoId", video_id},
                    {"textDisplay", text},
                    {"textOriginal", text},
                    {"authorDisplayName", author},
                    {"authorProfileImageUrl", "https://yt3.ggpht.example/a.jpg"},
                    {"authorChannelUrl", "http://www.youtube.com/@" + author},
                    {"authorChannelId", {{"value", "UC-" + author}}},
                    {"canRate", true},
                    {"viewerRating", "none"},
                    {"likeCount", likes},
                    {"publishedAt", published_at},
                    {"updatedAt", published_at}}}};
  return {{"id", id},
          {"snippet",
           {{"channelId", "UCvideo-owner"},
            {"videoId", video_id},
            {"topLevelComment", comment},
            {"canReply", true},
            {"totalReplyCount", replies},
            {"isPublic", true}}}};
}

}  // namespace testhost
