#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/encoding.h"
#include "base/files.h"
#include "base/time.h"

using namespace base;

TEST(Time, FormatsRFC3339) {
  EXPECT_EQ(Time().Format(), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(Time().IsZero());
  EXPECT_EQ(Time::FromUnix(0).Format(), "1970-01-01T00:00:00Z");
  EXPECT_EQ(Time::FromUnix(1700000000, 120000000).Format(), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(Time::FromUnix(1700000000, 1).Format(), "2023-11-14T22:13:20.000000001Z");
  EXPECT_EQ(Time::FromUnix(1700000000).InZone(3600 + 1800).Format(), "2023-11-14T23:43:20+01:30");
  EXPECT_EQ(Time::FromUnix(1700000000).InZone(-5 * 3600).FormatSeconds(), "2023-11-14T17:13:20-05:00");
}

TEST(Time, ParsesWhatItWritesAndRejectsTheRest) {
  for (std::string s : {"0001-01-01T00:00:00Z", "2023-11-14T22:13:20.12Z", "2024-02-29T23:59:59.999999999Z",
                        "2023-11-14T23:43:20+01:30", "1969-12-31T23:59:59.5Z"}) {
    auto t = ParseRFC3339(s);
    ASSERT_TRUE(t.ok()) << s << ": " << t.error().Message();
    EXPECT_EQ(t->Format(), s);
  }
  EXPECT_EQ(ParseRFC3339("2023-11-14T23:43:20+01:30")->Unix(), 1700000000);
  for (std::string s : {"", "2023-11-14", "2023-11-14T22:13:20", "2023-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
                        "2023-11-14T24:00:00Z", "2023-11-14T22:13:20.Z", "2023-11-14T22:13:20.1234567891Z",
                        "2023-11-14 22:13:20Z", "2023-11-14T22:13:20Zjunk", "not a time"}) {
    EXPECT_FALSE(ParseRFC3339(s).ok()) << s;
  }
}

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
  ASSERT_FALSE(MkdirAll(sub));
  struct stat st;
  ASSERT_EQ(stat(sub.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string f = JoinPath(sub, "runs.json");
  ASSERT_FALSE(WriteFileAtomic(f, "one"));
  ASSERT_FALSE(WriteFileAtomic(f, "two"));
  EXPECT_EQ(*ReadFile(f), "two");
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_FALSE(WriteFileInPlace(f, "3"));
  EXPECT_EQ(*ReadFile(f), "3");
  auto missing = ReadFile(JoinPath(dir_, "nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrNotExist()));
  EXPECT_FALSE(RemoveFile(JoinPath(dir_, "nope")));
  Error into_missing_dir = WriteFileAtomic(JoinPath(dir_, "no/such/file"), "x");
  EXPECT_TRUE(into_missing_dir.Is(ErrNotExist()));
}

TEST(Encoding, HexBase64Random) {
  EXPECT_EQ(HexEncode("\x01\xab"), "01ab");
  EXPECT_EQ(*HexDecode("01AB"), "\x01\xab");
  EXPECT_FALSE(HexDecode("abc").ok());
  EXPECT_FALSE(HexDecode("zz").ok());
  struct Case { std::string raw, b64; };
  for (const auto& c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                        Case{"\xff\xfe\xfd\xfc", "//79/A=="}}) {
    EXPECT_EQ(Base64Encode(c.raw), c.b64);
    EXPECT_EQ(*Base64Decode(c.b64), c.raw);
  }
  EXPECT_FALSE(Base64Decode("Zg=").ok());
  EXPECT_FALSE(Base64Decode("Z===").ok());
  EXPECT_FALSE(Base64Decode("Zm9v!A==").ok());
  EXPECT_EQ(RandomBytes(8).size(), 8u);
  EXPECT_NE(RandomBytes(16), RandomBytes(16));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
}
