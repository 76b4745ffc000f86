// The four host calls every chat tool goes through: one procedure, with the
// bearer, the session cookie of the moment, the reply forms and the error
// texts the agents read.
#include "base/format.h"
#include "base/json_encode.h"
#include "base/strings.h"
#include "chatbridge/tool_table.h"
#include "httpclient/httpclient.h"
#include "observability/log.h"
#include "observability/logger.h"

namespace chatbridge {

namespace {

// Error bodies longer than this are cut to 512 bytes and marked "...(truncated)" before they are
// logged and returned.
constexpr size_t kErrorBodyLimit = 512;
// The longest answer a host call reads: the host's replies are small
// records, and one past this is refused rather than read into memory whole.
constexpr size_t kHostAnswerLimit = size_t{8} << 20;

std::string SessionCookie(const Daemon* d) {
  // Without a daemon or host settings the X-Session-Cookie header is still sent, empty.
  if (!d || !d->HostSettings) return "";
  return d->HostSettings().SessionCookie;
}

// A URL the client could not even form a request from.
std::optional<std::string> BadURL(const std::string& url) {
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f) return base::Sprintf("parse %q: net/url: invalid control character in URL", url);
  return std::nullopt;
}

// What a reply below 300 stands for.
ToolResult ReplyObject(const std::string& body) {
  // A blank 2xx body reads as {"ok":true}, a JSON null as no object and an object as itself;
  // anything else, such as an array or plain text, is wrapped with ok, raw and hint.
  if (base::TrimSpace(body).empty()) return ToolResult::Of(Value{{"ok", true}});
  auto parsed = base::json::Parse(body);
  if (parsed.ok() && parsed->is_object()) return ToolResult::Of(std::move(*parsed));
  if (parsed.ok() && parsed->is_null()) return ToolResult::NoObject();
  Value raw = Value::object();
  raw["ok"] = true;
  raw["raw"] = body;
  raw["hint"] = "host returned non-JSON; raw body included";
  return ToolResult::Of(std::move(raw));
}

// The body is encoded before the URL is checked, so an unencodable body is reported first; each
// failure becomes a kToolFailed result whose message the agent reads. The timeout bounds both the
// request and its context.
ToolResult HostCall(const Daemon* d, const char* method, const std::string& url, const Value* body,
                    const std::string& bearer, std::chrono::milliseconds timeout) {
  httpclient::Request req;
  req.method = method;
  req.url = url;
  req.timeout = timeout;
  req.max_response_bytes = kHostAnswerLimit;
  if (body) {
    auto encoded = base::json::Encode(*body);
    if (!encoded.ok()) return ToolResult::Fail(kToolFailed, "marshal failed", encoded.error().Message());
    req.body = std::move(*encoded);
    req.headers.push_back({"Content-Type", "application/json"});
  }
  if (auto bad = BadURL(url)) return ToolResult::Fail(kToolFailed, "build request failed", *bad);
  if (!bearer.empty()) req.headers.push_back({"Authorization", "Bearer " + bearer});
  req.headers.push_back({"X-Session-Cookie", SessionCookie(d)});

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
  auto resp = httpclient::Do(ctx, req);
  cancel();
  if (!resp.ok()) {
    const std::string why = resp.error().Message();
    // An answer over kHostAnswerLimit gets its own message; among the other transport errors only
    // POST failures are logged.
    if (resp.error().Is(httpclient::ErrTooLarge())) {
      LogOf(d)->Error(base::Sprintf("chat tool host %s answer too large", method), {{"url", url}, {"err", why}});
      return ToolResult::Fail(kToolFailed, base::Sprintf("host answer over %d bytes", kHostAnswerLimit), why);
    }
    if (std::string_view(method) == "POST")
      LogOf(d)->Error("chat tool host POST transport failed", {{"url", url}, {"err", why}});
    return ToolResult::Fail(kToolFailed, "host unreachable", why);
  }
  // Any status below 300 counts as success.
  if (resp->status < 300) return ReplyObject(resp->body);

  std::string text = resp->body;
  if (text.size() > kErrorBodyLimit) text = text.substr(0, kErrorBodyLimit) + "...(truncated)";
  LogOf(d)->Error(base::Sprintf("chat tool host %s failed", method),
                  {{"url", url}, {"status", static_cast<int64_t>(resp->status)}, {"response_body", text}});
  // "host returned N" is the exact text IsHostStatus compares against, so the two must stay in
  // step.
  return ToolResult::Fail(kToolFailed, base::Sprintf("host returned %d", resp->status), text);
}

}  // namespace

std::chrono::milliseconds PostTimeoutFor(std::string_view url) {
  return url.find("/agent-question-ask") != std::string_view::npos ? kQuestionTimeout : kPostTimeout;
}

ToolResult postJSONWithTimeout(const Daemon* d, const std::string& url, const Value& body, const std::string& bearer,
                               std::chrono::milliseconds timeout) {
  return HostCall(d, "POST", url, &body, bearer, timeout);
}

ToolResult getJSON(const Daemon* d, const std::string& url, const std::string& bearer) {
  return HostCall(d, "GET", url, nullptr, bearer, kHostCallTimeout);
}

ToolResult patchJSON(const Daemon* d, const std::string& url, const Value& body, const std::string& bearer) {
  return HostCall(d, "PATCH", url, &body, bearer, kHostCallTimeout);
}

ToolResult deleteJSON(const Daemon* d, const std::string& url, const std::string& bearer) {
  return HostCall(d, "DELETE", url, nullptr, bearer, kHostCallTimeout);
}

// Matches by exact message text, so a 404 failure is recognised only through the wording built in
// HostCall.
bool IsHostStatus(const JSONRPCError& err, int status) {
  return err.Code == kToolFailed && err.Message == base::Sprintf("host returned %d", status);
}

}  // namespace chatbridge
