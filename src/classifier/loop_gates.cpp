/*
 * Decides whether one wake frame may wake an agent, and records agent-to-agent wakes so that a
 * second one along the same edge of a thread is refused. One mutex guards the served agent's id
 * and slug and the per-thread edge sets, and it is held across a whole evaluation or record.
 * Evaluating never records: a caller must call RecordWake or RecordWakeFor after a wake it acts
 * on, or the edge gate never refuses anything. Mentions are found first by an "@handle" regular
 * expression, then by fuzzy matching of ICU-lowercased words against the handle.
 */
#include "classifier/loop_gates.h"

#include <re2/re2.h>
#include <unicode/uchar.h>

#include <algorithm>

#include "classifier/icu.h"
#include "agentproto/global_agent.h"
#include "base/utf8.h"

namespace classifier {

namespace {

constexpr std::string_view kAgentAuthor = "agent";

// Compiled once, before any wake frame can arrive.
const RE2& MentionPattern() {
  // A handle starts with a lower-case letter or digit and has at most 32 characters. It must
  // follow the start of the text or whitespace and be followed by whitespace, the end, or . , ! ?.
  // The pattern is case-sensitive, so "@Bob" is left to the word matching below.
  static const RE2 re(R"((?:^|\s)@([a-z0-9][a-z0-9-]{0,31})(?:\s|$|[.,!?]))");
  return re;
}
// Referencing the pattern in a namespace-scope initialiser builds it during static initialisation.
[[maybe_unused]] const RE2& kMentionPatternAtStart = MentionPattern();

std::u32string CodePoints(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  while (!s.empty()) {
    char32_t r = 0xFFFD;
    size_t n = base::DecodeUtf8(s, &r);
    // When the decoder consumes nothing, one byte becomes U+FFFD, so the loop always advances.
    if (n == 0) {
      r = 0xFFFD;
      n = 1;
    }
    out.push_back(r);
    s.remove_prefix(n);
  }
  return out;
}

}  // namespace

// --- gates ------------------------------------------------------------------------

void LoopGates::SetSelf(const std::string& agent_id, const std::string& slug) {
  std::lock_guard<std::mutex> lock(mu_);
  self_agent_id_ = agent_id;
  self_slug_ = slug;
}

std::string LoopGates::SelfAgentID() const {
  std::lock_guard<std::mutex> lock(mu_);
  return self_agent_id_;
}

std::string LoopGates::SelfSlug() const {
  std::lock_guard<std::mutex> lock(mu_);
  return self_slug_;
}

Decision LoopGates::Evaluate(const agentproto::AgentWake& wake) const {
  std::lock_guard<std::mutex> lock(mu_);
  return evaluateLocked(self_agent_id_, self_slug_, wake);
}

Decision LoopGates::EvaluateFor(const std::string& agent_id, const std::string& slug,
                                const agentproto::AgentWake& wake) const {
  std::lock_guard<std::mutex> lock(mu_);
  return evaluateLocked(agent_id, slug, wake);
}

Decision LoopGates::evaluateLocked(const std::string& agent_id, const std::string& slug,
                                   const agentproto::AgentWake& wake) const {
  // The order matters. The self check comes first, so an agent's own message is refused even when
  // it mentions the agent. The cap comes before the mention rule, so a mention cannot reach past
  // the cap.
  const bool by_agent = wake.AuthorKind == kAgentAuthor;
  // Without an agent id there is no identity to compare: an author without
  // an id is nobody's own message, and no edge can lead to nobody.
  if (by_agent && !agent_id.empty() && wake.AuthorAgentID == agent_id) return {false, "self_message", false};
  // With the default cap of 20, a frame whose MessageCount is 20 or more is refused.
  if (message_cap_ > 0 && wake.MessageCount >= message_cap_) return {false, "message_cap", false};
  if (isMentioned(wake.Text, slug)) return {true, "mention_bypass_ok", true};
  if (by_agent && !agent_id.empty()) {
    auto it = per_thread_edges_.find(wake.ThreadID);
    if (it != per_thread_edges_.end() && it->second.count({wake.AuthorAgentID, agent_id}))
      return {false, "edge_already_exists", false};
  }
  return {true, "ok", false};
}

void LoopGates::RecordWake(const agentproto::AgentWake& wake) {
  std::lock_guard<std::mutex> lock(mu_);
  // self_agent_id_ is read under the same lock, so the edge uses the identity current at that
  // moment.
  recordLocked(wake.ThreadID, wake.AuthorKind, wake.AuthorAgentID, self_agent_id_);
}

void LoopGates::RecordWakeFor(const std::string& thread_id, const std::string& author_kind,
                              const std::string& author_agent_id, const std::string& target_agent_id) {
  std::lock_guard<std::mutex> lock(mu_);
  recordLocked(thread_id, author_kind, author_agent_id, target_agent_id);
}

void LoopGates::recordLocked(const std::string& thread_id, const std::string& author_kind,
                             const std::string& author_agent_id, const std::string& target_agent_id) {
  // An edge from or to an agent without an id would refuse every later
  // message of every agent that has none.
  if (author_kind != kAgentAuthor || author_agent_id.empty() || target_agent_id.empty()) return;
  // The set absorbs repeated edges. Entries are never removed, so the map grows with every new
  // thread.
  per_thread_edges_[thread_id].emplace(author_agent_id, target_agent_id);
}

// --- mentions ---------------------------------------------------------------------

bool isMentioned(std::string_view text, std::string_view handle) {
  // An empty handle is never mentioned, by either rule.
  if (handle.empty()) return false;
  const RE2& re = MentionPattern();
  re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece groups[2];
  size_t pos = 0;
  // Non-overlapping matches, left to right: each scan resumes after the
  // character that ended the previous match, and "^" still means the start
  // of the whole text.
  while (pos <= text.size() && re.Match(whole, pos, text.size(), RE2::UNANCHORED, groups, 2)) {
    if (std::string_view(groups[1].data(), groups[1].size()) == handle) return true;
    size_t end = static_cast<size_t>(groups[0].data() - text.data()) + groups[0].size();
    if (end <= pos) break;
    pos = end;
  }
  // Word matching catches handles written without "@" or slightly misspelt.
  for (const auto& token : handleTokens(text))
    if (handleMatches(token, handle)) return true;
  return false;
}

std::vector<std::string> handleTokens(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  for (char32_t r : CodePoints(text)) {
    // Lowercases before testing each code point, so hyphens and other punctuation split words. A
    // hyphenated handle is then compared whole against its parts.
    UChar32 lower = Icu().tolower(static_cast<UChar32>(r));
    if (Icu().isalpha(lower) || Icu().isdigit(lower)) {
      base::AppendUtf8(word, static_cast<char32_t>(lower));
    } else if (!word.empty()) {
      out.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

// Handles of up to 4 bytes must match exactly, 5 to 7 bytes allow one edit, 8 or more allow two.
int maxHandleEdits(size_t handle_len) {
  if (handle_len <= 4) return 0;
  if (handle_len <= 7) return 1;
  return 2;
}

bool handleMatches(std::string_view token, std::string_view handle) {
  // Handles shorter than 4 bytes can only be mentioned by the "@handle" pattern.
  if (token.empty() || handle.empty() || handle.size() < 4) return false;
  if (token == handle) return true;
  const size_t edits = static_cast<size_t>(maxHandleEdits(handle.size()));
  const std::string_view& shorter = token.size() < handle.size() ? token : handle;
  const std::string_view& longer = token.size() < handle.size() ? handle : token;
  // A word that shares a prefix with the handle is judged by its byte-length difference alone. For
  // handle "deploy" (one edit allowed), "deploys" matches and "deployment" (4 bytes longer) does
  // not.
  if (longer.substr(0, shorter.size()) == shorter) return longer.size() - shorter.size() <= edits;
  return editDistance(token, handle) <= edits;
}

// Classic two-row Levenshtein over decoded code points. Each row holds the cost of turning a
// prefix of a into each prefix of b. For example, "kitten" and "sitting" give 3.
size_t editDistance(std::string_view a_text, std::string_view b_text) {
  const std::u32string a = CodePoints(a_text);
  const std::u32string b = CodePoints(b_text);
  if (a.empty()) return b.size();
  if (b.empty()) return a.size();
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    // After the swap, prev holds the row just finished, so the answer is read from prev after the
    // last iteration.
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

}  // namespace classifier
