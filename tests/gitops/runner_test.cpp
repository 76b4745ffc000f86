// The git runner against the real git and against a stand-in "git" first
// on PATH: what each command leaves in the log, the failure texts, the
// time-out that kills the whole process group, and the environment a
// program started by git sees.
#include <sys/stat.h>

#include <csignal>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/format.h"
#include "gitops/git_fixture.h"
#include "gitops/runner.h"
#include "testutil/processes.h"
#include "testutil/temp_dir.h"

namespace gitops_runner_test {

using namespace std::chrono_literals;

// If the file cannot be opened, nothing is read and the result is empty. The pid checks depend on
// this.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream is destroyed at the end of the statement, so the file is complete and
// closed before chmod makes it executable for the PATH lookup.
void WriteScript(const std::string& path, const std::string& body) {
  std::ofstream(path, std::ios::trunc) << body;
  ::chmod(path.c_str(), 0755);
}

// Puts dir first on PATH (or makes it the whole PATH) for one test.
class PathGuard {
 public:
  // When PATH is unset, old_ becomes empty, and the destructor then sets PATH to an empty string
  // rather than unsetting it.
  PathGuard(const std::string& dir, bool alone) {
    const char* old = std::getenv("PATH");
    old_ = old ? old : "";
    const std::string value = alone ? dir : dir + ":" + old_;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~PathGuard() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// A stand-in git: "emit <n> <code> [stdout]" writes n bytes on standard
// error, the text on standard output and exits with code; anything else
// records its own and a child's process id in the working folder and
// sleeps.
class StandIn : public ::testing::Test {
 protected:
  // The loop drops the "-c key=value" pairs that the runner puts before the command. "flood"
  // writes zeros to standard output forever. "escape" starts a sleeper in a new session, writes
  // its pid to "escaped" and prints "done".
  void SetUp() override {
    WriteScript(dir_.path() + "/git", R"(#!/bin/sh
while [ "$1" = "-c" ]; do shift 2; done
case "$1" in
  emit) head -c "$2" /dev/zero | tr '\0' e >&2; printf '%s' "$4"; exit "$3" ;;
  flood) exec cat /dev/zero ;;
  escape) setsid sh -c 'echo $$ > escaped; exec sleep 30' & printf done; exit 0 ;;
  *) sleep 60 & echo $! > child; echo $$ > self; wait ;;
esac
)");
  }
  testutil::TempDir dir_;
  // The runner runs in work_, so the pid files the script writes appear there and not next to the
  // script.
  testutil::TempDir work_;
};

// Standard error on success is kept below 2000 bytes and dropped from 2000 up: 1999 is logged
// whole and 2000 not at all. On failure all 5000 bytes are kept, and they also become the error
// message.
TEST_F(StandIn, StandardErrorIsLoggedOnSuccessOnlyWhenShortAndAlwaysOnFailure) {
  PathGuard path(dir_.path(), false);
  gitops::Runner r(work_.path());
  const base::Context ctx;
  struct Case {
    std::string bytes, code;
    size_t logged;
  };
  const Case cases[] = {{"0", "0", 0}, {"1", "0", 1}, {"1999", "0", 1999}, {"2000", "0", 0}, {"5000", "3", 5000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes + " bytes, exit " + c.code);
    auto got = r.run(ctx, {"emit", c.bytes, c.code});
    // An error is returned exactly when the exit code is nonzero. Only the exit-3 case fails,
    // which is why the GitError code is always 3.
    EXPECT_EQ(static_cast<bool>(got.err), c.code != "0");
    const gitops::LogEntry& e = r.cmds().back();
    EXPECT_EQ(e.Stderr.size(), c.logged);
    EXPECT_EQ(e.Code, std::stoi(c.code));
    if (got.err) {
      ASSERT_NE(got.err.As<gitops::GitError>(), nullptr);
      EXPECT_EQ(got.err.As<gitops::GitError>()->Code, 3);
      EXPECT_EQ(got.err.Message().size(), c.logged);
    }
  }
}

// When standard error is empty, the trimmed standard output becomes the message, while out keeps
// the raw text. When both are empty, the message names the command and its exit code.
TEST_F(StandIn, AFailureWithoutStandardErrorReportsStandardOutputElseTheExitCode) {
  PathGuard path(dir_.path(), false);
  gitops::Runner r(work_.path());
  auto said = r.run({}, {"emit", "0", "1", "  merge failed: see above \n"});
  EXPECT_EQ(said.err.Message(), "merge failed: see above");
  EXPECT_EQ(said.out, "  merge failed: see above \n");
  auto silent = r.run({}, {"emit", "0", "4"});
  EXPECT_EQ(silent.err.Message(), "git emit 0 4 failed (exit 4)");
  // The log lists "git" and the command's own arguments, never the
  // configuration prefix.
  for (const auto& e : r.cmds()) {
    EXPECT_EQ(e.Args.front(), "git");
    EXPECT_EQ(e.Args[1], "emit");
    for (const auto& a : e.Args) EXPECT_NE(a, "-c");
  }
  // The canceled field is left out of the JSON when it is false.
  EXPECT_EQ(base::json::Marshal(r.cmds().back()).find("\"canceled\""), std::string::npos);
}

// The script sleeps 60 seconds. Returning within 20 seconds with a time-out error shows the runner
// killed the command rather than waiting for it. The message names only the first argument,
// "status".
TEST_F(StandIn, AHangingCommandIsKilledWithItsGroupAtItsTimeOut) {
  PathGuard path(dir_.path(), false);
  gitops::Runner r(work_.path());
  gitops::RunOpts opts;
  opts.timeout = 300ms;
  const auto t0 = std::chrono::steady_clock::now();
  auto got = r.run({}, {"status", "--porcelain"}, opts);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err.Message(), "git status timed out after 300ms");
  const gitops::LogEntry& e = r.cmds().back();
  EXPECT_TRUE(e.Canceled);
  EXPECT_EQ(e.Stderr, "git status timed out after 300ms");
  EXPECT_EQ(gitops::classify(got.err), "timeout");
  // Both the script and its background sleep must go away, which shows the whole process group was
  // signalled.
  for (const char* who : {"/self", "/child"}) {
    const std::string pid = ReadAll(work_.path() + who);
    ASSERT_FALSE(pid.empty()) << who;
    EXPECT_TRUE(testutil::EventuallyGone(std::stoi(pid))) << who;
  }
}

// The escaped sleeper keeps the script's standard output open for 30 seconds. Finishing within 15
// seconds with "done" shows the runner stops reading once the command itself exits.
TEST_F(StandIn, AProgramThatLeftTheGroupDoesNotHoldTheCommandOpen) {
  PathGuard path(dir_.path(), false);
  gitops::Runner r(work_.path());
  const auto t0 = std::chrono::steady_clock::now();
  auto got = r.run({}, {"escape"});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
  EXPECT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(got.out, "done");
  const std::string pid = ReadAll(work_.path() + "/escaped");
  // The escaped process is outside the group the runner kills, so the test kills it itself.
  if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
}

// When the output passes max_output, the command fails with out holding exactly the limit, and the
// entry is not marked canceled. With cut_output, the same flood ends without an error and exit
// code 0 is logged.
TEST_F(StandIn, OutputPastItsLimitEndsTheCommandOrIsCut) {
  PathGuard path(dir_.path(), false);
  gitops::Runner r(work_.path());
  gitops::RunOpts opts;
  opts.max_output = 100000;
  auto failed = r.run({}, {"flood"}, opts);
  ASSERT_TRUE(failed.err);
  EXPECT_EQ(failed.err.Message(), "git flood wrote more than 100000 bytes");
  EXPECT_EQ(failed.out.size(), 100000u);
  EXPECT_FALSE(r.cmds().back().Canceled);
  opts.cut_output = true;
  auto cut = r.run({}, {"flood"}, opts);
  EXPECT_FALSE(cut.err) << cut.err.Message();
  EXPECT_EQ(cut.out.size(), 100000u);
  EXPECT_EQ(r.cmds().back().Code, 0);
}

TEST(Runner, MissingGitIsCodeMinusOneWithTheStartError) {
  testutil::TempDir empty, work;
  // PATH is only an empty folder, so git cannot be started. The log then records code -1 with the
  // start error as its Stderr.
  PathGuard path(empty.path(), true);
  gitops::Runner r(work.path());
  auto got = r.run({}, {"status"});
  ASSERT_TRUE(got.err);
  EXPECT_EQ(r.cmds().back().Code, -1);
  EXPECT_NE(got.err.Message().find("executable file not found"), std::string::npos) << got.err.Message();
  EXPECT_EQ(r.cmds().back().Stderr, got.err.Message());
}

TEST(Runner, DefaultTimeOutsAreWrittenWithUnitLetters) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
  // The default time-out is 30 seconds and the remote time-out is 110 seconds, written as minutes
  // and seconds.
  const Case cases[] = {{gitops::kDefaultTimeout, "30s"}, {gitops::kRemoteTimeout, "1m50s"}, {300ms, "300ms"}};
  for (const Case& c : cases) EXPECT_EQ(base::FormatDuration(c.d), c.want);
}

// Git runs the fsmonitor hook script on each status, and the script appends its environment to the
// dump. The inherited GIT_DIR and GIT_CONFIG_* values would point git elsewhere and turn the hook
// off. A non-empty dump therefore already shows they were removed.
TEST(Runner, ProgramsGitStartsSeeTheControlledEnvironmentAndNoSecrets) {
  gittest::Repo repo;
  repo.Commit("a.txt", "a\n", "first");
  const std::string dump = repo.t.base() + "/outside/env";
  WriteScript(repo.t.base() + "/outside/monitor", "#!/bin/sh\nenv >> '" + dump + "'\necho ---- >> '" + dump + "'\n");
  repo.git("config core.fsmonitor '" + repo.t.base() + "/outside/monitor'");
  ::setenv("CORUND_BEARER", "bearer-secret", 1);
  ::setenv("CORUND_TICKET", "ticket-secret", 1);
  ::setenv("MINIMAX_API_KEY", "mm-secret", 1);
  ::setenv("GIT_PAGER", "less", 1);
  // Inherited from a daemon started inside a git hook: another repository
  // and configuration that would turn the fsmonitor off.
  testutil::TempDir elsewhere;
  ::setenv("GIT_DIR", elsewhere.path().c_str(), 1);
  ::setenv("GIT_CONFIG_COUNT", "1", 1);
  ::setenv("GIT_CONFIG_KEY_0", "core.fsmonitor", 1);
  ::setenv("GIT_CONFIG_VALUE_0", "false", 1);
  gitops::Runner r(repo.root());
  gitops::RunOpts read;
  read.read = true;
  EXPECT_FALSE(r.run({}, {"status"}, read).err);
  const std::string reading = ReadAll(dump);
  // The dump is deleted between the two runs so that each string holds exactly one run's
  // environment.
  std::remove(dump.c_str());
  EXPECT_FALSE(r.run({}, {"status"}).err);
  const std::string writing = ReadAll(dump);
  ::unsetenv("CORUND_BEARER");
  ::unsetenv("CORUND_TICKET");
  ::unsetenv("MINIMAX_API_KEY");
  ::unsetenv("GIT_PAGER");
  for (const char* name : {"GIT_DIR", "GIT_CONFIG_COUNT", "GIT_CONFIG_KEY_0", "GIT_CONFIG_VALUE_0"}) ::unsetenv(name);
  ASSERT_FALSE(reading.empty());
  ASSERT_FALSE(writing.empty());
  for (const std::string* env : {&reading, &writing}) {
    // Both read and write runs get the fixed locale, no prompts and a cat pager. The caller's
    // pager, the credential-like variables and the inherited repository settings must not appear.
    EXPECT_NE(env->find("\nLC_ALL=C\n"), std::string::npos);
    EXPECT_NE(env->find("\nGIT_TERMINAL_PROMPT=0\n"), std::string::npos);
    EXPECT_NE(env->find("\nGIT_PAGER=cat\n"), std::string::npos);
    EXPECT_EQ(env->find("GIT_PAGER=less"), std::string::npos);
    EXPECT_EQ(env->find("secret"), std::string::npos);
    EXPECT_EQ(env->find("CORUND_"), std::string::npos);
    EXPECT_EQ(env->find("GIT_CONFIG_KEY_0"), std::string::npos);
    EXPECT_EQ(env->find("GIT_CONFIG_COUNT"), std::string::npos);
    EXPECT_EQ(env->find(elsewhere.path()), std::string::npos);
  }
  // GIT_OPTIONAL_LOCKS=0 is added only for runs marked read.
  EXPECT_NE(reading.find("\nGIT_OPTIONAL_LOCKS=0\n"), std::string::npos);
  EXPECT_EQ(writing.find("GIT_OPTIONAL_LOCKS"), std::string::npos);
}

// With read and sequencer both set, the last 11 entries appear in this fixed order. The two editor
// entries come from sequencer, and the optional-locks entry from read. Without options, the list
// ends at PAGER=cat.
TEST(Runner, EnvironmentListsEachNameOnceWithTheRunnersEntriesLast) {
  gitops::RunOpts opts;
  opts.read = true;
  opts.sequencer = true;
  auto env = gitops::gitEnv(opts);
  const std::vector<std::string> tail(env.end() - 11, env.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"LC_ALL=C", "LANGUAGE=C", "GIT_TERMINAL_PROMPT=0", "GCM_INTERACTIVE=never",
                                            "GIT_ASKPASS=", "SSH_ASKPASS=", "GIT_PAGER=cat", "PAGER=cat",
                                            "GIT_OPTIONAL_LOCKS=0", "GIT_EDITOR=true", "GIT_SEQUENCE_EDITOR=true"}));
  EXPECT_EQ(gitops::gitEnv({}).back(), "PAGER=cat");
}

}  // namespace gitops_runner_test
