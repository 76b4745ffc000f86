/*
 * Speaks to the host's chat-question calls for one run. Every call goes through Send, which adds
 * the bearer header and uses the injected client or httpclient::Do with a 60 s limit; ChannelURL
 * builds each address under the run's channel. Ask posts the block QuestionBlock builds, Await
 * long-polls and puts one value in the queue, and Settle closes a question the daemon ended
 * itself.
 */
#include "permguard/host_questions.h"

#include <tuple>

#include "base/format.h"
#include "observability/log.h"
#include "permissions/decide.h"

namespace permguard::detail {
namespace {

using namespace std::chrono_literals;

constexpr auto kCallLimit = 60s;
constexpr auto kSettleLimit = 15s;
// A poll reply faster than this counts as one the host did not hold open.
constexpr auto kQuickReply = 1s;

struct AwaitReply {
  std::string status;
  std::vector<std::string> selected;
  static constexpr std::string_view kJsonName = "AwaitReply";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("status", &AwaitReply::status), F("selected", &AwaitReply::selected)};
  }
};

std::string TrimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

base::json::Value QuestionBlock(const Who& who, const std::string& qid, const permissions::Decision& d,
                                const std::string& agent_name) {
  using Value = base::json::Value;
  Value options = Value::array();
  options.push_back(Value{{"value", "once"}, {"label", "Allow once"}});
  // Only the always option carries a description, the label of the rule that answer would add.
  options.push_back(Value{{"value", "always"}, {"label", "Always allow"}, {"description", permissions::AlwaysLabel(d)}});
  options.push_back(Value{{"value", "deny"}, {"label", "Deny"}});
  Value question{{"id", qid},
                 {"prompt", base::Sprintf("%s wants to %s (it %s).", agent_name, d.What, d.Why)},
                 {"selection", "single"},
                 {"options", options}};
  // The block id is the question id with «block-» in front; runId appears in the block and at the
  // top level.
  Value block{{"id", "block-" + qid}, {"title", "🔐 Permission"}, {"runId", who.RunID},
              {"questions", Value::array({question})}};
  return Value{{"runId", who.RunID}, {"globalAgentId", who.GlobalAgentID}, {"async", true}, {"block", block}};
}

}  // namespace

bool UsableChannelID(const std::string& id) { return !id.empty() && id != "." && id != ".."; }

HostQuestions::HostQuestions(const Guard& guard, const Who& who)
    : do_(guard.Client),
      who_(who),
      poll_pause_(guard.PollPause.count() > 0 ? guard.PollPause : std::chrono::nanoseconds(1s)),
      retry_pause_(guard.RetryPause.count() > 0 ? guard.RetryPause : std::chrono::nanoseconds(3s)) {}

std::string HostQuestions::ChannelURL(const std::string& call) const {
  return TrimSlashes(who_.HostBaseURL) + "/api/chat/channels/" + httpclient::EscapePathSegment(who_.ChannelID) +
         "/" + call;
}

base::Result<httpclient::Response> HostQuestions::Send(const base::Context& ctx, httpclient::Request req) const {
  if (!who_.Bearer.empty()) req.headers.push_back({"Authorization", "Bearer " + who_.Bearer});
  // An injected client gets the request without the 60 s timeout, which is set only for
  // httpclient::Do.
  if (do_) return do_(ctx, req);
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kCallLimit);
  return httpclient::Do(ctx, req);
}

base::Error HostQuestions::Ask(const base::Context& ctx, const std::string& qid, const permissions::Decision& d,
                               const std::string& agent_name) const {
  httpclient::Request req;
  req.method = "POST";
  req.url = ChannelURL("agent-question-ask");
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = base::json::Dump(QuestionBlock(who_, qid, d, agent_name));
  auto resp = Send(ctx, std::move(req));
  if (!resp.ok()) return resp.error();
  // Any status of 300 or more is a failure, and Run then refuses the request as unasked.
  if (resp->status >= 300) return base::Errorf("host returned %d", resp->status);
  return {};
}

void HostQuestions::Await(const base::Context& ctx, const std::string& qid,
                          base::BoundedQueue<std::string>& out) const {
  const std::string url = ChannelURL("agent-question-await") + "?" +
                          httpclient::EncodeQuery({{"questionId", qid}, {"runId", who_.RunID}, {"wait", "45"}});
  auto finish = [&](std::string value) { out.TrySend(std::move(value)); };
  while (!ctx.IsDone()) {
    httpclient::Request req;
    req.method = "GET";
    req.url = url;
    const auto started = std::chrono::steady_clock::now();
    auto resp = Send(ctx, req);
    const bool quick = std::chrono::steady_clock::now() - started < kQuickReply;

    AwaitReply reply;
    bool failed = !resp.ok();
    // Only a reply under 300 with a body is parsed; a body that does not parse is treated like a
    // transport failure.
    if (!failed && resp->status < 300 && !resp->body.empty()) failed = static_cast<bool>(base::json::Unmarshal(resp->body, reply));
    // Transport failures, unparseable replies, 5xx and 408 are retried after retry_pause_; when
    // the context ends during the pause, Await returns with nothing sent.
    if (failed || resp->status >= 500 || resp->status == 408) {
      if (ctx.WaitFor(retry_pause_)) return;
      continue;
    }
    // A 404 means the host does not know the question; other 3xx and 4xx statuses are logged; both
    // end as kUnasked.
    if (resp->status == 404) return finish(kUnasked);
    if (resp->status >= 300) {
      observability::Logf("permissions: await %s: host returned %d", qid, resp->status);
      return finish(kUnasked);
    }
    // An answer with choices sends the first one; answered with none, skipped or cancelled sends
    // deny.
    if (reply.status == "answered" && !reply.selected.empty()) return finish(reply.selected.front());
    if (reply.status == "answered" || reply.status == "skipped" || reply.status == "cancelled") return finish("deny");
    // Still open. A reply that came back at once (pending or anything the
    // guard does not know) is not asked again at once, so a host that does
    // not hold the long poll is not flooded.
    if (quick && ctx.WaitFor(poll_pause_)) return;
  }
}

void HostQuestions::Settle(const std::string& qid, const std::string& status, const std::string& answer,
                           const std::string& reason) const {
  using Value = base::json::Value;
  Value response{{"questionId", qid}, {"status", status}};
  if (!answer.empty()) response["selected"] = Value::array({answer});
  // Wait passes run_ended or timeout as the reason; it is sent only with cancelled.
  if (status == "cancelled" && !reason.empty()) response["reason"] = reason;
  Value body{{"runId", who_.RunID}, {"responses", Value::array({response})}};

  httpclient::Request req;
  req.method = "POST";
  req.url = ChannelURL("agent-question-answer");
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = base::json::Dump(body);
  // Its own deadline: the caller's context may be the one that just ended.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kSettleLimit);
  auto resp = Send(ctx, std::move(req));
  cancel();
  if (!resp.ok()) {
    // A transport failure is logged with status 0.
    observability::Logf("permissions: settle %s on the host: %d %v", qid, 0, resp.error());
  } else if (resp->status >= 300) {
    observability::Logf("permissions: settle %s on the host: %d %v", qid, resp->status,
                        base::Errorf("host returned %d", resp->status));
  }
}

}  // namespace permguard::detail
