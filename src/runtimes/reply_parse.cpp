/*
 * Finds a round worker's record in free reply text. Each "{" is tried in turn: a string-aware
 * counter finds its balanced "}", and that slice is decoded as JSON into plain-text fields before
 * they are copied into WorkerEmitData. It also spots usage- or rate-limit errors by searching
 * lower-cased text for fixed phrases.
 */
#include "runtimes/reply_parse.h"

#include <map>
#include <optional>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"

namespace runtimes {
namespace {

// The record as a worker writes it: plain texts, unlike WorkerEmitData.
struct workerEmitJSON {
  std::string SQText;
  std::string SKText;
  std::string MPub;
  std::map<std::string, std::string> MPriv;
  static constexpr std::string_view kJsonName = "workerEmitJSON";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("s_q", &workerEmitJSON::SQText), F("s_k", &workerEmitJSON::SKText),
                      F("m_pub", &workerEmitJSON::MPub), F("m_priv", &workerEmitJSON::MPriv)};
  }
};

// The position of the "}" that closes the "{" at `open`; braces inside
// strings do not count.
std::optional<size_t> matchingBrace(std::string_view s, size_t open) {
  // Counting starts at open, so its own "{" makes depth 1 and the partner is the "}" met at depth
  // 1; a backslash in a string skips the next char. E.g. {"a":"}"} returns 8; the quoted "}" is
  // ignored.
  int depth = 0;
  bool in_string = false;
  for (size_t i = open; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '{') ++depth;
    else if (c == '}') {
      if (depth == 1) return i;
      --depth;
    }
  }
  // Unbalanced from here; the caller moves on to the next "{".
  return std::nullopt;
}

}  // namespace

base::Result<WorkerEmitData> ParseWorkerEmit(std::string_view text) {
  if (text.empty()) return base::Error::New("worker emit: empty text");
  std::string_view s = base::TrimSpace(text);
  bool saw_all_empty = false;
  for (size_t open = s.find('{'); open != std::string_view::npos; open = s.find('{', open + 1)) {
    auto close = matchingBrace(s, open);
    if (!close) continue;
    workerEmitJSON rec;
    // A slice that fails to decode is skipped, and the scan resumes at the next "{", which may lie
    // inside this one.
    if (base::json::Unmarshal(s.substr(open, *close - open + 1), rec)) continue;
    // An all-empty object only picks the error below, and the scan goes on: in {} {"s_q":"x"} the
    // second object is returned.
    if (rec.SQText.empty() && rec.SKText.empty() && rec.MPub.empty() && rec.MPriv.empty()) {
      saw_all_empty = true;
      continue;
    }
    WorkerEmitData out;
    out.SQText = std::move(rec.SQText);
    out.SKText = std::move(rec.SKText);
    out.MPub.data = std::move(rec.MPub);
    for (auto& [agent, msg] : rec.MPriv) out.MPriv[agent].data = std::move(msg);
    return out;
  }
  if (saw_all_empty)
    return base::Error::New(R"(worker emit: parsed JSON is all-empty (s_q="" s_k="" m_pub="" m_priv={}))");
  return base::Errorf("worker emit: no JSON object in reply (len=%d)", text.size());
}

bool UsageLimitText(std::string_view text) {
  static constexpr std::string_view kPhrases[] = {
      "usage limit", "rate limit",         "rate_limit", "quota",          "insufficient_quota",
      "too many requests", "429", "resource_exhausted", "credit balance", "exceeded your current"};
  // Lower-casing lets "Rate Limit" or "RESOURCE_EXHAUSTED" match the lower-case phrases.
  std::string lower = base::Lower(text);
  for (auto p : kPhrases)
    if (lower.find(p) != std::string::npos) return true;
  return false;
}

}  // namespace runtimes
