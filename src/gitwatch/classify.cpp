/*
 * Decides which notifier events count toward a flush, and sets up what the watcher listens to.
 * classify sorts an event by where its path lies. Inside the git directory, only state files, refs
 * and rebase state mark the batch as a git change. Inside the root, a path with no ignored segment
 * that is not a save's temporary file is marked as an add, change or unlink, chosen by its event
 * bits. resolveGitDir walks up to the nearest ".git", and addTreeAt registers a folder tree with
 * the notifier, up to a limit.
 */
#include "gitwatch/classify.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "base/strings.h"

namespace gitwatch {

namespace {

constexpr std::string_view kIgnoredFolders[] = {
    ".git",   "node_modules", ".next",  "dist", "build", ".kelvane", ".turbo",  ".cache",
    "target", "vendor",       "__pycache__", ".venv", "venv",  ".gradle",  ".idea",
};

// Relative to the git directory.
constexpr std::string_view kGitStateFiles[] = {
    "HEAD", "index", "packed-refs", "MERGE_HEAD", "ORIG_HEAD", "CHERRY_PICK_HEAD", "REVERT_HEAD", "FETCH_HEAD",
    "MERGE_MSG",
};

// A ".git" file is a line or two; anything longer is not one.
constexpr std::streamsize kGitFileLimit = 4096;

// Matches the whole path relative to the git directory, so "refs/heads/main" is not a state file
// here; classify lets refs through with its own prefix check.
bool IsGitStateFile(std::string_view rel) {
  return std::find(std::begin(kGitStateFiles), std::end(kGitStateFiles), rel) != std::end(kGitStateFiles);
}

// Tests every '/'-separated piece, so "web/node_modules/a.js" is dropped at any depth; for "a/b"
// the pieces are "a" (end 1) and "b" (end 3), then start 4 ends the loop.
bool AnyIgnoredSegment(std::string_view rel) {
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    if (ignoredFolderName(rel.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Normalizes without touching the file system and strips trailing slashes, keeping a lone "/";
// "/repo/./.git/" becomes "/repo/.git".
std::string CleanAbsolute(const std::filesystem::path& p) {
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The names of the folders directly in dir (links left out), sorted.
std::vector<std::string> SubFolders(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (struct dirent* ent = ::readdir(d)) {
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = ent->d_type == DT_DIR;
    // When readdir gives no type, fstatat without following links decides, so a link to a folder
    // is never listed, just as DT_LNK is not.
    if (ent->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) out.emplace_back(name);
  }
  ::closedir(d);
  // readdir order is unspecified; sorting gives addTreeAt its lexical walk.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

bool ignoredFolderName(std::string_view name) {
  return std::find(std::begin(kIgnoredFolders), std::end(kIgnoredFolders), name) != std::end(kIgnoredFolders);
}

// An empty git_dir matches nothing, and the '/' check keeps "/r/.gitx" from matching "/r/.git".
bool insideGitDir(std::string_view path, std::string_view git_dir) {
  if (git_dir.empty()) return false;
  return path == git_dir || (path.size() > git_dir.size() && path.substr(0, git_dir.size()) == git_dir &&
                             path[git_dir.size()] == '/');
}

// ".notes.md.kv-123.tmp": body ".notes.md.kv-123", the last ".kv-" is at 9, and the digits are
// "123", so true. ".kv-1.tmp" has its mark at 0 (below 2, no target name), so false.
bool saveTempName(std::string_view name) {
  constexpr std::string_view kMark = ".kv-", kEnd = ".tmp";
  if (name.size() < 2 || name[0] != '.' || !base::HasSuffix(name, kEnd)) return false;
  const std::string_view body = name.substr(0, name.size() - kEnd.size());
  const size_t mark = body.rfind(kMark);
  if (mark == std::string_view::npos || mark < 2) return false;
  const std::string_view digits = body.substr(mark + kMark.size());
  return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
}

bool classify(const platform::NotifyEvent& event, const std::string& root, const std::string& git_dir, Batch& batch,
              corund::daemon::ReplacedFiles* replacing) {
  const std::string& path = event.path;
  if (insideGitDir(path, git_dir)) {
    // The git directory itself gives "", which matches no state file or prefix and so is not
    // counted.
    const std::string_view rel = path.size() > git_dir.size() ? std::string_view(path).substr(git_dir.size() + 1) : "";
    // Lock files exist only while git writes; the file renamed into place is what counts.
    if (base::HasSuffix(rel, ".lock")) return false;
    if (!IsGitStateFile(rel) && !base::HasPrefix(rel, "refs/") && !base::HasPrefix(rel, "rebase-")) return false;
    batch.markGit();
    return true;
  }
  // Drops the root itself and paths outside it, including "/repo2/x" for root "/repo"; this needs
  // root without a trailing slash.
  if (path.size() <= root.size() + 1 || path.compare(0, root.size(), root) != 0 || path[root.size()] != '/')
    return false;
  const std::string rel = path.substr(root.size() + 1);
  if (AnyIgnoredSegment(rel)) return false;
  // A save's temporary file comes and goes within the save.
  if (saveTempName(BaseName(rel))) return false;
  Change change;
  // Create is tested first, so an event carrying both create and remove bits is an add, or a
  // change when replacing's Take returns true for rel.
  if (event.ops & platform::kNotifyCreate) change = replacing && replacing->Take(rel) ? Change::kChange : Change::kAdd;
  else if (event.ops & (platform::kNotifyRemove | platform::kNotifyRename)) change = Change::kUnlink;
  else if (event.ops & platform::kNotifyWrite) change = Change::kChange;
  else return false;  // an attribute change alone
  batch.markFile(rel, change);
  return true;
}

// Walks from root toward "/" until dir/.git exists. For root "/r/app" with a folder "/r/.git", the
// result is "/r/.git". At the top, parent equals dir and the result is "".
std::string resolveGitDir(const std::string& root) {
  std::filesystem::path dir = root;
  for (;;) {
    const std::filesystem::path candidate = dir / ".git";
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0) {
      std::filesystem::path parent = dir.parent_path();
      if (parent == dir || parent.empty()) return "";
      dir = parent;
      continue;
    }
    if (S_ISDIR(st.st_mode)) return CleanAbsolute(candidate);
    // A work tree of its own (a linked work tree or a submodule) names its
    // git directory in the file.
    std::ifstream in(candidate, std::ios::binary);
    if (!in) return "";
    // At most kGitFileLimit bytes are read; gcount trims the buffer to what was actually read.
    std::string text(static_cast<size_t>(kGitFileLimit), '\0');
    in.read(text.data(), kGitFileLimit);
    text.resize(static_cast<size_t>(in.gcount()));
    std::string_view line = base::TrimSpace(text);
    // After trimming, the text must begin with "gitdir:"; substr(7) skips exactly that prefix.
    if (!base::HasPrefix(line, "gitdir:")) return "";
    std::filesystem::path target(std::string(base::TrimSpace(line.substr(7))));
    // A relative target is taken from the folder holding the file: "../.git/modules/x" in "/r/x"
    // gives "/r/.git/modules/x".
    if (target.is_relative()) target = dir / target;
    return CleanAbsolute(target);
  }
}

int addTreeAt(platform::Notifier& notifier, const std::string& folder, int limit, platform::FollowLink follow) {
  int count = 0;
  // Depth first, in lexical order: children are pushed in reverse.
  std::vector<std::string> pending{folder};
  while (!pending.empty()) {
    std::string dir = std::move(pending.back());
    pending.pop_back();
    // Only the starting folder is exempt from ignored names and may be reached through a link.
    const bool start = dir == folder;
    if (!start && ignoredFolderName(BaseName(dir))) continue;
    // The limit is checked before each Add. Once reached, the walk stops altogether; skipped
    // ignored folders never use it up.
    if (count >= limit) break;
    // count grows only when Add's result tests false, but the folder's children are still walked
    // either way.
    if (!notifier.Add(dir, start ? follow : platform::FollowLink::kNo)) ++count;
    const auto subs = SubFolders(dir);
    // Children are pushed in reverse so the smallest is popped next: for a, b, c, "a" is handled
    // before "b".
    for (auto it = subs.rbegin(); it != subs.rend(); ++it) pending.push_back(dir + "/" + *it);
  }
  return count;
}

}  // namespace gitwatch
