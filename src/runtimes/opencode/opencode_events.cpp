// The serve child's event stream: one consumer per serve session reads
// GET /event for the session's whole life, finds the run each event
// belongs to, translates the event and delivers it, and ends the run on a
// finish or an error.
#include "agentproto/run.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "observability/logger.h"
#include "runtimes/edited_files.h"
#include "runtimes/log.h"
#include "runtimes/opencode/opencode_serve.h"
#include "runtimes/reply_parse.h"

namespace runtimes {

namespace {

// Reconnect delays start at 200 ms and double only while under 2 s, so the waits run 200, 400,
// 800, 1600, then 3200 ms from then on.
constexpr auto kFirstDelay = std::chrono::milliseconds(200);
constexpr auto kDoublingLimit = std::chrono::seconds(2);
// The upper bound of each POST /session/{id}/abort.
constexpr auto kAbortLimit = std::chrono::seconds(5);
// An event line longer than this is skipped; the stream reads on.
constexpr size_t kMaxEventLine = size_t{1} << 20;

// Splits the stream into lines; a line over kMaxEventLine is dropped whole
// with one log line, and reading goes on after its end.
class LineSplitter {
 public:
  // Lines may span chunks: the unfinished tail stays in buf_ until a later chunk brings its '\n'.
  // For example, "ab\ncd" emits "ab" and keeps "cd".
  template <class F>
  void Feed(std::string_view chunk, F&& on_line) {
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      if (!skipping_) {
        // The size check comes before the append, so buf_ never grows past kMaxEventLine; a line
        // of exactly that many bytes is still delivered.
        if (buf_.size() + piece.size() > kMaxEventLine) {
          LogLine(base::Sprintf("opencode_serve: SSE line over %d bytes; skipping it", kMaxEventLine));
          skipping_ = true;
          buf_.clear();
        } else {
          buf_.append(piece);
        }
      }
      // No line break in what is left: keep the partial line, or keep skipping, until the next
      // chunk.
      if (nl == std::string_view::npos) return;
      if (!skipping_) {
        // SSE lines may end in "\r\n"; the '\r' is dropped so the "data:" payload ends cleanly.
        if (!buf_.empty() && buf_.back() == '\r') buf_.pop_back();
        on_line(std::string_view(buf_));
      }
      // A line break ends any skip, so the line after an oversized one is read normally.
      buf_.clear();
      skipping_ = false;
      chunk.remove_prefix(nl + 1);
    }
  }

 private:
  std::string buf_;
  bool skipping_ = false;
};

}  // namespace

void OpenCodeServeSession::StartConsumer() {
  // call_once keeps a session to a single stream consumer however many runs call Start.
  std::call_once(consumer_once_, [this] { tasks_.Spawn("opencode-sse", [this] { ConsumeSSE(); }); });
}

void OpenCodeServeSession::ConsumeSSE() {
  const base::Context& life = tasks_.Context();
  // A clean end of the stream resets the delay and reconnects at once; only errors wait, with the
  // delay growing as above.
  std::chrono::nanoseconds delay = kFirstDelay;
  while (!life.IsDone()) {
    const std::string url = URL();
    auto err = ConsumeSSEOnce();
    // A shutdown that cut the stream is not treated as a disconnect: no log and no wait.
    if (life.IsDone()) return;
    if (!err) {
      delay = kFirstDelay;
      continue;
    }
    // When the serve URL changed during the attempt, the backoff starts over at 200 ms instead of
    // keeping the grown delay.
    if (URL() != url) delay = kFirstDelay;
    LogLine(base::Sprintf("opencode_serve: SSE consumer disconnected (%v); reconnecting in %s", err,
                          base::FormatDuration(delay)));
    // WaitFor returns true when the session's life ends, so shutdown interrupts the wait.
    if (life.WaitFor(delay)) return;
    if (delay < kDoublingLimit) delay *= 2;
  }
}

base::Error OpenCodeServeSession::ConsumeSSEOnce() {
  // A cancel of its own per connection, stored under serve_mu_, lets DropSSE cut this one stream
  // without ending the session's tasks.
  auto [ctx, cancel] = base::WithCancel(tasks_.Context());
  {
    std::unique_lock lock(serve_mu_);
    sse_cancel_ = cancel;
  }
  auto req = ServeRequest("GET", "/event");
  req.headers.push_back({"Accept", "text/event-stream"});
  req.headers.push_back({"Cache-Control", "no-cache"});
  int status = 0;
  LineSplitter lines;
  req.on_head = [&status](int s, const httpclient::Headers&) { status = s; };
  req.on_body = [&](std::string_view chunk) {
    // Returning false for a non-200 response stops body delivery; the status error is returned
    // below.
    if (status != 200) return false;
    lines.Feed(chunk, [&](std::string_view line) { DispatchLine(line); });
    return true;
  };
  auto resp = httpclient::Do(ctx, req);
  // The cancel is released once the request has returned, whether it ended with an error or
  // cleanly.
  cancel();
  if (!resp.ok()) return resp.error();
  if (resp->status != 200) return base::Errorf("unexpected status %d", resp->status);
  return {};
}

void OpenCodeServeSession::DispatchLine(std::string_view line) {
  // Only "data:" lines carry events; event:, id: and comment lines are ignored. The 5 skips the
  // prefix.
  if (!base::HasPrefix(line, "data:")) return;
  std::string_view payload = base::TrimSpace(line.substr(5));
  // An empty payload or the "[DONE]" marker carries nothing to dispatch.
  if (payload.empty() || payload == "[DONE]") return;
  auto v = base::json::Parse(payload);
  if (!v.ok() || !v->is_object()) {
    base::Error why = v.ok() ? base::Error::New("not a JSON object") : v.error();
    LogLine(base::Sprintf("opencode_serve: malformed SSE payload (%v); dropping", why));
    return;
  }
  // Static defaults let the call below bind references even when "type" or "properties" is
  // missing. A missing "properties" becomes null, which DispatchEvent ignores.
  static const base::json::Value kNone;
  static const std::string kNoType;
  auto type = v->find("type");
  auto props = v->find("properties");
  // A missing or non-string "type" is passed as an empty string.
  DispatchEvent(type != v->end() && type->is_string() ? type->get_ref<const std::string&>() : kNoType,
                props == v->end() ? kNone : *props);
}

void OpenCodeServeSession::DropSSE() {
  base::CancelFunc cancel;
  {
    std::shared_lock lock(serve_mu_);
    cancel = sse_cancel_;
  }
  if (cancel) cancel();
}

void OpenCodeServeSession::DispatchEvent(const std::string& type, const base::json::Value& props) {
  // Events without properties belong to no session and are dropped silently.
  if (props.is_null()) return;
  std::string session_id;
  if (!props.is_object()) {
    LogLine(base::Sprintf("opencode_serve: event %q has unparseable properties: %v", type,
                          base::Error::New("not a JSON object")));
    return;
  }
  // A null sessionID counts as absent; only a non-string value is logged as malformed.
  if (auto s = props.find("sessionID"); s != props.end() && !s->is_null()) {
    if (!s->is_string()) {
      LogLine(base::Sprintf("opencode_serve: event %q has unparseable properties: %v", type,
                            base::Error::New("sessionID: want a string")));
      return;
    }
    session_id = s->get<std::string>();
  }
  // Events that name no session cannot be tied to a run.
  if (session_id.empty()) return;
  // Permission requests are answered whether or not a run is open.
  if (type == "permission.asked") AnswerPermissionEvent(base::json::Dump(props));
  std::shared_ptr<ServeChannel> ch;
  {
    // TraceEventTypeOnce runs under mu_ together with the lookup, so seen_event_types_ is only
    // touched with mu_ held here.
    std::lock_guard lock(mu_);
    if (auto it = channels_.find(session_id); it != channels_.end()) {
      ch = it->second;
      TraceEventTypeOnce(session_id, type);
    }
  }
  // Events for sessions with no registered channel are logged and dropped, for example ones that
  // arrive after RemoveChannel.
  if (!ch) {
    LogLine(base::Sprintf("opencode_serve: dispatch miss env=%q sessionID=%q (no in-flight run)", type,
                          session_id));
    return;
  }
  // Tool parts feed the bridge-call watch before translation, and only for part updates.
  if (type == "message.part.updated") ObserveBridgeCall(ch->run_id, props);
  EditedFilesTracker* tracker = ch->input.EditedFilesTracker.get();
  // The file-write capture runs before translation and before the Closed check below, so it sees
  // every event of a live channel.
  CaptureParsedFileWritePreImage(tracker, props);
  // Translation can yield zero or more run events for one OpenCode event, numbered through
  // counters_ per run.
  std::vector<RunEvent> events = TranslateParsedEvent(type, props, ch->run_id, counters_);
  // An OpenCode permission question is the daemon's alone to answer; a
  // call let through by anyone else ends the run that made it.
  const std::string foreign = type == "permission.replied" ? ForeignPermissionAnswer(props) : std::string();
  if (!foreign.empty()) {
    auto err = std::make_unique<agentproto::RunError>();
    err->TaskID = ch->run_id;
    err->Message = foreign;
    events.push_back(std::move(err));
  }
  // A run that already ended (its entry goes a moment later) takes nothing
  // more: no second error, worker emit or close.
  if (events.empty() || ch->Closed()) return;
  // Tool calls are recorded before StampEditedPaths, so a finish in the same batch carries the
  // paths those calls edited.
  if (tracker) {
    for (auto& ev : events)
      if (auto* call = dynamic_cast<agentproto::RunToolCall*>(ev.get())) tracker->Record(call);
  }
  StampEditedPaths(*ch, events);
  bool finished = false, ended = false, abort = false;
  for (auto& ev : events) {
    // RecordSessionError keeps the message for AwaitAgentRejectEvidence, which reads it while the
    // prompt request is deciding whether to retry without the agent.
    if (auto* err = dynamic_cast<agentproto::RunError*>(ev.get())) {
      ch->RecordSessionError(err->Message);
      if (AgentRejectionDetected(err->Message, ch->agent_slug)) {
        LogLine(base::Sprintf(
            "opencode_serve: session.error names the agent the run asked for — deferring to the prompt degradation "
            "path (runID=%s agent=%q)",
            ch->run_id, ch->agent_slug));
        // A rejection of the requested agent is not delivered and does not end the run; the prompt
        // task retries without the agent and the run continues.
        continue;
      }
      ended = true;
      // MarkEnding comes before Close, so a concurrent ServeHandle::Cancel sees Ending() and does
      // not send a second abort.
      ch->MarkEnding();
      // Only errors from session.status or from a foreign permission answer abort the OpenCode
      // turn; other errors end the run here without stopping OpenCode.
      if (type == "session.status" || !foreign.empty()) abort = true;
    } else if (dynamic_cast<agentproto::RunFinish*>(ev.get())) {
      ended = finished = true;
      ch->MarkEnding();
    } else if (auto* tok = dynamic_cast<agentproto::RunToken*>(ev.get())) {
      ch->AppendText(tok->Delta);
    }
    ch->Send(std::move(ev));
  }
  // The abort runs in its own task so the stream consumer does not wait on an HTTP round trip.
  if (abort) AbortInBackground(session_id);
  if (!ended) return;
  // The emit runs for both finishes and errors, before the channel closes.
  FireWorkerEmit(*ch);
  // The idle notice follows only a finish. TrySend is used, so a full queue may drop it without
  // blocking the consumer.
  if (finished) {
    auto idle = std::make_unique<agentproto::RunLifecycle>();
    idle->TaskID = ch->run_id;
    idle->Phase = std::string(agentproto::kPhaseIdle);
    idle->Detail = "Run completed";
    ch->TrySend(std::move(idle));
  }
  // Counters are reset before Close, so a later run on this session starts numbering afresh.
  counters_.Reset(ch->run_id);
  ch->Close();
}

void OpenCodeServeSession::ObserveBridgeCall(const std::string& run_id, const base::json::Value& props) {
  auto part = props.find("part");
  // Only parts of type "tool" with an object "state" are observed; anything else returns without a
  // call.
  if (part == props.end() || !part->is_object() || base::json::StringMember(*part, "type") != "tool") return;
  auto state = part->find("state");
  if (state == part->end() || !state->is_object()) return;
  auto input = state->find("input");
  // A pointer to the input, or nullptr when the state has no "input".
  bridge_calls_.Observe(run_id, base::json::StringMember(*part, "callID"), base::json::StringMember(*part, "tool"),
                        base::json::StringMember(*state, "status"), input == state->end() ? nullptr : &*input);
}

bool OpenCodeServeSession::TraceEventTypeOnce(const std::string& session_id, const std::string& type) {
  // insert(...).second is true only the first time a type is seen for this session id, so each
  // type is logged once.
  if (!seen_event_types_[session_id].insert(type).second) return false;
  LogLine(base::Sprintf("opencode_serve: event sessionID=%s type=%q (first occurrence this run)", session_id, type));
  return true;
}

void OpenCodeServeSession::StampEditedPaths(ServeChannel& ch, std::vector<RunEvent>& events) {
  // Every finish in the batch is stamped, not only the first.
  for (auto& ev : events)
    if (auto* fin = dynamic_cast<agentproto::RunFinish*>(ev.get()))
      StampFinishEditedPaths(*fin, ch.input.EditedFilesTracker.get());
}

void OpenCodeServeSession::AbortSession(const std::string& session_id) {
  // The abort is limited to kAbortLimit and also stops when the session's life ends. A failure is
  // only logged and the run's outcome does not change.
  auto [ctx, cancel] = base::WithTimeout(tasks_.Context(), kAbortLimit);
  auto req = ServeRequest("POST", "/session/" + httpclient::EscapePathSegment(session_id) + "/abort");
  auto resp = httpclient::Do(ctx, req);
  cancel();
  if (!resp.ok()) LogLine(base::Sprintf("opencode_serve: abort sessionID=%s: %v", session_id, resp.error()));
}

void OpenCodeServeSession::AbortInBackground(const std::string& session_id) {
  // session_id is captured by value, because the caller's string may be gone when the task runs.
  tasks_.Spawn("opencode-abort", [this, session_id] { AbortSession(session_id); });
}

void OpenCodeServeSession::FireWorkerEmit(ServeChannel& ch) {
  const RunInput& in = ch.input;
  const std::vector<observability::Attr> run_attrs = {
      {"round_id", in.RoundID}, {"channel_id", in.ChannelID}, {"agent_id", in.GlobalAgentID}, {"run_id", ch.run_id}};
  // Builds an attribute list: the given attributes first, then the run's four identifying ones,
  // then any extras.
  auto with = [&](std::vector<observability::Attr> first, std::vector<observability::Attr> rest = {}) {
    first.insert(first.end(), run_attrs.begin(), run_attrs.end());
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
  };
  // Missing a hook or a round is logged and skipped, not treated as an error of the run.
  if (!cfg_.WorkerEmitHook) {
    Log()->Warn("opencode_serve.worker_emit_skip", with({{"reason", "no_emit_hook"}}));
    return;
  }
  // A RoundID of zero or below means the run belongs to no round, so there is nothing to emit to.
  if (in.RoundID <= 0) {
    Log()->Warn("opencode_serve.worker_emit_skip", with({{"reason", "no_round"}}));
    return;
  }
  const std::string text = ch.Text();
  WorkerEmitData data;
  if (auto parsed = ParseWorkerEmit(text); parsed.ok()) {
    data = std::move(*parsed);
  } else {
    Log()->Warn("opencode_serve.worker_emit_parse_failed",
                with({{"reason", "unparsable_worker_reply"}},
                     {{"err", parsed.error()}, {"reply_bytes", static_cast<int64_t>(text.size())}}));
    // An unparsable reply is still emitted, with the whole raw text as the public data.
    data.MPub.data = text;
  }
  // The hook runs on the session's life context, so shutdown can cut it; its error is logged only.
  if (auto err = cfg_.WorkerEmitHook(tasks_.Context(), data, EmitContextOf(in)))
    Log()->Warn("opencode_serve.worker_emit_hook_failed",
                with({{"reason", "emit_hook_failed"}}, {{"err", err}}));
}

}  // namespace runtimes
