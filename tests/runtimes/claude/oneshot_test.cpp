/*
 * Tests ClaudeOneShot, which runs a program found as "claude" once with a prompt and returns its
 * reply. FakeOneShotProgram writes a shell script named claude into a temp folder of its own and
 * hands out a look-up that always returns that script's path. Ask fills a request with the prompt
 * and the shared StateRoot folder and calls ClaudeOneShot. The first test walks through a good
 * answer, an empty prompt, a blank reply, a failing exit, a deadline and a look-up that fails; the
 * second checks the argument list built from a request.
 */
#include "runtimes/claude/claude_oneshot.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "runtimes/claude_proc.h"
#include "runtimes/test_util.h"

namespace runtimes {
namespace {

// A "claude", found by the one-shot's look-up, that runs the given shell
// script.
class FakeOneShotProgram {
 public:
  explicit FakeOneShotProgram(const std::string& script) {
    path_ = base::JoinPath(dir_.path(), "claude");
    EXPECT_FALSE(base::WriteFileAtomic(path_, "#!/bin/sh\n" + script + "\n", 0700));
  }
  OneShotProgram Program() const {
    // The look-up ignores the name it is asked for and always answers with the script's path.
    return {[p = path_](const std::string&) -> base::Result<std::string> { return p; }, nullptr};
  }

 private:
  TempDir dir_;
  std::string path_;
};

// Where the calls' own folders are made (no launcher: no sandbox).
const std::string& StateRoot() {
  // A function-local static, so every call in this test binary shares one folder, made on first
  // use.
  static TempDir dir;
  return dir.path();
}

base::Result<std::string> Ask(const OneShotProgram& program, const std::string& prompt,
                              const base::Context& ctx = base::Context::Background()) {
  ClaudeOneShotRequest req;
  req.Prompt = prompt;
  req.StateDir = StateRoot();
  return ClaudeOneShot(ctx, program, req);
}

TEST(ClaudeOneShot, AnswersAndFailures) {
  {
    // The script reads the prompt's first line from stdin and echoes it with its working folder,
    // padded with spaces; the prefix check starting at "answer" shows the reply comes back
    // trimmed.
    FakeOneShotProgram prog("read line; echo \"  answer to $line ($(pwd))  \"");
    auto got = Ask(prog.Program(), "q1\n");
    ASSERT_TRUE(got.ok()) << got.error().Message();
    // It ran in a folder of its own, gone once it has answered.
    const std::string prefix = "answer to q1 (" + StateRoot() + "/start-";
    ASSERT_EQ(got->substr(0, prefix.size()), prefix) << *got;
    // The text after "answer to q1 (" with its closing ")" popped off is the folder the call ran
    // in, which must be gone by now.
    std::string own_dir = got->substr(std::string("answer to q1 (").size());
    own_dir.pop_back();
    EXPECT_FALSE(base::FileExists(own_dir)) << own_dir;
    // A prompt of only blanks fails before any program runs.
    EXPECT_EQ(Ask(prog.Program(), " \n").error().Message(), "claude one-shot: empty prompt");
  }
  {
    FakeOneShotProgram prog("echo '   '");
    EXPECT_EQ(Ask(prog.Program(), "q").error().Message(), "claude one-shot: empty reply");
  }
  {
    FakeOneShotProgram prog("echo 'bad thing' >&2; exit 2");
    // The failure joins the exit status with the script's stderr, its trailing newline trimmed.
    EXPECT_EQ(Ask(prog.Program(), "q").error().Message(), "claude one-shot: exit status 2: bad thing");
  }
  {
    FakeOneShotProgram prog("sleep 60");
    // The 200 ms deadline ends the 60 s sleep; the error is ErrDeadlineExceeded, not an exit
    // status.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
    auto got = Ask(prog.Program(), "q", ctx);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::Is(got.error(), base::ErrDeadlineExceeded())) << got.error().Message();
    cancel();
  }
  OneShotProgram missing{[](const std::string&) -> base::Result<std::string> { return base::Error::New("nope"); },
                         nullptr};
  // Any look-up failure, whatever its message, is reported as ErrClaudeNotInstalled.
  EXPECT_TRUE(base::Is(Ask(missing, "q").error(), ErrClaudeNotInstalled()));
}

TEST(ClaudeOneShot, Args) {
  ClaudeOneShotRequest req;
  req.Model = "anthropic/claude-sonnet-4.5";
  req.Provider = "anthropic";
  req.SystemPrompt = "sys";
  // The model "anthropic/claude-sonnet-4.5" with provider "anthropic" loses its prefix and its dot
  // becomes a dash, giving "claude-sonnet-4-5".
  EXPECT_EQ(ClaudeOneShotArgs(req),
            (std::vector<std::string>{"-p", "--output-format", "text", "--tools", "", "--strict-mcp-config",
                                      "--no-session-persistence", "--settings", R"({"disableAllHooks":true})",
                                      "--model", "claude-sonnet-4-5", "--system-prompt", "sys"}));
  // An empty request gives just the nine fixed arguments, from "-p" up to the settings JSON, and
  // no model or system prompt flags.
  EXPECT_EQ(ClaudeOneShotArgs({}).size(), 9u);
}

}  // namespace
}  // namespace runtimes
