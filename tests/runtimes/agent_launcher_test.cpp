// The launcher: every kind of start confined but the named exceptions, each
// start in a private folder of its own that it alone sees, and a state
// folder put in the place of the real one refused.
#include "runtimes/agent_launcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>

#include "base/files.h"
#include "platform/process.h"
#include "runtimes/test_util.h"

namespace runtimes {
namespace {

bool Has(const std::vector<std::string>& argv, const std::vector<std::string>& seq) {
  return std::search(argv.begin(), argv.end(), seq.begin(), seq.end()) != argv.end();
}

// The real sandbox, or why there is none on this computer.
struct Sandbox {
  std::shared_ptr<const platform::Confinement> confinement;
  std::string why;
};

Sandbox RealSandbox(const std::string& hidden) {
  platform::ConfinementStart start = platform::StartConfinement({hidden});
  return {start.confinement, start.unavailable};
}

class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = base::JoinPath(dir_.path(), "state");
    ASSERT_FALSE(base::MkdirAll(root_, base::kPrivateDir));
  }
  // The state folder as a confined start sees it: the names in it.
  std::string ListedInside(const AgentStart& start, const std::string& command) {
    platform::ProcessOptions opts;
    opts.argv = {"/bin/sh", "-c", command};
    opts.dir = start.dir();
    opts.env = start.env;
    opts.stdout_mode = platform::Stdio::kPipe;
    opts.stderr_to_stdout = true;
    start.Apply(opts);
    auto proc = platform::Process::Start(opts);
    if (!proc.ok()) return "start: " + proc.error().Message();
    auto out = (*proc)->TakeStdout().ReadAll();
    (*proc)->Wait();
    return out.ok() ? *out : out.error().Message();
  }
  TempDir dir_;
  std::string root_;
};

TEST_F(Launcher, EveryKindIsConfinedButTheNamedExceptions) {
  Sandbox sandbox = RealSandbox(base::JoinPath(dir_.path(), "hidden"));
  if (!sandbox.confinement) GTEST_SKIP() << sandbox.why;
  auto launcher = AgentLauncher::New(sandbox.confinement, root_);
  ASSERT_TRUE(launcher.ok()) << launcher.error().Message();

  const std::set<StartKind> exceptions = {StartKind::kDashboardTerminal, StartKind::kDashboardGit};
  std::set<std::string_view> names;
  for (size_t i = 0; i < StartKindRules().size(); ++i) {
    const StartKindRule& rule = StartKindRules()[i];
    SCOPED_TRACE(std::string(rule.name));
    EXPECT_EQ(static_cast<size_t>(rule.kind), i);  // the table follows the enum, each kind once
    EXPECT_TRUE(names.insert(rule.name).second);
    auto start = (*launcher)->Begin(rule.kind);
    ASSERT_TRUE(start.ok()) << start.error().Message();
    std::vector<std::string> argv = start->CommandLine({"/bin/true", "x"});
    if (exceptions.count(rule.kind)) {
      EXPECT_FALSE(rule.confined);
      EXPECT_FALSE(rule.unconfined_because.empty());
      EXPECT_EQ(argv, (std::vector<std::string>{"/bin/true", "x"}));
      continue;
    }
    EXPECT_TRUE(rule.confined);
    EXPECT_TRUE(rule.unconfined_because.empty());
    ASSERT_FALSE(argv.empty());
    EXPECT_EQ(base::BaseName(argv[0]), "bwrap");
    EXPECT_TRUE(Has(argv, {"--tmpfs", root_})) << "the state folder is not hidden";
    EXPECT_TRUE(Has(argv, {"--ro-bind", start->dir(), start->dir()})) << "its own folder is not shown read-only";
    EXPECT_EQ(argv.back(), "x");
  }
  EXPECT_EQ(names.size(), 14u);  // a new kind takes its place in the table, and here
}

TEST_F(Launcher, AConfinedStartSeesItsOwnFolderAloneAndOnlyToRead) {
  // The state folder on its own, and inside a hidden folder (the user's
  // runtime folder, hidden whole).
  const std::string runtime = base::JoinPath(dir_.path(), "runtime");
  struct Layout {
    const char* name;
    std::string hidden, root;
  } layouts[] = {{"apart", base::JoinPath(dir_.path(), "hidden"), root_},
                 {"inside a hidden folder", runtime, base::JoinPath(runtime, "state")}};
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    ASSERT_FALSE(base::MkdirAll(layout.root, base::kPrivateDir));
    Sandbox sandbox = RealSandbox(layout.hidden);
    if (!sandbox.confinement) GTEST_SKIP() << sandbox.why;
    auto launcher = AgentLauncher::New(sandbox.confinement, layout.root);
    ASSERT_TRUE(launcher.ok()) << launcher.error().Message();
    auto other = (*launcher)->Begin(StartKind::kClaudeRun);
    auto own = (*launcher)->Begin(StartKind::kACPRun);
    ASSERT_TRUE(other.ok() && own.ok());
    ASSERT_FALSE(base::WriteFileAtomic(other->dir() + "/mcp.json", "other run's credential"));
    ASSERT_FALSE(base::WriteFileAtomic(own->dir() + "/mine", "own"));

    EXPECT_EQ(ListedInside(*own, "ls -A " + layout.root), base::BaseName(own->dir()) + "\n");
    EXPECT_EQ(ListedInside(*own, "cat mine"), "own");
    EXPECT_NE(ListedInside(*own, "cat " + other->dir() + "/mcp.json"), "other run's credential");
    ListedInside(*own, "echo planted > mine; echo planted > new; rm -f mine; mv " + layout.root + " " +
                           layout.root + ".moved");
    EXPECT_EQ(base::ReadFile(own->dir() + "/mine").value_or(""), "own");
    EXPECT_FALSE(base::FileExists(own->dir() + "/new"));
    EXPECT_TRUE((*launcher)->Begin(StartKind::kClaudeRun).ok()) << "the state folder was moved from inside";
    // The exceptions are the user's own: they see the folder as it is.
    auto git = (*launcher)->Begin(StartKind::kDashboardGit);
    ASSERT_TRUE(git.ok());
    EXPECT_EQ(ListedInside(*git, "cat " + other->dir() + "/mcp.json"), "other run's credential");
  }
}

TEST_F(Launcher, EachStartHasAPrivateFolderRemovedAtItsEnd) {
  auto launcher = AgentLauncher::New(nullptr, root_);  // no sandbox on this computer
  ASSERT_TRUE(launcher.ok()) << launcher.error().Message();
  std::string path;
  {
    auto a = (*launcher)->Begin(StartKind::kClaudeRun);
    auto b = (*launcher)->Begin(StartKind::kClaudeRun);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->confinement, nullptr);
    EXPECT_FALSE(a->env.empty());
    EXPECT_NE(a->dir(), b->dir());
    EXPECT_EQ(base::DirName(a->dir()), root_);
    struct stat st {};
    ASSERT_EQ(::lstat(a->dir().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    path = a->dir();
    ASSERT_FALSE(base::MkdirAll(path + "/sub"));
    ASSERT_FALSE(base::WriteFileAtomic(path + "/sub/file", "x"));
    ASSERT_EQ(::symlink(root_.c_str(), (path + "/link").c_str()), 0);
    AgentStart moved = std::move(*a);  // the folder goes with its last owner
    EXPECT_TRUE(base::FileExists(path));
  }
  EXPECT_FALSE(base::FileExists(path));
  EXPECT_TRUE(base::FileExists(root_));  // a link in it is removed, never followed
}

TEST_F(Launcher, AStateFolderPutInThePlaceOfTheRealOneIsRefused) {
  auto launcher = AgentLauncher::New(nullptr, root_);
  ASSERT_TRUE(launcher.ok());
  ASSERT_EQ(std::rename(root_.c_str(), (root_ + ".moved").c_str()), 0);
  auto gone = (*launcher)->Begin(StartKind::kClaudeRun);
  ASSERT_FALSE(gone.ok());
  EXPECT_NE(gone.error().Message().find("was replaced"), std::string::npos) << gone.error().Message();
  ASSERT_FALSE(base::MkdirAll(root_, base::kPrivateDir));
  auto replaced = (*launcher)->Begin(StartKind::kOpenCodeServe);
  ASSERT_FALSE(replaced.ok());
  EXPECT_NE(replaced.error().Message().find("was replaced"), std::string::npos) << replaced.error().Message();
  ASSERT_TRUE(std::filesystem::is_empty(root_));  // nothing written into the new one
  ASSERT_EQ(::rmdir(root_.c_str()), 0);
  ASSERT_EQ(::symlink((root_ + ".moved").c_str(), root_.c_str()), 0);
  EXPECT_FALSE((*launcher)->Begin(StartKind::kClaudeRun).ok());  // a link to the real one is no state folder either
}

TEST_F(Launcher, WithoutALauncherAStartRunsUnconfinedInAFolderOfItsOwn) {
  auto start = BeginStart(nullptr, StartKind::kClaudeRun, root_);
  ASSERT_TRUE(start.ok()) << start.error().Message();
  EXPECT_EQ(start->confinement, nullptr);
  EXPECT_EQ(base::DirName(start->dir()), root_);
  EXPECT_EQ(start->CommandLine({"/bin/true"}), std::vector<std::string>{"/bin/true"});
}

}  // namespace
}  // namespace runtimes
