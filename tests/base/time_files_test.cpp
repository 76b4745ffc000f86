/*
 * Checks base's time, file and encoding helpers. Time formats and parses RFC 3339, with trailing
 * zeros of the fraction dropped and numeric zone offsets. The file tests run in a temporary folder
 * that TempDirTest makes per test. They check private modes and whole-file replacement by atomic
 * writes. They also check the sweep that removes only the temp files such writes leave. The rest
 * covers hex, base64, random bytes, constant-time comparison and path containment by whole names.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "base/time.h"

using namespace base;

TEST(Time, FormatsRFC3339) {
  EXPECT_EQ(Time().Format(), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(Time().IsZero());
  EXPECT_EQ(Time::FromUnix(0).Format(), "1970-01-01T00:00:00Z");
  // Trailing zeros of the fraction are dropped, so 120000000 ns prints .12, and all nine digits
  // are kept when needed. InZone takes the offset in seconds, so 3600 + 1800 prints +01:30.
  EXPECT_EQ(Time::FromUnix(1700000000, 120000000).Format(), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(Time::FromUnix(1700000000, 1).Format(), "2023-11-14T22:13:20.000000001Z");
  EXPECT_EQ(Time::FromUnix(1700000000).InZone(3600 + 1800).Format(), "2023-11-14T23:43:20+01:30");
  EXPECT_EQ(Time::FromUnix(1700000000).InZone(-5 * 3600).FormatSeconds(), "2023-11-14T17:13:20-05:00");
}

TEST(Time, ParsesWhatItWritesAndRejectsTheRest) {
  // Each text parses and formats back to itself. This includes a leap day, nine fraction digits, a
  // non-zero offset and a time before the Unix epoch with a half-second fraction.
  for (std::string s : {"0001-01-01T00:00:00Z", "2023-11-14T22:13:20.12Z", "2024-02-29T23:59:59.999999999Z",
                        "2023-11-14T23:43:20+01:30", "1969-12-31T23:59:59.5Z"}) {
    auto t = ParseRFC3339(s);
    ASSERT_TRUE(t.ok()) << s << ": " << t.error().Message();
    EXPECT_EQ(t->Format(), s);
  }
  // The offset is applied when parsing: the +01:30 local text is the same instant as Unix second
  // 1700000000.
  EXPECT_EQ(ParseRFC3339("2023-11-14T23:43:20+01:30")->Unix(), 1700000000);
  // Refused inputs: missing parts, an out-of-range month, day or hour, a dot without digits, ten
  // fraction digits, a space in place of T, trailing text and free words.
  for (std::string s : {"", "2023-11-14", "2023-11-14T22:13:20", "2023-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
                        "2023-11-14T24:00:00Z", "2023-11-14T22:13:20.Z", "2023-11-14T22:13:20.1234567891Z",
                        "2023-11-14 22:13:20Z", "2023-11-14T22:13:20Zjunk", "not a time"}) {
    EXPECT_FALSE(ParseRFC3339(s).ok()) << s;
  }
}

// Each test gets its own folder from mkdtemp, and TearDown removes it with rm -rf.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/basetest-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string dir_;
};

TEST_F(TempDirTest, AtomicWriteReplacesWholeFileWithPrivateMode) {
  std::string sub = JoinPath(dir_, "a/b");
  // MkdirAll returns a nil Error on success and makes the nested folders with mode 0700.
  ASSERT_FALSE(MkdirAll(sub));
  struct stat st;
  ASSERT_EQ(stat(sub.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string f = JoinPath(sub, "runs.json");
  // Two atomic writes to one path: the second replaces the whole content, and the file ends with
  // mode 0600.
  ASSERT_FALSE(WriteFileAtomic(f, "one"));
  ASSERT_FALSE(WriteFileAtomic(f, "two"));
  EXPECT_EQ(*ReadFile(f), "two");
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // WriteFileInPlace also replaces the content; the file goes from three bytes to one.
  ASSERT_FALSE(WriteFileInPlace(f, "3"));
  EXPECT_EQ(*ReadFile(f), "3");
  auto missing = ReadFile(JoinPath(dir_, "nope"));
  ASSERT_FALSE(missing.ok());
  // A missing file's error wraps ErrNotExist, so callers test it with Is. Removing a file that is
  // not there returns no error.
  EXPECT_TRUE(missing.error().Is(ErrNotExist()));
  EXPECT_FALSE(RemoveFile(JoinPath(dir_, "nope")));
  // An atomic write into a folder that does not exist fails with an error that also wraps
  // ErrNotExist.
  Error into_missing_dir = WriteFileAtomic(JoinPath(dir_, "no/such/file"), "x");
  EXPECT_TRUE(into_missing_dir.Is(ErrNotExist()));
}

// The start-up sweep removes only what an interrupted atomic write leaves:
// a regular file named as the writer names its temp file. A user's file
// that merely looks alike, a link (and what it points to) and a folder stay.
TEST_F(TempDirTest, OnlyTheTempFilesOfInterruptedWritesAreRemoved) {
  // A temp file's name as the writer really makes it, caught before its
  // rename; a file of that name is what a kill there would leave.
  std::string caught;
  // The callback runs while the temp file exists, before the rename. Listing the folder at that
  // moment captures the writer's real temp name, which starts with the target name and .tmp-.
  ASSERT_FALSE(WriteFileAtomic(JoinPath(dir_, "session.json"), "{}", kPrivateFile, [&] {
    if (DIR* d = ::opendir(dir_.c_str())) {
      while (const dirent* e = ::readdir(d))
        if (std::string(e->d_name).rfind("session.json.tmp-", 0) == 0) caught = e->d_name;
      ::closedir(d);
    }
  }));
  ASSERT_FALSE(caught.empty());
  const std::string hex = "0123456789ab";
  struct Case {
    std::string name;
    bool removed;
  };
  // By these cases a leftover is the target name, then .tmp-, then exactly twelve lower-case hex
  // digits. Upper case, eleven or thirteen digits, a non-hex suffix and an empty target name are
  // all kept.
  const std::vector<Case> cases = {
      {caught, true},
      {"runs.json.tmp-" + hex, true},
      {"runs.json.tmp-0123456789AB", false},  // the writer's hex is lower case
      {"runs.json.tmp-0123456789a", false},
      {"runs.json.tmp-0123456789abc", false},
      {"notes.tmp-draft", false},
      {".tmp-" + hex, false},
      {"runs.json", false},
  };
  for (const auto& c : cases) ASSERT_FALSE(WriteFileInPlace(JoinPath(dir_, c.name), "x"));
  const std::string target = JoinPath(dir_, "target");
  ASSERT_FALSE(WriteFileInPlace(target, "mine"));
  // A symbolic link and a folder with matching names stay. Afterwards lstat shows the link itself
  // is still there, and target keeps its content.
  ASSERT_EQ(::symlink(target.c_str(), JoinPath(dir_, "link.tmp-" + hex).c_str()), 0);
  ASSERT_FALSE(MkdirAll(JoinPath(dir_, "folder.tmp-" + hex)));

  // The sweep returns the full paths it removed. Only the caught temp file and the one other
  // matching regular file are among them.
  auto removed = RemoveAtomicWriteLeftovers(dir_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FileExists(JoinPath(dir_, c.name)), !c.removed);
    EXPECT_EQ(std::count(removed.begin(), removed.end(), JoinPath(dir_, c.name)), c.removed ? 1 : 0);
  }
  EXPECT_EQ(removed.size(), 2u);
  EXPECT_EQ(*ReadFile(JoinPath(dir_, "session.json")), "{}");
  EXPECT_EQ(*ReadFile(target), "mine");
  struct stat st;
  EXPECT_EQ(::lstat(JoinPath(dir_, "link.tmp-" + hex).c_str(), &st), 0);
  EXPECT_TRUE(FileExists(JoinPath(dir_, "folder.tmp-" + hex)));

  // With a prefix, only that file's temp files go.
  ASSERT_FALSE(WriteFileInPlace(JoinPath(dir_, "permissions.json.tmp-" + hex), "x"));
  ASSERT_FALSE(WriteFileInPlace(JoinPath(dir_, "config.json.tmp-" + hex), "x"));
  // The second argument limits the sweep to the temp files of that one target name. A folder that
  // does not exist gives an empty list.
  EXPECT_EQ(RemoveAtomicWriteLeftovers(dir_, "permissions.json"),
            std::vector<std::string>{JoinPath(dir_, "permissions.json.tmp-" + hex)});
  EXPECT_TRUE(FileExists(JoinPath(dir_, "config.json.tmp-" + hex)));
  EXPECT_TRUE(RemoveAtomicWriteLeftovers(JoinPath(dir_, "missing")).empty());
}

TEST(Encoding, HexBase64Random) {
  // HexDecode accepts upper case and refuses odd lengths and non-hex digits.
  EXPECT_EQ(HexEncode("\x01\xab"), "01ab");
  EXPECT_EQ(*HexDecode("01AB"), "\x01\xab");
  EXPECT_FALSE(HexDecode("abc").ok());
  EXPECT_FALSE(HexDecode("zz").ok());
  struct Case { std::string raw, b64; };
  // Base64 uses the padded standard alphabet, which includes "/". Decoding refuses short or excess
  // padding and characters outside the alphabet.
  for (const auto& c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                        Case{"\xff\xfe\xfd\xfc", "//79/A=="}}) {
    EXPECT_EQ(Base64Encode(c.raw), c.b64);
    EXPECT_EQ(*Base64Decode(c.b64), c.raw);
  }
  EXPECT_FALSE(Base64Decode("Zg=").ok());
  EXPECT_FALSE(Base64Decode("Z===").ok());
  EXPECT_FALSE(Base64Decode("Zm9v!A==").ok());
  EXPECT_EQ(RandomBytes(8).size(), 8u);
  // Two 16-byte random draws are expected to differ. ConstantTimeEqual is false for different
  // lengths as well as different bytes.
  EXPECT_NE(RandomBytes(16), RandomBytes(16));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
}

TEST(Files, PathWithinGoesByWholeNames) {
  struct Case {
    const char* path;
    const char* folder;
    bool within;
  };
  // PathWithin compares whole names: a folder contains itself and its children, but /a/bc is not
  // inside /a/b. A folder given with a trailing slash does not contain /a/b.
  for (const Case& c : std::vector<Case>{{"/a/b", "/a/b", true},
                                         {"/a/b/c", "/a/b", true},
                                         {"/a/bc", "/a/b", false},
                                         {"/a", "/a/b", false},
                                         {"/a/b", "/a/b/", false}}) {
    EXPECT_EQ(PathWithin(c.path, c.folder), c.within) << c.path << " in " << c.folder;
  }
}
