// The rooted directory: resolution that follows links only while they stay
// beneath the root, and calls that follow none.
#include "platform/rooted_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>

#include "base/format.h"
#include "platform/confined_remove.h"
#include "platform/sys_error.h"
#include "testutil/project_tree.h"

namespace platform {
namespace {

// project/file.txt, project/sub/inner.txt and links of every kind:
//   in -> sub (inside), abs_in -> <root>/sub (absolute, pointing inside),
//   abs_out -> <base>/outside, abs_up -> <root>/sub/../.. (absolute, out),
//   abs_new -> <root>/sub/new.txt (absolute, to nothing yet),
//   abs_chain -> <root>/in (absolute, to a link inside),
//   out -> ../outside, etc -> /etc, up -> .., loop -> loop
class RootedDirTest : public ::testing::Test {
 protected:
  // The whole tree is built before OpenRootedDir is called, so every link already exists when the
  // root is opened; a fixture SetUp runs for each test, so each test starts from this same layout.
  void SetUp() override {
    t.File("file.txt", "hello");
    t.File("sub/inner.txt", "inner");
    t.Outside("secret", "secret");
    t.Link("in", "sub");
    // The absolute targets come from t.Path and t.base, so they name the real root on disk; the
    // resolver has to map abs_in and abs_chain back beneath the root instead of refusing them only
    // for being absolute.
    t.Link("abs_in", t.Path("sub"));
    t.Link("abs_out", t.base() + "/outside");
    t.Link("abs_up", t.Path("sub") + "/../..");
    t.Link("abs_new", t.Path("sub/new.txt"));
    t.Link("abs_chain", t.Path("in"));
    // rel_abs is a relative link that passes through the absolute link abs_in, so one resolution
    // mixes both kinds; the table expects it to land at sub/inner.txt.
    t.Link("sub/rel_abs", "../abs_in/inner.txt");
    t.Link("out", "../outside");
    t.Link("etc", "/etc");
    t.Link("up", "..");
    // A link to itself; following it must end with the "too many levels of symbolic links" error
    // rather than looping.
    t.Link("loop", "loop");
    // If opening fails, the message is printed and the fatal assertion stops SetUp, so the test
    // body does not run with a null dir.
    auto opened = OpenRootedDir(t.root());
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    dir = std::move(*opened);
  }
  testutil::ProjectTree t;
  std::unique_ptr<RootedDir> dir;
};

// Each case gives a path, whether its last component is followed, and one expected value that is a
// resolved path relative to the root, the escapes marker, or an error message.
TEST_F(RootedDirTest, ResolveFollowsLinksOnlyWhileTheyStayBeneathTheRoot) {
  // A marker compared with want; no case expects a resolved path with this text.
  const std::string escapes = "escapes";
  struct Case {
    std::string rel;
    FollowLast follow;
    std::string want;  // the resolved path, "escapes", or the error text
  };
  // Only the last component depends on FollowLast: "out" with kNo stays "out" because the link
  // itself is beneath the root, but "out/new.txt" with kNo escapes because out is an inner
  // component and is always followed. The NUL case is built with explicit lengths 10 and 33 so the
  // byte after "file.txt" survives in both strings.
  const Case cases[] = {
      {"", FollowLast::kYes, ""},
      {".", FollowLast::kYes, ""},
      {"file.txt", FollowLast::kYes, "file.txt"},
      {"./sub//inner.txt", FollowLast::kYes, "sub/inner.txt"},
      {"in/inner.txt", FollowLast::kYes, "sub/inner.txt"},
      {"in", FollowLast::kYes, "sub"},
      {"in", FollowLast::kNo, "in"},
      // What does not exist yet resolves through its existing parent.
      {"in/new/deeper.txt", FollowLast::kYes, "sub/new/deeper.txt"},
      {"missing/x", FollowLast::kYes, "missing/x"},
      {"sub/../file.txt", FollowLast::kYes, "file.txt"},
      // An absolute link is judged by where it leads.
      {"abs_in/inner.txt", FollowLast::kYes, "sub/inner.txt"},
      {"abs_in", FollowLast::kYes, "sub"},
      {"abs_in", FollowLast::kNo, "abs_in"},
      {"abs_in/../file.txt", FollowLast::kYes, "file.txt"},
      {"abs_in/new/deeper.txt", FollowLast::kYes, "sub/new/deeper.txt"},
      {"abs_chain/inner.txt", FollowLast::kYes, "sub/inner.txt"},
      {"sub/rel_abs", FollowLast::kYes, "sub/inner.txt"},
      {"abs_new", FollowLast::kYes, "sub/new.txt"},
      {"abs_out/secret", FollowLast::kYes, escapes},
      {"abs_out", FollowLast::kYes, escapes},
      {"abs_out/new.txt", FollowLast::kNo, escapes},
      {"abs_up/outside/secret", FollowLast::kYes, escapes},
      {"abs_in/../../outside/secret", FollowLast::kYes, escapes},
      {"out/secret", FollowLast::kYes, escapes},
      {"out", FollowLast::kYes, escapes},
      {"out", FollowLast::kNo, "out"},
      {"out/new.txt", FollowLast::kNo, escapes},
      {"etc/passwd", FollowLast::kYes, escapes},
      {"up/outside/secret", FollowLast::kYes, escapes},
      {"../outside/secret", FollowLast::kYes, escapes},
      {"/etc/passwd", FollowLast::kYes, escapes},
      {"file.txt/x", FollowLast::kYes, "open file.txt/x: not a directory"},
      {"loop", FollowLast::kYes, "open loop: too many levels of symbolic links"},
      // The system calls would stop at a NUL and act on another name.
      {std::string("file.txt\0x", 10), FollowLast::kYes, std::string("open file.txt\0x: invalid argument", 33)},
  };
  for (const Case& c : cases) {
    // Several cases share a path, so the trace carries the follow mode as well to tell them apart.
    SCOPED_TRACE(c.rel + (c.follow == FollowLast::kYes ? " (follow)" : " (no follow)"));
    auto got = dir->Resolve(c.rel, c.follow);
    if (c.want == escapes) {
      // The streamed *got is only evaluated when the assertion fails, that is when got holds a
      // value, so the dereference is valid there.
      ASSERT_FALSE(got.ok()) << *got;
      // Both the error's identity and its text are checked, so a wrapper that keeps one but
      // changes the other still fails the case.
      EXPECT_TRUE(got.error().Is(ErrEscapesFromParent())) << got.error().Message();
      EXPECT_NE(got.error().Message().find("path escapes from parent"), std::string::npos);
    } else {
      // On failure the error message is compared instead of the value, so one column covers
      // successful paths and error texts alike.
      EXPECT_EQ(got.ok() ? *got : got.error().Message(), c.want);
    }
  }
}

TEST_F(RootedDirTest, ResolvedPathsWorkWhenTheRootIsReachedThroughALink) {
  t.Link("../root_link", t.root());
  auto opened = OpenRootedDir(t.base() + "/root_link");
  ASSERT_TRUE(opened.ok());
  // The result is relative to the root whichever path was used to open it, so reaching the root
  // through a link does not change "sub/inner.txt".
  auto got = (*opened)->Resolve("in/inner.txt", FollowLast::kYes);
  EXPECT_EQ(got.ok() ? *got : got.error().Message(), "sub/inner.txt");
  EXPECT_FALSE(OpenRootedDir(t.base() + "/no_such").ok());
}

// Every call below passes a link as an inner or final component, and each must fail with ELOOP
// instead of acting on the link's target.
TEST_F(RootedDirTest, CallsFollowNoLinkAnywhereInThePath) {
  struct Case {
    const char* what;
    base::Error err;
  };
  // The calls run while the array is built, in order and before any check; CreateFile, Mkdir and
  // Rename already return a base::Error, the others are unwrapped with error().
  const Case cases[] = {
      {"ReadFile through a link", dir->ReadFile("in/inner.txt", 100).error()},
      {"ReadFile of a link", dir->ReadFile("etc", 100).error()},
      {"ReadDir of a link", dir->ReadDir("in").error()},
      {"Lstat through a link", dir->Lstat("in/inner.txt").error()},
      {"CreateFile through a link", dir->CreateFile("in/new.txt", "x", 0600)},
      {"Mkdir through a link", dir->Mkdir("out/new", 0700)},
      {"Rename through a link", dir->Rename("file.txt", "out/file.txt", true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A call that succeeded leaves an empty error, and the fatal assertion stops the loop there.
    ASSERT_TRUE(c.err);
    EXPECT_EQ(ErrnoOf(c.err), ELOOP) << c.err.Message();
  }
  // The refused calls changed nothing: no file appeared behind in, and file.txt was not moved out
  // through the out link.
  EXPECT_FALSE(t.Exists("sub/new.txt"));
  EXPECT_TRUE(t.Exists("file.txt"));
  // Lstat of the link itself has no link before it, so it succeeds and reports the entry as a
  // link.
  auto link = dir->Lstat("in");
  ASSERT_TRUE(link.ok());
  EXPECT_EQ(link->kind, FileKind::kLink);
}

TEST_F(RootedDirTest, ANameWithANulByteNamesNothing) {
  // Each would otherwise act on "file.txt" or "sub", the name before the NUL.
  const std::string file("file.txt\0.bak", 13), folder("sub\0x", 5);
  // Rename is tried with the NUL in the source and in the destination; every call must fail with
  // EINVAL.
  const base::Error errs[] = {
      dir->Lstat(file).error(),          dir->ReadFile(file, 10).error(), dir->ReadDir(folder).error(),
      dir->CreateFile(file, "x", 0600), dir->Rename(file, "moved", true), dir->Rename("file.txt", file, true),
      dir->Mkdir(folder, 0700),         dir->Remove(file),
  };
  for (const base::Error& err : errs) EXPECT_EQ(ErrnoOf(err), EINVAL) << err.Message();
  // Unchanged contents and no "moved" entry show that no call fell back to the name before the
  // NUL.
  EXPECT_EQ(t.Read("file.txt"), "hello");
  EXPECT_FALSE(t.Exists("moved"));
}

TEST_F(RootedDirTest, ReadsListsAndDescribesEntries) {
  auto data = dir->ReadFile("file.txt", 1 << 20);
  EXPECT_EQ(data.ok() ? *data : data.error().Message(), "hello");
  auto head = dir->ReadFile("file.txt", 3);
  EXPECT_EQ(head.ok() ? *head : head.error().Message(), "hel");
  auto missing = dir->ReadFile("nope.txt", 10);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(base::ErrNotExist()));
  // The message takes the form "<operation> <relative path>: <system error text>", the same form
  // as the resolve errors in the first test.
  EXPECT_EQ(missing.error().Message(), "open nope.txt: no such file or directory");

  auto info = dir->Lstat("file.txt");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->kind, FileKind::kFile);
  EXPECT_EQ(info->size, 5);
  struct stat st {};
  ASSERT_EQ(::stat(t.Path("file.txt").c_str(), &st), 0);
  // Nanoseconds are seconds times 1e9 plus the nanosecond part; for example 2 s and 5 ns give
  // 2000000005.
  EXPECT_EQ(info->mtime_ns, int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec);
  // The empty path names the root itself.
  auto root = dir->Lstat("");
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(root->kind, FileKind::kDir);

  auto entries = dir->ReadDir("");
  ASSERT_TRUE(entries.ok());
  std::map<std::string, std::pair<FileKind, int64_t>> seen;
  for (const auto& e : *entries) seen[e.name] = {e.kind, e.size};
  // Twelve entries: file.txt, sub and the ten top-level links from SetUp. sub/rel_abs lives inside
  // sub, and the links are listed as entries of their own, not followed.
  EXPECT_EQ(seen.size(), 12u);
  EXPECT_EQ(seen["file.txt"], std::make_pair(FileKind::kFile, int64_t{5}));
  EXPECT_EQ(seen["sub"].first, FileKind::kDir);
  EXPECT_EQ(seen["in"].first, FileKind::kLink);
}

// Opening a FIFO for reading blocks until a writer appears, so ReadFile must refuse it with "not a
// regular file" and return.
TEST_F(RootedDirTest, APipeInTheTreeIsRefusedWithoutBlocking) {
  ASSERT_EQ(::mkfifo(t.Path("pipe").c_str(), 0600), 0);
  auto got = dir->ReadFile("pipe", 10);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "read pipe: not a regular file");
}

TEST_F(RootedDirTest, WritesRenamesAndRemoves) {
  // The mode is kept exactly, whatever the umask.
  const mode_t old_mask = ::umask(077);
  ASSERT_FALSE(dir->CreateFile("sub/new.txt", "new", 0644));
  ::umask(old_mask);
  EXPECT_EQ(t.Read("sub/new.txt"), "new");
  struct stat st {};
  ASSERT_EQ(::stat(t.Path("sub/new.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // CreateFile never replaces an existing file; a second create of the same name fails with
  // EEXIST.
  EXPECT_EQ(ErrnoOf(dir->CreateFile("sub/new.txt", "again", 0600)), EEXIST);

  EXPECT_EQ(ErrnoOf(dir->Rename("sub/new.txt", "file.txt", false)), EEXIST);
  EXPECT_EQ(t.Read("file.txt"), "hello");
  ASSERT_FALSE(dir->Rename("sub/new.txt", "file.txt", true));
  EXPECT_EQ(t.Read("file.txt"), "new");

  ASSERT_FALSE(dir->Mkdir("made", 0700));
  EXPECT_EQ(ErrnoOf(dir->Mkdir("made", 0700)), EEXIST);
  // Mkdir does not create missing parents, so a path under a missing folder fails with ENOENT.
  EXPECT_EQ(ErrnoOf(dir->Mkdir("missing/made", 0700)), ENOENT);

  // A link goes, what it points to stays.
  ASSERT_FALSE(dir->Remove("out"));
  EXPECT_FALSE(t.Exists("out"));
  EXPECT_TRUE(std::filesystem::exists(t.base() + "/outside/secret"));
  // A folder that still has entries is refused with ErrFolderNotEmpty; the empty folder "made" is
  // then removed.
  EXPECT_TRUE(dir->Remove("sub").Is(ErrFolderNotEmpty()));
  ASSERT_FALSE(dir->Remove("made"));
  EXPECT_FALSE(t.Exists("made"));
}

TEST(HeldOpenElsewhere, OnlyBusyAndTextBusyMeanAnotherProgramHoldsTheFile) {
  // Only the errno values EBUSY and ETXTBSY count, and they are still found when wrapped through
  // %w; another errno, or an error with no errno at all, gives false.
  EXPECT_TRUE(HeldOpenElsewhere(SysError("rename a", EBUSY)));
  EXPECT_TRUE(HeldOpenElsewhere(base::Errorf("write x: %w", SysError("open x", ETXTBSY))));
  EXPECT_FALSE(HeldOpenElsewhere(SysError("open x", EACCES)));
  EXPECT_FALSE(HeldOpenElsewhere(base::Error::New("busy")));
}

}  // namespace
}  // namespace platform
