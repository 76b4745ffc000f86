/*
 * Builds a single operation table from each family's entries and runs one request through it.
 * Dispatch looks up the op and then calls runOp, which copies the op's error, class code and value
 * into the response. For write ops that do not return a legacy value, runOp also adds the
 * repository summary afterwards. The log of git commands from the runner is attached on every path
 * after the lookup, including when an exception is thrown.
 */
#include "gitops/dispatch.h"

#include <exception>

#include "base/strings.h"
#include "gitops/commit_ops.h"
#include "gitops/merge_ops.h"
#include "gitops/read_ops.h"
#include "gitops/ref_ops.h"
#include "gitops/sync_ops.h"

namespace gitops {

namespace {

bool containsAny(const std::string& text, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles)
    if (text.find(n) != std::string::npos) return true;
  return false;
}

// One command that continues, skips or aborts the operation in progress.
OpFunc sequencerStep(std::string command, std::string flag) {
  // Command and flag are moved into the closure, so each table entry owns its own copy. Only the
  // error is returned, so the response carries no data.
  return [command = std::move(command), flag = std::move(flag)](const base::Context& ctx, Runner& r,
                                                                const Request&) -> OpResult {
    RunOpts opts;
    opts.sequencer = true;
    return r.run(ctx, {command, flag}, opts).err;
  };
}

void runOp(const base::Context& ctx, Runner& runner, const Request& req, const OpSpec& spec, Response& resp) {
  OpResult result = spec.fn(ctx, runner, req);
  // An error and a value may both be present; the value below is still copied.
  if (result.Err) {
    resp.OK = false;
    resp.Error = result.Err.Message();
    resp.Code = classify(result.Err);
  }
  bool meta_set = false;
  if (auto* legacy = std::get_if<LegacyResult>(&result.Value)) {
    resp.Meta = legacy->Meta;
    resp.Branches = legacy->Branches;
    // Empty legacy data leaves any earlier Data untouched.
    if (!legacy->Data.empty()) resp.Data = legacy->Data;
    meta_set = true;
  } else if (auto* value = std::get_if<Encoded>(&result.Value)) {
    resp.Data = *value;
  }
  // A legacy result sets its own meta, so no second summary is read for it.
  if (spec.write && !meta_set) {
    // The summary of the repository after the operation, failed or not;
    // a summary that cannot be read leaves meta null.
    auto meta = legacyMeta(runner, ctx, false, "");
    if (meta.ok()) resp.Meta = encode(*meta);
  }
}

}  // namespace

// The message is lowercased and checked against rules in order, and the first match wins. Order
// matters: "! [rejected] main -> main (fetch first)" gives rejected before the later rules, and a
// message containing "conflict" gives conflict even if it also says "non-fast-forward".
std::string classify(const base::Error& err) {
  if (err.Is(ErrBadArgument())) return "bad_request";
  const std::string t = base::Lower(err.Message());
  if (containsAny(t, {"authentication failed", "could not read username", "could not read password",
                      "terminal prompts disabled", "permission denied (publickey", "host key verification failed",
                      "invalid username or password", "returned error: 403"}))
    return "auth";
  if (containsAny(t, {"updates were rejected", "[rejected]"})) return "rejected";
  if (containsAny(t, {"conflict", "unmerged"})) return "conflict";
  if (containsAny(t, {"non-fast-forward", "fetch first", "stale info"})) return "rejected";
  if (containsAny(t, {"would be overwritten", "local changes"})) return "dirty";
  if (containsAny(t, {"no upstream", "has no upstream"})) return "no_upstream";
  if (containsAny(t, {"timed out"})) return "timeout";
  if (containsAny(t, {"not a git repository", "not a git repo"})) return "not_repo";
  return "git";
}

void enterReadOps(OpTable& t) {
  t["status"] = {opStatus, false};
  t["diff"] = {opDiff, false};
  t["file.versions"] = {opFileVersions, false};
  t["log"] = {opLog, false};
  t["commit.show"] = {opCommitShow, false};
  t["commit.diff"] = {opCommitDiff, false};
  t["blame"] = {opBlame, false};
  t["commit.message"] = {opCommitMessage, false};
}

void enterSequencerOps(OpTable& t) {
  t["merge.continue"] = {sequencerStep("merge", "--continue"), true};
  t["merge.abort"] = {sequencerStep("merge", "--abort"), true};
  t["rebase.continue"] = {sequencerStep("rebase", "--continue"), true};
  t["rebase.skip"] = {sequencerStep("rebase", "--skip"), true};
  t["rebase.abort"] = {sequencerStep("rebase", "--abort"), true};
  t["cherrypick.continue"] = {sequencerStep("cherry-pick", "--continue"), true};
  t["cherrypick.skip"] = {sequencerStep("cherry-pick", "--skip"), true};
  t["cherrypick.abort"] = {sequencerStep("cherry-pick", "--abort"), true};
  t["revert.continue"] = {sequencerStep("revert", "--continue"), true};
  t["revert.abort"] = {sequencerStep("revert", "--abort"), true};
}

const OpTable& opTable() {
  // Initialising a function-local static runs once, even with concurrent first calls. If a later
  // family enters an op name already present, it replaces the earlier entry.
  static const OpTable table = [] {
    OpTable t;
    enterReadOps(t);
    enterRefOps(t);
    enterSyncOps(t);
    enterMergeOps(t);
    enterSequencerOps(t);
    return t;
  }();
  return table;
}

Response Dispatch(const base::Context& ctx, const std::string& root, const Request& req, const OpTable& table) {
  Response resp;
  resp.ReqID = req.ReqID;
  resp.OK = true;
  Runner runner(root);
  // An empty root fails every request before the table lookup, with no code and no log.
  if (root.empty()) {
    resp.OK = false;
    resp.Error = "corund projectRoot not configured";
    return resp;
  }
  auto it = table.find(req.Op);
  if (it == table.end()) {
    resp.OK = false;
    resp.Error = base::Sprintf("unknown op: %q", req.Op);
    resp.Code = "unknown_op";
    return resp;
  }
  // A fault inside an operation answers this request and no other; the
  // daemon goes on.
  try {
    runOp(ctx, runner, req, it->second, resp);
  } catch (const std::exception& e) {
    resp.OK = false;
    resp.Error = base::Sprintf("internal error in git %s: %v", req.Op, e.what());
  } catch (...) {
    resp.OK = false;
    resp.Error = base::Sprintf("internal error in git %s: %v", req.Op, "unknown exception");
  }
  // The log is taken on success, failure and exception alike, after the op has finished.
  resp.Log = runner.TakeLog();
  return resp;
}

}  // namespace gitops
