/*
 * Reads one commit's header, message, changed files and patch, the last commit's message, and
 * per-line authorship of a work file, all through git. Each op validates its input with checkRef
 * or cleanPath before running git. Git output is parsed by local NUL-record, numstat and
 * porcelain-blame parsers and encoded as JSON records. commitFiles joins two diff-tree runs by new
 * path. opCommitShow splits a unit-separator-delimited header and then calls commitFiles on the
 * full hash.
 */
#include "gitops/commit_ops.h"

#include <charconv>

#include "base/strings.h"
#include "device/failures.h"
#include "device/paths.h"
#include "gitops/checks.h"
#include "gitops/read_ops.h"

namespace gitops {

namespace {

// The JSON answer of commit.show. With kEmptyAsArray, no parents and no files are written as []
// rather than null.
struct CommitDetail {
  std::string Author;
  std::string Committer;
  std::string CommitterDate;
  std::string Date;
  std::string Email;
  std::vector<ChangedFile> Files;
  std::string Hash;
  std::string Message;
  std::vector<std::string> Parents;
  static constexpr std::string_view kJsonName = "commitDetail";
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kEmptyAsArray;
    return std::tuple{F("author", &CommitDetail::Author),
                      F("committer", &CommitDetail::Committer),
                      F("committerDate", &CommitDetail::CommitterDate),
                      F("date", &CommitDetail::Date),
                      F("email", &CommitDetail::Email),
                      F("files", &CommitDetail::Files, kEmptyAsArray),
                      F("hash", &CommitDetail::Hash),
                      F("message", &CommitDetail::Message),
                      F("parents", &CommitDetail::Parents, kEmptyAsArray)};
  }
};

struct MessageData {
  std::string Message;
  static constexpr std::string_view kJsonName = "commitMessage";
  static constexpr auto JsonFields() { return std::tuple{base::json::F("message", &MessageData::Message)}; }
};

struct BlameData {
  std::vector<BlameLine> Lines;
  static constexpr std::string_view kJsonName = "blame";
  static constexpr auto JsonFields() {
    return std::tuple{base::json::F("lines", &BlameData::Lines, base::json::kEmptyAsArray)};
  }
};

// Blame reads at most this much of the work file.
constexpr size_t kMaxBlameFile = 32u << 20;

// Splits on NUL and always keeps the piece after the last NUL. For example, "a\0b\0" gives {"a",
// "b", ""}, so callers skip empty records.
std::vector<std::string_view> nulRecords(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t at = text.find('\0');
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

// Any text that is not a complete decimal number gives 0, for example "12x", "" or "-".
int64_t toInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

}  // namespace

// With -z, each status record is followed by its path. Renames and copies carry a score, as in
// "R100", so only the first letter is kept, and they are followed by the old path and then the new
// one. A trailing status with too few records falls into the single-path branch or is dropped.
std::vector<ChangedFile> parseNameStatus(std::string_view text) {
  std::vector<ChangedFile> out;
  const auto recs = nulRecords(text);
  for (size_t i = 0; i < recs.size(); ++i) {
    if (recs[i].empty()) continue;
    ChangedFile f;
    f.Status = std::string(recs[i].substr(0, 1));
    if ((f.Status == "R" || f.Status == "C") && i + 2 < recs.size()) {
      f.OrigPath = std::string(recs[i + 1]);
      f.Path = std::string(recs[i + 2]);
      i += 2;
    } else if (i + 1 < recs.size()) {
      f.Path = std::string(recs[++i]);
    }
    // A status with nothing after it (the empty text after git's last
    // NUL included) names no file.
    if (f.Path.empty()) continue;
    out.push_back(std::move(f));
  }
  return out;
}

// Parses records of the form "add\tdel\tpath". For a rename the path is empty, and the old and new
// paths follow as the next two records. The entry is keyed by the new path (i + 2), which matches
// ChangedFile::Path. Binary files show "-" counts. A repeated path overwrites the earlier entry.
std::map<std::string, NumCount> parseNumstat(std::string_view text) {
  std::map<std::string, NumCount> out;
  const auto recs = nulRecords(text);
  for (size_t i = 0; i < recs.size(); ++i) {
    if (recs[i].empty()) continue;
    std::vector<std::string_view> parts;
    std::string_view rest = recs[i];
    while (parts.size() < 2) {
      const size_t tab = rest.find('\t');
      if (tab == std::string_view::npos) break;
      parts.push_back(rest.substr(0, tab));
      rest.remove_prefix(tab + 1);
    }
    if (parts.size() < 2) continue;
    std::string path(rest);
    // The middle record (i + 1), the old path, is skipped.
    if (path.empty() && i + 2 < recs.size()) {
      path = std::string(recs[i + 2]);
      i += 2;
    }
    NumCount c;
    if (parts[0] == "-") c.bin = true;
    else c = {toInt(parts[0]), toInt(parts[1]), false};
    out[path] = c;
  }
  return out;
}

std::vector<BlameLine> parseBlame(std::string_view text_in) {
  std::string text;
  text.reserve(text_in.size());
  for (size_t i = 0; i < text_in.size(); ++i)
    if (!(text_in[i] == '\r' && i + 1 < text_in.size() && text_in[i + 1] == '\n')) text.push_back(text_in[i]);
  struct Details {
    std::string author;
    int64_t time = 0;
    std::string summary;
  };
  // Porcelain output gives author and summary only the first time a commit appears, so they are
  // remembered by hash for the later lines that only repeat the header.
  std::map<std::string, Details> details;
  std::vector<BlameLine> out;
  std::string current;
  int64_t line_no = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.empty()) continue;
    // A tab starts a content line, which closes one blamed line using the most recent header.
    if (line[0] == '\t') {
      auto it = details.find(current);
      BlameLine b{current, line_no, "", 0, ""};
      if (it != details.end()) {
        b.Author = it->second.author;
        b.Time = it->second.time;
        b.Summary = it->second.summary;
      }
      out.push_back(std::move(b));
      continue;
    }
    const auto fields = base::Fields(line);
    // A header line reads "hash orig-line final-line [count]". Hashes are 40 characters (SHA-1) or
    // 64 characters (SHA-256). fields[2] is the line's number in the blamed file.
    if (fields.size() >= 3 && (fields[0].size() == 40 || fields[0].size() == 64)) {
      current = fields[0];
      line_no = toInt(fields[2]);
      details.try_emplace(current);
      continue;
    }
    auto it = details.find(current);
    // Detail lines that appear before any header are ignored.
    if (it == details.end()) continue;
    if (line.starts_with("author ")) it->second.author = std::string(line.substr(7));
    else if (line.starts_with("author-time ")) it->second.time = toInt(line.substr(12));
    else if (line.starts_with("summary ")) it->second.summary = std::string(line.substr(8));
  }
  return out;
}

base::Result<std::vector<ChangedFile>> commitFiles(Runner& r, const base::Context& ctx, const std::string& commit) {
  RunOpts opts;
  opts.read = true;
  RunOutput names =
      r.run(ctx, {"diff-tree", "-r", "--root", "-M", "--no-commit-id", "--name-status", "-z", commit}, opts);
  if (names.err) return names.err;
  RunOutput counts = r.run(ctx, {"diff-tree", "-r", "--root", "-M", "--no-commit-id", "--numstat", "-z", commit}, opts);
  if (counts.err) return counts.err;
  auto files = parseNameStatus(names.out);
  const auto numbers = parseNumstat(counts.out);
  for (auto& f : files) {
    auto it = numbers.find(f.Path);
    // A file with no numstat entry keeps zero counts and is not marked binary.
    if (it == numbers.end()) continue;
    f.Additions = it->second.add;
    f.Deletions = it->second.del;
    f.Binary = it->second.bin;
  }
  return files;
}

OpResult opCommitShow(const base::Context& ctx, Runner& r, const Request& req) {
  if (base::Error e = checkRef(req.Hash)) return e;
  // The fields are separated by \x1f, with the message last because it may contain any text.
  RunOutput o = r.out(ctx, {"show", "-s", "--format=%H%x1f%P%x1f%aN%x1f%aE%x1f%aI%x1f%cN%x1f%cI%x1f%B", req.Hash});
  if (o.err) return o.err;
  std::vector<std::string_view> parts;
  std::string_view rest = o.out;
  // Only the first seven separators are split on, so a \x1f inside the message stays in parts[7].
  while (parts.size() < 7) {
    const size_t at = rest.find('\x1f');
    if (at == std::string_view::npos) break;
    parts.push_back(rest.substr(0, at));
    rest.remove_prefix(at + 1);
  }
  if (parts.size() < 7) return base::Error::New("unexpected git show output");
  parts.push_back(rest);
  // The full hash from git is used here, so an abbreviated or symbolic ref lists the files of the
  // commit it resolved to.
  auto files = commitFiles(r, ctx, std::string(parts[0]));
  if (!files.ok()) return files.error();
  CommitDetail d;
  d.Hash = std::string(parts[0]);
  d.Parents = base::Fields(parts[1]);
  d.Author = std::string(parts[2]);
  d.Email = std::string(parts[3]);
  d.Date = std::string(parts[4]);
  d.Committer = std::string(parts[5]);
  d.CommitterDate = std::string(parts[6]);
  d.Message = std::string(base::TrimSpace(parts[7]));
  d.Files = std::move(*files);
  return encode(d);
}

OpResult opCommitDiff(const base::Context& ctx, Runner& r, const Request& req) {
  if (base::Error e = checkRef(req.Hash)) return e;
  // The empty --format drops the commit header, so the output is only the patch.
  std::vector<std::string> args = {"show", "--no-ext-diff", "--format=", "-M", "--root", req.Hash};
  if (!req.Path.empty()) {
    auto clean = cleanPath(req.Path);
    if (!clean.ok()) return clean.error();
    args.insert(args.end(), {"--", literal(*clean)});
  }
  RunOpts opts;
  opts.read = true;
  RunOutput o = r.run(ctx, args, opts);
  if (o.err) return o.err;
  // The answer carries the path as it was requested, not in cleaned form.
  return encode(LegacyDiff{req.Path, std::move(o.out)});
}

OpResult opCommitMessage(const base::Context& ctx, Runner& r, const Request&) {
  // This always reads HEAD; the request's fields are not used.
  RunOutput o = r.out(ctx, {"log", "-1", "--format=%B"});
  if (o.err) return o.err;
  return encode(MessageData{std::string(base::TrimSpace(o.out))});
}

OpResult opBlame(const base::Context& ctx, Runner& r, const Request& req) {
  auto clean = cleanPath(req.Path);
  if (!clean.ok()) return clean.error();
  // The work file goes to git on standard input, read through the rooted
  // handle: git reading the path itself would follow a link out of the
  // project.
  auto content = readWorkFile(r.root(), *clean, kMaxBlameFile + 1);
  if (!content.ok()) {
    if (device::isEscape(content.error())) return badArg("%v", device::ErrEscapesRoot());
    if (content.error().Is(device::ErrDeniedPath())) return badArg("%v", content.error());
    return content.error();
  }
  if (content->size() > kMaxBlameFile) return base::Error::New("file too large to blame");
  RunOpts opts;
  opts.read = true;
  opts.stdin_data = std::move(*content);
  // With "--contents -", git blames the text from standard input as the file's current content, so
  // uncommitted edits are attributed too.
  RunOutput o = r.run(ctx, {"blame", "--porcelain", "-w", "--contents", "-", "--", *clean}, opts);
  if (o.err) return o.err;
  return encode(BlameData{parseBlame(o.out)});
}

}  // namespace gitops
