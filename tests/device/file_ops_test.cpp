// The eight file operations through Dispatch on a real project folder:
// limits, time checks, the tree's skip list, and what each failure answers.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "device/dispatch.h"
#include "fs_summary.h"
#include "testutil/faulty_rooted_dir.h"
#include "testutil/project_tree.h"

namespace device {
namespace {

using testing::Summary;

constexpr double kFileTime = 1700000000.5;  // the time every fixture file is given

// Sets both access and modification time without following a final link. The seconds are split
// into whole seconds and nanoseconds, so 1700000000.5 becomes tv_sec 1700000000 and tv_nsec
// 500000000.
void SetTime(const std::string& path, double seconds) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(seconds);
  ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>((seconds - static_cast<double>(ts[0].tv_sec)) * 1e9);
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
}

// Every request carries the ReqID q, so the table test can check that each answer echoes it back.
FsRequest Req(std::string op, std::string rel = "") {
  FsRequest r;
  r.ReqID = "q";
  r.Op = std::move(op);
  r.RelPath = std::move(rel);
  return r;
}

// A project whose file names tell their content: text.txt, big (2,000,000
// bytes of "a"), bigger (2,000,001), nul9000 (a NUL at 9,000, else ASCII),
// nul100, latin1 (an invalid byte after 8,192), empty, huge (10,485,761
// bytes), and the folders a tree lists or leaves out. Each case gets a
// fresh one; the big files are hard links to one set made for the suite.
class FileOpsTest : public ::testing::Test {
 protected:
  // big_ is a raw pointer created here and deleted in TearDownTestSuite, so Fixture may only run
  // between these two calls.
  static void SetUpTestSuite() {
    big_ = new testutil::ProjectTree();
    big_->File("big", std::string(2'000'000, 'a'));
    big_->File("bigger", std::string(2'000'001, 'a'));
    big_->File("huge", std::string(10'485'761, 'h'));
  }
  static void TearDownTestSuite() {
    delete big_;
    big_ = nullptr;
  }

  static std::unique_ptr<testutil::ProjectTree> Fixture() {
    auto t = std::make_unique<testutil::ProjectTree>();
    // create_hard_link throws on failure, which fails the test; it needs big_ and the new tree on
    // one file system.
    for (const char* f : {"big", "bigger", "huge"})
      std::filesystem::create_hard_link(big_->Path(f), t->Path(f));
    t->File("text.txt", "hello");
    // These three files are 10,000 bytes each with one byte changed. The table shows that a NUL at
    // 100 marks the file binary while a NUL at 9,000 does not. A 0xe9 byte at 9,000 still marks
    // latin1 nonUtf8, so the binary check looks only at a leading window while the UTF-8 check
    // covers the whole file.
    std::string nul9000(10'000, 'a');
    nul9000[9'000] = '\0';
    t->File("nul9000", nul9000);
    std::string nul100(10'000, 'a');
    nul100[100] = '\0';
    t->File("nul100", nul100);
    std::string latin1(10'000, 'a');
    latin1[9'000] = '\xe9';
    t->File("latin1", latin1);
    t->File("empty", "");
    t->File("docs/a.md", "# a");
    t->Dir("docs/emptydir");
    t->File(".git/HEAD", "ref: refs/heads/main\n");
    t->File(".git/config", "[core]\n");
    t->File(".git/hooks/pre-commit", "#!/bin/sh\n");
    t->File("node_modules/pkg/index.js", "x");
    t->File("src/build/out.o", "x");
    t->File(".netrc", "machine x");
    t->File(".netrc.bak", "old");
    // Times are set after all the writes, so each listed file carries kFileTime; the folders and
    // skip-list files keep the time they were made.
    for (const char* f : {"text.txt", "big", "bigger", "nul9000", "nul100", "latin1", "empty", "huge", "docs/a.md"})
      SetTime(t->Path(f), kFileTime);
    return t;
  }

  void SetUp() override { tree_ = Fixture(); }
  // Run works on the tree made in SetUp, while the table test builds its own tree for each case.
  FsResponse Run(const FsRequest& r) { return Dispatch(tree_->root(), r); }
  const testutil::ProjectTree& t() const { return *tree_; }

 private:
  static testutil::ProjectTree* big_;
  std::unique_ptr<testutil::ProjectTree> tree_;
};

testutil::ProjectTree* FileOpsTest::big_ = nullptr;

// The answer's summary with a temporary file's time replaced by N.
std::string Stable(const FsResponse& a) {
  // The write-to-folder case shows temporary names of the form .<name>.kv-<part>.tmp. The part
  // between .kv- and .tmp differs on each run, so it becomes N and the expected summary can be
  // fixed. Only the first such name is replaced.
  std::string summary = Summary(a);
  if (size_t at = summary.find(".kv-"); at != std::string::npos)
    summary.replace(at + 4, summary.find(".tmp", at) - at - 4, "N");
  return summary;
}

// Looks only at dir itself, not its subfolders, for any entry whose name holds .kv-.
bool HoldsTemporaryFile(const std::string& dir) {
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().find(".kv-") != std::string::npos) return true;
  return false;
}

// Each case runs on a new Fixture, so a write, move or delete in one case cannot change what the
// next one sees.
TEST_F(FileOpsTest, EachOperationAnswersItsEdgeCases) {
  auto read = [](std::string rel) { return Req("read", std::move(rel)); };
  // With IfMtime equal to the file's time, readBytes answers notModified with the size and no
  // data; a millisecond earlier, it sends the bytes.
  auto bytes_if = [](std::string rel, std::optional<double> if_mtime) {
    FsRequest r = Req("readBytes", std::move(rel));
    r.IfMtime = if_mtime;
    return r;
  };
  // A write goes through when the file's time is at most one second past ExpectedMtime. Expecting
  // kFileTime - 1.0 succeeds, kFileTime - 1.001 is stale, and any later expectation passes.
  auto write = [](std::string rel, std::optional<double> expected) {
    FsRequest r = Req("write", std::move(rel));
    r.Content = "new text";
    r.ExpectedMtime = expected;
    return r;
  };
  // Only the byte count matters here; the data is n copies of b.
  auto write_bytes = [](std::string rel, size_t n) {
    FsRequest r = Req("writeBytes", std::move(rel));
    r.Data.data = std::string(n, 'b');
    return r;
  };
  auto move = [](std::string from, std::string to) {
    FsRequest r = Req("move");
    r.From = std::move(from);
    r.To = std::move(to);
    return r;
  };
  struct Case {
    const char* name;
    FsRequest req;
    std::string want;  // Summary of the answer
  };
  // Writes, deletes and moves of the root, and names that climb out of it, all share this answer;
  // mkdir of the root succeeds instead.
  const std::string escape = "fail error=path escapes project root";
  // The limits the cases pin down: read returns text up to 2,000,000 bytes, so big comes back
  // whole and bigger only as truncated. readBytes refuses 10,485,761 bytes, one past 10 MiB, while
  // writeBytes accepts exactly 10,485,760. writeBytes checks the size before the path, so ../x
  // reports tooLarge rather than an escape.
  const Case cases[] = {
      {"tree of the root leaves out the skip list and denied files", Req("tree"),
       "ok entries=[.netrc.bak:3 big:2000000 bigger:2000001 docs/ empty:0 huge:10485761 latin1:10000 nul100:10000 "
       "nul9000:10000 src/ text.txt:5]"},
      {"tree of a skipped folder asked for directly", Req("tree", "node_modules"), "ok entries=[node_modules/pkg/]"},
      {"tree of .git without hooks and config", Req("tree", ".git"), "ok entries=[.git/HEAD:21]"},
      {"tree of a nested skipped name", Req("tree", "src"), "ok entries=[]"},
      {"tree of an empty folder", Req("tree", "docs/emptydir"), "ok entries=[]"},
      {"tree of a missing folder", Req("tree", "nope"), "fail error=directory not found notFound"},
      {"tree with a backslash path", Req("tree", "\\docs\\"), "ok entries=[docs/a.md:3 docs/emptydir/]"},

      {"read of a text file", read("text.txt"), "ok content=5B sniffed"},
      {"read at the text limit", read("big"), "ok content=2000000B sniffed"},
      {"read past the text limit", read("bigger"), "ok truncated sniffed"},
      {"read with a NUL past the sniff window", read("nul9000"), "ok content=10000B sniffed"},
      {"read with a NUL inside the sniff window", read("nul100"), "ok sniffed binary"},
      {"read of invalid UTF-8 past the sniff window", read("latin1"), "ok sniffed nonUtf8"},
      {"read of an empty file", read("empty"), "ok sniffed"},
      {"read of a folder", read("docs"), "fail error=path is a directory"},
      {"read of the root", read(""), "fail error=path is a directory"},
      {"read of a missing file", read("nope.txt"), "fail error=file not found notFound"},
      {"read of a denied file", read(".netrc"),
       "fail error=path is not available from the web: it holds credentials or git internals"},

      {"readBytes", bytes_if("text.txt", std::nullopt), "ok data=5B size=5"},
      {"readBytes not modified", bytes_if("text.txt", kFileTime), "ok size=5 notModified"},
      {"readBytes modified", bytes_if("text.txt", kFileTime - 0.001), "ok data=5B size=5"},
      {"readBytes of an empty file", bytes_if("empty", std::nullopt), "ok"},
      {"readBytes past the byte limit", bytes_if("huge", std::nullopt),
       "fail error=file is larger than 10 MB size=10485761 tooLarge"},

      {"write exactly the slack after the file's time", write("text.txt", kFileTime - 1.0), "ok"},
      {"write a millisecond past the slack", write("text.txt", kFileTime - 1.001), "fail error=stale mtime conflict"},
      {"write over an older expectation", write("text.txt", kFileTime + 60), "ok"},
      {"write without an expectation", write("docs/a.md", std::nullopt), "ok"},
      {"write to a new path in new folders", write("new/dir/file.txt", std::nullopt), "ok created"},
      {"write to the root", write("", std::nullopt), escape},
      {"write to a folder", write("docs", std::nullopt), "fail error=rename .docs.kv-N.tmp to docs: is a directory"},
      {"write below a file", write("text.txt/x", std::nullopt), "fail error=open text.txt/x: not a directory"},

      {"writeBytes at the byte limit", write_bytes("bytes.bin", 10'485'760), "ok created"},
      {"writeBytes past the byte limit, before the path", write_bytes("../x", 10'485'761),
       "fail error=file is larger than 10 MB tooLarge"},
      {"writeBytes to a stale file", [&] {
         // An expectation two seconds before the file's time is past the one-second slack, so
         // writeBytes checks staleness just as write does.
         FsRequest r = write_bytes("text.txt", 3);
         r.ExpectedMtime = kFileTime - 2;
         return r;
       }(),
       "fail error=stale mtime conflict"},

      {"delete of a missing path", Req("delete", "nope/deeper"), "ok"},
      {"delete of the root", Req("delete", "."), escape},
      {"delete of a denied path", Req("delete", ".git/hooks"),
       "fail error=path is not available from the web: it holds credentials or git internals"},

      {"move onto an existing file", move("text.txt", "empty"), "fail error=destination exists conflict"},
      {"move into a missing folder", move("text.txt", "nope/text.txt"), "fail error=source not found notFound"},
      {"move of a missing source", move("nope.txt", "there.txt"), "fail error=source not found notFound"},
      {"move of the root", move(".", "x"), escape},
      {"move onto a denied name", move("text.txt", "home/.netrc"),
       "fail error=path is not available from the web: it holds credentials or git internals"},
      {"move to an escaping name", move("text.txt", "a/../../x"), escape},

      {"mkdir of an existing folder", Req("mkdir", "docs"), "ok"},
      {"mkdir of the root", Req("mkdir", "."), "ok"},
      {"mkdir with a file in the way", Req("mkdir", "text.txt/sub"), "fail error=open text.txt/sub: not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This per-case tree shadows the tree_ built in SetUp, which this test does not use.
    auto project = Fixture();
    FsResponse got = Dispatch(project->root(), c.req);
    EXPECT_EQ(Stable(got), c.want);
    EXPECT_EQ(got.ReqID, "q");
    // Checked after failures too: a failing write must also remove its temporary file.
    EXPECT_FALSE(HoldsTemporaryFile(project->root()));
  }
}

TEST_F(FileOpsTest, WritesReplaceTheFileAndKeepItsMode) {
  // The unusual mode is set before the write, so the test can see that the replaced file carries
  // over the old file's mode.
  ASSERT_EQ(::chmod(t().Path("text.txt").c_str(), 0751), 0);
  FsRequest w = Req("write", "text.txt");
  w.Content = "replaced";
  FsResponse a = Run(w);
  EXPECT_EQ(Summary(a), "ok");
  EXPECT_EQ(t().Read("text.txt"), "replaced");
  struct stat st {};
  ASSERT_EQ(::stat(t().Path("text.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  // The answer's Mtime must equal the file's time on disk, passed to mtimeOf as whole nanoseconds.
  EXPECT_EQ(a.Mtime, mtimeOf(int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec));

  FsRequest wb = Req("writeBytes", "new/blob.bin");
  wb.Data.data = std::string("\x00\x01", 2);
  EXPECT_EQ(Summary(Run(wb)), "ok created");
  EXPECT_EQ(t().Read("new/blob.bin"), std::string("\x00\x01", 2));
  ASSERT_EQ(::stat(t().Path("new/blob.bin").c_str(), &st), 0);
  // A file that writeBytes creates gets mode 0600, and a folder made for it gets 0700.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(t().Path("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // No temporary file is left beside either.
  EXPECT_FALSE(HoldsTemporaryFile(t().root()));
  EXPECT_FALSE(HoldsTemporaryFile(t().Path("new")));
}

TEST_F(FileOpsTest, DeleteRemovesATreeAndMoveAndMkdirChangeIt) {
  t().File("tree/a/b/c.txt", "x");
  // One link points into docs and one points outside the project, so the delete shows that it
  // removes links without following them.
  t().Link("tree/a/link", "../../docs");
  t().Link("tree/out", t().base() + "/outside");
  t().Outside("keep.txt", "keep");
  EXPECT_EQ(Summary(Run(Req("delete", "tree"))), "ok");
  EXPECT_FALSE(t().Exists("tree"));
  // Links in the tree went; what they pointed to stayed.
  EXPECT_TRUE(t().Exists("docs/a.md"));
  EXPECT_TRUE(std::filesystem::exists(t().base() + "/outside/keep.txt"));

  FsRequest m = Req("move");
  m.From = "docs";
  m.To = "papers/docs";
  // move makes no parent folders: a missing destination folder is reported as source not found,
  // the same answer as for a missing source.
  EXPECT_EQ(Summary(Run(m)), "fail error=source not found notFound");
  // mkdir creates every missing level, after which the same move succeeds.
  EXPECT_EQ(Summary(Run(Req("mkdir", "papers/deep/er"))), "ok");
  m.To = "papers/deep/er/docs";
  EXPECT_EQ(Summary(Run(m)), "ok");
  EXPECT_EQ(t().Read("papers/deep/er/docs/a.md"), "# a");
  EXPECT_FALSE(t().Exists("docs"));
}

// FaultyRootedDir makes a named call fail with a chosen errno. EBUSY or ETXTBSY on the final
// rename, and EBUSY on a read or remove, become a locked answer. Other errors, such as ENOSPC or
// EACCES, are reported with the call's name and the temporary file's name instead.
TEST_F(FileOpsTest, AFileHeldByAnotherProgramIsReportedLockedAndLeftAsItWas) {
  using Faults = testutil::FaultyRootedDir::Faults;
  struct Case {
    const char* name;
    Faults faults;
    FsRequest req;
    std::string want;
  };
  FsRequest w = Req("write", "text.txt");
  w.Content = "new";
  FsRequest wb = Req("writeBytes", "text.txt");
  wb.Data.data = "new";
  FsRequest wb_new = Req("writeBytes", "fresh.txt");
  wb_new.Data.data = "new";
  // Read answers add their own fields to this text, such as sniffed or size=5, so those cases
  // spell out the whole expected summary.
  const std::string locked = "fail error=file is open in another program locked";
  const Case cases[] = {
      {"write whose rename finds the target held", {{"Rename", EBUSY}}, w, locked},
      {"writeBytes whose rename finds the target held", {{"Rename", ETXTBSY}}, wb, locked},
      {"write on a full disk", {{"CreateFile", ENOSPC}}, w, "fail error=CreateFile .text.txt.kv-N.tmp: no space left on device"},
      {"writeBytes of a new file whose rename fails", {{"Rename", EACCES}}, wb_new,
       "fail error=Rename .fresh.txt.kv-N.tmp: permission denied"},
      {"read of a held file", {{"ReadFile", EBUSY}}, Req("read", "text.txt"), "fail error=file is open in another program sniffed locked"},
      {"readBytes of a held file", {{"ReadFile", EBUSY}}, Req("readBytes", "text.txt"), "fail error=file is open in another program size=5 locked"},
      {"delete of a held file", {{"Remove", EBUSY}}, Req("delete", "text.txt"), locked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The opener is passed as a third argument; the other tests call Dispatch without one.
    FsResponse got = Dispatch(t().root(), c.req, testutil::FaultyRootedDir::Opener(c.faults));
    EXPECT_EQ(Stable(got), c.want);
    // After each fault, text.txt keeps its content and no new or temporary file remains, so a
    // failed write leaves the tree as it was.
    EXPECT_EQ(t().Read("text.txt"), "hello");
    EXPECT_FALSE(t().Exists("fresh.txt"));
    EXPECT_FALSE(HoldsTemporaryFile(t().root()));
  }
}

}  // namespace
}  // namespace device
