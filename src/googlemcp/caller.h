// Google REST calls for one tool call, the tools' lenient argument readers,
// and the rendering of results and failures for the agent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "googlemcp/tokens.h"

namespace googlemcp {

using Value = base::json::Value;

// What Google answered with a status of 300 or more (found again with
// err.As<APIError>()).
struct APIError {
  int Status = 0;
  std::string Message;  // Google's error.message; may be empty
  // "Google answered 403: <message>", or "Google answered 500" without one.
  std::string Text() const;
};
base::Error MakeAPIError(int status, std::string message);

// The Google API caller bound to one connector for one tool call.
struct Caller {
  HTTPClient http;
  std::shared_ptr<TokenSource> tokens;
  std::string connectorID;

  // One authenticated request (`json_body` already encoded; none for no
  // body). A 401 drops the cached token and tries once more. The answer is
  // read up to 8 MiB and cut there.
  base::Result<std::string> Do(const base::Context& ctx, const std::string& method, const std::string& url,
                               const std::optional<std::string>& json_body) const;
  // GET, then the body decoded into `out` (a record or a Value).
  template <class T>
  base::Error GetJSON(const base::Context& ctx, const std::string& url, T& out) const {
    auto body = Do(ctx, "GET", url, std::nullopt);
    if (!body.ok()) return body.error();
    return Decode(*body, out);
  }
  // The body sent as JSON; a non-empty answer decoded into `out` when given.
  template <class B, class T>
  base::Error SendJSON(const base::Context& ctx, const std::string& method, const std::string& url, const B& body,
                       T* out) const {
    std::string encoded;
    if constexpr (std::is_same_v<B, Value>) encoded = base::json::Dump(body);
    else encoded = base::json::Marshal(body);
    auto answer = Do(ctx, method, url, encoded);
    if (!answer.ok()) return answer.error();
    if (!out || answer->empty()) return {};
    return Decode(*answer, *out);
  }

 private:
  template <class T>
  static base::Error Decode(const std::string& body, T& out) {
    if constexpr (std::is_same_v<T, Value>) {
      auto parsed = base::json::Parse(body);
      if (!parsed.ok()) return base::Errorf("Google's answer is not JSON: %w", parsed.error());
      out = std::move(*parsed);
      return {};
    } else {
      if (base::Error err = base::json::Unmarshal(body, out))
        return base::Errorf("Google's answer is not what was expected: %w", err);
      return {};
    }
  }
};

// An answer of Google's that does not have the shape a tool reads, with
// what is wrong with it ("items is not a list").
inline base::Error UnexpectedAnswer(std::string_view what) {
  return base::Errorf("Google's answer is not what was expected: %s", what);
}

// A query: keys may repeat; they are written in ascending order, a
// repeated key's values in the order given.
using Query = std::vector<std::pair<std::string, std::string>>;
// endpoint (trailing "/" removed) + prefix + path, then "?" and the query
// in form encoding when it has a key.
std::string BuildURL(std::string_view endpoint, std::string_view prefix, std::string_view path, const Query& query);
// An id as one path segment ("/" -> %2F, " " -> %20).
std::string Segment(std::string_view id);

// Argument readers: an absent key reads like a value of the wrong type.
std::string Str(const Value& args, std::string_view key);      // trimmed string, else ""
int64_t Num(const Value& args, std::string_view key);          // integer part of a number, else 0
int64_t ClampInt(int64_t v, int64_t low, int64_t high, int64_t dflt);  // zero gives the default
bool BoolArg(const Value& args, std::string_view key);         // only JSON true
std::vector<std::string> StrList(const Value& args, std::string_view key);

// The text cut to `limit` bytes at a character boundary, with a note of
// how many bytes were cut.
std::string Truncate(std::string_view text, size_t limit);
// Plain text of an HTML document: no scripts or styles, line breaks for
// breaking tags, character references decoded, blank runs squeezed.
std::string HTMLToText(std::string_view html);
// Named, decimal and hexadecimal character references decoded.
std::string DecodeEntities(std::string_view text);

// The result as the agent reads it: two-space indented JSON, "<", ">" and
// "&" as themselves, members in the order the value holds them.
std::string Pretty(const Value& v);
// A failed call's text: a Google 403 gets a hint to reconnect the account.
std::string ErrorText(const base::Error& err, std::string_view account);

}  // namespace googlemcp
