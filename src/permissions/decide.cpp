#include "permissions/decide.h"

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/files.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "permissions/classify.h"
#include "permissions/paths.h"
#include "platform/real_path.h"

namespace permissions {
namespace {

constexpr size_t kDescribeMax = 160;
constexpr size_t kListMax = 80;

// Where the folders the decisions are made against (the policy's folders,
// the request's folder, the temporary folder) really lead, remembered for
// a second: every decision needs all of them, and they change only when
// the user moves them. Paths an agent names are always looked up afresh.
std::string CachedRealPath(const std::string& folder) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kFresh = std::chrono::seconds(1);
  constexpr size_t kMaxEntries = 512;
  struct Entry {
    std::string real;
    Clock::time_point at;
  };
  static std::mutex mu;
  static std::unordered_map<std::string, Entry> cache;
  const auto now = Clock::now();
  {
    std::lock_guard<std::mutex> lock(mu);
    if (auto it = cache.find(folder); it != cache.end() && now - it->second.at < kFresh) return it->second.real;
  }
  std::string real = platform::RealPath(folder);
  std::lock_guard<std::mutex> lock(mu);
  if (cache.size() >= kMaxEntries) cache.clear();
  cache[folder] = {real, now};
  return real;
}

// A path as written made absolute: "~" is the home folder, a relative
// path lies in base (left relative without one). Its ".." are kept for
// RealPath, which takes them where the file system leads.
std::string Joined(std::string_view raw, const std::string& base, std::string_view home) {
  std::string p(base::TrimSpace(raw));
  if (p == "~") p = std::string(home);
  else if (base::HasPrefix(p, "~/")) p = std::string(home) + p.substr(1);
  else if (!IsAbsPath(p) && !base.empty()) p = base + "/" + p;
  return p;
}

// A request's path: cleaned as written, and where it really leads.
struct Located {
  std::string path;
  std::string real;
};

// Where the paths of one request lead. A relative path is walked from
// where the request's folder really is, found once.
class Locator {
 public:
  Locator(const std::string& dir, std::string_view home) : dir_(dir), home_(home) {}

  Located Locate(std::string_view raw) {
    std::string joined = Joined(raw, dir_, home_);
    std::string real;
    std::string_view t = base::TrimSpace(raw);
    if (!dir_.empty() && !t.empty() && t.front() != '/' && t.front() != '~') real = Below(t);
    else real = platform::RealPath(joined);
    return {CleanPath(joined), std::move(real)};
  }

  const std::string& RealDir() {
    if (!real_dir_) real_dir_ = CachedRealPath(CleanPath(dir_));
    return *real_dir_;
  }

 private:
  // Where a path relative to the request's folder leads. The walk to its
  // folder is kept for the request, as a command's paths mostly share
  // their folders ("cd app && npm run build > build.log").
  std::string Below(std::string_view relative) {
    const size_t slash = relative.rfind('/');
    const std::string_view folder = slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
    auto it = walked_.find(folder);
    if (it == walked_.end()) {
      platform::PathWalk walk = platform::StartWalk(RealDir());
      platform::WalkOn(walk, folder);
      it = walked_.emplace(std::string(folder), std::move(walk)).first;
    }
    platform::PathWalk walk = it->second;
    if (slash != std::string_view::npos) relative.remove_prefix(slash + 1);
    platform::WalkOn(walk, relative);
    return std::move(walk.real);
  }

  std::string dir_;
  std::string_view home_;
  std::optional<std::string> real_dir_;
  std::map<std::string, platform::PathWalk, std::less<>> walked_;
};

std::vector<Located> AbsAll(const std::vector<std::string>& paths, Locator& locator) {
  std::vector<Located> out;
  for (const auto& raw : paths) {
    if (base::TrimSpace(raw).empty()) continue;
    out.push_back(locator.Locate(raw));
  }
  return out;
}

// Within for paths already clean (as CleanPath and RealPath give them),
// without cleaning them again: a decision compares every path it finds
// with every folder of the policy.
bool CleanWithin(std::string_view path, std::string_view folder) {
  if (folder.empty() || !base::HasPrefix(path, folder)) return false;
  if (path.size() == folder.size() || folder == "/") return true;
  return path[folder.size()] == '/';
}

// A folder of the policy as written and where it really leads.
struct Folder {
  std::string text;
  std::string real;
};

// The policy's folders with their links followed, so that a path is judged
// by where it really leads: a link in the project to ~/.ssh is in
// ~/.ssh, and a link out of the project is outside it.
struct RealFolders {
  std::vector<Folder> allowed;
  std::vector<Folder> blocked;
  Folder policy;  // the folder of the policy file, never written by an agent
  std::vector<Folder> runs_later;
  std::string temp;

  RealFolders(const Policy& resolved, std::string_view home) {
    for (const auto& f : *resolved.Folders) allowed.push_back({f, CachedRealPath(f)});
    for (const auto& b : *resolved.Blocked) blocked.push_back({b, CachedRealPath(b)});
    policy.text = CleanPath(std::string(home) + "/.kelvane");
    policy.real = CachedRealPath(policy.text);
    for (auto& f : RunsLater(home)) {
      std::string real = CachedRealPath(f);
      runs_later.push_back({std::move(f), std::move(real)});
    }
    temp = CachedRealPath(CleanPath(base::TempDir()));
  }

  // The blocked folder the path lies in, or null.
  const Folder* BlockedFolder(const std::string& path, const std::string& real, bool write) const {
    for (const auto& b : blocked)
      if (CleanWithin(path, b.text) || CleanWithin(real, b.real)) return &b;
    if (write && (CleanWithin(path, policy.text) || CleanWithin(real, policy.real))) return &policy;
    return nullptr;
  }

  // The start-up file or folder the path is or lies in, or null.
  const Folder* RunsLaterFile(const std::string& path, const std::string& real) const {
    for (const auto& f : runs_later)
      if (CleanWithin(path, f.text) || CleanWithin(real, f.real)) return &f;
    return nullptr;
  }

  bool Allowed(const std::string& real) const {
    for (const auto& f : allowed)
      if (CleanWithin(real, f.real)) return true;
    return CleanWithin(real, temp);
  }

  // A blocked folder that lies within the folder, which a pattern or a
  // walk below it may reach; or null.
  const Folder* BlockedBelow(const std::string& folder, const std::string& real) const {
    for (const auto& b : blocked)
      if (CleanWithin(b.text, folder) || CleanWithin(b.real, real)) return &b;
    return nullptr;
  }
};

// The policy resolved against home with its real folders, remembered for
// a second like the folders themselves (CachedRealPath) while the policy,
// home and the temporary folder stay the same: a decision then neither
// resolves the policy again nor builds its folders.
struct Prepared {
  Policy resolved;
  RealFolders folders;
  Prepared(const Policy& policy, std::string_view home) : resolved(policy.Resolve(home)), folders(resolved, home) {}
};

std::shared_ptr<const Prepared> PreparedFor(const Policy& policy, std::string_view home) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kFresh = std::chrono::seconds(1);
  // The default blocked folders depend on where the desktop keeps its
  // configuration.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const std::string temp = base::TempDir() + '\n' + (xdg ? xdg : "");
  static std::mutex mu;
  static Policy last_policy;
  static std::string last_home, last_temp;
  static std::shared_ptr<const Prepared> last;
  static Clock::time_point at;
  const auto now = Clock::now();
  {
    std::lock_guard<std::mutex> lock(mu);
    if (last && now - at < kFresh && last_home == home && last_temp == temp && last_policy == policy) return last;
  }
  auto built = std::make_shared<const Prepared>(policy, home);
  std::lock_guard<std::mutex> lock(mu);
  last_policy = policy;
  last_home = std::string(home);
  last_temp = temp;
  last = built;
  at = now;
  return built;
}

Decision FolderBlock(const std::string& path, const Folder& folder) {
  return Decision{std::string(kBlock), "", "is in a blocked folder (" + folder.text + ")", path, "", "", {}};
}

// A block for the first path in a blocked folder or outside every usable
// folder, if any.
std::optional<Decision> FolderRule(const RealFolders& folders, const std::vector<Located>& paths, bool write) {
  for (const auto& p : paths) {
    if (const Folder* b = folders.BlockedFolder(p.path, p.real, write)) return FolderBlock(p.path, *b);
    if (!folders.Allowed(p.real))
      return Decision{std::string(kBlock), "", "is outside the folders agents may use", p.path, "", "", {}};
  }
  return std::nullopt;
}

// A hit with what the decision adds to it: a level it is at least, and
// the reason shown in place of its action's.
struct Weighed {
  Hit hit;
  std::string floor;  // "" or "ask"
  std::string why;
};

// The fixed folder in front of a pattern («~/.ss*/id» -> «~»), relative to
// the command's folder when it has none.
std::string FixedFolder(const std::string& pattern) {
  size_t glob = pattern.find_first_of("*?[");
  size_t slash = pattern.rfind('/', glob);
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : pattern.substr(0, slash);
}

// A repository's configuration or hooks: git runs the programs they name
// whenever anyone works in the repository. The part of the path up to
// them, or empty.
std::string GitProgramsFile(const std::string& path) {
  for (std::string_view inside : {"/.git/config", "/.git/hooks"}) {
    for (size_t at = path.find(inside); at != std::string::npos; at = path.find(inside, at + 1)) {
      const size_t end = at + inside.size();
      if (end == path.size() || path[end] == '/') return path.substr(0, end);
    }
  }
  return "";
}

// A write the user is asked about though the policy may allow edits:
// outside the folders agents may use (a command's; a file tool's is
// blocked there), or into a file that starts programs later, outside
// this check.
std::optional<Weighed> GuardedWrite(const RealFolders& folders, const std::string& path, const std::string& real,
                                    const std::string& part) {
  std::string why;
  if (!folders.Allowed(real)) why = "writes outside the folders agents may use (" + path + ")";
  else if (const Folder* f = folders.RunsLaterFile(path, real))
    why = "changes a file that starts programs later, outside this check (" + f->text + ")";
  else if (std::string git = GitProgramsFile(path) + GitProgramsFile(real); !git.empty())
    why = "changes a file that starts programs later, outside this check (" + git + ")";
  if (why.empty()) return std::nullopt;
  return Weighed{{std::string(kEdit), ParentFolder(path), part, ""}, std::string(kAsk), std::move(why)};
}

// Checks the files a command reads and writes against the folder rules:
// a read or a write in a blocked folder is refused (the policy's own
// folder is never written), a write outside the usable folders is asked,
// and what cannot be located for sure is asked too.
std::optional<Decision> CommandPathRule(const RealFolders& folders, const std::vector<PathUse>& uses,
                                        const Request& r, Locator& locator, std::vector<Weighed>& hits) {
  for (const auto& use : uses) {
    if (use.unknown) {
      hits.push_back({{"", "", use.part,
                       std::string(use.write ? "it writes to" : "it reads") + " a path built from an expansion (" +
                           use.path + ")"},
                      "", ""});
      continue;
    }
    std::string written = use.glob ? FixedFolder(use.path) : use.path;
    if (!IsAbsPath(written) && written != "~" && !base::HasPrefix(written, "~/") && r.Dir.empty()) continue;
    const auto [path, real] = locator.Locate(written.empty() ? "." : written);
    if (const Folder* b = folders.BlockedFolder(path, real, use.write)) return FolderBlock(path, *b);
    if (use.glob) {
      if (const Folder* b = folders.BlockedBelow(path, real))
        hits.push_back({{"", "", use.part, "it names files by a pattern (" + use.path + ") that may reach a blocked folder (" + b->text + ")"}, "", ""});
    } else if (use.recursive || use.write) {
      // A walk down a folder reaches the blocked folders below it.
      if (const Folder* b = folders.BlockedBelow(path, real)) {
        std::string why = std::string(use.write ? "writes into " : "reads down ") + path +
                          ", which holds a blocked folder (" + b->text + ")";
        hits.push_back({{"", "", use.part, why}, "", why});
      }
    }
    if (use.write) {
      if (auto guarded = GuardedWrite(folders, path, real, use.part)) hits.push_back(std::move(*guarded));
    }
  }
  return std::nullopt;
}

std::vector<Hit> Hits(const Request& r, const std::vector<std::string>& paths, std::vector<Hit> command_hits) {
  std::vector<Hit> hits;
  std::string folder = paths.empty() ? "" : ParentFolder(paths.front());
  if (r.Delete) hits.push_back({std::string(kDelete), folder, ""});
  else if (r.Write) hits.push_back({std::string(kEdit), folder, ""});
  for (auto& h : command_hits) hits.push_back(std::move(h));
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

// The action whose level is strictest under the policy, the higher rank
// winning a tie.
std::string MostGuarded(const Policy& resolved) {
  std::string best = std::string(kRun);
  for (auto action : AllActions()) {
    int s = Strictness(resolved.Actions.at(std::string(action))), b = Strictness(resolved.Actions.at(best));
    if (s > b || (s == b && ActionRank(action) > ActionRank(best))) best = std::string(action);
  }
  return best;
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
  const std::shared_ptr<const Prepared> prepared = PreparedFor(*this, home);
  const Policy& resolved = prepared->resolved;
  const RealFolders& folders = prepared->folders;
  Locator locator(request.Dir, home);
  const std::vector<Located> located = AbsAll(request.Paths, locator);
  if (auto block = FolderRule(folders, located, request.Write || request.Delete)) return *block;
  std::vector<std::string> paths;
  for (const auto& p : located) paths.push_back(p.path);

  const bool has_command = !base::TrimSpace(request.Command).empty();
  CommandReading reading;
  if (has_command) reading = ReadCommand(request.Command);
  std::vector<Weighed> hits;
  for (auto& h : Hits(request, paths, std::move(reading.hits))) hits.push_back({std::move(h), "", ""});
  if (request.Write || request.Delete) {
    for (const auto& p : located) {
      if (auto guarded = GuardedWrite(folders, p.path, p.real, "")) {
        guarded->hit.action = hits.front().hit.action;  // the edit or delete of the request
        hits.push_back(std::move(*guarded));
        break;
      }
    }
  }
  if (auto block = CommandPathRule(folders, reading.paths, request, locator, hits)) return *block;
  Decision d;
  if (hits.empty()) {
    d.Level = std::string(kAllow);
    d.What = Describe(paths, "", request);
    return d;
  }
  // What the reader could not follow stands for the most guarded action,
  // and is asked at least.
  const std::string guarded = MostGuarded(resolved);
  for (auto& w : hits) {
    if (w.hit.unsure.empty()) continue;
    if (w.why.empty()) w.why = "runs a command the permission check cannot read for sure: " + w.hit.unsure;
    w.hit.action = guarded;
    w.floor = std::string(kAsk);
  }
  auto level_of = [&](const Weighed& w) {
    const Level& level = resolved.Actions.at(w.hit.action);
    return Strictness(w.floor) > Strictness(level) ? w.floor : level;
  };
  const Weighed* deciding = &hits.front();
  for (const auto& w : hits) {
    int s = Strictness(level_of(w)), best = Strictness(level_of(*deciding));
    if (s > best || (s == best && ActionRank(w.hit.action) > ActionRank(deciding->hit.action))) deciding = &w;
  }
  d.Level = level_of(*deciding);
  d.Action = deciding->hit.action;
  d.Why = deciding->why.empty() ? std::string(ActionReason(deciding->hit.action)) : deciding->why;
  d.What = Describe(paths, deciding->hit.part, request);
  d.Key = deciding->hit.key;
  if (has_command) {
    d.Command = base::CollapseSpace(request.Command);
    d.Programs = std::move(reading.programs);
    d.Why += RedirectNote(request.Command);
  }
  if (d.Level == kAsk) {
    // What the reader could not follow is never covered by a rule about a
    // program or folder; only the user's OK for this exact command line.
    bool remembered = deciding->hit.unsure.empty() && AlwaysAllows(resolved, d.Action, d.Key);
    if (!remembered && !d.Command.empty()) {
      for (const auto& rule : resolved.Always)
        if (rule.Action == d.Action && base::CollapseSpace(rule.Match) == d.Command) remembered = true;
    }
    if (remembered) d.Level = std::string(kAllow);
  }
  return d;
}

}  // namespace permissions
