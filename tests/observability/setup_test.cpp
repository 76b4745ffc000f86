/*
 * Tests the process-wide logger setup. SetupWith installs a default logger that writes every
 * record to standard error and appends it to a log file. A failed setup leaves the previous
 * default in place, and Fatalf logs its line and then exits with status 1. The fixture saves and
 * restores the default logger around each test and works in a temporary folder. StderrToFile swaps
 * descriptor 2 so that standard error output can be read back.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/json.h"
#include "observability/log.h"

namespace observability {
namespace {

// Points standard error at a file for the life of the object.
class StderrToFile {
 public:
  // The original descriptor 2 is duplicated before dup2 replaces it, and the destructor puts it
  // back.
  explicit StderrToFile(const std::string& path) : saved_(::dup(STDERR_FILENO)) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrToFile() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/obstest-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // Saved so TearDown can restore the default logger, whatever the test installed.
    previous_ = Default();
  }
  void TearDown() override {
    SetDefault(previous_);
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  static std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> out;
    std::string text = base::ReadFile(path).value_or("");
    size_t start = 0;
    // Only newline-terminated lines are collected, and a trailing partial line is dropped. A
    // missing file gives no lines.
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      out.push_back(text.substr(start, nl - start));
    return out;
  }
  std::string dir_;
  std::shared_ptr<Logger> previous_;
};

TEST_F(SetupTest, WritesEveryRecordToStandardErrorAndAppendsToTheLogFile) {
  std::string log = base::JoinPath(dir_, "corund.log");
  std::string err = base::JoinPath(dir_, "stderr");
  {
    StderrToFile redirect(err);
    ASSERT_TRUE(SetupWith(Level::kInfo, log, RedactKeys()).ok());
    Info("first run", {{"bearer_token", "t0k"}});
    // The second setup on the same path appends, so the file ends with three records: first run,
    // listening and details.
    ASSERT_TRUE(SetupWith(Level::kDebug, log, RedactKeys()).ok()) << "a restart appends";
    Logf("corund: listening on %s", "127.0.0.1:27384");
    Debug("details");
  }
  auto file_lines = Lines(log);
  ASSERT_EQ(file_lines.size(), 3u);
  // Standard error and the file receive the same lines.
  EXPECT_EQ(Lines(err), file_lines);
  EXPECT_EQ(base::json::Parse(file_lines[0])->at("bearer_token"), "[REDACTED]");
  EXPECT_EQ(base::json::Parse(file_lines[1])->at("msg"), "corund: listening on 127.0.0.1:27384");
  // Logf records at debug level, which the second setup lets through.
  EXPECT_EQ(base::json::Parse(file_lines[1])->at("level"), "DEBUG");
  struct stat st {};
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  // The log file is created readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SetupTest, AnUnopenableLogFileFailsAndChangesNothing) {
  auto before = Default();
  auto got = SetupWith(Level::kDebug, base::JoinPath(dir_, "no/such/dir/corund.log"), RedactKeys());
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().Message().find("no such file or directory"), std::string::npos) << got.error().Message();
  // The default logger pointer must be the very same object after the failed setup.
  EXPECT_EQ(Default(), before);
}

TEST(FatalDeathTest, LogsTheLineAndExitsWithOne) {
  // EXPECT_EXIT runs Fatalf in a child process and matches the JSON msg fragment in its standard
  // error.
  EXPECT_EXIT(Fatalf("open --log-file: %s", "denied"), ::testing::ExitedWithCode(1),
              "\"msg\":\"open --log-file: denied\"");
}

}  // namespace
}  // namespace observability
