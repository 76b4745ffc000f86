/*
 * Answers OpenCode permission requests from the project's configuration and the daemon's policy,
 * keeping no state between calls. DecidePermission reads the ask patterns of opencode.jsonc and
 * opencode.json through ProjectAskPatterns and AskPatternsFromConfig, tests each with
 * AskMatchesPattern (which uses GlobMatch), and rejects on any match before the policy is asked.
 */
#include "runtimes/opencode/permission_rules.h"

#include <algorithm>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/bounded_file.h"
#include "runtimes/opencode/jsonc.h"

namespace runtimes {

namespace {

// A configuration file larger than this is no configuration of a project.
constexpr size_t kMaxConfigBytes = size_t{4} << 20;

// An absent or null member leaves out unchanged and counts as success; only a member of a type
// other than string fails the decode.
bool StringMemberInto(const base::json::Value& obj, const char* name, std::string& out) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

std::optional<OpencodePermissionEvent> ParsePermissionEvent(std::string_view properties) {
  auto v = base::json::Parse(properties);
  if (!v.ok() || !v->is_object()) return std::nullopt;
  OpencodePermissionEvent out;
  if (!StringMemberInto(*v, "id", out.ID) || !StringMemberInto(*v, "sessionID", out.SessionID) ||
      !StringMemberInto(*v, "permission", out.Ask.Permission))
    return std::nullopt;
  // Patterns must be an array of strings only; one non-string item fails the whole event rather
  // than being skipped.
  if (auto p = v->find("patterns"); p != v->end() && !p->is_null()) {
    if (!p->is_array()) return std::nullopt;
    for (const auto& item : *p) {
      if (!item.is_string()) return std::nullopt;
      out.Ask.Patterns.push_back(item.get<std::string>());
    }
  }
  if (auto m = v->find("metadata"); m != v->end() && !m->is_null()) {
    if (!m->is_object()) return std::nullopt;
    if (!StringMemberInto(*m, "command", out.Ask.Metadata.Command) ||
        !StringMemberInto(*m, "filepath", out.Ask.Metadata.Filepath) ||
        !StringMemberInto(*m, "url", out.Ask.Metadata.URL))
      return std::nullopt;
  }
  return out;
}

bool GlobMatch(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0;
  size_t star = std::string_view::npos, star_text = 0;
  // star holds the last '*' seen and star_text the text position it was tried from; on a mismatch
  // the star takes one more byte. Example: "a*c" against "abbc" sets star at 1, fails against both
  // b's, retrying from t=2 and t=3, then matches c.
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '?') {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      // A "*" meeting a "*" in the text is taken here, as a plain byte.
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_text = t;
    } else if (star == std::string_view::npos) {
      return false;
    } else {
      p = star + 1;
      t = ++star_text;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::vector<std::string> AskPatternsFromConfig(std::string_view content, const std::string& kind) {
  if (content.empty()) return {};
  auto v = base::json::Parse(StripJSONC(content));
  if (!v.ok() || !v->is_object()) return {};
  auto perm = v->find("permission");
  if (perm == v->end() || !perm->is_object()) return {};
  auto rule = perm->find(kind);
  if (rule == perm->end()) return {};
  // A bare string rule covers the whole kind: "ask" becomes the catch-all "*", any other value
  // gives nothing.
  if (rule->is_string()) return rule->get<std::string>() == "ask" ? std::vector<std::string>{"*"} : std::vector<std::string>{};
  std::vector<std::string> out;
  if (!rule->is_object()) return out;
  for (const auto& [pattern, value] : rule->items())
    if (value.is_string() && value.get<std::string>() == "ask") out.push_back(pattern);
  return out;
}

std::vector<std::string> ProjectAskPatterns(const std::string& dir, const std::string& kind) {
  if (dir.empty()) return {};
  std::vector<std::string> out;
  for (const char* name : {"opencode.jsonc", "opencode.json"}) {
    // Read again for every request, so a FIFO or a huge file in its place
    // must neither block nor fill memory.
    auto text = platform::ReadFileAtMost(base::JoinPath(dir, name), kMaxConfigBytes);
    // A file that cannot be read is skipped; the other file may still supply patterns.
    if (!text.ok()) continue;
    auto found = AskPatternsFromConfig(*text, kind);
    out.insert(out.end(), found.begin(), found.end());
  }
  // Both files may name the same pattern; sorting and then unique drops the duplicates.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool AskMatchesPattern(std::string_view pattern, const OpenCodePermissionAsk& ask) {
  pattern = base::TrimSpace(pattern);
  if (pattern.empty()) return false;
  if (pattern == "*") return true;
  // Plain substring test with no wildcards: the pattern "rm" covers any command that contains
  // those bytes.
  if (!ask.Metadata.Command.empty() && ask.Metadata.Command.find(pattern) != std::string::npos) return true;
  for (const auto& p : ask.Patterns)
    if (p == pattern || GlobMatch(pattern, p)) return true;
  return false;
}

std::string DecidePermission(const base::Context& ctx, const std::string& dir, const PermissionFunc& permission,
                             const OpenCodePermissionAsk& ask) {
  for (const auto& pattern : ProjectAskPatterns(dir, ask.Permission))
    if (AskMatchesPattern(pattern, ask)) return "reject";
  if (permission) {
    // When permission is empty or OpenCodeRequest gives nothing for the ask, the request falls
    // through to "once".
    if (auto req = OpenCodeRequest(dir, ask); req && !permission(ctx, *req).allowed) return "reject";
  }
  return "once";
}

}  // namespace runtimes
