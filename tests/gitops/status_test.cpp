// The work-tree status: git's -z status output read record by record, and
// real repositories in every state the dashboard shows.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gitops/git_fixture.h"
#include "gitops/status.h"

namespace gitops_status_test {

using Json = nlohmann::json;
using gittest::Repo;

// Each record is followed by a NUL, as in git's -z output.
std::string Z(std::initializer_list<std::string> records) {
  std::string out;
  for (const auto& r : records) out += r + std::string(1, '\0');
  return out;
}

// These are three distinct 40-character object ids, so base, ours and theirs can be told apart.
const std::string kZero(40, '0');
const std::string kOne(40, '1');
const std::string kTwo(40, '2');

TEST(ParseStatus, RecordsByKind) {
  struct Case {
    std::string name;
    std::string output;
    std::string prefix;
    std::vector<gitops::FileStatus> want;
  };
  // A path is the rest of the record after the fixed fields, so inner spaces survive. A type-2
  // rename takes its source from the next NUL record. With a prefix, paths are cut to be relative
  // to it and records outside it are dropped. A rename whose source lies outside the prefix loses
  // its source.
  const Case cases[] = {
      {"ordinary change with spaces",
       Z({"1 .M N... 100644 100644 100644 abc abc a b  c.txt"}),
       "",
       {{"a b  c.txt", "", ".", "M", "changed"}}},
      {"submodule change",
       Z({"1 .M SC.. 160000 160000 160000 abc abc mod"}),
       "",
       {{"mod", "", ".", "M", "changed", "", "", "", "", true}}},
      {"rename keeps its source",
       Z({"2 R. N... 100644 100644 100644 abc abc R100 new name.txt", "old name.txt"}),
       "",
       {{"new name.txt", "old name.txt", "R", ".", "renamed"}}},
      {"rename whose source lies outside the project root",
       Z({"2 R. N... 100644 100644 100644 abc abc R100 sub/new.txt", "other/old.txt"}),
       "sub",
       {{"new.txt", "", "R", ".", "renamed"}}},
      {"added by both, no base",
       Z({"u AA N... 000000 100644 100644 100644 " + kZero + " " + kOne + " " + kTwo + " both.txt"}),
       "",
       {{"both.txt", "", "A", "A", "conflict", "AA", "", kOne, kTwo}}},
      {"untracked, and files outside the prefix dropped",
       Z({"? sub/new file.txt", "? top.txt", "1 M. N... 100644 100644 100644 a b sub/x"}),
       "sub",
       {{"new file.txt", "", "?", "?", "untracked"}, {"x", "", "M", ".", "changed"}}},
      {"unknown, short and ignored records skipped",
       Z({"! ignored.txt", "1 .M N... short", "?x", "Z what", "? kept"}),
       "",
       {{"kept", "", "?", "?", "untracked"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gitops::Status st = gitops::parseStatusV2(c.output, c.prefix);
    ASSERT_EQ(st.Files.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      const auto& got = st.Files[i];
      const auto& want = c.want[i];
      EXPECT_EQ(got.Path, want.Path);
      EXPECT_EQ(got.OrigPath, want.OrigPath);
      // X and Y are compared joined together, so one mismatch message shows both sides.
      EXPECT_EQ(got.X + got.Y, want.X + want.Y);
      EXPECT_EQ(got.Kind, want.Kind);
      EXPECT_EQ(got.Conflict, want.Conflict);
      EXPECT_EQ(got.Base, want.Base);
      EXPECT_EQ(got.Ours, want.Ours);
      EXPECT_EQ(got.Theirs, want.Theirs);
      EXPECT_EQ(got.Submodule, want.Submodule);
    }
  }
}

// "(initial)" sets Unborn. The branch name keeps its space. The ab line gives ahead 2 and behind
// 3. The unknown header and the bare "#" are ignored.
TEST(ParseStatus, HeadersAndTheStageIdsNeverSent) {
  gitops::Status st = gitops::parseStatusV2(
      Z({"# branch.oid (initial)", "# branch.head my branch", "# branch.upstream origin/main", "# branch.ab +2 -3",
         "# stash 4", "# unknown key", "#", "u UU N... 100644 100644 100644 100644 " + kOne + " " + kOne + " " + kTwo +
                                                 " c.txt"}),
      "");
  EXPECT_TRUE(st.Unborn);
  EXPECT_EQ(st.Branch, "my branch");
  EXPECT_TRUE(st.HasUpstream);
  EXPECT_FALSE(st.UpstreamGone);
  EXPECT_EQ(st.Ahead, 2);
  EXPECT_EQ(st.Behind, 3);
  EXPECT_EQ(st.Stashes, 4);
  // The stage ids are kept on the record but must not be marshalled.
  const std::string json = base::json::Marshal(st);
  EXPECT_EQ(json.find(kOne), std::string::npos) << json;
  EXPECT_EQ(gitops::legacyCode(st.Files[0]), "UU");
  // A UU conflict counts as neither staged nor unstaged.
  EXPECT_FALSE(st.Files[0].Staged());
  EXPECT_FALSE(st.Files[0].Unstaged());

  // An upstream header with no following ab line marks the upstream as gone.
  gitops::Status gone = gitops::parseStatusV2(Z({"# branch.upstream origin/x"}), "");
  EXPECT_TRUE(gone.HasUpstream);
  EXPECT_TRUE(gone.UpstreamGone);
}

TEST(ParseStatus, LegacyCodesAndSides) {
  gitops::FileStatus staged{"a", "", "M", ".", "changed"};
  gitops::FileStatus both{"b", "", "A", "M", "changed"};
  gitops::FileStatus untracked{"c", "", "?", "?", "untracked"};
  // A "." side becomes a space in the legacy two-letter code.
  EXPECT_EQ(gitops::legacyCode(staged), "M ");
  EXPECT_EQ(gitops::legacyCode(both), "AM");
  EXPECT_EQ(gitops::legacyCode(untracked), "??");
  EXPECT_TRUE(staged.Staged());
  EXPECT_FALSE(staged.Unstaged());
  EXPECT_TRUE(both.Unstaged());
  EXPECT_TRUE(untracked.Unstaged());
  EXPECT_FALSE(untracked.Staged());
  // Lines starting with "#" are removed, the blank line between is kept, and the trailing newline
  // is trimmed.
  EXPECT_EQ(gitops::stripComments("# a\nkeep\n#b\n\nalso\n"), "keep\n\nalso");
  EXPECT_EQ(gitops::firstLine("one\ntwo"), "one");
}

// This runs the status op at the given folder and returns null when there is no data text.
Json StatusOf(const std::string& root) {
  gitops::Request req;
  req.Op = "status";
  auto resp = Repo::Do(root, req);
  EXPECT_TRUE(resp.OK) << resp.Error;
  return Json::parse(resp.Data.text.empty() ? "null" : resp.Data.text);
}

TEST(RepoStatus, OutsideARepositoryIsNoError) {
  testutil::ProjectTree t;
  gitops::Request req;
  req.Op = "status";
  auto resp = Repo::Do(t.root(), req);
  ASSERT_TRUE(resp.OK) << resp.Error;
  Json data = Json::parse(resp.Data.text);
  EXPECT_EQ(data["isRepo"], false);
  EXPECT_EQ(data["files"], Json::array());
  // Outside a repository, the meta lists are empty arrays, not null.
  EXPECT_EQ(Json::parse(resp.Meta.text), Json::parse(R"({"branch":"","changes":[],"commits":[],"diffs":[]})"));
}

// An unborn repository reports its branch name with an empty head. Detached at the first commit,
// branch is empty and head is the full hash, while Meta shows its first 7 characters.
TEST(RepoStatus, UnbornDetachedAndBelowTheTopLevel) {
  Repo repo;
  Json unborn = StatusOf(repo.root());
  EXPECT_EQ(unborn["unborn"], true);
  EXPECT_EQ(unborn["branch"], "main");
  EXPECT_EQ(unborn["head"], "");

  const std::string first = repo.Commit("sub/a b.txt", "a\n", "first");
  repo.Commit("sub/b.txt", "b\n", "second");
  repo.git("checkout -q --detach " + first);
  gitops::Request req;
  req.Op = "status";
  auto resp = repo.Do(req);
  Json detached = Json::parse(resp.Data.text);
  EXPECT_EQ(detached["branch"], "");
  EXPECT_EQ(detached["detached"], true);
  EXPECT_EQ(detached["head"], first);
  EXPECT_EQ(Json::parse(resp.Meta.text)["branch"], first.substr(0, 7));

  repo.t.File("sub/a b.txt", "changed\n");
  repo.t.File("top.txt", "outside the project root\n");
  // When run from sub, the prefix is "sub" and only the changed file below it is listed, relative
  // to sub. top.txt is left out.
  Json below = StatusOf(repo.t.Path("sub"));
  EXPECT_EQ(below["prefix"], "sub");
  ASSERT_EQ(below["files"].size(), 1u) << below.dump();
  EXPECT_EQ(below["files"][0]["path"], "a b.txt");
}

// Feature tracks origin/gone and has one commit of its own, so it is ahead 1. Once that remote
// branch is deleted and pruned, the upstream stays set but is marked gone, and both counts drop to
// 0.
TEST(RepoStatus, UpstreamAheadBehindAndGone) {
  Repo repo;
  repo.Commit("a.txt", "a\n", "first");
  const std::string bare = repo.t.base() + "/outside/remote.git";
  gittest::Git(repo.t.base() + "/outside", "init -q --bare remote.git");
  repo.git("remote add origin '" + bare + "'");
  repo.git("push -q -u origin main");
  repo.git("push -q origin main:gone");
  repo.git("checkout -q -b feature");
  repo.git("branch -q -u origin/gone");
  repo.Commit("b.txt", "b\n", "second");
  Json ahead = StatusOf(repo.root());
  EXPECT_EQ(ahead["upstream"], "origin/gone");
  EXPECT_EQ(ahead["ahead"], 1);
  EXPECT_EQ(ahead["upstreamGone"], false);

  repo.git("push -q origin --delete gone");
  repo.git("fetch -q --prune origin");
  Json gone = StatusOf(repo.root());
  EXPECT_EQ(gone["hasUpstream"], true);
  EXPECT_EQ(gone["upstreamGone"], true);
  EXPECT_EQ(gone["ahead"], 0);
  EXPECT_EQ(gone["behind"], 0);
}

// There are 5001 untracked files, and the list stops at 5000 with truncated set. All names are
// five-digit numbers, so text order matches number order, and the first and last entries show the
// list is sorted with 15000 cut off.
TEST(RepoStatus, FiveThousandFilesAreListedThenTruncated) {
  Repo repo;
  repo.Commit("keep.txt", "k\n", "first");
  for (int i = 0; i < 5001; ++i) repo.t.File("many/" + std::to_string(10000 + i) + ".txt", "");
  Json st = StatusOf(repo.root());
  ASSERT_EQ(st["files"].size(), 5000u);
  EXPECT_EQ(st["truncated"], true);
  EXPECT_EQ(st["files"][0]["path"], "many/10000.txt");
  EXPECT_EQ(st["files"][4999]["path"], "many/14999.txt");
}

TEST(RepoStatus, AStoppedRebaseAndAMergeOnConflicts) {
  Repo repo;
  repo.Commit("a.txt", "1\n", "one");
  const std::string two = repo.Commit("b.txt", "2\n", "two");
  repo.Commit("c.txt", "3\n", "three");
  // The sequence editor turns the first pick of the last two commits into edit. The rebase stops
  // at "two", step 1 of 2, which is what the state fields report.
  repo.git("-c sequence.editor='sed -i 1s/^pick/edit/' rebase -q -i HEAD~2");
  Json rebase = StatusOf(repo.root());
  EXPECT_EQ(rebase["state"], "rebase");
  EXPECT_EQ(rebase["stateRef"], two);
  EXPECT_EQ(rebase["rebaseStep"], 1);
  EXPECT_EQ(rebase["rebaseTotal"], 2);
  repo.git("rebase --abort");

  repo.git("checkout -q -b other");
  const std::string theirs = repo.Commit("a.txt", "theirs\n", "theirs");
  repo.git("checkout -q main");
  repo.Commit("a.txt", "ours\n", "ours");
  int code = 0;
  // Both branches changed a.txt, so the merge stops with a conflict. Status then reports the merge
  // state, the incoming commit, git's default merge message and one UU file.
  repo.git("merge other", &code);
  ASSERT_NE(code, 0);
  Json merge = StatusOf(repo.root());
  EXPECT_EQ(merge["state"], "merge");
  EXPECT_EQ(merge["stateRef"], theirs);
  EXPECT_EQ(merge["mergeMessage"], "Merge branch 'other'");
  ASSERT_EQ(merge["files"].size(), 1u);
  EXPECT_EQ(merge["files"][0]["kind"], "conflict");
  EXPECT_EQ(merge["files"][0]["conflict"], "UU");
}

}  // namespace gitops_status_test
