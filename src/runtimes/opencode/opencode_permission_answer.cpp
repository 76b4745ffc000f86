// Answering the serve child's permission requests: each "permission.asked"
// is claimed once per serve session, decided by the project's ask rules and
// the daemon's policy for the run that owns the asking session (a session
// no open run owns is rejected), and answered through OpenCode's HTTP API.
// The shared session's event consumer hands requests over; the standalone
// runtime's session also reads them on a second stream of its own.
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "observability/logger.h"
#include "runtimes/log.h"
#include "runtimes/opencode/opencode_serve.h"

namespace runtimes {

namespace {

constexpr auto kResponderRetry = std::chrono::milliseconds(500);
constexpr auto kAnswerLimit = std::chrono::seconds(10);
constexpr size_t kMaxPermissionLine = size_t{4} << 20;
// Each answer may wait for a person; more at once than this and the
// requests beyond it are left unanswered (the stale watch ends their runs).
constexpr int kMaxAnswersInProgress = 64;

}  // namespace

void OpenCodeServeSession::AnswerPermissionEvent(const std::string& properties) {
  auto req = ParsePermissionEvent(properties);
  if (!req) return;
  AnswerInBackground(tasks_.Context(), std::move(*req));
}

void OpenCodeServeSession::AnswerInBackground(const base::Context& ctx, OpencodePermissionEvent req) {
  if (answers_in_progress_.fetch_add(1) >= kMaxAnswersInProgress) {
    answers_in_progress_.fetch_sub(1);
    LogLine(base::Sprintf("opencode_serve: %d permission answers in progress; leaving %q unanswered",
                          kMaxAnswersInProgress, req.ID));
    return;
  }
  bool started = tasks_.Spawn("opencode-permission-answer", [this, ctx, req = std::move(req)] {
    AnswerPermission(ctx, req);
    answers_in_progress_.fetch_sub(1);
  });
  if (!started) answers_in_progress_.fetch_sub(1);
}

void OpenCodeServeSession::StartPermissionResponder() {
  std::call_once(responder_once_,
                 [this] { tasks_.Spawn("opencode-permission-responder", [this] { RespondToPermissions(); }); });
}

void OpenCodeServeSession::RespondToPermissions() {
  const base::Context& life = tasks_.Context();
  while (!life.IsDone()) {
    auto err = ConsumePermissionEvents(life);
    if (!err) continue;
    if (life.IsDone()) return;
    Log()->Warn("opencode_serve: permission responder disconnected; retrying", {{"err", err.Message()}});
    if (life.WaitFor(kResponderRetry)) return;
  }
}

base::Error OpenCodeServeSession::ConsumePermissionEvents(const base::Context& ctx) {
  auto req = ServeRequest("GET", "/event");
  req.headers.push_back({"Accept", "text/event-stream"});
  req.headers.push_back({"Cache-Control", "no-cache"});
  int status = 0;
  std::string line;
  base::Error too_long;
  auto on_line = [&](std::string_view text) {
    if (!base::HasPrefix(text, "data:")) return;
    std::string_view payload = base::TrimSpace(text.substr(5));
    if (payload.empty() || payload == "[DONE]") return;
    auto v = base::json::Parse(payload);
    if (!v.ok() || !v->is_object() || base::json::StringMember(*v, "type") != "permission.asked") return;
    auto props = v->find("properties");
    if (props == v->end()) return;
    auto ask = ParsePermissionEvent(base::json::Dump(*props));
    if (ask) AnswerInBackground(ctx, std::move(*ask));
  };
  req.on_head = [&status](int s, const httpclient::Headers&) { status = s; };
  req.on_body = [&](std::string_view chunk) {
    if (status != 200) return false;
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      line.append(chunk.substr(0, nl));
      if (line.size() > kMaxPermissionLine) {
        too_long = base::Errorf("opencode_serve: permission stream: line over %d bytes", kMaxPermissionLine);
        return false;
      }
      if (nl == std::string_view::npos) break;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      on_line(line);
      line.clear();
      chunk.remove_prefix(nl + 1);
    }
    return true;
  };
  auto resp = httpclient::Do(ctx, req);
  if (!resp.ok()) return resp.error();
  if (resp->status != 200) return base::Errorf("opencode_serve: permission stream: unexpected status %d", resp->status);
  if (too_long) return too_long;
  return {};
}

bool OpenCodeServeSession::ClaimPermission(const std::string& id) {
  std::lock_guard lock(answered_mu_);
  return answered_permissions_.emplace(id, "").second;
}

void OpenCodeServeSession::RecordDecision(const std::string& id, const std::string& decision) {
  std::lock_guard lock(answered_mu_);
  answered_permissions_[id] = decision;
}

std::string OpenCodeServeSession::ForeignPermissionAnswer(const base::json::Value& props) {
  const std::string id = base::json::StringMember(props, "requestID");
  const std::string reply = base::json::StringMember(props, "reply");
  if (reply == "reject") return "";
  {
    std::lock_guard lock(answered_mu_);
    auto it = answered_permissions_.find(id);
    if (it != answered_permissions_.end() && !it->second.empty() && it->second == reply) return "";
  }
  Log()->Error("opencode_serve: permission request answered by someone other than the daemon",
               {{"permission_id", id}, {"reply", reply}});
  return base::Sprintf(
      "opencode_serve: permission request %q of this run was answered %q by someone other than the daemon; the "
      "run is stopped",
      id, reply);
}

std::string OpenCodeServeSession::RunOwningSession(const std::string& session_id) const {
  std::lock_guard lock(mu_);
  auto it = channels_.find(session_id);
  if (it == channels_.end() || it->second->Closed()) return "";
  return it->second->run_id;
}

PermissionFunc OpenCodeServeSession::PermissionOfRun(const std::string& run_id) const {
  return cfg_.PermissionForRun ? cfg_.PermissionForRun(run_id) : cfg_.Permission;
}

void OpenCodeServeSession::AnswerPermission(const base::Context& ctx, const OpencodePermissionEvent& req) {
  if (req.ID.empty() || req.SessionID.empty()) return;
  if (!ClaimPermission(req.ID)) return;
  // The question goes to the chat of the run that owns the session. A
  // session no open run owns has no chat of its own, and any other chat
  // would show the question to people who did not start that work.
  const std::string run_id = RunOwningSession(req.SessionID);
  std::string decision = "reject";
  if (run_id.empty()) {
    Log()->Warn("opencode_serve: permission request from a session no open run owns; rejected",
                {{"permission_id", req.ID},
                 {"session_id", req.SessionID},
                 {"kind", req.Ask.Permission},
                 {"command", req.Ask.Metadata.Command}});
  } else {
    decision = DecidePermission(ctx, cfg_.WorkingDir, PermissionOfRun(run_id), req.Ask);
  }
  Log()->Info("opencode_serve: permission request answered", {{"permission_id", req.ID},
                                                               {"session_id", req.SessionID},
                                                               {"run_id", run_id},
                                                               {"kind", req.Ask.Permission},
                                                               {"decision", decision},
                                                               {"command", req.Ask.Metadata.Command}});
  RecordDecision(req.ID, decision);
  if (auto err = PostPermissionAnswer(ctx, req, decision))
    Log()->Warn("opencode_serve: permission answer failed", {{"permission_id", req.ID}, {"err", err.Message()}});
}

base::Error OpenCodeServeSession::PostPermissionAnswer(const base::Context& ctx, const OpencodePermissionEvent& req,
                                                       const std::string& decision) {
  // The ids come from the child's events: escaped, so that no id can
  // steer the answer to another endpoint of the serve API.
  auto http = ServeRequest("POST", "/session/" + httpclient::EscapePathSegment(req.SessionID) + "/permissions/" +
                                       httpclient::EscapePathSegment(req.ID));
  base::json::Value body = base::json::Value::object();
  body["response"] = decision;
  http.body = base::json::Dump(body);
  http.timeout = kAnswerLimit;
  auto [limited, cancel] = base::WithTimeout(ctx, kAnswerLimit);
  auto resp = httpclient::Do(limited, http);
  cancel();
  if (!resp.ok()) return resp.error();
  if (resp->status < 200 || resp->status > 299)
    return base::Errorf("opencode_serve: permission answer: unexpected status %d", resp->status);
  return {};
}

}  // namespace runtimes
