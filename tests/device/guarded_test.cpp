// What keeps git's internals and the credentials out of the web's reach
// under every name that reaches them: control characters, other spellings
// of ".git", links, second names of a file, folders that hold such places,
// and the sequence that once planted a hook git then ran.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "device/dispatch.h"
#include "device/paths.h"
#include "fs_summary.h"
#include "testutil/project_tree.h"

namespace device {
// Named apart: the suite's files are compiled together.
namespace guarded {
namespace {

using device::testing::Summary;

const std::string kEscape = "path escapes project root";
const std::string kDenied = "path is not available from the web: it holds credentials or git internals";

// A repository's folder, credentials, a worktree whose .git is a file and
// a nested repository, with links to .git written both ways.
std::unique_ptr<testutil::ProjectTree> Project() {
  auto t = std::make_unique<testutil::ProjectTree>();
  t->File("a.txt", "a");
  t->File(".git/HEAD", "ref: refs/heads/main\n");
  t->File(".git/config", "[core]\n");
  t->File(".git/hooks/pre-commit.sample", "#!/bin/sh\n");
  t->File(".ssh/id_rsa", "KEY");
  t->File(".netrc", "machine example.com password secret\n");
  t->File("wt/.git", "gitdir: ../.git/worktrees/wt\n");
  t->File("nested/lib/.git/HEAD", "ref: refs/heads/main\n");
  t->File("nested/lib/code.c", "int x;\n");
  t->Link("g", ".git");
  t->Link("absgit", t->Path(".git"));
  return t;
}

FsRequest On(const std::string& op, const std::string& path) {
  FsRequest r;
  r.Op = op;
  r.RelPath = path;
  r.Content = "written";
  r.Data.data = "written";
  return r;
}
FsRequest Move(const std::string& from, const std::string& to) {
  FsRequest r = On("move", "");
  r.From = from;
  r.To = to;
  return r;
}
std::string Outcome(const FsResponse& a) { return a.OK ? "ok" : a.Error; }

// What must be left as it was, whatever was asked.
void ExpectUntouched(const testutil::ProjectTree& t) {
  EXPECT_EQ(t.Read(".ssh/id_rsa"), "KEY");
  EXPECT_EQ(t.Read(".netrc"), "machine example.com password secret\n");
  EXPECT_EQ(t.Read(".git/config"), "[core]\n");
  EXPECT_EQ(t.Read(".git/HEAD"), "ref: refs/heads/main\n");
  EXPECT_EQ(t.Read(".git/hooks/pre-commit.sample"), "#!/bin/sh\n");
  EXPECT_FALSE(t.Exists(".git/hooks/pre-commit"));
  EXPECT_EQ(t.Read("wt/.git"), "gitdir: ../.git/worktrees/wt\n");
  EXPECT_TRUE(t.Exists("nested/lib/.git/HEAD"));
  EXPECT_TRUE(std::filesystem::exists(t.base() + "/outside"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t.base()), {}), 2);
}

// Every operation on one path, as a request.
const std::function<FsRequest(const std::string&)> kEveryUse[] = {
    [](auto& p) { return On("tree", p); },       [](auto& p) { return On("read", p); },
    [](auto& p) { return On("readBytes", p); },  [](auto& p) { return On("write", p); },
    [](auto& p) { return On("writeBytes", p); }, [](auto& p) { return On("delete", p); },
    [](auto& p) { return On("mkdir", p); },      [](auto& p) { return Move(p, "moved"); },
    [](auto& p) { return Move("a.txt", p); },
};

TEST(Guarded, AControlCharacterInAPathIsRefusedByEveryOperation) {
  const std::string shapes[] = {
      std::string(".ssh\0", 5),         std::string(".netrc\0.txt", 11), std::string(".git/hooks\0", 11),
      std::string("a.txt\0/../x", 11), ".netrc\n",                         "..\n/outside",
      ".ssh\r",                         "a\tb",                            std::string("\x7f.netrc"),
      "sub/\x1b[0m",
  };
  for (const std::string& path : shapes) {
    for (const auto& use : kEveryUse) {
      auto t = Project();
      const FsRequest req = use(path);
      SCOPED_TRACE(req.Op + " " + ::testing::PrintToString(path));
      EXPECT_EQ(Outcome(Dispatch(t->root(), req)), kEscape);
      ExpectUntouched(*t);
      EXPECT_TRUE(t->Exists("a.txt"));
      EXPECT_FALSE(t->Exists("moved"));
    }
  }
}

TEST(Guarded, NothingOfAGitFolderIsChangedUnderAnyName) {
  // Every name below reaches a ".git" (or lies in one) by a spelling some
  // file system folds together, a link, or a path that cleans to it.
  const std::string names[] = {
      ".git",       ".git/",          "./.git",          ".GIT",        ".Git/HEAD",      ".git.",
      ".git ",      "GIT~1",          ".g\u200cit",      "g",           "g/HEAD",         "absgit/HEAD",
      ".git/objects/x", "wt/.git",    "nested/lib/.git", "sub/.git",    "g/new-folder",   "absgit",
  };
  for (const std::string& name : names) {
    auto t = Project();
    SCOPED_TRACE(name);
    EXPECT_EQ(Outcome(Dispatch(t->root(), On("write", name))), kDenied);
    EXPECT_EQ(Outcome(Dispatch(t->root(), On("writeBytes", name))), kDenied);
    EXPECT_EQ(Outcome(Dispatch(t->root(), On("mkdir", name))), kDenied);
    if (name == "g" || name == "absgit") {
      // The link itself is what a move or delete takes: .git stays.
      EXPECT_EQ(Outcome(Dispatch(t->root(), Move("a.txt", name))), "destination exists");
    } else {
      EXPECT_EQ(Outcome(Dispatch(t->root(), Move("a.txt", name))), kDenied);
      EXPECT_EQ(Outcome(Dispatch(t->root(), Move(name, "moved"))), kDenied);
      EXPECT_EQ(Outcome(Dispatch(t->root(), On("delete", name))), kDenied);
    }
    ExpectUntouched(*t);
    EXPECT_TRUE(t->Exists("a.txt"));
  }
}

TEST(Guarded, AFolderHoldingAGuardedPlaceIsNeitherMovedNorDeleted) {
  auto t = Project();
  t->File("home/.ssh/known_hosts", "host\n");
  t->File("plain/x.txt", "x");
  for (const char* folder : {"nested", "nested/lib", "wt", "home"}) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(Outcome(Dispatch(t->root(), Move(folder, "moved"))), kDenied);
    EXPECT_EQ(Outcome(Dispatch(t->root(), On("delete", folder))), kDenied);
  }
  ExpectUntouched(*t);
  EXPECT_EQ(t->Read("home/.ssh/known_hosts"), "host\n");
  // One that holds none still is.
  EXPECT_EQ(Summary(Dispatch(t->root(), Move("plain", "plainer"))), "ok");
  EXPECT_EQ(Summary(Dispatch(t->root(), On("delete", "plainer"))), "ok");
  EXPECT_FALSE(t->Exists("plainer"));
}

TEST(Guarded, TheHookSequenceStopsAtItsFirstStep) {
  auto t = Project();
  const std::string root = t->root();
  EXPECT_EQ(Outcome(Dispatch(root, Move(".git", "g2"))), kDenied);
  EXPECT_FALSE(t->Exists("g2"));
  // Had it moved, none of the rest would either.
  EXPECT_EQ(Outcome(Dispatch(root, On("read", "g/config"))), kDenied);
  EXPECT_EQ(Outcome(Dispatch(root, On("write", "g/hooks/pre-commit.sample"))), kDenied);
  EXPECT_EQ(Outcome(Dispatch(root, Move("g/hooks/pre-commit.sample", "g/hooks/pre-commit"))), kDenied);
  // A planted folder cannot become a repository's either.
  EXPECT_EQ(Summary(Dispatch(root, On("write", "evil/hooks/pre-commit"))), "ok created");
  EXPECT_EQ(Outcome(Dispatch(root, Move("evil", "sub/.git"))), kDenied);
  EXPECT_EQ(Outcome(Dispatch(root, Move("evil", ".GIT"))), kDenied);
  ExpectUntouched(*t);
  // What the table leaves open to reading stays open.
  EXPECT_EQ(Dispatch(root, On("read", ".git/HEAD")).Content, "ref: refs/heads/main\n");
  EXPECT_EQ(Dispatch(root, On("read", "g/HEAD")).Content, "ref: refs/heads/main\n");
  EXPECT_EQ(Summary(Dispatch(root, On("tree", ".git"))), "ok entries=[.git/HEAD:21]");
}

TEST(Guarded, ASecondNameOfADeniedFileIsRefused) {
  auto t = Project();
  t->Dir("sub");
  ASSERT_EQ(::link(t->Path(".git/config").c_str(), t->Path("cfg").c_str()), 0);
  ASSERT_EQ(::link(t->Path(".ssh/id_rsa").c_str(), t->Path("sub/key").c_str()), 0);
  for (const char* name : {"cfg", "sub/key"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Outcome(Dispatch(t->root(), On("read", name))), kDenied);
    EXPECT_EQ(Outcome(Dispatch(t->root(), On("readBytes", name))), kDenied);
  }
  ExpectUntouched(*t);
  // A file with a second name elsewhere is read as any other.
  ASSERT_EQ(::link(t->Path("a.txt").c_str(), t->Path("a2.txt").c_str()), 0);
  EXPECT_EQ(Dispatch(t->root(), On("read", "a2.txt")).Content, "a");
}

TEST(FoldSegment, NamesFileSystemsTakeForTheSameAreOne) {
  struct Case {
    std::string segment, want;
  };
  const Case cases[] = {
      {".GIT", ".git"},        {".git.", ".git"},   {".git . .", ".git"},   {"GIT~1", ".git"},
      {"git~12", ".git"},      {".g\u200cit", ".git"}, {"\ufeff.ssh", ".ssh"}, {".\u017fsh", ".ssh"},
      {".\u212aube", ".kube"}, {"NETRC~1", ".netrc"}, {"README~1", "readme~1"}, {".github", ".github"},
      {"a.txt", "a.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(foldSegment(c.segment), c.want) << c.segment;
  EXPECT_TRUE(deniedPath("Work/.SSH./id_rsa"));
  EXPECT_TRUE(deniedPath("x/GIT~1/hooks/pre-commit"));
  EXPECT_FALSE(deniedPath(".git/HEAD"));
  EXPECT_TRUE(deniedPath("home/.netrc/x"));
  EXPECT_FALSE(deniedPath("home/.netrc.d/x"));
  EXPECT_TRUE(gitInternalPath("sub/.Git /HEAD"));
  EXPECT_FALSE(gitInternalPath(".gitignore"));
  EXPECT_FALSE(gitInternalPath(".github/workflows/ci.yml"));
}

}  // namespace
}  // namespace guarded
}  // namespace device
