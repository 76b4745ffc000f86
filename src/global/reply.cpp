/*
 * Finishes an agent run on the host side. replyText gathers streamed tokens per message part.
 * PostOrHoldReply either posts the public message at once or parks it in the round reply store,
 * and PublishRoundReplies later posts whatever a round held. Every host call is built by TargetOf
 * and HostRequest, which take the REST base, bearer and session cookie from the daemon's
 * HostSettings callback or else from its host and bearer. PostReply summarizes the text, appends
 * blocks for tasks the run created, attaches a snapshot of edited files and keeps only a short
 * head of any error body.
 */
#include "global/reply.h"
#include "global/summarizer.h"

#include <chrono>
#include <mutex>
#include <optional>

#include "agentproto/global_agent.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "chatbridge/run_records.h"
#include "daemon/round_stores.h"
#include "httpclient/httpclient.h"
#include "observability/logger.h"
#include "runtimes/edited_files.h"
#include "runtimes/file_image.h"
#include "runtimes/reply_parse.h"

namespace global {

using corund::daemon::Daemon;

namespace {

// Timeout set on every request HostRequest builds, so each host call that hangs costs at most 5 s.
constexpr std::chrono::seconds kHostCallLimit{5};
// Cap on the error text kept from a failed post.
constexpr size_t kErrorBodyRead = 1024;

// JSON body of the agent-message POST. kEmptyAsArray writes an empty edited-files list as [] so it
// stays distinct from a run without a tracker. thread_id is omitted when empty.
struct replyBody {
  std::string AgentRunID;
  std::string Content;
  // Null when the run had no tracker; a list (maybe empty) when it had one.
  std::optional<std::vector<runtimes::EditedFile>> EditedFiles;
  std::string GlobalAgentID;
  std::string ThreadID;
  static constexpr std::string_view kJsonName = "replyBody";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("agent_run_id", &replyBody::AgentRunID), F("content", &replyBody::Content),
                      F("edited_files", &replyBody::EditedFiles, base::json::kEmptyAsArray),
                      F("global_agent_id", &replyBody::GlobalAgentID),
                      F("thread_id", &replyBody::ThreadID, base::json::kOmitEmpty)};
  }
};

// Body of both the POST and the DELETE typing call, with the same thread_id rule as replyBody.
struct typingBody {
  std::string GlobalAgentID;
  std::string ThreadID;
  static constexpr std::string_view kJsonName = "typingBody";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("global_agent_id", &typingBody::GlobalAgentID),
                      F("thread_id", &typingBody::ThreadID, base::json::kOmitEmpty)};
  }
};

struct HostTarget {
  std::string restBase;
  std::string bearer;
  std::string cookie;
};

// A set HostSettings callback wins and is the only source of a session cookie. Otherwise the REST
// base is derived from d.Host and the bearer is loaded, leaving the cookie empty.
HostTarget TargetOf(Daemon& d) {
  HostTarget t;
  if (d.HostSettings) {
    auto v = d.HostSettings();
    t.restBase = v.RestBase;
    t.bearer = v.Bearer;
    t.cookie = v.SessionCookie;
  } else {
    t.restBase = corund::daemon::HostHTTPBase(d.Host);
    t.bearer = d.Bearer.Load();
  }
  return t;
}

httpclient::Request HostRequest(const std::string& method, const std::string& url, const HostTarget& t,
                                std::string body) {
  httpclient::Request req;
  req.method = method;
  req.url = url;
  req.body = std::move(body);
  // The session cookie header is sent even when the cookie is empty.
  req.headers = {{"Content-Type", "application/json"},
                 {"Authorization", "Bearer " + t.bearer},
                 {"X-Session-Cookie", t.cookie}};
  req.timeout = kHostCallLimit;
  return req;
}

std::string InvokeThreadID(const agentproto::GlobalAgentInvoke& invoke) {
  // Empty when the invocation has no thread context, which makes the JSON drop thread_id.
  return invoke.Context.Thread ? invoke.Context.Thread->ID : "";
}

// The SHA-256 of an image, as given or computed; empty for no image.
std::string ImageSHA(const std::optional<std::string>& content, const std::optional<std::string>& sha) {
  // A non-empty given digest is used as is, so only images without one are hashed here.
  if (sha && !sha->empty()) return *sha;
  return content ? runtimes::Sha256Hex(*content) : "";
}

}  // namespace

// --- replyText -------------------------------------------------------------

void replyText::add(std::string_view delta, const std::string& part_id) {
  // Tokens without a part id go to one loose buffer, which Reply uses only when no part was ever
  // named.
  if (part_id.empty()) {
    loose_.append(delta);
    looseSeen_ = true;
    return;
  }
  // try_emplace records each part id once, at its first token; later deltas append without
  // reordering. Example: tokens for parts a, b, then a again give order_ [a, b], and the reply is
  // b's text.
  auto [it, fresh] = byPart_.try_emplace(part_id);
  if (fresh) order_.push_back(part_id);
  it->second.append(delta);
}

std::string replyText::Reply() const {
  // The last part to start wins, not the longest or the most recently updated.
  if (!order_.empty()) return byPart_.at(order_.back());
  return loose_;
}

// Trims on every call, so a reply of "  ok\n" has length 2.
size_t replyText::Len() const { return base::TrimSpace(Reply()).size(); }

replyText::StatsResult replyText::Stats() const {
  StatsResult s;
  s.parts = order_.size();
  // totalBytes counts the loose text and every part. With parts a="hi" and b="yes" and no loose
  // text, totalBytes is 5 and replyBytes is 3.
  s.totalBytes = loose_.size();
  for (const auto& [id, text] : byPart_) s.totalBytes += text.size();
  s.replyBytes = Reply().size();
  return s;
}

// --- posting ----------------------------------------------------------------

std::string publicReplyMessage(const std::string& content) {
  // A reply that parses as a worker record with non-empty public data is replaced by that data;
  // any parse failure shows the raw content.
  auto emit = runtimes::ParseWorkerEmit(content);
  if (emit.ok() && !emit->MPub.data.empty()) return emit->MPub.data;
  return content;
}

base::Error PostOrHoldReply(Daemon* d, const std::shared_ptr<const agentproto::GlobalAgentInvoke>& invoke,
                            const std::string& content,
                            const std::shared_ptr<runtimes::EditedFilesTracker>& edited_files, int generation) {
  if (!d || !invoke) return {};
  std::string text = publicReplyMessage(content);
  // Only round ids above zero go through the round store; others are posted at once.
  if (invoke->RoundID > 0) {
    // A negative generation is resolved to the store's current one at the moment of holding.
    if (generation < 0) generation = d->Runs().RoundReplies.CurrentGeneration(invoke->RoundID);
    auto reply = std::make_shared<corund::daemon::RoundReply>();
    reply->Generation = generation;
    reply->AgentID = invoke->GlobalAgentID;
    reply->Invoke = invoke;
    reply->Content = text;
    reply->EditedFiles = edited_files;
    // Hold returning false means the store kept the reply for PublishRoundReplies; true falls
    // through to posting now.
    if (!d->Runs().RoundReplies.Hold(invoke->RoundID, reply)) {
      d->Log()->Info("global_agent.reply_held", {{"agent", invoke->GlobalAgentID},
                                                 {"round_id", invoke->RoundID},
                                                 {"generation", generation},
                                                 {"held", d->Runs().RoundReplies.Count(invoke->RoundID)}});
      return {};
    }
  }
  return PostReply(*d, *invoke, text, edited_files);
}

base::Error PostReply(Daemon& d, const agentproto::GlobalAgentInvoke& invoke, const std::string& content,
                      const std::shared_ptr<runtimes::EditedFilesTracker>& edited_files) {
  auto log = d.Log();
  // The text is summarized before task blocks are appended, so the blocks never pass through the
  // summarizer.
  std::string text = SummarizeForChat(d, invoke.GlobalAgentID, content);
  HostTarget target = TargetOf(d);
  std::string url =
      target.restBase + "/api/chat/channels/" + httpclient::EscapePathSegment(invoke.ChannelID) + "/messages/agent";

  replyBody body;
  body.AgentRunID = invoke.RunID;
  body.GlobalAgentID = invoke.GlobalAgentID;
  body.ThreadID = InvokeThreadID(invoke);
  if (edited_files) {
    // The snapshot is taken once, so the logged entries and the posted list are the same set.
    body.EditedFiles = edited_files->Snapshot();
    // Paths, sizes and digests only: the contents may be a key file.
    for (const auto& f : *body.EditedFiles)
      log->Info("postReply edited_file", {{"path", f.Path},
                                          {"before_nil", !f.BeforeContent.has_value()},
                                          {"before_len", f.BeforeContent ? f.BeforeContent->size() : 0},
                                          {"before_sha256", ImageSHA(f.BeforeContent, f.BeforeSHA)},
                                          {"after_nil", !f.AfterContent.has_value()},
                                          {"after_len", f.AfterContent ? f.AfterContent->size() : 0},
                                          {"after_sha256", ImageSHA(f.AfterContent, f.AfterSHA)}});
  }
  // Created-task blocks are appended after the trimmed text and then cleared for this run id.
  std::string blocks = d.Runs().ChatRuns ? d.Runs().ChatRuns->TaskCreatedBlocks(invoke.RunID) : "";
  if (!blocks.empty()) {
    text = std::string(base::TrimSpace(text)) + "\n\n" + blocks;
    d.Runs().ChatRuns->ClearCreatedTasks(invoke.RunID);
  }
  body.Content = std::move(text);
  std::string encoded = base::json::Marshal(body);
  // The size and digest line is logged only when there are edited files to account for.
  if (body.EditedFiles && !body.EditedFiles->empty())
    log->Info("postReply body", {{"body_bytes", encoded.size()},
                                 {"body_sha256", runtimes::Sha256Hex(encoded)},
                                 {"edited_files", body.EditedFiles->size()}});

  httpclient::Request req = HostRequest("POST", url, target, std::move(encoded));
  // One read of at most 1 KiB is all an error text needs.
  std::string head;
  bool read = false;
  // Only the first chunk is kept, cut to kErrorBodyRead bytes; the callback returns false each
  // time.
  req.on_body = [&](std::string_view chunk) {
    if (!read) head.assign(chunk.substr(0, kErrorBodyRead));
    read = true;
    return false;
  };
  auto resp = httpclient::Do(base::Context::Background(), req);
  if (!resp.ok()) return resp.error();
  // Any status below 300 counts as posted; a transport error is returned as is.
  if (resp->status < 300) return {};
  // Example: a 403 with body " denied\n" gives "postReply 403: denied".
  return base::Errorf("postReply %d: %s", resp->status, base::TrimSpace(head));
}

void PublishRoundReplies(Daemon* d, const agentproto::GlobalAgentRoundDone* done) {
  // This matches PostOrHoldReply, which holds replies only for round ids above zero.
  if (!d || !done || done->RoundID < 1) return;
  auto log = d->Log();
  for (const auto& reply : d->Runs().RoundReplies.Take(done->RoundID)) {
    if (!reply || !reply->Invoke) continue;
    // The held text is already the public message. The tracker is snapshotted inside PostReply, so
    // the file list reflects publish time, not hold time.
    if (base::Error err = PostReply(*d, *reply->Invoke, reply->Content, reply->EditedFiles)) {
      log->Error("global_agent.reply_publish_failed",
                 {{"agent", reply->AgentID}, {"round_id", done->RoundID}, {"err", err}});
      continue;
    }
    log->Info("global_agent.reply_published", {{"agent", reply->AgentID},
                                               {"round_id", done->RoundID},
                                               {"generation", reply->Generation},
                                               {"reason", done->Reason}});
  }
}

void NotifyTypingIn(Daemon& d, const std::string& channel_id, const std::string& thread_id,
                    const std::string& agent_id, bool start) {
  // Nothing is sent unless the daemon has a host and a bearer and both the channel and agent ids
  // are set.
  if (d.Host.empty() || d.Bearer.Load().empty() || channel_id.empty() || agent_id.empty()) return;
  HostTarget target = TargetOf(d);
  std::string url =
      target.restBase + "/api/chat/channels/" + httpclient::EscapePathSegment(channel_id) + "/typing/agent";
  httpclient::Request req =
      HostRequest(start ? "POST" : "DELETE", url, target, base::json::Marshal(typingBody{agent_id, thread_id}));
  req.on_body = [](std::string_view) { return false; };
  // The indicator is a courtesy: its answer and errors do not matter.
  httpclient::Do(base::Context::Background(), req).IgnoreError();
}

std::string workerSystemPrompt(const std::string& system_prompt, const std::string& worker_prompt, int64_t round_id) {
  // Example: round 7, worker "round {round_id} of {round_id}" and system "S" give "S\n\nround 7 of
  // 7". An empty system prompt gives the filled worker prompt alone.
  if (round_id <= 0 || worker_prompt.empty()) return system_prompt;
  std::string filled;
  const std::string id = std::to_string(round_id);
  constexpr std::string_view kPlaceholder = "{round_id}";
  for (size_t i = 0; i < worker_prompt.size();) {
    // Each non-overlapping placeholder is replaced from left to right. compare near the end just
    // mismatches, so a trailing partial "{round" is copied as is.
    if (worker_prompt.compare(i, kPlaceholder.size(), kPlaceholder) == 0) {
      filled += id;
      i += kPlaceholder.size();
    } else {
      filled += worker_prompt[i++];
    }
  }
  if (system_prompt.empty()) return filled;
  return system_prompt + "\n\n" + filled;
}

}  // namespace global
