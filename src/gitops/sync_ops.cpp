/*
 * Carries out the index, commit and remote operations that enterSyncOps registers, each turning a
 * Request into git command lines run through the Runner. The file operations first call targets,
 * which reads the status and picks the entries to act on, then hand their paths to git after "--"
 * through runWithPaths. Commit, fetch, pull and push build their argument lists from the request's
 * flags instead. Every operation returns an OpResult that holds only a git or argument error, or
 * an empty result when there is nothing to do.
 */
#include "gitops/sync_ops.h"

#include <map>

#include "base/strings.h"
#include "gitops/checks.h"
#include "gitops/ref_ops.h"

namespace gitops {

namespace {

std::vector<std::string> literalPathspecs(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(literal(p));
  return out;
}

std::vector<std::string> pathsOf(const std::vector<FileStatus>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.Path);
  return out;
}

// args, "--" is expected at their end, then the pathspecs of paths.
base::Error runWithPaths(Runner& r, const base::Context& ctx, std::vector<std::string> args,
                         const std::vector<std::string>& paths) {
  // args is a copy, so the caller's list is left untouched; only the run's error is kept and its
  // output is dropped.
  auto specs = literalPathspecs(paths);
  args.insert(args.end(), specs.begin(), specs.end());
  return r.run(ctx, args).err;
}

OpResult opAdd(const base::Context& ctx, Runner& r, const Request& req) {
  // Untracked, conflicted and work-tree-changed entries are the ones add can stage, and with -A a
  // deleted path is staged as a removal. The filter only applies with all, since targets keeps
  // named paths as given.
  auto t = targets(
      r, ctx, [](const FileStatus& f) { return f.Kind == "untracked" || f.Kind == "conflict" || f.Unstaged(); }, req);
  if (!t.ok()) return t.error();
  // No matching file means no git call at all: an empty result, not an error.
  if (t->files.empty()) return {};
  return runWithPaths(r, ctx, {"add", "-A", "--"}, pathsOf(t->files));
}

OpResult opUnstage(const base::Context& ctx, Runner& r, const Request& req) {
  auto t = targets(r, ctx, [](const FileStatus& f) { return f.Staged(); }, req);
  if (!t.ok()) return t.error();
  if (t->files.empty()) return {};
  // On an unborn branch there is no HEAD for restore --staged to copy from, so the entries are
  // dropped from the index instead and the work tree keeps them.
  if (t->status.Unborn) return runWithPaths(r, ctx, {"rm", "--cached", "-r", "-q", "--"}, pathsOf(t->files));
  return runWithPaths(r, ctx, {"restore", "--staged", "--"}, pathsOf(t->files));
}

OpResult opDiscard(const base::Context& ctx, Runner& r, const Request& req) {
  const bool staged = req.Staged;
  auto t = targets(
      r, ctx, [staged](const FileStatus& f) { return f.Kind != "conflict" && (staged || f.Unstaged()); }, req);
  if (!t.ok()) return t.error();
  // Each file goes into one list. Untracked files are deleted by clean. Without staged, only the
  // work tree is set back to the index. With staged, a file new to the index (X "A"), or any file
  // before the first commit, has no HEAD version, so it is removed from both index and disk. The
  // rest are set back to HEAD in both.
  std::vector<std::string> worktree, restore_all, remove, clean;
  for (const auto& f : t->files) {
    if (f.Kind == "untracked") {
      clean.push_back(f.Path);
    } else if (!staged) {
      worktree.push_back(f.Path);
    } else if (f.X == "A" || t->status.Unborn) {
      remove.push_back(f.Path);
    } else {
      restore_all.push_back(f.Path);
      // The restore from the head brings a renamed file's old path back.
      if (f.Kind == "renamed" && !f.OrigPath.empty()) restore_all.push_back(f.OrigPath);
    }
  }
  // The steps run in this order, one git call per non-empty list, and the first failure stops the
  // rest with the earlier steps already done.
  const std::pair<std::vector<std::string>, const std::vector<std::string>*> steps[] = {
      {{"restore", "--worktree", "--"}, &worktree},
      {{"restore", "--source=HEAD", "--staged", "--worktree", "--"}, &restore_all},
      {{"rm", "-f", "-q", "-r", "--"}, &remove},
      {{"clean", "-f", "-q", "--"}, &clean},
  };
  for (const auto& [args, list] : steps) {
    if (list->empty()) continue;
    if (base::Error e = runWithPaths(r, ctx, args, *list)) return e;
  }
  return {};
}

OpResult opStageContent(const base::Context& ctx, Runner& r, const Request& req) {
  auto clean = cleanPath(req.Path);
  if (!clean.ok()) return clean.error();
  if (!req.Content) return badArg("missing content");
  auto info = repo(r, ctx);
  if (!info.ok()) return info.error();
  // The project Prefix goes in front for hash-object's --path, so Prefix "web" and path "src/a.js"
  // give "web/src/a.js". update-index still gets the path as cleaned.
  const std::string repo_path = info->Prefix.empty() ? *clean : info->Prefix + "/" + *clean;
  // The mode comes from the file's index entry, else from HEAD's tree, else it is a plain file's
  // 100644. The first field of either listing is the mode, so an executable or a link keeps its
  // mode.
  std::string mode = "100644";
  RunOutput listed = r.out(ctx, {"ls-files", "-s", "--", literal(*clean)});
  if (!listed.err && !listed.out.empty()) {
    mode = base::Fields(listed.out)[0];
  } else {
    RunOutput tree = r.out(ctx, {"ls-tree", "HEAD", "--", literal(*clean)});
    if (!tree.err && !tree.out.empty()) mode = base::Fields(tree.out)[0];
  }
  RunOpts in;
  in.stdin_data = *req.Content;
  // The content is written as a blob from stdin, and its id then becomes the index entry, so the
  // work-tree file itself is not written.
  RunOutput hashed = r.run(ctx, {"hash-object", "-w", "--stdin", "--path", repo_path}, in);
  if (hashed.err) return hashed.err;
  const std::string oid(base::TrimSpace(hashed.out));
  return r.run(ctx, {"update-index", "--add", "--cacheinfo", base::Sprintf("%s,%s,%s", mode, oid, *clean)}).err;
}

OpResult opCommit(const base::Context& ctx, Runner& r, const Request& req) {
  const std::string message(base::TrimSpace(req.Message));
  std::vector<std::string> args = {"commit", "--quiet", "--cleanup=strip"};
  RunOpts opts = remoteOpts(true);
  // A message goes to git through stdin with -F -. An empty one is only allowed with amend, where
  // --no-edit keeps the previous message.
  if (!message.empty()) {
    args.insert(args.end(), {"-F", "-"});
    opts.stdin_data = message + "\n";
  } else if (!req.Amend) {
    return badArg("write a commit message first");
  } else {
    args.push_back("--no-edit");
  }
  if (req.Amend) args.push_back("--amend");
  if (req.Signoff) args.push_back("--signoff");
  if (req.AllowEmpty) args.push_back("--allow-empty");
  if (req.NoVerify) args.push_back("--no-verify");
  return r.run(ctx, args, opts).err;
}

OpResult opUndoCommit(const base::Context& ctx, Runner& r, const Request&) {
  // The output line holds the commit followed by its parents' ids, so more than one field means
  // HEAD has a parent. A soft reset then moves the branch back and keeps the index and work tree.
  RunOutput o = r.out(ctx, {"rev-list", "--parents", "-n", "1", "HEAD"});
  if (o.err) return o.err;
  if (base::Fields(o.out).size() > 1) return r.run(ctx, {"reset", "--soft", "HEAD~1"}).err;
  // A root commit: the branch goes back to having no commit, index and
  // work tree untouched.
  return r.run(ctx, {"update-ref", "-d", "HEAD"}).err;
}

OpResult opFetch(const base::Context& ctx, Runner& r, const Request& req) {
  std::vector<std::string> args = {"fetch", "--progress"};
  // Pruning is on unless prune is sent as false. With all, every remote is fetched; otherwise only
  // the request's remote or the default one.
  if (!req.Prune.has_value() || *req.Prune) args.push_back("--prune");
  if (req.Tags) args.push_back("--tags");
  if (req.All) {
    args.push_back("--all");
  } else {
    auto remote = remoteOrDefault(r, ctx, req.Remote);
    if (!remote.ok()) return remote.error();
    args.push_back(*remote);
  }
  return r.run(ctx, args, remoteOpts()).err;
}

OpResult opPull(const base::Context& ctx, Runner& r, const Request& req) {
  std::vector<std::string> args = {"pull", "--progress"};
  // Any other mode, empty included, merges.
  if (req.Mode == "rebase") args.push_back("--rebase");
  else if (req.Mode == "ff-only") args.push_back("--ff-only");
  else args.push_back("--no-rebase");
  if (req.Autostash) args.push_back("--autostash");
  // A branch given alone still needs a remote before it on the command line, so the default remote
  // is filled in.
  if (!req.Remote.empty() || !req.Branch.empty()) {
    auto remote = remoteOrDefault(r, ctx, req.Remote);
    if (!remote.ok()) return remote.error();
    args.push_back(*remote);
    if (!req.Branch.empty()) {
      if (base::Error e = checkRef(req.Branch)) return e;
      args.push_back(req.Branch);
    }
  }
  return r.run(ctx, args, remoteOpts(true)).err;
}

OpResult opPush(const base::Context& ctx, Runner& r, const Request& req) {
  auto st = status(r, ctx);
  if (!st.ok()) return st.error();
  const std::string branch = req.Branch.empty() ? st->Branch : req.Branch;
  // An empty current Branch is taken as a detached HEAD.
  if (branch.empty()) return badArg("check out a branch before pushing (HEAD is detached)");
  if (base::Error e = checkRef(branch)) return e;
  auto remote = remoteOrDefault(r, ctx, req.Remote);
  if (!remote.ok()) return remote.error();
  // A branch other than the checked-out one is pushed by its own ref, with
  // its own upstream facts: pushing HEAD would send the checked-out
  // branch's commits under its name.
  const bool other = branch != st->Branch;
  bool has_upstream = st->HasUpstream;
  bool gone = st->UpstreamGone;
  std::string refspec = branch;
  if (other) {
    has_upstream = false;
    gone = false;
    auto own = branchesOf(r, ctx, "refs/heads/" + branch);
    // A branch that cannot be listed counts as having no upstream, so the push below sets one.
    if (own.ok() && !own->empty()) {
      has_upstream = !own->front().Upstream.empty();
      gone = own->front().Gone;
    }
    refspec = "refs/heads/" + branch + ":refs/heads/" + branch;
  }
  std::vector<std::string> args = {"push", "--porcelain", "--progress"};
  if (req.Force) args.insert(args.end(), {"--force-with-lease", "--force-if-includes"});
  if (req.Tags) args.push_back("--follow-tags");
  // The upstream is set when asked for, missing or gone. For the checked-out branch, HEAD is
  // pushed to the branch of the same name, e.g. HEAD:refs/heads/main.
  if (req.SetUpstream || !has_upstream || gone) {
    args.insert(args.end(), {"--set-upstream", *remote, other ? refspec : "HEAD:refs/heads/" + branch});
  } else {
    args.insert(args.end(), {*remote, refspec});
  }
  RunOutput first = r.run(ctx, args, remoteOpts());
  // The retry only happens for a forced push whose error mentions force-if-includes. Every other
  // outcome, success included, is returned as it is.
  if (!first.err || !req.Force || first.err.Message().find("force-if-includes") == std::string::npos)
    return first.err;
  // A git that does not know --force-if-includes: once more without it.
  std::vector<std::string> again;
  for (const auto& a : args)
    if (a != "--force-if-includes") again.push_back(a);
  return r.run(ctx, again, remoteOpts()).err;
}

}  // namespace

base::Result<Targets> targets(Runner& r, const base::Context& ctx, const std::function<bool(const FileStatus&)>& filter,
                              const Request& req) {
  auto st = status(r, ctx);
  if (!st.ok()) return st.error();
  if (!st->IsRepo) return errNotRepo();
  Targets out;
  if (req.All) {
    for (const auto& f : st->Files)
      if (!filter || filter(f)) out.files.push_back(f);
    out.status = std::move(*st);
    return out;
  }
  // paths wins over path; a lone path is used only when paths is empty.
  std::vector<std::string> requested = req.Paths;
  if (requested.empty() && !req.Path.empty()) requested.push_back(req.Path);
  if (requested.empty()) return badArg("no files given");
  auto clean = cleanPaths(requested);
  if (!clean.ok()) return clean.error();
  std::map<std::string, const FileStatus*> by_path;
  // The map points into the status's files, so every entry is copied out before the status is
  // moved into out. A named path missing from the status gets a made-up entry with "." letters and
  // kind "changed".
  for (const auto& f : st->Files) by_path[f.Path] = &f;
  for (const auto& p : *clean) {
    auto it = by_path.find(p);
    if (it != by_path.end()) out.files.push_back(*it->second);
    else out.files.push_back(FileStatus{p, "", ".", ".", "changed"});
  }
  out.status = std::move(*st);
  return out;
}

// Each operation is filed under the op name a request carries.
void enterSyncOps(OpTable& t) {
  t["add"] = {opAdd, true};
  t["unstage"] = {opUnstage, true};
  t["discard"] = {opDiscard, true};
  t["stage.content"] = {opStageContent, true};
  t["commit"] = {opCommit, true};
  t["commit.undo"] = {opUndoCommit, true};
  t["fetch"] = {opFetch, true};
  t["pull"] = {opPull, true};
  t["push"] = {opPush, true};
}

}  // namespace gitops
