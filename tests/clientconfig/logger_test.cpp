/*
 * Checks the logger built by NewFromEnv: which records each level setting lets through, the text
 * and JSON record layouts, how text values are quoted, how the log file is opened, and the
 * fallback to the standard-error descriptor when the file cannot be opened. The fixture gives
 * every logger its own temporary folder, with a file there opened and passed as the standard-error
 * target so that output can be read back. Redact and the process-wide logger, which is built once,
 * are checked last; the logger is reached through AuthHeader, which logs a redacted header.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "clientconfig/logger.h"
#include "clientconfig/redact.h"
#include "desktop/fixtures.h"

namespace clientconfig {
namespace {

using desktoptest::TempHome;

// A logger made from settings, its file and standard error in a folder of its own.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Opened for appending so every write lands at the end; O_CLOEXEC keeps the descriptor out of
    // child processes.
    stderr_fd_ = ::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(stderr_fd_, 0);
  }
  void TearDown() override { ::close(stderr_fd_); }

  // Unless to_file is false, the log-file setting is appended last, pointing into this test's
  // folder; settings is taken by value, so the caller's list is unchanged.
  std::shared_ptr<Logger> Make(std::vector<std::string> settings, bool to_file = true) {
    if (to_file) settings.push_back("KELVANE_LOG_FILE=" + LogPath());
    return NewFromEnv(Env::FromEntries(settings), stderr_fd_);
  }
  std::string LogPath() const { return dir_ / "desktop.log"; }
  // A missing file reads as empty, so a test that wrote nothing compares against "" instead of
  // failing.
  std::string Logged() const { return base::ReadFile(LogPath()).value_or(""); }
  std::string Stderr() const { return base::ReadFile(dir_ / "stderr").value_or(""); }

  TempHome dir_;
  int stderr_fd_ = -1;
};

// Matches the leading timestamp, a date and a time with milliseconds followed by Z or a numeric
// offset; it has one capture group, so the level captured after it is group 2.
const std::string kTime = R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d))";

TEST_F(LoggerTest, LevelsAndFormatsFromTheSettings) {
  struct Case {
    std::vector<std::string> settings;
    std::vector<std::string> want_levels;  // of the four records below, those written
    bool json;
  };
  // An unknown level such as "warning", or one with a leading blank, falls back to info, and an
  // unknown format falls back to text, matching the Env getters returning empty for them.
  const std::vector<Case> cases = {
      {{}, {"INFO", "WARN", "ERROR"}, false},
      {{"KELVANE_LOG_LEVEL=DEBUG"}, {"DEBUG", "INFO", "WARN", "ERROR"}, false},
      {{"KELVANE_LOG_LEVEL=warning"}, {"INFO", "WARN", "ERROR"}, false},
      {{"KELVANE_LOG_LEVEL= debug"}, {"INFO", "WARN", "ERROR"}, false},
      {{"KELVANE_LOG_LEVEL=Error"}, {"ERROR"}, false},
      {{"KELVANE_LOG_FORMAT=pretty", "KELVANE_LOG_LEVEL=warn"}, {"WARN", "ERROR"}, false},
      {{"KELVANE_LOG_FORMAT=JSON"}, {"INFO", "WARN", "ERROR"}, true},
      {{"KELVANE_LOG_FORMAT=text"}, {"INFO", "WARN", "ERROR"}, false},
  };
  // Removing the file first means the lines read back come only from this case's logger; the first
  // case shows that removing a file that does not exist is not an error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings.empty() ? "no settings" : c.settings[0]);
    ASSERT_FALSE(base::RemoveFile(LogPath()));
    auto log = Make(c.settings);
    log->Debug("one");
    log->Info("two");
    log->Warn("three");
    log->Error("four");
    std::vector<std::string> levels;
    std::string text = Logged();
    // Walks the text one newline-terminated line at a time; a trailing piece without a newline
    // would be skipped, so every record must end with one.
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = text.substr(start, end - start);
      if (c.json) {
        auto v = base::json::Parse(line);
        ASSERT_TRUE(v.ok()) << line;
        levels.push_back(base::json::StringMember(*v, "level"));
      } else {
        std::smatch m;
        // A text record here must be exactly a timestamp, a level and a bare lowercase message,
        // with no attributes.
        ASSERT_TRUE(std::regex_match(line, m, std::regex(kTime + " level=([A-Z]+) msg=[a-z]+"))) << line;
        levels.push_back(m[2]);
      }
    }
    EXPECT_EQ(levels, c.want_levels);
  }
}

TEST_F(LoggerTest, TextRecordsQuoteWhatWouldBeAmbiguous) {
  struct Case {
    std::string value;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {"a=b", R"("a=b")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {"line\nbreak", R"("line\nbreak")"},
      {"tab\there", R"("tab\there")"},
      {R"(back\slash)", R"(back\slash)"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"no\xc2\xa0" "break", R"("no\u00a0break")"},
      {"bad\xff", R"("bad\xff")"},
  };
  auto log = Make({});
  // All records go to one logger and one file, so the loop below reads the lines back in case
  // order.
  for (const Case& c : cases) log->Info("quoting test", {{"v", c.value}});
  std::string text = Logged();
  size_t start = 0;
  for (const Case& c : cases) {
    size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string line = text.substr(start, end - start);
    start = end + 1;
    EXPECT_TRUE(std::regex_match(line, std::regex(kTime + " level=INFO msg=\"quoting test\" v=.*"))) << line;
    // Everything after the first " v=" is the rendered value; the message has no " v=", so find
    // lands on the attribute.
    EXPECT_EQ(line.substr(line.find(" v=") + 3), c.want) << line;
  }
}

TEST_F(LoggerTest, AttributeKindsInBothFormats) {
  // In text the group's members are flattened under a dot-joined prefix and the empty error prints
  // <nil>; in JSON the group nests as an object and the empty error becomes null.
  std::vector<Attr> attrs = {{"n", 42},
                             {"ok", true},
                             {"err", base::Error::New("dial tcp: refused")},
                             {"none", base::Error()},
                             Attr::Group("req", {{"id", "r1"}, {"ms", 1.5}})};
  Make({})->Warn("auth.bootstrap-fetch-failed", attrs);
  EXPECT_TRUE(std::regex_match(Logged(), std::regex(kTime + R"( level=WARN msg=auth.bootstrap-fetch-failed n=42 )"
                                                            R"(ok=true err="dial tcp: refused" none=<nil> )"
                                                            R"(req.id=r1 req.ms=1.5\n)")))
      << Logged();

  ASSERT_FALSE(base::RemoveFile(LogPath()));
  Make({"KELVANE_LOG_FORMAT=json"})->Warn("auth.bootstrap-fetch-failed", attrs);
  std::string line = Logged();
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  std::smatch m;
  // Time must be the first member and is checked by parsing rather than by pattern; the rest must
  // match exactly, so members follow the attribute order.
  ASSERT_TRUE(std::regex_match(line, m, std::regex(R"re(\{"time":"([^"]+)",(.*)\}\n)re"))) << line;
  EXPECT_TRUE(base::ParseRFC3339(m[1].str()).ok()) << m[1];
  EXPECT_EQ(m[2].str(),
            R"("level":"WARN","msg":"auth.bootstrap-fetch-failed","n":42,"ok":true,"err":"dial tcp: refused",)"
            R"("none":null,"req":{"id":"r1","ms":1.5})");
}

// An existing file is appended to, while a file the logger creates gets mode 0600; nothing reaches
// standard error when the file opens.
TEST_F(LoggerTest, TheLogFileIsAppendedAndPrivate) {
  ASSERT_FALSE(base::WriteFileInPlace(LogPath(), "earlier\n", 0644));
  Make({})->Info("later");
  EXPECT_EQ(Logged().rfind("earlier\ntime=", 0), 0u) << Logged();
  EXPECT_EQ(desktoptest::ModeOf(LogPath()), 0644u);  // an existing file keeps its mode

  ASSERT_FALSE(base::RemoveFile(LogPath()));
  // Blanks around the path are trimmed.
  NewFromEnv(Env::FromEntries({"KELVANE_LOG_FILE=  " + LogPath() + "\t"}), stderr_fd_)->Info("new");
  EXPECT_EQ(desktoptest::ModeOf(LogPath()), 0600u);
  EXPECT_NE(Logged().find("msg=new"), std::string::npos);
  EXPECT_EQ(Stderr(), "");
}

// When the file cannot be opened, the logger writes one notice to standard error and then sends
// every record there; it does not create the missing folders.
TEST_F(LoggerTest, AFileThatCannotBeOpenedFallsBackToStandardError) {
  std::string path = dir_ / "missing/folder/desktop.log";
  auto log = NewFromEnv(Env::FromEntries({"KELVANE_LOG_FILE=" + path}), stderr_fd_);
  log->Info("first");
  log->Info("second");
  std::string err = Stderr();
  std::string fallback = "log: cannot open " + path + ": open " + path +
                         ": no such file or directory; falling back to stderr\n";
  // The notice must be the very first output, before any record.
  ASSERT_EQ(err.rfind(fallback, 0), 0u) << err;
  EXPECT_EQ(err.find("falling back", fallback.size()), std::string::npos);  // once
  EXPECT_NE(err.find("msg=first"), std::string::npos);
  EXPECT_NE(err.find("msg=second"), std::string::npos);
  EXPECT_FALSE(base::FileExists(path));
}

// A leading "Bearer ", matched exactly, is kept and the rest is replaced by its length in bytes:
// "Bearer abc.def" leaves 7 bytes, giving <redacted:7>. Without the prefix the whole text is
// replaced, and empty text stays empty.
TEST(Redact, KeepsOnlyTheLength) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"Bearer ", "Bearer <redacted:0>"},
      {"Bearer abc.def", "Bearer <redacted:7>"},
      {"bearer abc", "<redacted:10>"},  // the prefix is case-sensitive
      {"Bearerabc", "<redacted:9>"},
      {"xyz", "<redacted:3>"},
      {"caf\xc3\xa9", "<redacted:5>"},  // bytes, not characters
  };
  for (const Case& c : cases) EXPECT_EQ(Redact(c.text), c.want) << c.text;
}

// The process-wide logger is made once, from the environment at the first
// call. ctest runs each test in a process of its own, so this one's first
// call is the first.
TEST(DefaultLogger, MadeOnceFromTheEnvironment) {
  TempHome dir;
  std::string path = dir / "desktop.log";
  ::setenv("KELVANE_LOG_LEVEL", "DEBUG", 1);
  ::setenv("KELVANE_LOG_FILE", path.c_str(), 1);
  // This first call builds the default logger from the settings present now: debug level, writing
  // to this folder's file.
  AuthHeader("Bearer secret-token");
  ::setenv("KELVANE_LOG_LEVEL", "error", 1);
  ::setenv("KELVANE_LOG_FILE", (dir / "other.log").c_str(), 1);
  // Although the settings have changed, this call still logs at debug level into the first file,
  // because the logger is not rebuilt.
  AuthHeader("raw");
  EXPECT_EQ(Default(), Default());
  std::string text = base::ReadFile(path).value_or("");
  // "Bearer secret-token" logs as 12 redacted bytes after the kept prefix and "raw" as 3; the
  // first is quoted because it holds a space.
  EXPECT_TRUE(std::regex_match(text, std::regex(kTime + R"( level=DEBUG msg="auth header fetched" )"
                                                        R"(header="Bearer <redacted:12>"\n)" +
                                                        kTime + R"( level=DEBUG msg="auth header fetched" )"
                                                                R"(header=<redacted:3>\n)")))
      << text;
  EXPECT_EQ(text.find("secret"), std::string::npos);
  // The second file setting was never read, so the file was never created.
  EXPECT_FALSE(base::FileExists(dir / "other.log"));
  ::unsetenv("KELVANE_LOG_LEVEL");
  ::unsetenv("KELVANE_LOG_FILE");
}

}  // namespace
}  // namespace clientconfig
