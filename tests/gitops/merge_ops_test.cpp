// Merges, rebases, picks, resets and conflicts on real repositories, and
// the resolution of a conflicted file, whose written content must stay
// inside the project and away from git's configuration and hooks.
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gitops/git_fixture.h"

namespace gitops_merge_ops_test {

using Json = nlohmann::json;
using gittest::Repo;
using gittest::Trim;

// Decodes the JSON text into a Request, checking that decoding succeeds, and dispatches it on the
// repository with a background context.
gitops::Response Ask(const Repo& repo, const std::string& request_json) {
  gitops::Request req;
  EXPECT_FALSE(base::json::Unmarshal(request_json, req)) << request_json;
  return repo.Do(req);
}
// Data.text is raw JSON, and an empty text is read as null so that parsing cannot throw.
Json DataOf(const gitops::Response& r) { return Json::parse(r.Data.text.empty() ? "null" : r.Data.text); }

// Keeps the full argument lists of logged commands whose git verb (the entry after "git") matches,
// in the order they ran.
std::vector<std::vector<std::string>> Commands(const gitops::Response& r, const std::string& verb) {
  std::vector<std::vector<std::string>> out;
  for (const auto& e : r.Log)
    if (e.Args.size() > 1 && e.Args[1] == verb) out.push_back(e.Args);
  return out;
}

// lstat reports a link's own mode rather than its target's. Only the permission bits are kept, and
// the zeroed stat gives 0 for a path that is missing.
unsigned Mode(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// main and side both change a.txt from one base.
class Conflicted : public ::testing::Test {
 protected:
  // Base, side and main each set a.txt to a different line from the same base commit, so merging,
  // rebasing or picking side stops on a conflict. side_ keeps side's head id.
  void SetUp() override {
    repo_.Commit("a.txt", "base\n", "base");
    repo_.git("checkout -q -b side");
    side_ = repo_.Commit("a.txt", "theirs\n", "side change");
    repo_.git("checkout -q main");
    repo_.Commit("a.txt", "ours\n", "main change");
  }
  // Fetches the conflict op's data for one path, failing the test if the op itself fails.
  Json ConflictOf(const std::string& path) {
    auto r = Ask(repo_, R"({"op":"conflict","path":")" + path + R"("})");
    EXPECT_TRUE(r.OK) << r.Error;
    return DataOf(r);
  }
  Repo repo_;
  std::string side_;
};

// The captions depend on which operation stopped. During a rebase, "ours" is the upstream being
// rebased onto, and "theirs" is the commit being replayed.
TEST_F(Conflicted, CaptionsFollowTheOperationInProgress) {
  struct Case {
    std::string start;  // a git command line that stops on the conflict
    std::string abort;
    std::string state, ours, theirs;
  };
  const Case cases[] = {
      {"merge side", "merge --abort", "merge", "Current", "Incoming (merged branch)"},
      {"rebase side", "rebase --abort", "rebase", "Upstream", "Your commit"},
      {"cherry-pick side", "cherry-pick --abort", "cherry-pick", "Current", "Incoming"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    int code = 0;
    // Passing a code pointer stops Git from expecting exit 0, since a conflict exits non-zero.
    repo_.git(c.start, &code);
    ASSERT_NE(code, 0);
    Json got = ConflictOf("a.txt");
    EXPECT_EQ(got["state"], c.state);
    EXPECT_EQ(got["code"], "UU");
    EXPECT_EQ(got["oursLabel"], c.ours);
    EXPECT_EQ(got["theirsLabel"], c.theirs);
    EXPECT_EQ(got["base"], "base\n");
    EXPECT_EQ(got["baseExists"], true);
    EXPECT_NE(got["work"].get<std::string>().find("<<<<<<<"), std::string::npos);
    // Aborting returns to a clean main, so each case starts from the fixture's state.
    repo_.git(c.abort);
  }
  // A revert of the base's successor on side conflicts with main's change.
  repo_.Commit("a.txt", "ours again\n", "more");
  // HEAD~1 is "main change". The later "more" rewrote the same line, so reverting it conflicts.
  int code = 0;
  repo_.git("revert --no-edit HEAD~1", &code);
  ASSERT_NE(code, 0);
  Json reverted = ConflictOf("a.txt");
  EXPECT_EQ(reverted["state"], "revert");
  EXPECT_EQ(reverted["theirsLabel"], "Incoming");
  std::vector<std::string> keys;
  // ordered_json keeps keys in wire order, so this pins the field order of the conflict payload,
  // not just its contents.
  auto wire = nlohmann::ordered_json::parse(Ask(repo_, R"({"op":"conflict","path":"a.txt"})").Data.text);
  for (auto it = wire.begin(); it != wire.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "code", "state", "base", "baseExists", "ours", "oursExists",
                                            "theirs", "theirsExists", "work", "workExists", "binary", "oursLabel",
                                            "theirsLabel"}));
}

// One merge creates four kinds of conflict. both.txt is added on both sides (AA). gone.txt is
// deleted on side but changed on main. bin.dat holds a NUL byte on side. big.txt is large on side.
// Binary and large stages report that they exist but carry empty text.
TEST(Conflicts, MissingSidesBinaryAndLargeStages) {
  Repo repo;
  repo.Commit("keep.txt", "k\n", "base");
  repo.Commit("gone.txt", "g\n", "base 2");
  repo.git("checkout -q -b side");
  repo.Commit("both.txt", "side\n", "side adds");
  // The explicit length of 8 keeps the embedded NUL, which a C-string constructor would cut off.
  repo.Commit("bin.dat", std::string("side\0bin", 8), "side binary");
  // 3u << 20 is 3,145,728 bytes, large enough that its text is left out.
  repo.Commit("big.txt", std::string(3u << 20, 's'), "side big");
  repo.git("rm -q gone.txt");
  repo.git("commit -q -m 'side deletes'");
  repo.git("checkout -q main");
  repo.Commit("both.txt", "main\n", "main adds");
  repo.Commit("bin.dat", "main text\n", "main text");
  repo.Commit("big.txt", "small\n", "main small");
  repo.Commit("gone.txt", "changed\n", "main changes");
  int code = 0;
  repo.git("merge side", &code);
  ASSERT_NE(code, 0);

  auto ask = [&](const std::string& path) {
    auto r = Ask(repo, R"({"op":"conflict","path":")" + path + R"("})");
    EXPECT_TRUE(r.OK) << path << ": " << r.Error;
    return DataOf(r);
  };
  Json added = ask("both.txt");
  EXPECT_EQ(added["code"], "AA");
  EXPECT_EQ(added["base"], "");
  EXPECT_EQ(added["baseExists"], false);
  EXPECT_EQ(added["ours"], "main\n");
  Json gone = ask("gone.txt");
  EXPECT_EQ(gone["theirsExists"], false);
  EXPECT_EQ(gone["theirs"], "");
  EXPECT_EQ(gone["ours"], "changed\n");
  Json bin = ask("bin.dat");
  EXPECT_EQ(bin["binary"], true);
  EXPECT_EQ(bin["ours"], "");
  EXPECT_EQ(bin["theirs"], "");
  EXPECT_EQ(bin["theirsExists"], true);
  Json big = ask("big.txt");
  EXPECT_EQ(big["theirs"], "");
  EXPECT_EQ(big["theirsExists"], true);
  EXPECT_EQ(big["ours"], "small\n");

  // Taking the side that deleted the file removes it and stages nothing more.
  auto took = Ask(repo, R"({"op":"resolve","path":"gone.txt","side":"theirs"})");
  ASSERT_TRUE(took.OK) << took.Error;
  EXPECT_EQ(Commands(took, "rm").size(), 1u);
  EXPECT_TRUE(Commands(took, "add").empty());
  EXPECT_FALSE(repo.t.Exists("gone.txt"));
  auto ours = Ask(repo, R"({"op":"resolve","path":"both.txt","side":"ours"})");
  ASSERT_TRUE(ours.OK) << ours.Error;
  EXPECT_EQ(repo.t.Read("both.txt"), "main\n");
  // After two resolutions, only big.txt and bin.dat are still unmerged; git lists them sorted, one
  // per line.
  EXPECT_EQ(Trim(repo.git("diff --name-only --diff-filter=U")), "big.txt\nbin.dat");
}

// There are three ways to resolve: by side, by explicit content (even empty), or with neither,
// which stages the file as it stands on disk.
TEST_F(Conflicted, ResolveByContentEmptyContentOrTheFileAsItIs) {
  int code = 0;
  repo_.git("merge side", &code);
  ASSERT_NE(code, 0);
  auto theirs = Ask(repo_, R"({"op":"resolve","path":"a.txt","side":"theirs"})");
  ASSERT_TRUE(theirs.OK) << theirs.Error;
  EXPECT_EQ(repo_.t.Read("a.txt"), "theirs\n");
  EXPECT_EQ(Trim(repo_.git("diff --name-only --diff-filter=U")), "");
  repo_.git("merge --abort");

  repo_.git("merge side", &code);
  ::chmod(repo_.t.Path("a.txt").c_str(), 0600);
  auto empty = Ask(repo_, R"({"op":"resolve","path":"a.txt","content":""})");
  ASSERT_TRUE(empty.OK) << empty.Error;
  EXPECT_EQ(repo_.t.Read("a.txt"), "");
  EXPECT_EQ(Mode(repo_.t.Path("a.txt")), 0600u);
  repo_.git("merge --abort");

  repo_.git("merge side", &code);
  repo_.t.File("a.txt", "settled by hand\n");
  // With no side and no content, the hand-edited file is staged as is, as shown by reading the
  // index entry.
  ASSERT_TRUE(Ask(repo_, R"({"op":"resolve","path":"a.txt"})").OK);
  EXPECT_EQ(repo_.git("show :a.txt"), "settled by hand\n");

  // A path with no parent creates its missing directories as 0750 and the file as 0644, then
  // stages it.
  auto fresh = Ask(repo_, R"({"op":"resolve","path":"new/dir/file.txt","content":"x\n"})");
  ASSERT_TRUE(fresh.OK) << fresh.Error;
  EXPECT_EQ(Mode(repo_.t.Path("new")), 0750u);
  EXPECT_EQ(Mode(repo_.t.Path("new/dir")), 0750u);
  EXPECT_EQ(Mode(repo_.t.Path("new/dir/file.txt")), 0644u);
  EXPECT_EQ(repo_.git("show :new/dir/file.txt"), "x\n");
}

// Three links are set up: d leads outside the project, g leads to .git, and final points at a.txt.
// Every write through them, or into .git directly, is refused as bad_request before any git add.
// The checks afterwards confirm that nothing was planted or changed.
TEST_F(Conflicted, ResolvedContentNeverLeavesTheProjectNorReachesGitInternals) {
  repo_.t.Link("d", "../outside");
  repo_.t.Link("g", ".git");
  repo_.t.Link("final", "a.txt");
  // A snapshot of the config, to prove it is byte-for-byte unchanged at the end.
  const std::string config = repo_.t.Read(".git/config");
  struct Case {
    std::string path;
    std::string error;
  };
  const std::string denied = "invalid argument: path is not available from the web: it holds credentials or git internals";
  const Case cases[] = {
      {"d/planted.txt", "invalid argument: path escapes project root"},
      {".git/config", denied},
      {".git/hooks/post-checkout", denied},
      {"g/hooks/x", denied},
      {"g/config", denied},
      // Nothing of a .git is written, not only what reading is denied.
      {".git/HEAD", denied},
      {"g/info/exclude", denied},
      {".GIT/description", denied},
      {"final", "invalid argument: final is a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = Ask(repo_, R"({"op":"resolve","path":")" + c.path + R"(","content":"#!/bin/sh\necho pwned\n"})");
    EXPECT_EQ(r.Error, c.error);
    EXPECT_EQ(r.Code, "bad_request");
    EXPECT_TRUE(Commands(r, "add").empty());
  }
  EXPECT_FALSE(repo_.t.Exists("../outside/planted.txt"));
  EXPECT_EQ(repo_.t.Read(".git/config"), config);
  EXPECT_FALSE(repo_.t.Exists(".git/hooks/post-checkout"));
  EXPECT_FALSE(repo_.t.Exists(".git/hooks/x"));
  // a.txt still holds main's content, so the write did not go through final.
  EXPECT_EQ(repo_.t.Read("a.txt"), "ours\n");
}

// Shows which request fields each op uses. Merge takes branch and ignores ref and mode, and a
// conflicting merge gets code conflict. Rebase takes ref, ignores branch, and adds --autostash
// when asked.
TEST_F(Conflicted, MergeRebasePickRevertAndReset) {
  auto abort = Ask(repo_, R"({"op":"merge","mergeAction":"abort"})");
  EXPECT_EQ(Commands(abort, "merge")[0], (std::vector<std::string>{"git", "merge", "--abort"}));
  auto odd = Ask(repo_, R"({"op":"merge","branch":"side","ref":"nowhere","mode":"octopus"})");
  EXPECT_EQ(Commands(odd, "merge")[0], (std::vector<std::string>{"git", "merge", "--no-edit", "side"}));
  EXPECT_EQ(odd.Code, "conflict");
  repo_.git("merge --abort");
  auto rebase = Ask(repo_, R"({"op":"rebase","ref":"side","branch":"nowhere","autostash":true})");
  EXPECT_EQ(Commands(rebase, "rebase")[0], (std::vector<std::string>{"git", "rebase", "--autostash", "side"}));
  repo_.git("rebase --abort");

  // A merge commit is picked and reverted against its first parent.
  repo_.git("checkout -q -b topic side~1");
  // side~1 is the base commit, so topic forks there and merging it into merged gives a merge
  // commit whose first parent is side's head.
  repo_.Commit("t.txt", "t\n", "topic");
  repo_.git("checkout -q -b merged side");
  repo_.git("merge -q --no-edit topic");
  const std::string merge = repo_.Head();
  repo_.git("checkout -q main");
  auto picked = Ask(repo_, R"({"op":"cherrypick","hash":")" + merge + R"("})");
  ASSERT_TRUE(picked.OK) << picked.Error;
  // A merge commit is picked with -m 1, meaning against its first parent, which brings in t.txt.
  EXPECT_EQ(Commands(picked, "cherry-pick")[0], (std::vector<std::string>{"git", "cherry-pick", "-m", "1", merge}));
  EXPECT_EQ(repo_.t.Read("t.txt"), "t\n");
  auto reverted = Ask(repo_, R"({"op":"revert","hash":"HEAD"})");
  ASSERT_TRUE(reverted.OK) << reverted.Error;
  // HEAD is now the pick, an ordinary commit, so revert runs without -m and removes t.txt.
  EXPECT_EQ(Commands(reverted, "revert")[0], (std::vector<std::string>{"git", "revert", "--no-edit", "HEAD"}));
  EXPECT_FALSE(repo_.t.Exists("t.txt"));

  // The head before the reset must come back as data.previous. A mixed reset (the default mode)
  // keeps the unstaged edit in the work tree.
  const std::string before = repo_.Head();
  repo_.t.File("a.txt", "local\n");
  auto mixed = Ask(repo_, R"({"op":"reset","ref":"HEAD~1"})");
  ASSERT_TRUE(mixed.OK) << mixed.Error;
  // The exact marshalled text shows meta and branches as null and previous as the only data field.
  EXPECT_NE(base::json::Marshal(mixed).find(R"("meta":null,"branches":null,"data":{"previous":")" + before + "\"}"),
            std::string::npos);
  EXPECT_TRUE(mixed.Meta.empty());
  EXPECT_EQ(DataOf(mixed), Json({{"previous", before}}));
  EXPECT_EQ(Commands(mixed, "reset")[0], (std::vector<std::string>{"git", "reset", "--mixed", "HEAD~1"}));
  EXPECT_EQ(repo_.t.Read("a.txt"), "local\n");
  // A hard reset to HEAD discards the edit; HEAD now holds the picked commit's a.txt, "ours\n".
  auto hard = Ask(repo_, R"({"op":"reset","ref":"HEAD","mode":"hard"})");
  ASSERT_TRUE(hard.OK) << hard.Error;
  EXPECT_EQ(repo_.t.Read("a.txt"), "ours\n");
}

}  // namespace gitops_merge_ops_test
