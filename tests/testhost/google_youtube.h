// YouTube's Data API (v3) on the test host, behind the Gmail fake's call
// record and scripted failures.
//
//   testhost::GoogleAPIs google(*host);
//   testhost::GoogleYouTube youtube(*host, google);
//   youtube.AddChannel(testhost::GoogleYouTube::Channel("UCme", "My channel", "@me", "UUme"), true);
//   youtube.AddVideo(testhost::GoogleYouTube::Video("v1", "Intro", "UCme", "My channel", "2026-12-01T10:00:00Z"));
//   youtube.DisableComments("v1");
//
// The routes answer the API's list shapes ({kind, etag, nextPageToken,
// pageInfo, items}) with only the asked-for parts of each resource, filter
// by the query they get (id, mine, channelId, playlistId, videoId, q), page
// with maxResults and pageToken, and refuse what YouTube refuses: a missing
// part or filter, maxResults out of range, an unknown order or page token,
// an unknown playlist or video, and the comments of a video that has them
// turned off.
#pragma once

#include <memory>
#include <string>

#include "testhost/google_apis.h"
#include "testhost/testhost.h"

namespace testhost {

class GoogleYouTube {
 public:
  GoogleYouTube(TestHost& host, GoogleAPIs& google);

  // Resources in the API's form; lists answer them in the order added
  // (playlist items by position). A search finds the stored videos.
  void AddVideo(const Json& video);
  // A channel; `mine` makes it the signed-in account's (mine=true).
  void AddChannel(const Json& channel, bool mine = false);
  // A playlist; the account's own are those of its channels.
  void AddPlaylist(const Json& playlist);
  void AddPlaylistItem(const Json& item);
  void AddCommentThread(const Json& thread);
  // commentThreads of the video answer Google's 403 for disabled comments.
  void DisableComments(const std::string& video_id);

  // {id, snippet, contentDetails {duration}, statistics}
  static Json Video(const std::string& id, const std::string& title, const std::string& channel_id,
                    const std::string& channel_title, const std::string& published_at,
                    const std::string& description = "");
  // {id, snippet {title, description, customUrl, publishedAt}, statistics,
  // contentDetails {relatedPlaylists {uploads}}}
  static Json Channel(const std::string& id, const std::string& title, const std::string& handle,
                      const std::string& uploads);
  // {id, snippet {channelId, channelTitle, title, description, publishedAt},
  // contentDetails {itemCount}, status {privacyStatus}}
  static Json Playlist(const std::string& id, const std::string& channel_id, const std::string& title,
                       int item_count, const std::string& privacy);
  // {id, snippet {playlistId, position, title, publishedAt (added),
  // videoOwnerChannelTitle, videoOwnerChannelId, resourceId}, contentDetails
  // {videoId, videoPublishedAt}}
  static Json PlaylistItem(const std::string& playlist_id, int position, const std::string& video_id,
                           const std::string& title, const std::string& added_at, const std::string& published_at);
  // {id, snippet {channelId, videoId, totalReplyCount, topLevelComment}}
  static Json CommentThread(const std::string& id, const std::string& video_id, const std::string& author,
                            const std::string& text, int likes, int replies, const std::string& published_at);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace testhost
