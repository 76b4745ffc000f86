/*
 * Implements the Google REST caller and the helpers every tool shares. Caller::Do gets a token for
 * the connector from the shared token source and sends the request through DoCapped with the
 * answer capped. On a first 401 it invalidates that token and loops once more. Any other status of
 * 300 or more becomes an APIError carrying Google's error.message, which ErrorText later finds to
 * add a reconnect hint on 403. The argument readers all go through Member, so a non-object `args`
 * or an absent key reads like a value of the wrong type. HTMLToText and Pretty turn answers into
 * text for the agent.
 */
#include "googlemcp/caller.h"

#include <algorithm>
#include <cmath>

#include <re2/re2.h>

#include "base/format.h"
#include "base/strings.h"
#include "httpclient/httpclient.h"

namespace googlemcp {

namespace {

// 8 << 20 = 8,388,608 bytes. Do passes this to DoCapped for every answer, so no body is read past
// this size.
constexpr size_t kAnswerCap = size_t{8} << 20;  // eight MiB

}  // namespace

std::string APIError::Text() const {
  if (Message.empty()) return base::Sprintf("Google answered %d", Status);
  return base::Sprintf("Google answered %d: %s", Status, Message);
}

// The error's message is exactly Text(), and the APIError rides along as the error's value so
// ErrorText can recover the status with As<APIError>().
base::Error MakeAPIError(int status, std::string message) {
  APIError e{status, std::move(message)};
  std::string text = e.Text();
  return base::Error::WithValue(std::move(text), std::move(e));
}

base::Result<std::string> Caller::Do(const base::Context& ctx, const std::string& method, const std::string& url,
                                     const std::optional<std::string>& json_body) const {
  // The loop runs at most twice. Attempt 0 may `continue` after a 401, but attempt 1 falls through
  // on any status, so a second 401 becomes an APIError.
  for (int attempt = 0;; ++attempt) {
    if (!tokens) return base::Error::New("no host to mint a Google access token");
    auto token = tokens->Token(ctx, connectorID);
    if (!token.ok()) return token.error();
    httpclient::Request req;
    req.method = method;
    req.url = url;
    req.headers = {{"Authorization", "Bearer " + *token}, {"Accept", "application/json"}};
    if (json_body) {
      req.headers.push_back({"Content-Type", "application/json"});
      req.body = *json_body;
    }
    req.timeout = http.Timeout;
    auto resp = DoCapped(ctx, std::move(req), kAnswerCap);
    // Any transport failure is replaced by this fixed text; the underlying error is not passed on.
    if (!resp.ok()) return base::Error::New("couldn't reach Google");
    // The cached token may be stale. Invalidate drops it, so the next Token call mints a fresh one
    // for the retry.
    if (resp->status == 401 && attempt == 0) {
      tokens->Invalidate(connectorID);
      continue;
    }
    // Any status below 300 counts as success and the body is returned as read, possibly empty;
    // SendJSON then skips decoding.
    if (resp->status < 300) return std::move(resp->body);
    std::string message;
    // Google's error body has the shape {"error": {"message": ...}}. A body that is not JSON or
    // lacks that member leaves the message empty, giving e.g. "Google answered 500".
    if (auto parsed = base::json::Parse(resp->body); parsed.ok() && parsed->is_object()) {
      auto it = parsed->find("error");
      if (it != parsed->end()) message = base::json::StringMember(*it, "message");
    }
    return MakeAPIError(resp->status, std::move(message));
  }
}

// Example: endpoint "E//", prefix "/v3", path "/files" and query
// {{"q","a"},{"fields","f"},{"q","b"}} give "E/v3/files?" followed by fields=f, q=a, q=b. The
// stable sort keeps a repeated key's values in the order given.
std::string BuildURL(std::string_view endpoint, std::string_view prefix, std::string_view path, const Query& query) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  std::string url = std::string(endpoint) + std::string(prefix) + std::string(path);
  if (query.empty()) return url;
  Query sorted = query;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return url + "?" + httpclient::EncodeQuery(sorted);
}

std::string Segment(std::string_view id) { return httpclient::EscapePathSegment(id); }

namespace {

// The pointer aims into `args` and is valid only while `args` lives unchanged.
const Value* Member(const Value& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(std::string(key));
  return it == args.end() ? nullptr : &*it;
}

}  // namespace

// A present but non-string value, such as {"query": 5}, reads as "", the same as an absent key.
std::string Str(const Value& args, std::string_view key) {
  const Value* v = Member(args, key);
  if (!v || !v->is_string()) return "";
  return std::string(base::TrimSpace(v->get_ref<const std::string&>()));
}

// Floats are truncated toward zero (2.9 → 2, -2.9 → -2). Unsigned values above INT64_MAX saturate
// to INT64_MAX.
int64_t Num(const Value& args, std::string_view key) {
  const Value* v = Member(args, key);
  if (!v || !v->is_number()) return 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned()) return static_cast<int64_t>(std::min<uint64_t>(v->get<uint64_t>(), INT64_MAX));
  // The ±9.2e18 bounds sit inside the int64 range (about ±9.22e18), so the cast below cannot
  // overflow. Values beyond them saturate.
  const double d = std::trunc(v->get<double>());
  if (!(d > -9.2e18)) return d != d ? 0 : INT64_MIN;  // NaN cannot come from JSON, but stay total
  if (!(d < 9.2e18)) return INT64_MAX;
  return static_cast<int64_t>(d);
}

// Zero means "not given", because Num returns 0 for an absent key. ClampInt(0,1,50,20)=20,
// ClampInt(-3,1,50,20)=1, ClampInt(80,1,50,20)=50.
int64_t ClampInt(int64_t v, int64_t low, int64_t high, int64_t dflt) {
  if (v == 0) return dflt;
  if (v < low) return low;
  if (v > high) return high;
  return v;
}

bool BoolArg(const Value& args, std::string_view key) {
  const Value* v = Member(args, key);
  return v && v->is_boolean() && v->get<bool>();
}

// Takes either an array (non-string elements skipped) or one comma-separated string. " a , ,b"
// gives ["a","b"]: pieces are trimmed and empty ones dropped.
std::vector<std::string> StrList(const Value& args, std::string_view key) {
  std::vector<std::string> out;
  const Value* v = Member(args, key);
  if (!v) return out;
  auto add = [&out](std::string_view piece) {
    piece = base::TrimSpace(piece);
    if (!piece.empty()) out.emplace_back(piece);
  };
  if (v->is_array()) {
    for (const auto& e : *v)
      if (e.is_string()) add(e.get_ref<const std::string&>());
  } else if (v->is_string()) {
    std::string_view s = v->get_ref<const std::string&>();
    for (size_t start = 0;;) {
      size_t comma = s.find(',', start);
      add(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return out;
}

// Steps back from `limit` while the byte at `cut` is a UTF-8 continuation byte (10xxxxxx), so the
// cut lands before a lead byte. Example: limit 5 and a three-byte character at bytes 4–6; text[5]
// is a continuation byte, so cut=4, and the note counts size−4 bytes.
std::string Truncate(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + base::Sprintf("\n…[cut: %d more bytes]", text.size() - cut);
}

// The order matters. Scripts and styles go first so their contents vanish with them. Breaking tags
// become newlines before other tags are stripped. Entities are decoded last so that "&lt;b&gt;"
// survives as literal "<b>" text.
std::string HTMLToText(std::string_view html) {
  static const RE2 script_or_style("(?is)<(script|style)[^>]*>.*?</(script|style)>");
  static const RE2 breaking("(?i)<(br|/p|/div|/li|/tr|/h[1-6])\\s*/?>");
  static const RE2 tag("<[^>]+>");
  static const RE2 blanks("[ \\t]+");
  static const RE2 newlines("\\n{3,}");
  std::string s(html);
  RE2::GlobalReplace(&s, script_or_style, "");
  RE2::GlobalReplace(&s, breaking, "\n");
  RE2::GlobalReplace(&s, tag, "");
  s = DecodeEntities(s);
  // Only spaces and tabs are squeezed, so line breaks survive. Runs of three or more newlines then
  // shrink to one blank line.
  RE2::GlobalReplace(&s, blanks, " ");
  RE2::GlobalReplace(&s, newlines, "\n\n");
  return std::string(base::TrimSpace(s));
}

namespace {

void AppendIndent(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

// Recursive writer that indents two spaces per depth. Non-finite floats are written as null, since
// JSON has no NaN or infinity. Other scalars use Dump.
void WritePretty(std::string& out, const Value& v, int depth) {
  switch (v.type()) {
    case Value::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        AppendIndent(out, depth + 1);
        base::json::AppendQuoted(out, it.key(), false);
        out += ": ";
        WritePretty(out, it.value(), depth + 1);
      }
      AppendIndent(out, depth);
      out += '}';
      return;
    }
    case Value::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        AppendIndent(out, depth + 1);
        WritePretty(out, e, depth + 1);
      }
      AppendIndent(out, depth);
      out += ']';
      return;
    }
    case Value::value_t::string:
      base::json::AppendQuoted(out, v.get_ref<const std::string&>(), false);
      return;
    case Value::value_t::number_float: {
      const double d = v.get<double>();
      out += std::isfinite(d) ? base::FormatFloat64(d) : "null";
      return;
    }
    default:
      out += base::json::Dump(v);
      return;
  }
}

}  // namespace

std::string Pretty(const Value& v) {
  std::string out;
  WritePretty(out, v, 0);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Only an APIError with status 403 gets the hint, with the account inserted as given. Every other
// error yields its own message.
std::string ErrorText(const base::Error& err, std::string_view account) {
  if (const APIError* api = err.As<APIError>(); api && api->Status == 403)
    return api->Text() + " — the Google account " + std::string(account) +
           " may not have granted this; reconnect it on the Connectors page.";
  return err.Message();
}

}  // namespace googlemcp
