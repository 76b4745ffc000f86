/*
 * Runs merges, rebases, cherry-picks, reverts and resets, shows a file's merge conflict, and
 * resolves it. Ops that change the sequencer run with sequencerOpts. opConflict and opResolve find
 * the file through the status summary. Conflict versions come from index blobs and the work file
 * is read through the rooted handle. A resolution by content goes through writeFile, which writes
 * a temporary file beside the target and renames it into place, and then the path is staged with
 * git add.
 */
#include "gitops/merge_ops.h"

#include <chrono>

#include "base/strings.h"
#include "device/failures.h"
#include "device/paths.h"
#include "device/rooted.h"
#include "gitops/checks.h"
#include "gitops/read_ops.h"
#include "gitops/status.h"
#include "platform/sys_error.h"

namespace gitops {

namespace {

// This mode is used for files that did not exist before; an existing file keeps its own permission
// bits.
constexpr unsigned kResolvedFileMode = 0644;
constexpr unsigned kResolvedFolderMode = 0750;

// The JSON answer of conflict. Each of the base, ours, theirs and work versions has a text and an
// exists flag, so an absent version can be told apart from an empty file.
struct Conflict {
  std::string Path;
  std::string Code;
  std::string State;
  std::string Base;
  bool BaseExists = false;
  std::string Ours;
  bool OursExists = false;
  std::string Theirs;
  bool TheirsExists = false;
  std::string Work;
  bool WorkExists = false;
  bool Binary = false;
  std::string OursLabel;
  std::string TheirsLabel;
  static constexpr std::string_view kJsonName = "Conflict";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("path", &Conflict::Path),
                      F("code", &Conflict::Code),
                      F("state", &Conflict::State),
                      F("base", &Conflict::Base),
                      F("baseExists", &Conflict::BaseExists),
                      F("ours", &Conflict::Ours),
                      F("oursExists", &Conflict::OursExists),
                      F("theirs", &Conflict::Theirs),
                      F("theirsExists", &Conflict::TheirsExists),
                      F("work", &Conflict::Work),
                      F("workExists", &Conflict::WorkExists),
                      F("binary", &Conflict::Binary),
                      F("oursLabel", &Conflict::OursLabel),
                      F("theirsLabel", &Conflict::TheirsLabel)};
  }
};

struct Previous {
  std::string Previous;
  static constexpr std::string_view kJsonName = "reset";
  static constexpr auto JsonFields() { return std::tuple{base::json::F("previous", &Previous::Previous)}; }
};

RunOpts sequencerOpts() {
  RunOpts o;
  o.sequencer = true;
  return o;
}

// Returns a when it is not empty, otherwise b, which may also be empty and is then refused by
// checkRef.
const std::string& preferred(const std::string& a, const std::string& b) { return a.empty() ? b : a; }

OpResult opMerge(const base::Context& ctx, Runner& r, const Request& req) {
  // Abort and continue need no target, so they skip the ref check.
  if (req.MergeAction == "abort") return r.run(ctx, {"merge", "--abort"}, sequencerOpts()).err;
  if (req.MergeAction == "continue") return r.run(ctx, {"merge", "--continue"}, sequencerOpts()).err;
  const std::string& target = preferred(req.Branch, req.Ref);
  if (base::Error e = checkRef(target)) return e;
  std::vector<std::string> args = {"merge", "--no-edit"};
  // Any other mode, including an empty one, gives a plain merge.
  if (req.Mode == "no-ff") args.push_back("--no-ff");
  else if (req.Mode == "squash") args.push_back("--squash");
  else if (req.Mode == "ff-only") args.push_back("--ff-only");
  args.push_back(target);
  return r.run(ctx, args, sequencerOpts()).err;
}

OpResult opRebase(const base::Context& ctx, Runner& r, const Request& req) {
  // The order is the reverse of opMerge: a rebase prefers Ref over Branch.
  const std::string& target = preferred(req.Ref, req.Branch);
  if (base::Error e = checkRef(target)) return e;
  std::vector<std::string> args = {"rebase"};
  if (req.Autostash) args.push_back("--autostash");
  args.push_back(target);
  return r.run(ctx, args, sequencerOpts()).err;
}

OpResult pick(const base::Context& ctx, Runner& r, const Request& req, std::vector<std::string> args) {
  if (base::Error e = checkRef(req.Hash)) return e;
  // A merge commit is taken relative to its first parent.
  if (isMergeCommit(r, ctx, req.Hash)) args.insert(args.end(), {"-m", "1"});
  args.push_back(req.Hash);
  return r.run(ctx, args, sequencerOpts()).err;
}

OpResult opCherryPick(const base::Context& ctx, Runner& r, const Request& req) {
  return pick(ctx, r, req, {"cherry-pick"});
}
OpResult opRevert(const base::Context& ctx, Runner& r, const Request& req) {
  return pick(ctx, r, req, {"revert", "--no-edit"});
}

OpResult opReset(const base::Context& ctx, Runner& r, const Request& req) {
  if (base::Error e = checkRef(req.Ref)) return e;
  const std::string mode = req.Mode.empty() ? "mixed" : req.Mode;
  if (mode != "hard" && mode != "keep" && mode != "soft" && mode != "mixed")
    return badArg("unknown reset mode %q", req.Mode);
  // The head before the reset, whatever the lookup's outcome.
  RunOutput head = r.out(ctx, {"rev-parse", "HEAD"});
  const std::string previous(base::TrimSpace(head.out));
  if (base::Error e = r.run(ctx, {"reset", "--" + mode, req.Ref}).err) return e;
  // As a LegacyResult, this also stops runOp from adding the post-operation summary.
  return LegacyResult{Encoded{}, std::nullopt, encode(Previous{previous})};
}

OpResult opConflict(const base::Context& ctx, Runner& r, const Request& req) {
  auto clean = cleanPath(req.Path);
  if (!clean.ok()) return clean.error();
  auto st = status(r, ctx);
  if (!st.ok()) return st.error();
  const FileStatus* entry = nullptr;
  for (const auto& f : st->Files)
    if (f.Path == *clean && f.Kind == "conflict") entry = &f;
  if (!entry) return badArg("%s has no merge conflict", *clean);
  Conflict c;
  c.Path = *clean;
  c.Code = entry->Conflict;
  c.State = st->State;
  if (c.State == "merge") {
    c.OursLabel = "Current";
    c.TheirsLabel = "Incoming (merged branch)";
  } else if (c.State == "rebase") {
    // During a rebase stage 2 is the branch rebased onto and stage 3 the
    // commit being replayed.
    c.OursLabel = "Upstream";
    c.TheirsLabel = "Your commit";
  } else {
    c.OursLabel = "Current";
    c.TheirsLabel = "Incoming";
  }
  auto stage = [&](const std::string& id, std::string& text, bool& exists) {
    // An empty blob id means that stage is absent, so its text stays empty and its exists flag
    // stays false.
    if (id.empty()) return;
    Blob b = blob(r, ctx, id);
    text = std::move(b.text);
    exists = b.exists;
  };
  stage(entry->Base, c.Base, c.BaseExists);
  stage(entry->Ours, c.Ours, c.OursExists);
  stage(entry->Theirs, c.Theirs, c.TheirsExists);
  // Through the rooted handle: a link out of the project or into a denied
  // location counts as unreadable.
  auto work = readWorkFile(r.root(), *clean, kMaxBlob + 1);
  if (work.ok()) {
    c.WorkExists = true;
    // A work file too large to send comes back empty, as a large stage does.
    if (isBinary(*work)) c.Binary = true;
    else if (work->size() <= kMaxBlob) c.Work = std::move(*work);
  }
  // If any version is binary, all stage texts are cleared, so the answer carries only the flags.
  if (isBinary(c.Base) || isBinary(c.Ours) || isBinary(c.Theirs)) c.Binary = true;
  if (c.Binary) {
    c.Base.clear();
    c.Ours.clear();
    c.Theirs.clear();
  }
  return encode(c);
}

OpResult opResolve(const base::Context& ctx, Runner& r, const Request& req) {
  auto clean = cleanPath(req.Path);
  if (!clean.ok()) return clean.error();
  const std::string spec = literal(*clean);
  auto st = status(r, ctx);
  if (!st.ok()) return st.error();
  FileStatus entry;
  // A path not found in status leaves entry default-constructed, so an ours or theirs side goes
  // straight to checkout.
  for (const auto& f : st->Files)
    if (f.Path == *clean) entry = f;
  if (req.Side == "ours" || req.Side == "theirs") {
    const bool has_version = !(req.Side == "ours" ? entry.Ours : entry.Theirs).empty();
    // That side deleted the file: taking it is removing the file.
    if (entry.Kind == "conflict" && !has_version) return r.run(ctx, {"rm", "-q", "--", spec}).err;
    if (base::Error e = r.run(ctx, {"checkout", "--" + req.Side, "--", spec}).err) return e;
  } else if (!req.Side.empty()) {
    return badArg("unknown side %q", req.Side);
  } else if (req.Content) {
    if (base::Error e = writeFile(r.root(), *clean, *req.Content)) return e;
  }
  return r.run(ctx, {"add", "--", spec}).err;
}

// Creates the folders above path that are missing (kResolvedFolderMode).
base::Error makeParents(platform::RootedDir& dir, const std::string& path) {
  const size_t last = path.rfind('/');
  if (last == std::string::npos) return {};
  // Each prefix up to the last slash is visited in turn. For example, "a/b/c.txt" checks "a" and
  // then "a/b".
  for (size_t end = path.find('/'); end != std::string::npos && end <= last; end = path.find('/', end + 1)) {
    const std::string prefix = path.substr(0, end);
    auto info = dir.Lstat(prefix);
    if (info.ok() && info->kind == platform::FileKind::kDir) continue;
    // An existing non-folder in the path gives ENOTDIR.
    if (info.ok()) return platform::SysError(base::Sprintf("mkdir %s", prefix), ENOTDIR);
    if (!info.error().Is(base::ErrNotExist())) return info.error();
    // A failed Mkdir is accepted if the folder exists when checked again, for example when it was
    // created in the meantime.
    if (base::Error err = dir.Mkdir(prefix, kResolvedFolderMode)) {
      auto again = dir.Lstat(prefix);
      if (!(again.ok() && again->kind == platform::FileKind::kDir)) return err;
    }
  }
  return {};
}

// A refusal of the rooted handle as an invalid argument with its text.
base::Error refused(const base::Error& err) {
  if (device::isEscape(err)) return badArg("%v", device::ErrEscapesRoot());
  if (err.Is(device::ErrDeniedPath())) return badArg("%v", err);
  return err;
}

}  // namespace

bool isMergeCommit(Runner& r, const base::Context& ctx, const std::string& commit) {
  RunOutput o = r.out(ctx, {"rev-list", "--parents", "-n", "1", commit});
  // rev-list --parents prints the commit followed by its parents, so more than two fields means at
  // least two parents. A failed lookup counts as not a merge commit.
  return !o.err && base::Fields(o.out).size() > 2;
}

base::Error writeFile(const std::string& root, const std::string& path, const std::string& content) {
  // The final component is not followed: a link there is refused below,
  // and every link before it must stay inside the root and out of the
  // denied locations (.git/hooks, .git/config, credentials).
  auto rooted = device::openRooted(device::Project{root, device::SystemOpener()}, path, true,
                                   device::Access::kChange, platform::FollowLast::kNo);
  if (!rooted.ok()) return refused(rooted.error());
  platform::RootedDir& dir = *rooted->dir;
  const std::string& target = rooted->resolved;
  unsigned mode = kResolvedFileMode;
  auto info = dir.Lstat(target);
  if (info.ok()) {
    if (info->kind == platform::FileKind::kLink) return badArg("%s is a symbolic link", path);
    if (info->kind == platform::FileKind::kDir) return badArg("%s is a folder", path);
    // An existing file keeps its permission bits through the rewrite.
    mode = info->mode & 0777;
  } else if (!info.error().Is(base::ErrNotExist())) {
    return refused(info.error());
  }
  if (base::Error e = makeParents(dir, target)) return refused(e);
  const size_t slash = target.rfind('/');
  const std::string parent = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  const auto now = std::chrono::system_clock::now().time_since_epoch().count();
  // The temporary file sits in the target's folder, so the rename stays inside that folder. For
  // example, "src/x.go" is written first as "src/.x.go.kv-<clock ticks>.tmp".
  const std::string tmp = parent + base::Sprintf(".%s.kv-%d.tmp", name, static_cast<int64_t>(now));
  if (base::Error e = dir.CreateFile(tmp, content, mode)) {
    dir.Remove(tmp).IgnoreError();  // may not exist; the write's own failure is the answer
    return refused(e);
  }
  if (base::Error e = dir.Rename(tmp, target, true)) {
    dir.Remove(tmp).IgnoreError();  // as above
    return refused(e);
  }
  return {};
}

void enterMergeOps(OpTable& t) {
  // Conflict only reads, so it gets no summary. Every other entry is a write, and runOp adds the
  // summary for all of them except reset, which returns a legacy result.
  t["conflict"] = {opConflict, false};
  t["merge"] = {opMerge, true};
  t["rebase"] = {opRebase, true};
  t["cherrypick"] = {opCherryPick, true};
  t["revert"] = {opRevert, true};
  t["reset"] = {opReset, true};
  t["resolve"] = {opResolve, true};
}

}  // namespace gitops
