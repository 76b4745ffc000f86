#include "permissions/decide.h"

#include <optional>

#include "base/files.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "permissions/classify.h"
#include "permissions/paths.h"

namespace permissions {
namespace {

constexpr size_t kDescribeMax = 160;
constexpr size_t kListMax = 80;

std::vector<std::string> AbsAll(const std::vector<std::string>& paths, const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& raw : paths) {
    std::string p(base::TrimSpace(raw));
    if (p.empty()) continue;
    if (!IsAbsPath(p) && !dir.empty()) p = dir + "/" + p;
    out.push_back(CleanPath(p));
  }
  return out;
}

bool AllowedFolder(const Policy& resolved, const std::string& path) {
  for (const auto& f : *resolved.Folders)
    if (Within(path, f)) return true;
  return Within(path, base::TempDir());
}

// A block for the first path in a blocked folder or outside every usable
// folder, if any.
std::optional<Decision> FolderRule(const Policy& resolved, const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    for (const auto& b : *resolved.Blocked) {
      if (Within(p, b)) return Decision{std::string(kBlock), "", "is in a blocked folder (" + b + ")", p, "", "", {}};
    }
    if (!AllowedFolder(resolved, p))
      return Decision{std::string(kBlock), "", "is outside the folders agents may use", p, "", "", {}};
  }
  return std::nullopt;
}

std::vector<Hit> Hits(const Request& r, const std::vector<std::string>& paths) {
  std::vector<Hit> hits;
  std::string folder = paths.empty() ? "" : ParentFolder(paths.front());
  if (r.Delete) hits.push_back({std::string(kDelete), folder, ""});
  else if (r.Write) hits.push_back({std::string(kEdit), folder, ""});
  if (!base::TrimSpace(r.Command).empty()) {
    for (auto& h : ClassifyCommand(r.Command)) hits.push_back(std::move(h));
  }
  if (!r.URL.empty() || r.Search) hits.push_back({std::string(kInternet), detail::HostOf(r.URL), ""});
  return hits;
}

std::string OneLine(std::string_view s, size_t max) { return base::Shorten(base::CollapseSpace(s), max); }

std::string Describe(const std::vector<std::string>& paths, std::string_view part, const Request& r) {
  if (!base::TrimSpace(r.Command).empty()) return "run " + detail::CommandLine(r.Command, part, kDescribeMax);
  if (r.Delete && !paths.empty()) return "delete " + base::Join(paths, ", ");
  if (r.Write && !paths.empty()) return "edit " + base::Join(paths, ", ");
  if (!r.URL.empty()) return "open " + OneLine(r.URL, kDescribeMax);
  if (r.Search) return "search the web";
  if (!paths.empty()) return "read " + base::Join(paths, ", ");
  return "";
}

std::string RedirectNote(std::string_view command) {
  RedirectTargets t = Redirects(command);
  std::string note;
  if (!t.overwrites.empty()) note += " and overwrites " + base::Shorten(base::Join(t.overwrites, ", "), kListMax);
  if (!t.appends.empty()) note += " and appends to " + base::Shorten(base::Join(t.appends, ", "), kListMax);
  return note;
}

// Folder keys of edit and delete rules compare as paths (case sensitive
// here, and a folder covers what lies below it); every other key compares
// ignoring case.
bool RuleCovers(const AlwaysRule& rule, std::string_view action, std::string_view key) {
  if (rule.Action != action || rule.Match.empty()) return false;
  const bool folder_action = action == kEdit || action == kDelete;
  if (folder_action && IsAbsPath(key)) return IsAbsPath(rule.Match) && Within(key, rule.Match);
  return base::EqualFold(rule.Match, key);
}

bool AlwaysAllows(const Policy& resolved, std::string_view action, std::string_view key) {
  for (const auto& rule : resolved.Always)
    if (RuleCovers(rule, action, key)) return true;
  return false;
}

}  // namespace

namespace detail {

std::string CommandLine(std::string_view command, std::string_view part, size_t max) {
  std::string line = base::CollapseSpace(command);
  if (base::Utf8Length(line) <= max) return line;
  std::string short_form = base::Shorten(line, max);
  std::string segment = base::CollapseSpace(part);
  std::string short_body = short_form.substr(0, short_form.size() - std::string_view("…").size());
  if (segment.empty() || short_body.find(segment) != std::string::npos) return short_form;
  if (base::Utf8Length(segment) > max / 2) segment = base::Utf8Prefix(segment, max / 2 - 1) + "…";
  size_t n = base::Utf8Length(segment);
  if (base::Utf8Length(line) > max - n - 1) line = base::Utf8Prefix(line, max - n - 2) + "…";
  return line + " " + segment;
}

std::string HostOf(std::string_view url) {
  std::string_view u = base::TrimSpace(url);
  for (char c : u)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "";
  // scheme ":" "//" authority
  size_t colon = u.find(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  for (size_t i = 0; i < colon; ++i) {
    char c = u[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool ok = alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return "";
  }
  std::string_view rest = u.substr(colon + 1);
  if (!base::HasPrefix(rest, "//")) return "";
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (base::HasPrefix(host, "[")) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return "";
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && after.front() != ':') return "";
    host = host.substr(1, close - 1);
  } else if (size_t c = host.rfind(':'); c != std::string_view::npos) {
    for (char d : host.substr(c + 1))
      if (d < '0' || d > '9') return "";
    host = host.substr(0, c);
  }
  if (host.find(' ') != std::string_view::npos) return "";
  return base::Lower(host);
}

}  // namespace detail

std::string AlwaysMatch(const Decision& d) {
  if (d.Action.empty()) return "";
  if (!d.Command.empty() && d.Programs.size() > 1) return d.Command;
  return d.Key;
}

std::string AlwaysLabel(const Decision& d) {
  if (AlwaysMatch(d).empty()) return "Nothing to remember here: you'll be asked again next time";
  if (!d.Command.empty() && d.Programs.size() > 1)
    return "Don't ask again for this exact command (" + base::Shorten(base::Join(d.Programs, ", "), kListMax) + ")";
  if (!d.Command.empty()) return "Don't ask again for any " + d.Key + " command";
  if (d.Action == kEdit || d.Action == kDelete) return "Don't ask again to " + d.Action + " files in " + d.Key;
  return "Don't ask again for " + d.Key;
}

Decision Policy::Decide(const Request& request, std::string_view home) const {
  const Policy resolved = Resolve(home);
  const std::vector<std::string> paths = AbsAll(request.Paths, request.Dir);
  if (auto block = FolderRule(resolved, paths)) return *block;

  const std::vector<Hit> hits = Hits(request, paths);
  Decision d;
  if (hits.empty()) {
    d.Level = std::string(kAllow);
    d.What = Describe(paths, "", request);
    return d;
  }
  auto level_of = [&](const Hit& h) { return resolved.Actions.at(h.action); };
  const Hit* deciding = &hits.front();
  for (const auto& h : hits) {
    int s = Strictness(level_of(h)), best = Strictness(level_of(*deciding));
    if (s > best || (s == best && ActionRank(h.action) > ActionRank(deciding->action))) deciding = &h;
  }
  d.Level = level_of(*deciding);
  d.Action = deciding->action;
  d.Why = std::string(ActionReason(deciding->action));
  d.What = Describe(paths, deciding->part, request);
  d.Key = deciding->key;
  if (!base::TrimSpace(request.Command).empty()) {
    d.Command = base::CollapseSpace(request.Command);
    d.Programs = Programs(request.Command);
    d.Why += RedirectNote(request.Command);
  }
  if (d.Level == kAsk) {
    bool remembered = AlwaysAllows(resolved, deciding->action, deciding->key);
    if (!remembered && !d.Command.empty()) {
      for (const auto& rule : resolved.Always)
        if (rule.Action == d.Action && base::CollapseSpace(rule.Match) == d.Command) remembered = true;
    }
    if (remembered) d.Level = std::string(kAllow);
  }
  return d;
}

}  // namespace permissions
