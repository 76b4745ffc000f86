/*
 * Builds the dashboard's picture of the working tree for the runner's directory. repo asks
 * rev-parse for the git directory, top level and the runner's place within it; status then runs
 * porcelain-v2 status with NUL-separated records. parseStatusV2 sends '#' headers to parseHeader
 * and turns file records into FileStatus values through fillChange and addFile, which makes paths
 * relative to that prefix and caps the list. readState last reads the git directory's marker files
 * to report a rebase, merge, cherry-pick or revert in progress.
 */
#include "gitops/status.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/strings.h"

namespace gitops {

namespace {

// Splits at single spaces into at most n parts, the last keeping the rest.
std::vector<std::string_view> splitN(std::string_view s, size_t n) {
  // Only the first n-1 spaces split, so a path keeps its spaces: with n 3, "# branch.head my br"
  // gives "#", "branch.head", "my br".
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < n) {
    const size_t sp = s.find(' ');
    if (sp == std::string_view::npos) break;
    parts.push_back(s.substr(0, sp));
    s.remove_prefix(sp + 1);
  }
  parts.push_back(s);
  return parts;
}

bool parseInt(std::string_view s, int64_t& v) {
  if (s.empty()) return false;
  // The whole text must be a number: "12" gives 12, while "12x" and "" are refused.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

// True for "" as well as for "0000…", so an empty field also reads as an absent stage.
bool allZeros(std::string_view s) { return s.find_first_not_of('0') == std::string_view::npos; }

// A state file's content without carriage returns, trimmed; "" when it
// cannot be read.
std::string stateFile(const std::string& path) {
  // A missing or unreadable file gives "", which stateNumber then turns into 0.
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text;
  for (char c : ss.str())
    if (c != '\r') text.push_back(c);
  return std::string(base::TrimSpace(text));
}

int64_t stateNumber(const std::string& path) {
  int64_t v = 0;
  return parseInt(stateFile(path), v) ? v : 0;
}

void fillChange(FileStatus& f, const std::vector<std::string_view>& parts) {
  // The two-letter XY field is split into its index and work-tree letters, ".M" giving X "." and Y
  // "M"; a third field other than "N..." marks a submodule.
  f.X = std::string(parts[1].substr(0, 1));
  f.Y = std::string(parts[1].size() > 1 ? parts[1].substr(1) : "");
  f.Submodule = parts[2] != "N...";
}

}  // namespace

bool FileStatus::Staged() const {
  // Conflicts and untracked files never count as staged; otherwise any index letter except "."
  // does.
  if (Kind == "untracked" || Kind == "conflict") return false;
  return X != ".";
}

bool FileStatus::Unstaged() const {
  if (Kind == "untracked") return true;
  if (Kind == "conflict") return false;
  return Y != ".";
}

// The short two-letter form: dots become spaces, so ".M" gives " M", and conflicts keep their own
// letters.
std::string legacyCode(const FileStatus& f) {
  if (f.Kind == "conflict") return f.Conflict;
  if (f.Kind == "untracked") return "??";
  std::string code = f.X + f.Y;
  for (char& c : code)
    if (c == '.') c = ' ';
  return code;
}

const base::Error& errNotRepo() {
  static const base::Error e = base::Error::New("not a git repository");
  return e;
}

// Recognized by message text alone, in either wording, since the error carries git's standard
// error.
bool isNotRepo(const base::Error& err) {
  if (!err) return false;
  const std::string lower = base::Lower(err.Message());
  return lower.find("not a git repository") != std::string::npos || lower.find("not a git repo") != std::string::npos;
}

base::Result<RepoInfo> repo(Runner& r, const base::Context& ctx) {
  RunOutput o = r.out(ctx, {"rev-parse", "--absolute-git-dir", "--show-toplevel", "--show-prefix"});
  if (o.err) {
    if (isNotRepo(o.err)) return errNotRepo();
    return o.err;
  }
  // Carriage returns are dropped and the list is padded to three, so missing lines become empty
  // fields; a prefix "sub/dir/" ends as "sub/dir".
  std::vector<std::string> lines;
  std::string cur;
  for (char c : o.out) {
    if (c == '\r') continue;
    if (c == '\n') {
      lines.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  lines.push_back(std::move(cur));
  lines.resize(std::max<size_t>(lines.size(), 3));
  RepoInfo info{lines[0], lines[1], lines[2]};
  if (info.Prefix.ends_with('/')) info.Prefix.pop_back();
  return info;
}

base::Result<Status> status(Runner& r, const base::Context& ctx) {
  auto info = repo(r, ctx);
  if (!info.ok()) {
    // Outside a repository the answer is an empty Status with IsRepo false, not an error.
    if (info.error().Is(errNotRepo())) return Status{};
    return info.error();
  }
  RunOpts opts;
  opts.read = true;
  // Records give paths from the top level, which is why each is later made relative to the prefix.
  RunOutput o = r.run(ctx,
                      {"status", "--porcelain=v2", "--branch", "--show-stash", "--untracked-files=all", "-z", "--", "."},
                      opts);
  if (o.err) return o.err;
  Status st = parseStatusV2(o.out, info->Prefix);
  st.IsRepo = true;
  st.Root = info->TopLevel;
  for (char& c : st.Root)
    if (c == '\\') c = '/';
  st.Prefix = info->Prefix;
  readState(info->GitDir, st);
  return st;
}

Status parseStatusV2(std::string_view output, std::string_view prefix) {
  Status st;
  std::vector<std::string_view> records;
  // Splitting up to and including the end yields a final empty record after the last NUL; empty
  // records are skipped below.
  for (size_t start = 0; start <= output.size();) {
    size_t nul = output.find('\0', start);
    if (nul == std::string_view::npos) nul = output.size();
    records.push_back(output.substr(start, nul - start));
    start = nul + 1;
  }
  for (size_t i = 0; i < records.size(); ++i) {
    const std::string_view rec = records[i];
    if (rec.empty()) continue;
    FileStatus f;
    switch (rec[0]) {
      case '#':
        parseHeader(rec, st);
        continue;
      case '1': {
        auto parts = splitN(rec, 9);
        if (parts.size() < 9) continue;
        fillChange(f, parts);
        f.Path = std::string(parts[8]);
        f.Kind = "changed";
        break;
      }
      case '2': {
        auto parts = splitN(rec, 10);
        if (parts.size() < 10) continue;
        fillChange(f, parts);
        f.Path = std::string(parts[9]);
        // A rename's original path arrives as the next NUL record, so it is consumed here and the
        // loop skips it.
        if (i + 1 < records.size()) f.OrigPath = std::string(records[++i]);
        f.Kind = "renamed";
        break;
      }
      case 'u': {
        auto parts = splitN(rec, 11);
        if (parts.size() < 11) continue;
        fillChange(f, parts);
        f.Conflict = std::string(parts[1]);
        f.Path = std::string(parts[10]);
        // Fields 7 to 9 are the base, ours and theirs stage objects; an all-zero one is stored as
        // "".
        f.Base = allZeros(parts[7]) ? "" : std::string(parts[7]);
        f.Ours = allZeros(parts[8]) ? "" : std::string(parts[8]);
        f.Theirs = allZeros(parts[9]) ? "" : std::string(parts[9]);
        f.Kind = "conflict";
        break;
      }
      case '?':
        // An untracked record is "? " and the path, so anything shorter has no path.
        if (rec.size() < 3) continue;
        f.Path = std::string(rec.substr(2));
        f.X = f.Y = "?";
        f.Kind = "untracked";
        break;
      default:
        continue;
    }
    addFile(st, prefix, std::move(f));
  }
  return st;
}

void parseHeader(std::string_view line, Status& st) {
  auto parts = splitN(line, 3);
  if (parts.size() < 3) return;
  const std::string_view key = parts[1], value = parts[2];
  if (key == "branch.oid") {
    if (value == "(initial)") st.Unborn = true;
    else st.Head = std::string(value);
  } else if (key == "branch.head") {
    if (value == "(detached)") st.Detached = true;
    else st.Branch = std::string(value);
  } else if (key == "branch.upstream") {
    // The upstream counts as gone until a branch.ab header for it follows and clears the flag.
    st.Upstream = std::string(value);
    st.HasUpstream = true;
    st.UpstreamGone = true;
  } else if (key == "branch.ab") {
    st.UpstreamGone = false;
    // "+3 -1" gives Ahead 3 and Behind 1; fields that are not numbers after their sign are
    // skipped.
    for (const std::string& field : base::Fields(value)) {
      int64_t n = 0;
      if (!parseInt(base::TrimChars(field, "+-"), n)) continue;
      if (field.starts_with('+')) st.Ahead = n;
      else if (field.starts_with('-')) st.Behind = n;
    }
  } else if (key == "stash") {
    int64_t n = 0;
    st.Stashes = parseInt(value, n) ? n : 0;
  }
}

void addFile(Status& st, std::string_view prefix, FileStatus file) {
  file.Path = stripPrefix(file.Path, prefix);
  if (!file.OrigPath.empty()) file.OrigPath = stripPrefix(file.OrigPath, prefix);
  // Paths outside the prefix come back empty and are dropped; once kMaxStatusFiles are kept,
  // further files only set Truncated.
  if (file.Path.empty()) return;
  if (st.Files.size() >= kMaxStatusFiles) {
    st.Truncated = true;
    return;
  }
  st.Files.push_back(std::move(file));
}

std::string stripPrefix(std::string_view path, std::string_view prefix) {
  // With prefix "src", "src/a.c" gives "a.c", while "srcx/a" and "src" itself give "" because the
  // next character must be a slash.
  if (path.ends_with('/')) path.remove_suffix(1);
  if (prefix.empty()) return std::string(path);
  if (path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/')
    return std::string(path.substr(prefix.size() + 1));
  return "";
}

void readState(const std::string& git_dir, Status& st) {
  namespace fs = std::filesystem;
  auto exists = [&](const char* name) {
    std::error_code ec;
    return fs::exists(fs::path(git_dir) / name, ec);
  };
  auto file = [&](const std::string& name) { return (fs::path(git_dir) / name).string(); };
  // The checks run in this order and only the first match is reported; a missing counter file
  // leaves the step or total at 0.
  if (exists("rebase-merge")) {
    st.State = "rebase";
    st.StateRef = stateFile(file("rebase-merge/stopped-sha"));
    st.RebaseStep = stateNumber(file("rebase-merge/msgnum"));
    st.RebaseTotal = stateNumber(file("rebase-merge/end"));
  } else if (exists("rebase-apply")) {
    st.State = "rebase";
    st.RebaseStep = stateNumber(file("rebase-apply/next"));
    st.RebaseTotal = stateNumber(file("rebase-apply/last"));
  } else if (exists("MERGE_HEAD")) {
    st.State = "merge";
    // MERGE_HEAD may list several heads, one per line; only the first is kept.
    st.StateRef = firstLine(stateFile(file("MERGE_HEAD")));
  } else if (exists("CHERRY_PICK_HEAD")) {
    st.State = "cherry-pick";
    st.StateRef = stateFile(file("CHERRY_PICK_HEAD"));
  } else if (exists("REVERT_HEAD")) {
    st.State = "revert";
    st.StateRef = stateFile(file("REVERT_HEAD"));
  }
  // Rebases get no message; for the other states, comment lines are stripped from MERGE_MSG.
  if (!st.State.empty() && st.State != "rebase") st.MergeMessage = stripComments(stateFile(file("MERGE_MSG")));
}

std::string firstLine(std::string_view text) { return std::string(text.substr(0, text.find('\n'))); }

std::string stripComments(std::string_view text) {
  std::vector<std::string> kept;
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl - start);
    // Lines starting with '#' are dropped; the text after the last newline is still checked.
    if (!line.starts_with('#')) kept.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return std::string(base::TrimSpace(base::Join(kept, "\n")));
}

}  // namespace gitops
