#include "runtimes/claude/claude_oneshot.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "runtimes/claude_proc.h"
#include "runtimes/test_util.h"

namespace runtimes {
namespace {

// A "claude" on the look-up path that runs the given shell script.
class FakeOneShotProgram {
 public:
  explicit FakeOneShotProgram(const std::string& script) : saved_(ClaudeOneShotLookPath) {
    path_ = base::JoinPath(dir_.path(), "claude");
    EXPECT_FALSE(base::WriteFileAtomic(path_, "#!/bin/sh\n" + script + "\n", 0700));
    std::string p = path_;
    ClaudeOneShotLookPath = [p](const std::string&) -> base::Result<std::string> { return p; };
  }
  ~FakeOneShotProgram() { ClaudeOneShotLookPath = saved_; }

 private:
  TempDir dir_;
  std::string path_;
  decltype(ClaudeOneShotLookPath) saved_;
};

base::Result<std::string> Ask(const std::string& prompt, const base::Context& ctx = base::Context::Background()) {
  ClaudeOneShotRequest req;
  req.Prompt = prompt;
  return ClaudeOneShot(ctx, nullptr, req);
}

TEST(ClaudeOneShot, AnswersAndFailures) {
  {
    FakeOneShotProgram prog("read line; echo \"  answer to $line ($(pwd))  \"");
    auto got = Ask("q1\n");
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, "answer to q1 (" + base::TempDir() + ")");
    EXPECT_EQ(Ask(" \n").error().Message(), "claude one-shot: empty prompt");
  }
  {
    FakeOneShotProgram prog("echo '   '");
    EXPECT_EQ(Ask("q").error().Message(), "claude one-shot: empty reply");
  }
  {
    FakeOneShotProgram prog("echo 'bad thing' >&2; exit 2");
    EXPECT_EQ(Ask("q").error().Message(), "claude one-shot: exit status 2: bad thing");
  }
  {
    FakeOneShotProgram prog("sleep 60");
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
    auto got = Ask("q", ctx);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::Is(got.error(), base::ErrDeadlineExceeded())) << got.error().Message();
    cancel();
  }
  auto saved = ClaudeOneShotLookPath;
  ClaudeOneShotLookPath = [](const std::string&) -> base::Result<std::string> { return base::Error::New("nope"); };
  EXPECT_TRUE(base::Is(Ask("q").error(), ErrClaudeNotInstalled()));
  ClaudeOneShotLookPath = saved;
}

TEST(ClaudeOneShot, Args) {
  ClaudeOneShotRequest req;
  req.Model = "anthropic/claude-sonnet-4.5";
  req.Provider = "anthropic";
  req.SystemPrompt = "sys";
  EXPECT_EQ(ClaudeOneShotArgs(req),
            (std::vector<std::string>{"-p", "--output-format", "text", "--tools", "", "--strict-mcp-config",
                                      "--no-session-persistence", "--model", "claude-sonnet-4-5", "--system-prompt",
                                      "sys"}));
  EXPECT_EQ(ClaudeOneShotArgs({}).size(), 7u);
}

}  // namespace
}  // namespace runtimes
