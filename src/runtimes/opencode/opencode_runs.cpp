// Runs on the serve session: the OpenCode session a turn goes to, one run
// at a time per OpenCode session, the prompt with its fallback when
// OpenCode rejects the agent, and the watches that end a run that would
// otherwise never end.
#include "agentproto/run.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "observability/logger.h"
#include "runtimes/log.h"
#include "runtimes/opencode/opencode_serve.h"

namespace runtimes {

namespace {

// A second run on a busy session waits up to 30 s for the slot, checking every 100 ms.
constexpr auto kSlotWait = std::chrono::seconds(30);
constexpr auto kSlotPoll = std::chrono::milliseconds(100);
// After a rejected prompt, the session.error that explains it is awaited for up to 2 s, checking
// every 25 ms.
constexpr auto kEvidenceWait = std::chrono::seconds(2);
constexpr auto kEvidencePoll = std::chrono::milliseconds(25);
// How long a prompt reply that carried an error waits for the stream to close the run on its own.
constexpr auto kReplyErrorGrace = std::chrono::seconds(2);
// The stale watch's check interval when stale_poll is unset or zero.
constexpr auto kDefaultStalePoll = std::chrono::seconds(30);
constexpr size_t kCreateErrorBytes = 1024;
constexpr size_t kPromptErrorBytes = 4096;
// How much of a prompt reply is kept: 8 MiB, of which at most 4096 bytes reach an error message.
constexpr size_t kPromptReplyBytes = size_t{8} << 20;

std::string CutBody(std::string text, size_t n) {
  if (text.size() > n) text.resize(n);
  return text;
}

// The error text OpenCode put in an accepted prompt reply, or empty.
std::string ReplyErrorOf(std::string_view body) {
  if (body.empty()) return "";
  auto v = base::json::Parse(body);
  if (!v.ok() || !v->is_object()) return "";
  auto info = v->find("info");
  if (info == v->end() || !info->is_object()) return "";
  auto err = info->find("error");
  if (err == info->end() || !err->is_object()) return "";
  OpencodeSessionError se;
  se.Name = base::json::StringMember(*err, "name");
  std::string msg;
  if (auto data = err->find("data"); data != err->end() && data->is_object())
    msg = base::json::StringMember(*data, "message");
  se.Message = msg.empty() ? base::json::StringMember(*err, "message") : msg;
  return SessionErrorText(se);
}

std::string ErrorNameFromBody(std::string_view body) {
  auto v = base::json::Parse(body);
  return v.ok() && v->is_object() ? base::json::StringMember(*v, "name") : "";
}

std::string ErrorMessageFromBody(std::string_view body) {
  auto v = base::json::Parse(body);
  if (!v.ok() || !v->is_object()) return "";
  auto data = v->find("data");
  return data != v->end() && data->is_object() ? base::json::StringMember(*data, "message") : "";
}

// Decides whether to retry without the agent: never below status 400 or without a slug; yes when
// the evidence or the body names the agent; otherwise yes for any 4xx and no for 5xx. For example,
// a 404 with an unrelated body is a rejection and a 503 is not.
bool AgentRejected(int status, std::string_view error_body, const std::string& slug, const std::string& evidence) {
  if (status < 400 || slug.empty()) return false;
  if (!evidence.empty() && AgentRejectionDetected(evidence, slug)) return true;
  if (AgentRejectionDetected(error_body, slug)) return true;
  return status < 500;
}

}  // namespace

// Matches either OpenCode's "Agent not found" text or the slug in double quotes. For slug reviewer
// it searches for "reviewer" with its quotes, so a bare mention of the word does not match.
bool AgentRejectionDetected(std::string_view text, const std::string& slug) {
  if (slug.empty()) return false;
  return text.find("Agent not found") != std::string_view::npos ||
         text.find("\"" + slug + "\"") != std::string_view::npos;
}

// The handle of one run.
class ServeHandle : public RunHandle {
 public:
  ServeHandle(std::string session_id, std::shared_ptr<OpenCodeServeSession> session,
              std::shared_ptr<ServeChannel> ch)
      : session_id_(std::move(session_id)), session_(std::move(session)), ch_(std::move(ch)) {}

  // The handle reads the channel's queue directly; events arrive there from the stream consumer
  // and the prompt task.
  EventQueue& Events() override { return ch_->Queue(); }

  // Also stops the turn inside OpenCode when the run had not ended yet, so
  // it edits no more files and runs no more commands for a run nobody reads.
  base::Error Cancel() override {
    {
      std::lock_guard lock(mu_);
      // Only the first Cancel acts; later calls return at once.
      if (canceled_) return {};
      canceled_ = true;
    }
    // The OpenCode turn is aborted only when Close returns true here and no finish or error
    // already marked the run as ending, so a run that ended on its own gets no extra abort.
    if (ch_->Close() && !ch_->Ending()) session_->AbortInBackground(session_id_);
    return {};
  }

  // Waits for the channel to close, whoever closes it; a canceled run reports ErrCanceled even if
  // it also finished.
  base::Error Wait() override {
    ch_->Done().Wait();
    std::lock_guard lock(mu_);
    if (canceled_) return base::ErrCanceled();
    return {};
  }

 private:
  const std::string session_id_;
  const std::shared_ptr<OpenCodeServeSession> session_;
  const std::shared_ptr<ServeChannel> ch_;
  std::mutex mu_;
  bool canceled_ = false;
};

base::Result<std::shared_ptr<RunHandle>> OpenCodeServeSession::Start(const base::Context& ctx,
                                                                      const std::string& run_id,
                                                                      const RunInput& input) {
  if (run_id.empty()) return base::Error::New("opencode_serve: runID is required");
  // A session whose task group has ended, or one shutting down, takes no new run.
  if (tasks_.Context().IsDone()) return base::Error::New("opencode_serve: session is shut down");
  if (ShuttingDown()) return ErrServeShuttingDown();
  // The event stream is started before the session is created and prompted, so it is already
  // reading when the run's events appear.
  StartConsumer();
  std::string session_id = input.SessionID;
  // A turn without a session id gets a new OpenCode session, created with the run's agent if it
  // can be.
  if (session_id.empty()) {
    auto created = CreateSession(ctx, input);
    if (!created.ok()) return created.error();
    session_id = *created;
  }
  auto ch = std::make_shared<ServeChannel>(run_id, input, PromptAgent(input), EventCapacity(cfg_));
  const auto in_flight = [&] {
    return base::Errorf("opencode_serve: session %q already has an in-flight run", session_id);
  };
  {
    // Only one channel per OpenCode session. A busy slot is waited for outside mu_, then shutdown
    // and occupancy are checked again, since either may have changed in between.
    std::unique_lock lock(mu_);
    if (shutting_down_) return ErrServeShuttingDown();
    if (channels_.count(session_id)) {
      lock.unlock();
      if (!AwaitSessionSlot(ctx, session_id)) return in_flight();
      lock.lock();
      if (shutting_down_) return ErrServeShuttingDown();
      if (channels_.count(session_id)) return in_flight();
    }
    // Registration comes before the prompt task starts, so DispatchEvent finds the channel for the
    // turn's first event.
    channels_[session_id] = ch;
  }
  LogLine(base::Sprintf("opencode_serve: channel REGISTERED runID=%s sessionID=%s", run_id, session_id));
  // The handle holds a shared reference to this session, keeping it alive while the handle exists.
  auto self = shared_from_this();
  auto handle = std::make_shared<ServeHandle>(session_id, self, ch);
  // When the channel closes, whoever closes it, this task removes its registry entry. It passes
  // ch, so an entry already replaced by a newer run is kept.
  tasks_.Spawn("opencode-run-wait", [this, session_id, ch] {
    ch->Done().Wait();
    LogLine(base::Sprintf("opencode_serve: waitLoop removing sessionID=%s", session_id));
    RemoveChannel(session_id, ch.get());
  });
  tasks_.Spawn("opencode-run-stale", [this, session_id, ch] { WatchStaleRun(session_id, ch); });
  // The prompt request runs in its own task because OpenCode holds it open until the turn is over;
  // Start returns the handle at once.
  tasks_.Spawn("opencode-run-prompt", [this, ctx, session_id, ch] { PromptTask(ctx, session_id, ch); });
  return std::shared_ptr<RunHandle>(handle);
}

bool OpenCodeServeSession::AwaitSessionSlot(const base::Context& ctx, const std::string& session_id) {
  const auto deadline = std::chrono::steady_clock::now() + kSlotWait;
  // The first check comes after one 100 ms wait, and a context that ends during a wait gives up.
  // When the 30 s pass, the slot counts as still taken.
  while (std::chrono::steady_clock::now() <= deadline) {
    if (ctx.WaitFor(kSlotPoll)) return false;
    std::lock_guard lock(mu_);
    if (!channels_.count(session_id)) return true;
  }
  return false;
}

std::string OpenCodeServeSession::PromptAgent(const RunInput& input) const {
  // The run's own agent slug overrides the configured default; both may be empty.
  return input.AgentSlug.empty() ? cfg_.AgentSlug : input.AgentSlug;
}

base::Result<std::string> OpenCodeServeSession::CreateSession(const base::Context& ctx, const RunInput& input) {
  const std::string slug = PromptAgent(input);
  auto id = PostCreateSession(ctx, input.SessionTitle, slug);
  // On any failure with an agent, the session is created once more without one; the run's prompt
  // still names the agent, and rejection is handled there.
  if (id.ok() || slug.empty()) return id;
  LogLine(base::Sprintf("opencode_serve: create session with agent %q failed (%v) — retrying without it", slug,
                        id.error()));
  return PostCreateSession(ctx, input.SessionTitle, "");
}

base::Result<std::string> OpenCodeServeSession::PostCreateSession(const base::Context& ctx, const std::string& title,
                                                                   const std::string& slug) {
  base::json::Value body = base::json::Value::object();
  // Title and agent are sent only when non-empty, so the body may be just {}.
  if (!title.empty()) body["title"] = title;
  if (!slug.empty()) body["agent"] = slug;
  auto req = ServeRequest("POST", "/session");
  req.body = base::json::Dump(body);
  auto resp = httpclient::Do(ctx, req);
  if (!resp.ok()) return base::Errorf("opencode_serve: POST /session: %w", resp.error());
  if (!resp->OK())
    return base::Errorf("opencode_serve: POST /session status %d: %s", resp->status,
                        CutBody(resp->body, kCreateErrorBytes));
  auto v = base::json::Parse(resp->body);
  if (!v.ok()) return base::Errorf("opencode_serve: decode /session response: %w", v.error());
  // A reply that is not an object, or has no string id, is reported as missing the id.
  std::string id = v->is_object() ? base::json::StringMember(*v, "id") : "";
  if (id.empty()) return base::Error::New("opencode_serve: /session response missing id field");
  return id;
}

std::string OpenCodeServeSession::PromptBody(const std::string& slug, const RunInput& input) const {
  base::json::Value body = base::json::Value::object();
  body["parts"] = base::json::Value::array();
  // The parts array stays empty when there is no user message.
  if (!input.UserMessage.empty()) body["parts"].push_back({{"type", "text"}, {"text", input.UserMessage}});
  // The run's system prompt overrides the configured one.
  const std::string& system = input.SystemPrompt.empty() ? cfg_.SystemPrompt : input.SystemPrompt;
  if (!system.empty()) body["system"] = system;
  if (!slug.empty()) body["agent"] = slug;
  // A model is sent only when one is configured, paired with the configured provider.
  if (!cfg_.Model.empty()) body["model"] = {{"providerID", cfg_.Provider}, {"modelID", cfg_.Model}};
  // The run's effort goes to OpenCode as the variant field.
  if (!input.Effort.empty()) body["variant"] = input.Effort;
  return base::json::Dump(body);
}

base::Result<OpenCodeServeSession::PromptReply> OpenCodeServeSession::PostPromptBody(const base::Context& ctx,
                                                                                      const std::string& session_id,
                                                                                      const std::string& body) {
  auto req = ServeRequest("POST", "/session/" + httpclient::EscapePathSegment(session_id) + "/message");
  req.body = body;
  // The reply is kept up to 8 MiB; what follows is read and discarded.
  std::string kept;
  req.on_body = [&kept](std::string_view chunk) {
    // Appends only what still fits. For example, with 10 bytes left under 8 MiB, a 100-byte chunk
    // adds 10; returning true keeps the rest of the body flowing so the turn is not cut.
    if (kept.size() < kPromptReplyBytes) kept.append(chunk.substr(0, kPromptReplyBytes - kept.size()));
    return true;
  };
  auto resp = httpclient::Do(ctx, req);
  if (!resp.ok()) return base::Errorf("opencode_serve: POST %s: %w", req.url, resp.error());
  PromptReply out;
  out.status = resp->status;
  // A failed status keeps at most 4096 bytes as the error body; an accepted reply is searched for
  // an error OpenCode reported inside it.
  if (!resp->OK())
    out.error_body = CutBody(std::move(kept), kPromptErrorBytes);
  else
    out.reply_error = ReplyErrorOf(kept);
  return out;
}

std::string OpenCodeServeSession::AwaitAgentRejectEvidence(ServeChannel& ch) {
  const auto deadline = std::chrono::steady_clock::now() + kEvidenceWait;
  while (true) {
    // The session.error for a rejected agent comes over the event stream; DispatchEvent records it
    // on the channel while this loop polls.
    std::string got = ch.LastSessionError();
    if (!got.empty() || std::chrono::steady_clock::now() >= deadline) return got;
    std::this_thread::sleep_for(kEvidencePoll);
  }
}

base::Result<std::string> OpenCodeServeSession::PostPromptDetailed(const base::Context& ctx,
                                                                    const std::string& session_id, ServeChannel& ch) {
  const std::string slug = PromptAgent(ch.input);
  auto first = PostPromptBody(ctx, session_id, PromptBody(slug, ch.input));
  if (!first.ok()) return first.error();
  // Any status below 400 counts as accepted; its reply_error, which may be empty, goes to
  // PromptTask.
  if (first->status < 400) return first->reply_error;
  // Without an agent there is nothing to drop, so a failed status is final.
  if (slug.empty())
    return base::Errorf("opencode_serve: POST /session/%s/message status %d: %s", session_id, first->status,
                        first->error_body);
  const std::string evidence = AwaitAgentRejectEvidence(ch);
  if (!AgentRejected(first->status, first->error_body, slug, evidence))
    return base::Errorf("opencode_serve: POST /session/%s/message status %d: %s", session_id, first->status,
                        first->error_body);
  Log()->Warn("opencode_serve: postPrompt agent-degraded",
              {{"run_id", ch.run_id},
               {"session_id", session_id},
               {"dropped_agent", slug},
               {"status", first->status},
               {"error_name", ErrorNameFromBody(first->error_body)},
               {"error_message", ErrorMessageFromBody(first->error_body)}});
  // The run's reader is told the agent was dropped before the second prompt is sent.
  auto notice = std::make_unique<agentproto::RunLifecycle>();
  notice->TaskID = ch.run_id;
  notice->Phase = std::string(agentproto::kPhaseWorking);
  notice->Detail = "agent " + slug + " was rejected by the model runtime — this run continued as the default agent";
  ch.Send(std::move(notice));
  // The retry is the same prompt with the agent left out, so OpenCode uses its default agent.
  auto second = PostPromptBody(ctx, session_id, PromptBody("", ch.input));
  if (!second.ok()) return second.error();
  // The retry counts as accepted only with a 2xx status.
  if (second->status >= 200 && second->status < 300) return second->reply_error;
  return base::Errorf("opencode_serve: POST /session/%s/message status %d (agent %q dropped): %s", session_id,
                      second->status, slug, second->error_body);
}

void OpenCodeServeSession::PromptTask(const base::Context& ctx, const std::string& session_id,
                                      std::shared_ptr<ServeChannel> ch) {
  // OpenCode answers the prompt request only when the whole turn is over,
  // after the stream has ended the run: the notices that the message was
  // taken go out as it is handed over, or they would come last or not at
  // all.
  for (auto [phase, detail] : {std::pair{agentproto::kPhaseStarting, "Message received"},
                               std::pair{agentproto::kPhaseThinking, "Analyzing request"}}) {
    auto ev = std::make_unique<agentproto::RunLifecycle>();
    ev->TaskID = ch->run_id;
    ev->Phase = std::string(phase);
    ev->Detail = detail;
    // TrySend is used for these notices.
    ch->TrySend(std::move(ev));
  }
  // Returns only when OpenCode has finished the turn, or when the request fails or is cut.
  auto reply_error = PostPromptDetailed(ctx, session_id, *ch);
  if (!reply_error.ok() && ctx.IsDone()) {
    // The caller gave the run up (a cancel ends its context before it
    // cancels the handle) and that cut the request, which OpenCode holds
    // open for the whole turn; OpenCode goes on with the turn regardless,
    // so it is aborted here unless the handle's Cancel already did. The run
    // ends without an error of its own: nobody failed.
    LogLine(base::Sprintf("opencode_serve: prompt request given up runID=%s sessionID=%s", ch->run_id, session_id));
    // The entry is removed before Close. Without an error event, the reader sees the run end with
    // no failure.
    RemoveChannel(session_id, ch.get());
    if (ch->Close() && !ch->Ending()) AbortInBackground(session_id);
    return;
  }
  // Any other prompt failure becomes the run's error event. The entry is removed first, so the
  // next run on the session can take the slot at once.
  if (!reply_error.ok()) {
    LogLine(base::Sprintf("opencode_serve: postPrompt failed runID=%s sessionID=%s: %v", ch->run_id, session_id,
                          reply_error.error()));
    RemoveChannel(session_id, ch.get());
    auto ev = std::make_unique<agentproto::RunError>();
    ev->TaskID = ch->run_id;
    ev->Message = reply_error.error().Message();
    ch->Send(std::move(ev));
    ch->Close();
    return;
  }
  // An accepted reply that carries an error normally also arrives as a session.error on the
  // stream; FailIfStillOpen covers the case where it does not.
  if (!reply_error->empty()) FailIfStillOpen(session_id, ch, *reply_error);
}

void OpenCodeServeSession::FailIfStillOpen(const std::string& session_id, const std::shared_ptr<ServeChannel>& ch,
                                           const std::string& reply_error) {
  // When the stream closes the run within the grace period, it has already reported the error, so
  // nothing more is sent.
  if (ch->Done().WaitFor(kReplyErrorGrace)) return;
  LogLine(base::Sprintf(
      "opencode_serve: prompt reply carried an error and no session.error closed the run — ending it (runID=%s): %s",
      ch->run_id, reply_error));
  auto ev = std::make_unique<agentproto::RunError>();
  ev->TaskID = ch->run_id;
  ev->Message = reply_error;
  ch->Send(std::move(ev));
  ch->Close();
  RemoveChannel(session_id, ch.get());
}

void OpenCodeServeSession::RemoveChannel(const std::string& session_id, const ServeChannel* ch) {
  std::string run_id;
  {
    std::lock_guard lock(mu_);
    auto it = channels_.find(session_id);
    // With a channel pointer, only that exact channel's entry is removed; a nullptr removes
    // whatever run holds the session.
    if (it == channels_.end() || (ch && it->second.get() != ch)) return;
    run_id = it->second->run_id;
    channels_.erase(it);
  }
  // Bridge calls of the run are forgotten outside mu_.
  bridge_calls_.ForgetRun(run_id);
}

void OpenCodeServeSession::WatchStaleRun(const std::string& session_id, std::shared_ptr<ServeChannel> ch) {
  // A positive stale_poll sets the check interval; otherwise it is 30 s.
  const auto tick = stale_poll.count() > 0 ? stale_poll : std::chrono::nanoseconds(kDefaultStalePoll);
  const base::Context& life = tasks_.Context();
  while (true) {
    // A run that closes for any reason ends the watch, as does the session's shutdown.
    if (ch->Done().WaitFor(tick)) return;
    if (life.IsDone()) return;
    const auto silent = std::chrono::steady_clock::now() - ch->LastEventAt();
    // Silence is measured from the channel's last event, so a run that keeps sending events is
    // never ended here however long it lasts.
    if (silent < stale_silence) continue;
    LogLine(base::Sprintf("opencode_serve: run for sessionID=%s silent for %s — releasing the slot", session_id,
                          base::FormatDuration(std::chrono::duration_cast<base::Duration>(silent))));
    auto ev = std::make_unique<agentproto::RunError>();
    ev->TaskID = ch->run_id;
    ev->Message = "opencode stopped answering: no events for 5 minutes, so the run was stopped";
    ch->Send(std::move(ev));
    // The error is sent before Close so the reader receives it, and removing the entry frees the
    // session for the next run.
    ch->Close();
    RemoveChannel(session_id, ch.get());
    return;
  }
}

}  // namespace runtimes
