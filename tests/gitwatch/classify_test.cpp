// What an event counts as, where the git directory is found, and which
// folders a walk adds.
#include "gitwatch/classify.h"

#include <gtest/gtest.h>

#include "testutil/fake_notifier.h"
#include "testutil/project_tree.h"

namespace gitwatch {
namespace {

using platform::kNotifyAttrib;
using platform::kNotifyCreate;
using platform::kNotifyRemove;
using platform::kNotifyRename;
using platform::kNotifyWrite;

// Each case sends one event to classify with root /p and git directory /p/.git, and renders what
// the batch took as a single string for comparison.
TEST(Classify, CountsWorkTreeChangesAndTheRepositorysStateOnly) {
  const std::string root = "/p";
  const std::string git = "/p/.git";
  struct Case {
    std::string path;
    unsigned ops;
    std::string want;  // "file <event> <path>", "git", or "" when not counted
  };
  // Create wins over write in one event, remove and rename both count as unlink, attrib alone is
  // dropped, ignored folder names are dropped at any depth while buildx is kept, and /pq shows the
  // root must match a whole path segment.
  const Case cases[] = {
      {"/p/a.txt", kNotifyCreate, "file add a.txt"},
      {"/p/a.txt", kNotifyCreate | kNotifyWrite, "file add a.txt"},
      {"/p/src/a.txt", kNotifyRemove, "file unlink src/a.txt"},
      {"/p/a.txt", kNotifyRename, "file unlink a.txt"},
      {"/p/a.txt", kNotifyWrite, "file change a.txt"},
      {"/p/a.txt", kNotifyAttrib, ""},
      {"/p/node_modules/x/index.js", kNotifyWrite, ""},
      {"/p/src/deep/build/out.o", kNotifyCreate, ""},
      {"/p/src/__pycache__", kNotifyCreate, ""},
      {"/p/buildx/a", kNotifyWrite, "file change buildx/a"},
      {"/p", kNotifyWrite, ""},
      {"/pq/a.txt", kNotifyWrite, ""},
      {"/elsewhere/a.txt", kNotifyWrite, ""},
      {"/p/.git/index", kNotifyCreate, "git"},
      {"/p/.git/HEAD", kNotifyWrite, "git"},
      {"/p/.git/MERGE_MSG", kNotifyRemove, "git"},
      {"/p/.git/refs/heads/main", kNotifyCreate, "git"},
      {"/p/.git/rebase-merge", kNotifyCreate, "git"},
      {"/p/.git/index.lock", kNotifyCreate, ""},
      {"/p/.git/refs/heads/main.lock", kNotifyCreate, ""},
      {"/p/.git/objects/ab/cdef", kNotifyCreate, ""},
      {"/p/.git/logs/HEAD", kNotifyWrite, ""},
      {"/p/.git/COMMIT_EDITMSG", kNotifyWrite, ""},
      {"/p/.git", kNotifyAttrib, ""},
      {"/p/.gitignore", kNotifyWrite, "file change .gitignore"},
      // A save's temporary file, whatever happens to it.
      {"/p/.a.txt.kv-1765800000123456789.tmp", kNotifyCreate, ""},
      {"/p/sub/.b.c.kv-1.tmp", kNotifyRename, ""},
      {"/p/.a.txt.kv-x.tmp", kNotifyCreate, "file add .a.txt.kv-x.tmp"},
      {"/p/a.txt.kv-1.tmp", kNotifyCreate, "file add a.txt.kv-1.tmp"},
      {"/p/..kv-1.tmp", kNotifyCreate, "file add ..kv-1.tmp"},
  };
  // Inside .git only index, HEAD, merge and rebase state and refs count; lock files, objects, logs
  // and COMMIT_EDITMSG do not, and a temporary name counts only with a leading dot, a non-empty
  // name and a digit stamp.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Batch b;
    const bool counted = classify({c.path, c.ops}, root, git, b);
    Batch::Taken t = b.take();
    std::string got;
    if (t.git) got = "git";
    for (const auto& f : t.files) got += "file " + std::string(ChangeText(f.change)) + " " + f.path;
    EXPECT_EQ(got, c.want);
    // The returned flag must agree with whether anything reached the batch.
    EXPECT_EQ(counted, !c.want.empty());
  }
}

TEST(Classify, AFileMovedInOverOneTheDaemonReplacesIsAChange) {
  corund::daemon::ReplacedFiles replacing;
  replacing.Note("sub/a.txt");
  Batch b;
  // A create on a path noted as being replaced is reported as a change, while the unnoted b.txt
  // stays an add.
  EXPECT_TRUE(classify({"/p/sub/a.txt", kNotifyCreate}, "/p", "/p/.git", b, &replacing));
  EXPECT_TRUE(classify({"/p/b.txt", kNotifyCreate}, "/p", "/p/.git", b, &replacing));
  Batch::Taken t = b.take();
  ASSERT_EQ(t.files.size(), 2u);
  EXPECT_EQ(ChangeText(t.files[0].change), "change");
  EXPECT_EQ(ChangeText(t.files[1].change), "add");
  // The note is taken by its one rename: a later creation is new again.
  EXPECT_TRUE(classify({"/p/sub/a.txt", kNotifyCreate}, "/p", "/p/.git", b, &replacing));
  EXPECT_EQ(ChangeText(b.take().files.at(0).change), "add");
}

TEST(ResolveGitDir, FindsTheNearestRepositoryAboveOrThroughAGitFile) {
  testutil::ProjectTree t;
  const std::string base = t.base();
  t.Dir("repo/.git");
  t.Dir("repo/sub/project");
  t.Dir("worktree");
  // The gitdir line is read with its surrounding spaces trimmed, and a relative path is resolved
  // against the folder that holds the file.
  t.File("worktree/.git", "  gitdir: ../store/worktrees/w \n");
  t.Dir("abs");
  t.File("abs/.git", "gitdir: " + base + "/store\n");
  t.File("bad/.git", "not a git file");
  t.Dir("none");
  EXPECT_EQ(resolveGitDir(t.Path("repo")), t.Path("repo/.git"));
  EXPECT_EQ(resolveGitDir(t.Path("repo/sub/project")), t.Path("repo/.git"));
  EXPECT_EQ(resolveGitDir(t.Path("worktree")), t.Path("store/worktrees/w"));
  EXPECT_EQ(resolveGitDir(t.Path("abs")), base + "/store");
  // A .git file without a gitdir line gives an empty result rather than a search further up.
  EXPECT_EQ(resolveGitDir(t.Path("bad")), "");
  // No repository anywhere above a folder of the temporary tree (unless the
  // machine keeps one above it, which the search would rightly find).
  if (resolveGitDir(base).empty()) {
    EXPECT_EQ(resolveGitDir(t.Path("none")), "");
  }
}

TEST(AddTreeAt, WalksInLexicalOrderSkippingIgnoredFoldersAndLinks) {
  testutil::ProjectTree t;
  for (const char* d : {"b/z", "b/a", "a", "node_modules/x", "src/build/y", "src/lib", ".git/objects"}) t.Dir(d);
  t.Link("linked", "b");
  testutil::FakeNotifier fake;
  auto n = fake.Factory()();
  ASSERT_TRUE(n.ok());
  const std::string r = t.root();
  // Seven folders are added: the root, a, b and its two children, src and src/lib; node_modules,
  // src/build and .git are skipped, and the link to b is not followed, though b itself is walked.
  EXPECT_EQ(addTreeAt(**n, r, 100), 7);
  EXPECT_EQ(fake.Added(), (std::vector<std::string>{r, r + "/a", r + "/b", r + "/b/a", r + "/b/z", r + "/src",
                                                    r + "/src/lib"}));
}

TEST(AddTreeAt, StopsAtTheLimitAndCountsOnlyWhatWasAdded) {
  testutil::ProjectTree t;
  for (const char* d : {"a", "b", "c", "d"}) t.Dir(d);
  testutil::FakeNotifier fake;
  fake.Refuse(t.Path("b"));
  auto n = fake.Factory()();
  ASSERT_TRUE(n.ok());
  // b is refused and not counted, so the walk goes on to c and stops once three are added, never
  // reaching d.
  EXPECT_EQ(addTreeAt(**n, t.root(), 3), 3);
  EXPECT_EQ(fake.Added(), (std::vector<std::string>{t.root(), t.Path("a"), t.Path("c")}));
  // An ignored name is still walked when it is where the walk starts.
  t.Dir("node_modules/pkg");
  testutil::FakeNotifier again;
  auto m = again.Factory()();
  // Starting at node_modules adds it and its pkg child, 2 in all.
  EXPECT_EQ(addTreeAt(**m, t.Path("node_modules"), 10), 2);
}

}  // namespace
}  // namespace gitwatch
