// Staging, commits and sync on real repositories, checked on the
// repository that results; a local bare repository is the remote.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gitops/git_fixture.h"
#include "testhost/testhost.h"
#include "testutil/temp_dir.h"

namespace gitops_sync_ops_test {

using Json = nlohmann::json;
using gittest::Git;
using gittest::Repo;
using gittest::Trim;

// Parses the request text into a gitops::Request and runs it on repo; a parse error is recorded as
// a test failure that shows the text, and the request is run regardless.
gitops::Response Ask(const Repo& repo, const std::string& request_json) {
  gitops::Request req;
  EXPECT_FALSE(base::json::Unmarshal(request_json, req)) << request_json;
  return repo.Do(req);
}

// Every command whose first argument is verb, in order.
std::vector<std::vector<std::string>> Commands(const gitops::Response& r, const std::string& verb) {
  std::vector<std::vector<std::string>> out;
  // Args[0] is the program name, so the verb sits at index 1; entries with only one argument are
  // skipped rather than indexed out of range.
  for (const auto& e : r.Log)
    if (e.Args.size() > 1 && e.Args[1] == verb) out.push_back(e.Args);
  return out;
}

// Lists each staged entry as mode, object id, stage number and path, one per line, so two
// snapshots compared show whether an operation touched the index.
std::string Index(const Repo& repo) { return Trim(repo.git("ls-files -s")); }

TEST(Staging, AddStagesWhatIsUnstagedAndNothingWhenClean) {
  Repo repo;
  repo.Commit("mod.txt", "m\n", "first");
  repo.Commit("del.txt", "d\n", "second");
  repo.Commit("staged.txt", "s\n", "third");
  // With a clean tree the operation still inspects the repository: its log starts with rev-parse
  // and then status, and no add follows.
  auto clean = Ask(repo, R"({"op":"add","all":true})");
  ASSERT_TRUE(clean.OK) << clean.Error;
  EXPECT_TRUE(Commands(clean, "add").empty());
  EXPECT_EQ(clean.Log[0].Args[1], "rev-parse");
  EXPECT_EQ(clean.Log[1].Args[1], "status");

  repo.t.File("mod.txt", "changed\n");
  std::remove(repo.t.Path("del.txt").c_str());
  repo.t.File("new file.txt", "n\n");
  repo.t.File("staged.txt", "S\n");
  repo.git("add staged.txt");
  // staged.txt has nothing left unstaged, so it stays out of the single add; the other three paths
  // go as literal pathspecs, so the space in "new file.txt" is taken as it is, and -A makes the
  // deleted file a staged removal.
  auto all = Ask(repo, R"({"op":"add","all":true})");
  ASSERT_TRUE(all.OK) << all.Error;
  ASSERT_EQ(Commands(all, "add").size(), 1u);
  EXPECT_EQ(Commands(all, "add")[0], (std::vector<std::string>{"git", "add", "-A", "--", ":(literal)del.txt",
                                                               ":(literal)mod.txt", ":(literal)new file.txt"}));
  // No tracked file is left with an unstaged difference once the add has run.
  EXPECT_EQ(Trim(repo.git("diff --name-only")), "");

  // A path the status does not list still goes to git, which decides.
  auto unknown = Ask(repo, R"({"op":"add","path":"nowhere.txt"})");
  EXPECT_FALSE(unknown.OK);
  // The pathspec is still built and passed as a literal, so the failure is git's own and not a
  // check made beforehand.
  EXPECT_EQ(Commands(unknown, "add")[0].back(), ":(literal)nowhere.txt");
}

TEST(Staging, DiscardAddedRenamedAndUntrackedFiles) {
  Repo repo;
  repo.Commit("old.txt", "same content\n", "first");
  repo.t.File("added.txt", "a\n");
  repo.git("add added.txt");
  repo.git("mv old.txt moved.txt");
  repo.t.File("junk.txt", "j\n");
  // added.txt exists only in the index and moved.txt is the new name of old.txt, so a staged
  // discard must bring back the rename's source as well as drop its new name.
  auto staged = Ask(repo, R"({"op":"discard","paths":["added.txt","moved.txt"],"staged":true})");
  ASSERT_TRUE(staged.OK) << staged.Error;
  // Both sides of the rename go to one restore from HEAD that writes the index and the work tree,
  // which recreates old.txt and removes moved.txt; added.txt has no HEAD version, so it goes to rm
  // instead.
  EXPECT_EQ(Commands(staged, "restore")[0], (std::vector<std::string>{"git", "restore", "--source=HEAD", "--staged",
                                                                      "--worktree", "--", ":(literal)moved.txt",
                                                                      ":(literal)old.txt"}));
  EXPECT_EQ(Commands(staged, "rm")[0].back(), ":(literal)added.txt");
  EXPECT_FALSE(repo.t.Exists("added.txt"));
  EXPECT_FALSE(repo.t.Exists("moved.txt"));
  EXPECT_EQ(repo.t.Read("old.txt"), "same content\n");

  auto untracked = Ask(repo, R"({"op":"discard","path":"junk.txt"})");
  ASSERT_TRUE(untracked.OK) << untracked.Error;
  // An untracked path is removed with git clean, with -f because git clean refuses to delete
  // without it under its default settings.
  EXPECT_EQ(Commands(untracked, "clean")[0], (std::vector<std::string>{"git", "clean", "-f", "-q", "--",
                                                                        ":(literal)junk.txt"}));
  EXPECT_FALSE(repo.t.Exists("junk.txt"));
  // An empty porcelain status shows the added, renamed and untracked changes were all undone.
  EXPECT_EQ(Trim(repo.git("status --porcelain")), "");
}

TEST(Staging, UnstageWhenUnbornKeepsTheFiles) {
  Repo repo;
  repo.t.File("a.txt", "a\n");
  repo.git("add a.txt");
  auto resp = Ask(repo, R"({"op":"unstage","all":true})");
  ASSERT_TRUE(resp.OK) << resp.Error;
  // With no HEAD there is nothing to reset the index to, so unstage removes the entries with rm
  // --cached, which empties the index and leaves the file on disk.
  EXPECT_EQ(Commands(resp, "rm")[0], (std::vector<std::string>{"git", "rm", "--cached", "-r", "-q", "--",
                                                              ":(literal)a.txt"}));
  EXPECT_EQ(Index(repo), "");
  EXPECT_EQ(repo.t.Read("a.txt"), "a\n");
  // Once a commit exists, unstaging one path has a HEAD version to go back to; only the emptied
  // staged diff is checked.
  repo.git("add a.txt");
  repo.git("commit -q -m first");
  repo.t.File("a.txt", "b\n");
  repo.git("add a.txt");
  ASSERT_TRUE(Ask(repo, R"({"op":"unstage","path":"a.txt"})").OK);
  EXPECT_EQ(Trim(repo.git("diff --cached --name-only")), "");
}

TEST(Staging, StageContentWithoutTouchingTheWorkTree) {
  Repo repo;
  repo.t.File("run.sh", "#!/bin/sh\n");
  ::chmod(repo.t.Path("run.sh").c_str(), 0755);
  repo.git("add run.sh");
  repo.git("commit -q -m first");
  // Empty content goes straight into the index; the first 47 characters are the six-digit mode, a
  // space and the 40-character object id, so the check covers mode and blob but not the stage or
  // path.
  ASSERT_TRUE(Ask(repo, R"({"op":"stage.content","path":"run.sh","content":""})").OK);
  EXPECT_EQ(Trim(repo.git("ls-files -s run.sh")).substr(0, 47),
            "100755 e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
  EXPECT_EQ(repo.t.Read("run.sh"), "#!/bin/sh\n");
  // A path not yet tracked, in a folder that does not exist, gets the regular-file mode 100644,
  // and neither the file nor its folder is created on disk.
  ASSERT_TRUE(Ask(repo, R"({"op":"stage.content","path":"sub/new.txt","content":"hello\n"})").OK);
  EXPECT_EQ(Trim(repo.git("ls-files -s sub/new.txt")).substr(0, 6), "100644");
  EXPECT_EQ(repo.git("show :sub/new.txt"), "hello\n");
  EXPECT_FALSE(repo.t.Exists("sub/new.txt"));
}

TEST(Commits, MessageTrimmedAmendAndUndo) {
  Repo repo;
  repo.t.File("a.txt", "a\n");
  repo.git("add a.txt");
  // The message has leading blank lines, trailing spaces and trailing blank lines; it is passed on
  // stdin with -F - and --cleanup=strip, which leaves git to trim it.
  auto made = Ask(repo, R"({"op":"commit","message":"\n  first line\n\nbody  \n\n"})");
  ASSERT_TRUE(made.OK) << made.Error;
  EXPECT_EQ(Commands(made, "commit")[0], (std::vector<std::string>{"git", "commit", "--quiet", "--cleanup=strip", "-F",
                                                                  "-"}));
  EXPECT_EQ(repo.git("log -1 --format=%B"), "first line\n\nbody\n\n");
  const std::string raw = repo.git("cat-file commit HEAD");
  // The raw commit object shows the stored message ends at "body\n"; the extra newline in the %B
  // output above is added by log.
  EXPECT_TRUE(raw.ends_with("\n\nfirst line\n\nbody\n")) << raw;

  repo.t.File("b.txt", "b\n");
  repo.git("add b.txt");
  // A message of only a space counts as none on amend: --no-edit takes the place of -F -, the
  // first commit's message is kept, and the flags follow as amend, signoff, no-verify.
  auto amended = Ask(repo, R"({"op":"commit","message":" ","amend":true,"signoff":true,"noVerify":true})");
  ASSERT_TRUE(amended.OK) << amended.Error;
  EXPECT_EQ(Commands(amended, "commit")[0],
            (std::vector<std::string>{"git", "commit", "--quiet", "--cleanup=strip", "--no-edit", "--amend",
                                      "--signoff", "--no-verify"}));
  EXPECT_EQ(Trim(repo.git("log -1 --format=%s")), "first line");
  // Amending replaces the commit, so the history still holds exactly one.
  EXPECT_EQ(Trim(repo.git("rev-list --count HEAD")), "1");

  // Undoing the root commit has no parent to move to, so the HEAD ref is deleted outright; the
  // index must stay as it was, with both files staged.
  const std::string index_before = Index(repo);
  auto undone = Ask(repo, R"({"op":"commit.undo"})");
  ASSERT_TRUE(undone.OK) << undone.Error;
  EXPECT_EQ(Commands(undone, "update-ref")[0], (std::vector<std::string>{"git", "update-ref", "-d", "HEAD"}));
  int code = 0;
  // rev-parse exits non-zero when HEAD no longer resolves, that is, when the branch is unborn
  // again.
  repo.git("rev-parse --verify -q HEAD", &code);
  EXPECT_NE(code, 0);
  EXPECT_EQ(Index(repo), index_before);
  // A second undo on the now unborn branch has no commit to remove and must fail.
  auto again = Ask(repo, R"({"op":"commit.undo"})");
  EXPECT_FALSE(again.OK);
}

// A repository on main with a bare origin and a second clone of it.
class Sync : public ::testing::Test {
 protected:
  void SetUp() override {
    // The bare remote and the second clone live under outside, apart from the work tree; the first
    // commit must exist before the push that sets main's upstream, and the clone is made
    // afterwards so it starts at that commit.
    Git(repo_.t.base() + "/outside", "init -q --bare origin.git");
    repo_.Commit("a.txt", "a\n", "first");
    repo_.git("remote add origin '" + Bare() + "'");
    repo_.git("push -q -u origin main");
    Git(repo_.t.base() + "/outside", "clone -q '" + Bare() + "' other");
  }
  std::string Bare() const { return repo_.t.base() + "/outside/origin.git"; }
  std::string Other() const { return repo_.t.base() + "/outside/other"; }
  std::string RemoteRef(const std::string& branch) const {
    int code = 0;
    // The exit status goes into code and is not checked, so a missing branch yields an empty
    // string, since -q keeps --verify silent.
    return Trim(Git(Bare(), "rev-parse --verify -q refs/heads/" + branch, &code));
  }
  // The other clone moves origin's main ahead.
  void MoveRemoteAhead(const std::string& file) {
    // Committing and pushing through the other clone moves origin's main ahead; repo_ does not see
    // that until it fetches.
    std::ofstream(Other() + "/" + file) << "theirs\n";
    Git(Other(), "add .");
    Git(Other(), "commit -q -m theirs");
    Git(Other(), "push -q origin main");
  }
  Repo repo_;
};

TEST_F(Sync, FetchPrunesUnlessToldNotToAndPullArguments) {
  auto pruned = Ask(repo_, R"({"op":"fetch"})");
  ASSERT_TRUE(pruned.OK) << pruned.Error;
  // Prune is on unless the request sets it to false, and the remote is always named explicitly.
  EXPECT_EQ(Commands(pruned, "fetch")[0], (std::vector<std::string>{"git", "fetch", "--progress", "--prune", "origin"}));
  auto kept = Ask(repo_, R"({"op":"fetch","prune":false})");
  EXPECT_EQ(Commands(kept, "fetch")[0], (std::vector<std::string>{"git", "fetch", "--progress", "origin"}));

  MoveRemoteAhead("b.txt");
  auto plain = Ask(repo_, R"({"op":"pull"})");
  ASSERT_TRUE(plain.OK) << plain.Error;
  // With no mode given the pull passes --no-rebase, which overrides any pull.rebase setting; HEAD
  // then matches origin's main.
  EXPECT_EQ(Commands(plain, "pull")[0], (std::vector<std::string>{"git", "pull", "--progress", "--no-rebase"}));
  EXPECT_EQ(repo_.Head(), RemoteRef("main"));
  auto named = Ask(repo_, R"({"op":"pull","branch":"main","mode":"ff-only","autostash":true})");
  ASSERT_TRUE(named.OK) << named.Error;
  // Once a branch is named, the remote and the branch follow the flags, with ff-only and autostash
  // in that order.
  EXPECT_EQ(Commands(named, "pull")[0], (std::vector<std::string>{"git", "pull", "--progress", "--ff-only",
                                                                 "--autostash", "origin", "main"}));
  auto rebase = Ask(repo_, R"({"op":"pull","mode":"rebase"})");
  EXPECT_EQ(Commands(rebase, "pull")[0], (std::vector<std::string>{"git", "pull", "--progress", "--rebase"}));
}

TEST_F(Sync, PushSetsAnUpstreamWhenThereIsNone) {
  repo_.git("checkout -q -b topic");
  repo_.Commit("t.txt", "t\n", "topic");
  // topic has no upstream, so the push adds --set-upstream and names the destination as
  // HEAD:refs/heads/topic.
  auto pushed = Ask(repo_, R"({"op":"push"})");
  ASSERT_TRUE(pushed.OK) << pushed.Error;
  EXPECT_EQ(Commands(pushed, "push")[0], (std::vector<std::string>{"git", "push", "--porcelain", "--progress",
                                                                   "--set-upstream", "origin",
                                                                   "HEAD:refs/heads/topic"}));
  EXPECT_EQ(RemoteRef("topic"), repo_.Head());
  EXPECT_EQ(Trim(repo_.git("rev-parse --abbrev-ref topic@{u}")), "origin/topic");
  repo_.Commit("t.txt", "t2\n", "topic 2");
  // Now that the upstream exists the push names the branch alone and drops --set-upstream;
  // tags:true becomes --follow-tags.
  auto again = Ask(repo_, R"({"op":"push","tags":true})");
  EXPECT_EQ(Commands(again, "push")[0], (std::vector<std::string>{"git", "push", "--porcelain", "--progress",
                                                                  "--follow-tags", "origin", "topic"}));
  EXPECT_EQ(RemoteRef("topic"), repo_.Head());
}

TEST_F(Sync, PushOfAnotherBranchMovesOnlyThatBranch) {
  repo_.git("checkout -q -b feature");
  const std::string feature = repo_.Commit("f.txt", "f\n", "feature work");
  repo_.git("push -q -u origin feature");
  const std::string feature2 = repo_.Commit("f.txt", "f2\n", "more feature work");
  repo_.git("checkout -q main");
  const std::string main_before = RemoteRef("main");
  repo_.Commit("m.txt", "m\n", "main work");
  // The two feature commits differ, so the remote ending on feature2 shows the current local ref
  // was pushed.
  ASSERT_NE(feature, feature2);

  // HEAD is main with an unpushed commit; a full refspec for the named branch moves only feature,
  // and origin's main stays where it was.
  auto pushed = Ask(repo_, R"({"op":"push","branch":"feature"})");
  ASSERT_TRUE(pushed.OK) << pushed.Error;
  EXPECT_EQ(Commands(pushed, "push")[0], (std::vector<std::string>{"git", "push", "--porcelain", "--progress", "origin",
                                                                   "refs/heads/feature:refs/heads/feature"}));
  EXPECT_EQ(RemoteRef("feature"), feature2);
  EXPECT_EQ(RemoteRef("main"), main_before);

  // A branch without an upstream of its own gets one, by its own ref.
  repo_.git("branch -q fresh feature");
  auto fresh = Ask(repo_, R"({"op":"push","branch":"fresh"})");
  ASSERT_TRUE(fresh.OK) << fresh.Error;
  EXPECT_EQ(Commands(fresh, "push")[0].back(), "refs/heads/fresh:refs/heads/fresh");
  EXPECT_EQ(RemoteRef("fresh"), feature2);
  EXPECT_EQ(Trim(repo_.git("rev-parse --abbrev-ref fresh@{u}")), "origin/fresh");
  EXPECT_EQ(RemoteRef("main"), main_before);
}

TEST_F(Sync, ForcedPushRetriesWithoutForceIfIncludesOnAnOlderGit) {
  testutil::TempDir bin;
  // --exec-path names the folder that holds the real git, so the wrapper calls it by full path and
  // does not find itself again on PATH.
  const std::string real = Trim(Git("/", "--exec-path"));
  const std::string stand_in = bin.path() + "/git";
  // The wrapper fails any call carrying --force-if-includes with exit 129 and an unknown-option
  // message, and hands every other call to the real git.
  std::ofstream(stand_in) << "#!/bin/sh\nfor a in \"$@\"; do\n  if [ \"$a\" = --force-if-includes ]; then\n"
                             "    echo \"error: unknown option \\`force-if-includes'\" >&2; exit 129\n  fi\ndone\n"
                             "exec '" + real + "/git' \"$@\"\n";
  ::chmod(stand_in.c_str(), 0755);
  // origin gets a commit repo_ lacks, repo_ fetches it and then commits its own, so main has
  // diverged and a plain push is rejected.
  MoveRemoteAhead("x.txt");
  repo_.git("fetch -q origin");
  repo_.Commit("mine.txt", "mine\n", "diverged");
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  ::setenv("PATH", (bin.path() + ":" + saved).c_str(), 1);
  auto plain = Ask(repo_, R"({"op":"push"})");
  auto forced = Ask(repo_, R"({"op":"push","force":true})");
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(plain.Code, "rejected") << plain.Error;
  ASSERT_TRUE(forced.OK) << forced.Error;
  // Two pushes are logged: the first with --force-if-includes, refused by the wrapper, then a
  // retry without that flag which succeeds because the lease matches the fetched remote commit.
  auto pushes = Commands(forced, "push");
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(pushes[0], (std::vector<std::string>{"git", "push", "--porcelain", "--progress", "--force-with-lease",
                                                 "--force-if-includes", "origin", "main"}));
  EXPECT_EQ(pushes[1], (std::vector<std::string>{"git", "push", "--porcelain", "--progress", "--force-with-lease",
                                                 "origin", "main"}));
  EXPECT_EQ(RemoteRef("main"), repo_.Head());
}

TEST_F(Sync, CodesFromRealGitAndTheSummaryAfterAFailure) {
  // Merge stopped on a conflict: conflict, with the summary of the state
  // it left.
  MoveRemoteAhead("a.txt");
  repo_.git("fetch -q origin");
  repo_.Commit("a.txt", "ours\n", "ours");
  auto merge = Ask(repo_, R"({"op":"merge","branch":"origin/main"})");
  EXPECT_EQ(merge.Code, "conflict") << merge.Error;
  // The failure's meta is a JSON summary of the state left behind; a file modified on both sides
  // shows as UU.
  Json meta = Json::parse(merge.Meta.text);
  EXPECT_EQ(meta["changes"][0], Json({{"path", "a.txt"}, {"status", "UU"}}));
  // Aborting returns repo_ to its own diverged commit, which the push below then finds rejected.
  repo_.git("merge --abort");

  auto rejected = Ask(repo_, R"({"op":"push"})");
  EXPECT_EQ(rejected.Code, "rejected") << rejected.Error;
  EXPECT_EQ(Json::parse(rejected.Meta.text)["branch"], "main");

  // other starts at origin/main, whose a.txt differs from HEAD's, so the uncommitted edit to a.txt
  // would be overwritten and the checkout is refused.
  repo_.git("branch -q other origin/main");
  repo_.t.File("a.txt", "dirty\n");
  auto dirty = Ask(repo_, R"({"op":"checkout","branch":"other"})");
  EXPECT_EQ(dirty.Code, "dirty") << dirty.Error;
  repo_.git("checkout -q -- a.txt");
}

TEST(SyncAuth, ARemoteAskingForCredentialsFailsWithoutAPrompt) {
  auto host = testhost::TestHost::Start();
  ASSERT_TRUE(host.ok()) << host.error().Message();
  testhost::Response denied = testhost::Response::Text(401, "denied");
  denied.headers["WWW-Authenticate"] = "Basic realm=\"test\"";
  (*host)->Script("GET", "/team/repo.git/info/refs", denied);
  Repo repo;
  repo.Commit("a.txt", "a\n", "first");
  repo.git("remote add origin '" + (*host)->URL() + "/team/repo.git'");
  auto fetch = Ask(repo, R"({"op":"fetch"})");
  EXPECT_EQ(fetch.Code, "auth") << fetch.Error;
  // The message shows terminal prompts were disabled for the call, so git failed at once rather
  // than waiting for input.
  EXPECT_NE(fetch.Error.find("terminal prompts disabled"), std::string::npos) << fetch.Error;
}

}  // namespace gitops_sync_ops_test
