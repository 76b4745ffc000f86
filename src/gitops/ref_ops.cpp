/*
 * Lists and changes branches, tags, remotes and stashes by running git through the Runner,
 * checking each name, ref or URL before it enters an argument list. Listing operations run
 * for-each-ref, remote -v or stash list with NUL- or unit-separator-delimited formats and parse
 * the records into BranchInfo, TagInfo, RemoteInfo and StashInfo values. Changing operations
 * return only git's error. parseTrack, branches, branchesOf, remotes, remoteOrDefault and stashes
 * sit outside the unnamed namespace. enterRefOps registers the operations by name, each with a
 * flag.
 */
#include "gitops/ref_ops.h"

#include <charconv>

#include "base/strings.h"
#include "gitops/checks.h"
#include "gitops/commit_ops.h"
#include "gitops/read_ops.h"
#include "gitops/status.h"

namespace gitops {

namespace {

// Eight NUL-separated fields per ref: the HEAD marker ("*" for the current branch), full name,
// short name, hash, upstream, ahead/behind tracking, committer date in Unix seconds, and subject.
const std::string kBranchFormat =
    "--format=%(HEAD)%00%(refname)%00%(refname:short)%00%(objectname)%00%(upstream:short)%00"
    "%(upstream:track,nobracket)%00%(committerdate:unix)%00%(contents:subject)";

// Parses the whole string as a decimal integer. Anything left over or unparsable gives 0, so "17x"
// and "" both give 0.
int64_t unixSeconds(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

std::vector<std::string_view> splitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    // Every part is kept, empty ones too: "a,,b" split at ',' gives "a", "" and "b".
    s.remove_prefix(at + 1);
  }
}

// Removes every CR, then splits at LF. Output ending in a newline yields a final empty line, which
// callers drop through their field-count checks.
std::vector<std::string> lines(std::string text) {
  std::string clean;
  for (char c : text)
    if (c != '\r') clean.push_back(c);
  std::vector<std::string> out;
  for (std::string_view l : splitOn(clean, '\n')) out.emplace_back(l);
  return out;
}

// Returns a reference to one of its arguments, so the result lives only as long as they do.
const std::string& firstNonEmpty(const std::string& a, const std::string& b) { return a.empty() ? b : a; }

base::Result<std::vector<BranchInfo>> listBranches(Runner& r, const base::Context& ctx,
                                                   const std::vector<std::string>& refs) {
  // Sorted newest commit first; refs narrows the listing to the given ref names or prefixes.
  std::vector<std::string> args = {"for-each-ref", "--sort=-committerdate", kBranchFormat};
  args.insert(args.end(), refs.begin(), refs.end());
  RunOutput o = r.out(ctx, args);
  if (o.err) return o.err;
  std::vector<BranchInfo> out;
  for (const std::string& line : lines(o.out)) {
    auto f = splitOn(line, '\0');
    // Lines with fewer than eight fields, such as the empty last line, are skipped.
    if (f.size() < 8) continue;
    BranchInfo b;
    const std::string_view full = f[1];
    if (full.starts_with("refs/remotes/")) {
      // The symbolic remote HEAD, such as refs/remotes/origin/HEAD, is not a branch of its own and
      // is left out.
      if (full.ends_with("/HEAD")) continue;
      // Skips "refs/remotes/", which is 13 characters; the remote is the text up to the next
      // slash. So "refs/remotes/origin/main" gives Remote "origin", while Name stays the short
      // "origin/main". Local branches keep an empty Remote.
      const std::string_view rest = full.substr(13);
      const size_t slash = rest.find('/');
      if (slash != std::string_view::npos && slash > 0) b.Remote = std::string(rest.substr(0, slash));
    }
    b.Current = f[0] == "*";
    b.Name = std::string(f[2]);
    b.Hash = std::string(f[3]);
    b.Upstream = std::string(f[4]);
    parseTrack(std::string(f[5]), b);
    b.Date = unixSeconds(f[6]);
    b.Subject = std::string(f[7]);
    out.push_back(std::move(b));
  }
  return out;
}

// Both this and NoBranches encode under the name "branches"; this form adds the current local
// branch.
struct BranchesData {
  std::vector<BranchInfo> Branches;
  std::string Current;
  static constexpr std::string_view kJsonName = "branches";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("branches", &BranchesData::Branches, base::json::kEmptyAsArray),
                      F("current", &BranchesData::Current)};
  }
};

struct NoBranches {
  std::vector<BranchInfo> Branches;
  static constexpr std::string_view kJsonName = "branches";
  static constexpr auto JsonFields() {
    return std::tuple{base::json::F("branches", &NoBranches::Branches, base::json::kEmptyAsArray)};
  }
};

// The summary when none could be read: an empty branch and null lists.
struct EmptyMeta {
  std::string Branch;
  std::vector<LegacyChange> Changes;
  std::vector<Commit> Commits;
  std::vector<LegacyDiff> Diffs;
  static constexpr std::string_view kJsonName = "legacyMeta";
  static constexpr auto JsonFields() {
    using base::json::F;
    // Unlike LegacyMeta, these lists lack kEmptyAsArray, so empty ones are not forced to arrays.
    return std::tuple{F("branch", &EmptyMeta::Branch), F("changes", &EmptyMeta::Changes),
                      F("commits", &EmptyMeta::Commits), F("diffs", &EmptyMeta::Diffs)};
  }
};

struct TagsData {
  std::vector<TagInfo> Tags;
  static constexpr std::string_view kJsonName = "tags";
  static constexpr auto JsonFields() {
    return std::tuple{base::json::F("tags", &TagsData::Tags, base::json::kEmptyAsArray)};
  }
};
struct RemotesData {
  std::vector<RemoteInfo> Remotes;
  static constexpr std::string_view kJsonName = "remotes";
  static constexpr auto JsonFields() {
    return std::tuple{base::json::F("remotes", &RemotesData::Remotes, base::json::kEmptyAsArray)};
  }
};
struct StashesData {
  std::vector<StashInfo> Stashes;
  static constexpr std::string_view kJsonName = "stashes";
  static constexpr auto JsonFields() {
    return std::tuple{base::json::F("stashes", &StashesData::Stashes, base::json::kEmptyAsArray)};
  }
};
struct FilesData {
  std::vector<ChangedFile> Files;
  static constexpr std::string_view kJsonName = "files";
  static constexpr auto JsonFields() {
    return std::tuple{base::json::F("files", &FilesData::Files, base::json::kEmptyAsArray)};
  }
};

// --- branches ----------------------------------------------------------------

OpResult opBranches(const base::Context& ctx, Runner& r, const Request&) {
  auto list = branches(r, ctx);
  if (!list.ok()) {
    // Any error other than not being in a repository is returned as is.
    if (!isNotRepo(list.error())) return list.error();
    // Outside a repository: no branch, no changes, no commits or patches.
    return LegacyResult{Encoded{R"({"branch":"","changes":[],"commits":null,"diffs":null})"},
                        std::vector<std::string>{}, encode(NoBranches{})};
  }
  std::vector<std::string> names;
  std::string current;
  for (const auto& b : *list) {
    // Only local branches go into the name list and the current name; remote-tracking ones stay in
    // the full list.
    if (!b.Remote.empty()) continue;
    names.push_back(b.Name);
    if (b.Current) current = b.Name;
  }
  auto meta = legacyMeta(r, ctx, false, "");
  // A failed summary does not fail the listing; the empty summary is sent instead.
  Encoded m = meta.ok() ? encode(*meta) : encode(EmptyMeta{});
  return LegacyResult{m, std::move(names), encode(BranchesData{std::move(*list), current})};
}

OpResult opCheckout(const base::Context& ctx, Runner& r, const Request& req) {
  // Branch takes precedence over Ref, and the chosen target is checked before git sees it.
  const std::string& target = firstNonEmpty(req.Branch, req.Ref);
  if (base::Error e = checkRef(target)) return e;
  // Detach takes precedence over Track.
  if (req.Detach) return r.run(ctx, {"switch", "--detach", target}).err;
  if (req.Track) return r.run(ctx, {"switch", "--track", target}).err;
  RunOutput o = r.run(ctx, {"switch", target});
  // A remote-tracking branch, tag or commit is no branch to switch to:
  // the head is detached there instead.
  if (o.err && base::Lower(o.err.Message()).find("a branch is expected") != std::string::npos)
    return r.run(ctx, {"switch", "--detach", target}).err;
  return o.err;
}

// Shared by branch.create, where Checkout decides, and the legacy create action, which always
// checks out.
OpResult branchCreate(const base::Context& ctx, Runner& r, const Request& req, bool checkout) {
  if (base::Error e = checkBranchName(r, ctx, req.Name)) return e;
  // With checkout, the branch is created and switched to in one step; otherwise it is only
  // created. An optional start point follows the name.
  std::vector<std::string> args =
      checkout ? std::vector<std::string>{"switch", "-c", req.Name} : std::vector<std::string>{"branch", req.Name};
  if (!req.Ref.empty()) {
    if (base::Error e = checkRef(req.Ref)) return e;
    args.push_back(req.Ref);
  }
  return r.run(ctx, args).err;
}

OpResult opBranchCreate(const base::Context& ctx, Runner& r, const Request& req) {
  return branchCreate(ctx, r, req, req.Checkout);
}

OpResult opBranchRename(const base::Context& ctx, Runner& r, const Request& req) {
  // The existing name only has to be a valid ref; the new name goes through the fuller branch-name
  // check, which also uses the runner.
  if (base::Error e = checkRef(req.Name)) return e;
  if (base::Error e = checkBranchName(r, ctx, req.NewName)) return e;
  return r.run(ctx, {"branch", "-m", req.Name, req.NewName}).err;
}

OpResult opBranchDelete(const base::Context& ctx, Runner& r, const Request& req) {
  if (base::Error e = checkRef(req.Name)) return e;
  // -D deletes even a branch whose commits are not merged; -d refuses such a branch.
  return r.run(ctx, {"branch", req.Force ? "-D" : "-d", req.Name}).err;
}

OpResult opBranchDeleteRemote(const base::Context& ctx, Runner& r, const Request& req) {
  if (base::Error e = checkRemoteName(req.Remote)) return e;
  if (base::Error e = checkRef(req.Name)) return e;
  // Deletes the branch on the remote by pushing a deletion, with the options used for remote
  // calls.
  return r.run(ctx, {"push", req.Remote, "--delete", req.Name}, remoteOpts()).err;
}

OpResult opBranchUpstream(const base::Context& ctx, Runner& r, const Request& req) {
  std::vector<std::string> args = {"branch"};
  // A ref sets the upstream; without one, the upstream is removed.
  if (!req.Ref.empty()) {
    if (base::Error e = checkRef(req.Ref)) return e;
    args.push_back("--set-upstream-to=" + req.Ref);
  } else {
    args.push_back("--unset-upstream");
  }
  // With no name, git acts on the current branch.
  if (!req.Name.empty()) {
    if (base::Error e = checkRef(req.Name)) return e;
    args.push_back(req.Name);
  }
  return r.run(ctx, args).err;
}

OpResult opLegacyBranch(const base::Context& ctx, Runner& r, const Request& req) {
  if (req.BranchAction == "create") return branchCreate(ctx, r, req, true);
  if (req.BranchAction == "delete") return opBranchDelete(ctx, r, req);
  if (req.BranchAction == "rename") return opBranchRename(ctx, r, req);
  return badArg("unknown branch action %q", req.BranchAction);
}

// --- tags ----------------------------------------------------------------------

OpResult opTags(const base::Context& ctx, Runner& r, const Request&) {
  // Fields: short name, object hash, the hash an annotated tag points to (empty for a lightweight
  // tag), object type, creation date and subject, newest first.
  RunOutput o = r.out(ctx, {"for-each-ref", "--sort=-creatordate",
                            "--format=%(refname:short)%00%(objectname)%00%(*objectname)%00%(objecttype)%00"
                            "%(creatordate:unix)%00%(contents:subject)",
                            "refs/tags"});
  if (o.err) return o.err;
  TagsData data;
  for (const std::string& line : lines(o.out)) {
    auto f = splitOn(line, '\0');
    if (f.size() < 6) continue;
    TagInfo t;
    t.Name = std::string(f[0]);
    t.Hash = std::string(f[1]);
    // A lightweight tag has no peeled hash, so its own hash is the target.
    t.Target = std::string(f[2].empty() ? f[1] : f[2]);
    t.Annotated = f[3] == "tag";
    t.Date = unixSeconds(f[4]);
    t.Subject = std::string(f[5]);
    data.Tags.push_back(std::move(t));
  }
  return encode(data);
}

OpResult opTagCreate(const base::Context& ctx, Runner& r, const Request& req) {
  if (base::Error e = checkTagName(r, ctx, req.Name)) return e;
  std::vector<std::string> args = {"tag"};
  RunOpts opts;
  // A message makes an annotated tag, with its text fed on standard input through -F -. Without a
  // message, the tag is lightweight.
  if (!req.Message.empty()) {
    args.insert(args.end(), {"-a", "-F", "-"});
    opts.stdin_data = req.Message;
  }
  args.push_back(req.Name);
  if (!req.Ref.empty()) {
    if (base::Error e = checkRef(req.Ref)) return e;
    args.push_back(req.Ref);
  }
  return r.run(ctx, args, opts).err;
}

OpResult opTagDelete(const base::Context& ctx, Runner& r, const Request& req) {
  if (base::Error e = checkRef(req.Name)) return e;
  return r.run(ctx, {"tag", "-d", req.Name}).err;
}

OpResult opTagPush(const base::Context& ctx, Runner& r, const Request& req) {
  auto remote = remoteOrDefault(r, ctx, req.Remote);
  if (!remote.ok()) return remote.error();
  // With All or no name, every tag is pushed. A named tag is pushed by its full refs/tags/ name,
  // so a branch of the same name is not taken instead.
  if (req.All || req.Name.empty()) return r.run(ctx, {"push", *remote, "--tags"}, remoteOpts()).err;
  if (base::Error e = checkRef(req.Name)) return e;
  return r.run(ctx, {"push", *remote, "refs/tags/" + req.Name}, remoteOpts()).err;
}

OpResult opTagDeleteRemote(const base::Context& ctx, Runner& r, const Request& req) {
  auto remote = remoteOrDefault(r, ctx, req.Remote);
  if (!remote.ok()) return remote.error();
  if (base::Error e = checkRef(req.Name)) return e;
  // Removes refs/tags/<name> on the remote, again by the full name.
  return r.run(ctx, {"push", *remote, "--delete", "refs/tags/" + req.Name}, remoteOpts()).err;
}

// --- remotes -------------------------------------------------------------------

OpResult opRemotes(const base::Context& ctx, Runner& r, const Request&) {
  auto list = remotes(r, ctx);
  if (!list.ok()) return list.error();
  return encode(RemotesData{std::move(*list)});
}

OpResult opRemoteAdd(const base::Context& ctx, Runner& r, const Request& req) {
  if (base::Error e = checkRemoteName(req.Name)) return e;
  // The URL is checked before it reaches git.
  if (base::Error e = checkURL(req.URL)) return e;
  return r.run(ctx, {"remote", "add", req.Name, req.URL}).err;
}

OpResult opRemoteRemove(const base::Context& ctx, Runner& r, const Request& req) {
  if (base::Error e = checkRemoteName(req.Name)) return e;
  return r.run(ctx, {"remote", "remove", req.Name}).err;
}

OpResult opRemoteRename(const base::Context& ctx, Runner& r, const Request& req) {
  if (base::Error e = checkRemoteName(req.Name)) return e;
  if (base::Error e = checkRemoteName(req.NewName)) return e;
  return r.run(ctx, {"remote", "rename", req.Name, req.NewName}).err;
}

OpResult opRemoteSetURL(const base::Context& ctx, Runner& r, const Request& req) {
  if (base::Error e = checkRemoteName(req.Name)) return e;
  if (base::Error e = checkURL(req.URL)) return e;
  return r.run(ctx, {"remote", "set-url", req.Name, req.URL}).err;
}

// --- stashes -------------------------------------------------------------------

OpResult opStashList(const base::Context& ctx, Runner& r, const Request&) {
  auto list = stashes(r, ctx);
  if (!list.ok()) return list.error();
  return encode(StashesData{std::move(*list)});
}

OpResult opStashShow(const base::Context& ctx, Runner& r, const Request& req) {
  if (base::Error e = checkStashRef(req.Ref)) return e;
  RunOpts read;
  read.read = true;
  // Lists the stash's files as name and status, NUL-separated, untracked ones included.
  RunOutput o = r.run(ctx, {"stash", "show", "--include-untracked", "--name-status", "-z", req.Ref}, read);
  // A git whose stash show lacks --include-untracked gets one more try.
  if (o.err) o = r.run(ctx, {"stash", "show", "--name-status", "-z", req.Ref}, read);
  if (o.err) return o.err;
  return encode(FilesData{parseNameStatus(o.out)});
}

OpResult opStashPush(const base::Context& ctx, Runner& r, const Request& req) {
  // Every path is cleaned before use; any failure rejects the whole request.
  auto paths = cleanPaths(req.Paths);
  if (!paths.ok()) return paths.error();
  std::vector<std::string> args = {"stash", "push"};
  if (req.Untracked) args.push_back("--include-untracked");
  if (req.Staged) args.push_back("--staged");
  if (req.KeepIndex) args.push_back("--keep-index");
  if (!req.Message.empty()) args.insert(args.end(), {"-m", req.Message});
  if (!paths->empty()) {
    args.push_back("--");
    // Paths follow "--" and pass through literal, so none is read as an option or a pattern.
    for (const auto& p : *paths) args.push_back(literal(p));
  }
  return r.run(ctx, args).err;
}

// ref, else stashRef, checked; with neither the newest stash.
base::Result<std::string> stashRefOrTop(const Request& req) {
  const std::string& chosen = firstNonEmpty(req.Ref, req.StashRef);
  if (chosen.empty()) return std::string("stash@{0}");
  if (base::Error e = checkStashRef(chosen)) return e;
  return chosen;
}

// Shared by apply and pop; verb is the stash subcommand, and a missing ref means the newest stash.
OpResult stashApplyOrPop(const base::Context& ctx, Runner& r, const Request& req, const char* verb) {
  auto stash = stashRefOrTop(req);
  if (!stash.ok()) return stash.error();
  std::vector<std::string> args = {"stash", verb};
  // --index also restores the staged state saved in the stash.
  if (req.Index) args.push_back("--index");
  args.push_back(*stash);
  return r.run(ctx, args).err;
}

OpResult opStashApply(const base::Context& ctx, Runner& r, const Request& req) {
  return stashApplyOrPop(ctx, r, req, "apply");
}
OpResult opStashPop(const base::Context& ctx, Runner& r, const Request& req) {
  return stashApplyOrPop(ctx, r, req, "pop");
}

OpResult opStashDrop(const base::Context& ctx, Runner& r, const Request& req) {
  auto stash = stashRefOrTop(req);
  if (!stash.ok()) return stash.error();
  return r.run(ctx, {"stash", "drop", *stash}).err;
}

OpResult opStashClear(const base::Context& ctx, Runner& r, const Request&) {
  return r.run(ctx, {"stash", "clear"}).err;
}

OpResult opLegacyStash(const base::Context& ctx, Runner& r, const Request& req) {
  const std::string& action = req.StashAction;
  // "save" is handled as push.
  if (action == "push" || action == "save") return opStashPush(ctx, r, req);
  if (action == "list") {
    auto list = stashes(r, ctx);
    if (!list.ok()) return list.error();
    std::string json = base::json::Marshal(*list);
    // An empty list is written as [] whatever Marshal gives for an empty list.
    if (list->empty()) json = "[]";
    return LegacyResult{Encoded{}, std::nullopt, Encoded{json}};
  }
  if (action == "apply") return opStashApply(ctx, r, req);
  if (action == "pop") return opStashPop(ctx, r, req);
  if (action == "drop") return opStashDrop(ctx, r, req);
  return badArg("unknown stash action %q", action);
}

}  // namespace

// Reads upstream tracking text such as "ahead 2, behind 3". The pieces are split at commas, each
// must be exactly two words, and the count is parsed with unixSeconds, so a malformed count
// becomes 0. "gone" sets Gone alone, and empty text sets nothing.
void parseTrack(const std::string& track, BranchInfo& b) {
  if (track == "gone") {
    b.Gone = true;
    return;
  }
  for (std::string_view piece : splitOn(track, ',')) {
    const auto words = base::Fields(piece);
    if (words.size() != 2) continue;
    if (words[0] == "ahead") b.Ahead = unixSeconds(words[1]);
    else if (words[0] == "behind") b.Behind = unixSeconds(words[1]);
  }
}

base::Result<std::vector<BranchInfo>> branches(Runner& r, const base::Context& ctx) {
  // Local branches and remote-tracking ones in one list.
  return listBranches(r, ctx, {"refs/heads", "refs/remotes"});
}

base::Result<std::vector<BranchInfo>> branchesOf(Runner& r, const base::Context& ctx, const std::string& ref) {
  // Lists only the refs under the one given name or prefix.
  return listBranches(r, ctx, {ref});
}

base::Result<std::vector<RemoteInfo>> remotes(Runner& r, const base::Context& ctx) {
  // Each remote appears once per direction, as in "origin <url> (fetch)" and "origin <url>
  // (push)". Both lines land on one record found by name.
  RunOutput o = r.out(ctx, {"remote", "-v"});
  if (o.err) return o.err;
  std::vector<RemoteInfo> out;
  for (const std::string& line : lines(o.out)) {
    const auto w = base::Fields(line);
    // Lines with fewer than three words are skipped.
    if (w.size() < 3) continue;
    RemoteInfo* rec = nullptr;
    for (auto& existing : out)
      if (existing.Name == w[0]) rec = &existing;
    if (!rec) {
      // Fetch and Push start empty and are filled as their lines arrive.
      out.push_back({w[0], "", ""});
      rec = &out.back();
    }
    if (w[2] == "(fetch)") rec->Fetch = w[1];
    else if (w[2] == "(push)") rec->Push = w[1];
  }
  return out;
}

base::Result<std::string> remoteOrDefault(Runner& r, const base::Context& ctx, const std::string& requested) {
  if (!requested.empty()) {
    if (base::Error e = checkRemoteName(requested)) return e;
    return requested;
  }
  // Without a requested remote, the upstream of the current branch decides: "origin/main" gives
  // "origin".
  RunOutput up = r.out(ctx, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{u}"});
  if (!up.err) {
    const size_t slash = up.out.find('/');
    // The text before the first slash is taken. An error, or no slash, falls through to the remote
    // list.
    if (slash != std::string::npos && slash > 0) return up.out.substr(0, slash);
  }
  auto list = remotes(r, ctx);
  if (!list.ok()) return list.error();
  // Failing that, origin is chosen if it exists, else the first remote listed.
  for (const auto& rem : *list)
    if (rem.Name == "origin") return rem.Name;
  if (!list->empty()) return list->front().Name;
  return badArg("this repository has no remote — add one first");
}

base::Result<std::vector<StashInfo>> stashes(Runner& r, const base::Context& ctx) {
  RunOpts read;
  read.read = true;
  // Records are NUL-separated. Their fields, split at the unit separator, are the selector
  // (stash@{n}), hash, reflog subject and commit time in Unix seconds.
  RunOutput o = r.run(ctx, {"stash", "list", "-z", "--format=%gd%x1f%H%x1f%gs%x1f%ct"}, read);
  if (o.err) return o.err;
  std::vector<StashInfo> out;
  for (std::string_view rec : splitOn(o.out, '\0')) {
    while (!rec.empty() && (rec.front() == '\r' || rec.front() == '\n')) rec.remove_prefix(1);
    auto p = splitOn(rec, '\x1f');
    if (p.size() < 4) continue;
    out.push_back({std::string(p[0]), std::string(p[1]), std::string(p[2]), unixSeconds(base::TrimSpace(p[3]))});
  }
  return out;
}

void enterRefOps(OpTable& t) {
  // The listing operations carry false and those that run changing git commands carry true.
  t["branches"] = {opBranches, false};
  t["tags"] = {opTags, false};
  t["remotes"] = {opRemotes, false};
  t["stash.list"] = {opStashList, false};
  t["stash.show"] = {opStashShow, false};
  t["checkout"] = {opCheckout, true};
  t["branch.create"] = {opBranchCreate, true};
  t["branch.rename"] = {opBranchRename, true};
  t["branch.delete"] = {opBranchDelete, true};
  t["branch.deleteRemote"] = {opBranchDeleteRemote, true};
  t["branch.upstream"] = {opBranchUpstream, true};
  t["branch"] = {opLegacyBranch, true};
  t["remote.add"] = {opRemoteAdd, true};
  t["remote.remove"] = {opRemoteRemove, true};
  t["remote.rename"] = {opRemoteRename, true};
  t["remote.setUrl"] = {opRemoteSetURL, true};
  t["stash.push"] = {opStashPush, true};
  t["stash.apply"] = {opStashApply, true};
  t["stash.pop"] = {opStashPop, true};
  t["stash.drop"] = {opStashDrop, true};
  t["stash.clear"] = {opStashClear, true};
  t["stash"] = {opLegacyStash, true};
  t["tag.create"] = {opTagCreate, true};
  t["tag.delete"] = {opTagDelete, true};
  t["tag.push"] = {opTagPush, true};
  t["tag.deleteRemote"] = {opTagDeleteRemote, true};
}

}  // namespace gitops
