/*
 * Answers the Git view's read requests by running git through the Runner and reading work-tree
 * files through the project root's rooted handle, then encoding the results as JSON. log builds a
 * git log command, and parseLog turns its NUL-separated records into Commit values. legacyMeta
 * combines status, the latest commits and per-file patches from workingPatch into one summary.
 * workingPatch sends untracked files to untrackedPatch, which writes the patch itself, and every
 * other file to git diff. opFileVersions gathers one file's HEAD, index, work-tree and optional
 * ref texts with blob and readWorkFile, then withholds them when the content is binary or not
 * UTF-8.
 */
#include "gitops/read_ops.h"

#include "base/strings.h"
#include "base/utf8.h"
#include "device/rooted.h"
#include "gitops/checks.h"

namespace gitops {

namespace {

// One file's versions as sent to the file-versions view. Each text has an Exists flag, so an
// absent version is told apart from an empty one, and Binary says the texts were withheld.
struct FileVersions {
  std::string Path;
  std::string Head;
  bool HeadExists = false;
  std::string Index;
  bool IndexExists = false;
  std::string Work;
  bool WorkExists = false;
  bool Binary = false;
  // Ref, RefText, RefExists, ParentText and ParentExists are filled only when the request names a
  // ref, and they are tagged to be left out of the JSON when empty.
  std::string Ref;
  std::string RefText;
  bool RefExists = false;
  std::string ParentText;
  bool ParentExists = false;

  static constexpr std::string_view kJsonName = "FileVersions";
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    return std::tuple{F("path", &FileVersions::Path),
                      F("head", &FileVersions::Head),
                      F("headExists", &FileVersions::HeadExists),
                      F("index", &FileVersions::Index),
                      F("indexExists", &FileVersions::IndexExists),
                      F("work", &FileVersions::Work),
                      F("workExists", &FileVersions::WorkExists),
                      F("binary", &FileVersions::Binary),
                      F("ref", &FileVersions::Ref, kOmitEmpty),
                      F("refText", &FileVersions::RefText, kOmitEmpty),
                      F("refExists", &FileVersions::RefExists, kOmitEmpty),
                      F("parentText", &FileVersions::ParentText, kOmitEmpty),
                      F("parentExists", &FileVersions::ParentExists, kOmitEmpty)};
  }
};

// A page of the commit list; HasMore says another page follows, and commits are written as an
// array even when there are none.
struct LogData {
  std::vector<Commit> Commits;
  bool HasMore = false;
  static constexpr std::string_view kJsonName = "logData";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("commits", &LogData::Commits, base::json::kEmptyAsArray), F("hasMore", &LogData::HasMore)};
  }
};

// Used when the requested limit is zero, negative or above kMaxLogLimit.
constexpr int64_t kDefaultLogLimit = 200;
constexpr int64_t kMaxLogLimit = 1000;
// How many recent commits the legacy summary carries.
constexpr int64_t kSummaryCommits = 20;

// Splits at sep; every part kept (empty ones too).
std::vector<std::string_view> splitAll(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    // Skips the separator itself. For "a,,b" split at "," the parts are "a", "" and "b", and an
    // empty input gives one empty part.
    s.remove_prefix(at + sep.size());
  }
}

}  // namespace

// Counts bytes as binary when a NUL appears within the first kBinarySniff (8000) bytes; later NULs
// are not looked at.
bool isBinary(std::string_view bytes) {
  return bytes.substr(0, kBinarySniff).find('\0') != std::string_view::npos;
}

Blob blob(Runner& r, const base::Context& ctx, const std::string& object) {
  RunOpts opts;
  opts.read = true;
  // One byte past the limit tells a blob too large to send.
  opts.max_output = kMaxBlob + 1;
  opts.cut_output = true;
  RunOutput o = r.run(ctx, {"cat-file", "blob", object}, opts);
  // A failed cat-file gives empty text with exists false, so the version counts as absent.
  if (o.err) return {};
  if (o.out.size() > kMaxBlob) return {"", true};
  return {std::move(o.out), true};
}

base::Result<std::string> readWorkFile(const std::string& root, const std::string& path, size_t limit) {
  return device::ReadRooted(root, path, limit);
}

base::Result<std::string> untrackedPatch(const std::string& root, const std::string& path) {
  // One byte more than a blob may hold tells a file that is too large to
  // show, which is written in the binary form like unreadable content.
  auto content = readWorkFile(root, path, kMaxBlob + 1);
  if (!content.ok()) return content.error();
  if (content->size() > kMaxBlob || isBinary(*content))
    return base::Sprintf("diff --git a/%s b/%s\nnew file\nBinary files /dev/null and b/%s differ\n", path, path, path);
  std::string text;
  text.reserve(content->size());
  // Drops the CR of each CRLF pair so lines end in LF only; a lone CR is kept.
  for (size_t i = 0; i < content->size(); ++i) {
    if ((*content)[i] == '\r' && i + 1 < content->size() && (*content)[i + 1] == '\n') continue;
    text.push_back((*content)[i]);
  }
  // One trailing newline is removed so the split yields no final empty line. For example,
  // "a\r\nb\n" becomes "a\nb", which is two lines, and the hunk header reads "@@ -0,0 +1,2 @@".
  if (text.ends_with('\n')) text.pop_back();
  std::string patch = base::Sprintf("diff --git a/%s b/%s\nnew file mode 100644\n--- /dev/null\n+++ b/%s\n", path, path, path);
  // An empty file gets the headers and no hunk.
  if (content->empty()) return patch;
  const auto lines = splitAll(text, "\n");
  patch += base::Sprintf("@@ -0,0 +1,%d @@\n", lines.size());
  for (std::string_view line : lines) {
    patch += '+';
    patch.append(line);
    patch += '\n';
  }
  return patch;
}

RunOutput workingPatch(Runner& r, const base::Context& ctx, bool unborn, const FileStatus& file) {
  // Untracked files are unknown to git diff, so their patch is written here from the work-tree
  // file.
  if (file.Kind == "untracked") {
    auto patch = untrackedPatch(r.root(), file.Path);
    if (!patch.ok()) return {"", patch.error()};
    return {std::move(*patch), {}};
  }
  RunOpts opts;
  opts.read = true;
  // With no commit yet there is no HEAD to compare against, so the staged content is diffed
  // instead. literal marks the path as a plain path, not a pattern.
  return r.run(ctx, {"diff", "--no-ext-diff", "-U3", unborn ? "--cached" : "HEAD", "--", literal(file.Path)}, opts);
}

std::vector<Commit> parseLog(std::string_view text) {
  std::vector<Commit> out;
  // Records come NUL-separated from log -z. The newline git may put before the next record is
  // stripped, and blank records or those with fewer than seven fields are skipped.
  for (std::string_view rec : splitAll(text, std::string_view("\0", 1))) {
    while (!rec.empty() && (rec.front() == '\r' || rec.front() == '\n')) rec.remove_prefix(1);
    if (rec.empty()) continue;
    // Fields follow the format log asks for, split at the unit separator: hash, parents,
    // decorations, author name, email, ISO date and subject.
    auto f = splitAll(rec, "\x1f");
    if (f.size() < 7) continue;
    Commit c;
    c.Hash = std::string(f[0]);
    c.Parents = base::Fields(f[1]);
    // Decorations such as "HEAD -> main, tag: v1" are split at ", " and trimmed, giving "HEAD ->
    // main" and "tag: v1".
    for (std::string_view d : splitAll(f[2], ", ")) {
      d = base::TrimSpace(d);
      if (!d.empty()) c.Refs.emplace_back(d);
    }
    c.Author = std::string(f[3]);
    c.Email = std::string(f[4]);
    c.Date = std::string(f[5]);
    c.Subject = std::string(f[6]);
    out.push_back(std::move(c));
  }
  return out;
}

base::Result<LogPage> log(Runner& r, const base::Context& ctx, const LogQuery& q) {
  // One commit more than the limit is requested, so a full page tells whether more exist. With
  // limit 50, git is asked for 51; a 51st commit sets more and is cut off. A negative skip counts
  // as 0.
  const int64_t limit = q.limit <= 0 || q.limit > kMaxLogLimit ? kDefaultLogLimit : q.limit;
  std::vector<std::string> args = {"log",
                                   "-z",
                                   "--topo-order",
                                   "--decorate=short",
                                   "--format=%H%x1f%P%x1f%D%x1f%aN%x1f%aE%x1f%aI%x1f%s",
                                   "-n",
                                   std::to_string(limit + 1),
                                   "--skip",
                                   std::to_string(std::max<int64_t>(q.skip, 0))};
  // The message search is case-insensitive; the author filter and -S text search are added as
  // given.
  if (!q.query.empty()) {
    args.push_back("-i");
    args.push_back("--grep=" + q.query);
  }
  if (!q.author.empty()) args.push_back("--author=" + q.author);
  if (!q.search.empty()) args.push_back("-S" + q.search);
  // all takes precedence over ref, and ref is checked before it reaches git.
  if (q.all) {
    args.push_back("--all");
  } else if (!q.ref.empty()) {
    if (base::Error e = checkRef(q.ref)) return e;
    args.push_back(q.ref);
  }
  if (!q.path.empty()) {
    auto clean = cleanPath(q.path);
    if (!clean.ok()) return clean.error();
    // --follow tracks the file across renames and works on a single path only.
    args.insert(args.end(), {"--follow", "--", literal(*clean)});
  }
  RunOpts opts;
  opts.read = true;
  RunOutput o = r.run(ctx, args, opts);
  if (o.err) {
    // An empty repository, or an unknown revision when no ref was asked for, gives an empty page
    // instead of an error. An unknown ref the caller named stays an error.
    const std::string lower = base::Lower(o.err.Message());
    if (lower.find("does not have any commits") != std::string::npos ||
        (lower.find("unknown revision") != std::string::npos && q.ref.empty()))
      return LogPage{};
    return o.err;
  }
  LogPage page;
  page.commits = parseLog(o.out);
  if (page.commits.size() > static_cast<size_t>(limit)) {
    page.more = true;
    page.commits.resize(static_cast<size_t>(limit));
  }
  return page;
}

base::Result<LegacyMeta> legacyMeta(Runner& r, const base::Context& ctx, bool patches, const std::string& path) {
  auto st = status(r, ctx);
  if (!st.ok()) return st.error();
  LegacyMeta meta;
  meta.Branch = st->Branch;
  // When detached, the branch shows as the first seven characters of the head hash.
  if (st->Detached && st->Head.size() > 6) meta.Branch = st->Head.substr(0, 7);
  for (const auto& f : st->Files) meta.Changes.push_back({f.Path, legacyCode(f)});
  // Commits are read only in a repository that has a commit. A failing log leaves the list empty
  // rather than failing the summary.
  if (st->IsRepo && !st->Unborn) {
    LogQuery q;
    q.limit = kSummaryCommits;
    auto page = log(r, ctx, q);
    if (page.ok()) meta.Commits = std::move(page->commits);
  }
  if (st->IsRepo) {
    for (const auto& f : st->Files) {
      // With a path, only that file's patch is taken, whatever patches says. With no path and
      // patches false, the loop stops at once and no patch is taken.
      if (!path.empty() && f.Path != path) continue;
      if (path.empty() && !patches) break;
      // An unreadable file's patch is whatever came back: empty.
      RunOutput patch = workingPatch(r, ctx, st->Unborn, f);
      meta.Diffs.push_back({f.Path, std::move(patch.out)});
    }
  }
  return meta;
}

OpResult opStatus(const base::Context& ctx, Runner& r, const Request& req) {
  auto st = status(r, ctx);
  if (!st.ok()) return st.error();
  // legacyMeta reads status again itself; this first read makes a status failure the result.
  auto meta = legacyMeta(r, ctx, req.Diffs, req.Path);
  if (!meta.ok()) return meta.error();
  // The file list goes out twice: once in the summary's legacy form and once as the full status.
  return LegacyResult{encode(*meta), std::nullopt, encode(*st)};
}

OpResult opDiff(const base::Context& ctx, Runner& r, const Request& req) {
  LegacyDiff d;
  if (!req.Path.empty()) {
    auto clean = cleanPath(req.Path);
    if (!clean.ok()) return clean.error();
    // Status is read even for the staged case, so its failure fails the request.
    auto st = status(r, ctx);
    if (!st.ok()) return st.error();
    d.Path = *clean;
    if (req.Staged) {
      RunOpts opts;
      opts.read = true;
      RunOutput o = r.run(ctx, {"diff", "--no-ext-diff", "--cached", "--", literal(*clean)}, opts);
      if (o.err) return o.err;
      d.Patch = std::move(o.out);
    } else {
      // A file absent from status is treated as a changed tracked file, so it goes through git
      // diff.
      FileStatus entry{*clean, "", "", "", "changed"};
      for (const auto& f : st->Files)
        if (f.Path == *clean) entry = f;
      RunOutput o = workingPatch(r, ctx, st->Unborn, entry);
      if (o.err) return o.err;
      d.Patch = std::move(o.out);
    }
  } else {
    RunOpts opts;
    opts.read = true;
    // Without a path, the whole working tree is diffed against HEAD.
    RunOutput o = r.run(ctx, {"diff", "--no-ext-diff", "HEAD"}, opts);
    if (o.err) return o.err;
    d.Patch = std::move(o.out);
  }
  Encoded e = encode(d);
  return LegacyResult{e, std::nullopt, e};
}

OpResult opFileVersions(const base::Context& ctx, Runner& r, const Request& req) {
  auto clean = cleanPath(req.Path);
  if (!clean.ok()) return clean.error();
  auto info = repo(r, ctx);
  if (!info.ok()) return info.error();
  // Blob paths are relative to the repository top, while the request path is relative to the
  // project root. With prefix "web" and path "src/a.js", the HEAD version is read as
  // "HEAD:web/src/a.js".
  const std::string repo_path = info->Prefix.empty() ? *clean : info->Prefix + "/" + *clean;
  FileVersions v;
  v.Path = *clean;
  Blob head = blob(r, ctx, "HEAD:" + repo_path);
  // A leading colon names the index copy.
  Blob index = blob(r, ctx, ":" + repo_path);
  v.Head = std::move(head.text);
  v.HeadExists = head.exists;
  v.Index = std::move(index.text);
  v.IndexExists = index.exists;
  // Through the rooted handle: a link out of the project or into a denied
  // location is refused and counts as unreadable.
  auto work = readWorkFile(r.root(), *clean, kMaxBlob + 1);
  if (work.ok()) {
    v.WorkExists = true;
    // A work file over kMaxBlob or containing a NUL is marked binary, and its text is not kept.
    if (work->size() > kMaxBlob || isBinary(*work)) v.Binary = true;
    else v.Work = std::move(*work);
  }
  if (!req.Ref.empty()) {
    if (base::Error e = checkRef(req.Ref)) return e;
    v.Ref = req.Ref;
    Blob at = blob(r, ctx, req.Ref + ":" + repo_path);
    // ref^ is the ref's first parent, giving the file as it was before that commit.
    Blob parent = blob(r, ctx, req.Ref + "^:" + repo_path);
    v.RefText = std::move(at.text);
    v.RefExists = at.exists;
    v.ParentText = std::move(parent.text);
    v.ParentExists = parent.exists;
  }
  // Binary work content, or HEAD or index text that is not valid UTF-8, withholds the head, index
  // and work texts and marks the whole file binary.
  if (v.Binary || !base::ValidUtf8(v.Head) || !base::ValidUtf8(v.Index)) {
    v.Binary = true;
    v.Head.clear();
    v.Index.clear();
    v.Work.clear();
  }
  return encode(v);
}

OpResult opLog(const base::Context& ctx, Runner& r, const Request& req) {
  // Fields are taken in LogQuery's declaration order: ref, all, limit, skip, path, query, author,
  // search.
  LogQuery q{req.Ref, req.All, req.Limit, req.Skip, req.Path, req.Query, req.Author, req.Search};
  auto page = log(r, ctx, q);
  if (!page.ok()) return page.error();
  return encode(LogData{std::move(page->commits), page->more});
}

}  // namespace gitops
