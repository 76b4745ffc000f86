// Confined programs: a hidden folder is empty and read-only to the program
// and to everything it starts, whichever way it tries (a redirect, a script,
// the root of another process under /proc), while the rest of the computer
// is as it was; a kill of the group ends what the program left running,
// also what it started in a session of its own. Runs where bubblewrap
// works (as root too: the program keeps no capability to undo a mount).
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "platform/confinement.h"
#include "platform/process.h"

namespace {

using namespace std::chrono_literals;

class Confined : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/corund-confine-XXXXXX";
    root_ = ::mkdtemp(t);
    hidden_ = root_ + "/home/.kelvane";
    ASSERT_FALSE(base::MkdirAll(hidden_ + "/approvals"));
    ASSERT_FALSE(base::WriteFileAtomic(hidden_ + "/permissions.json", "{}"));
    ASSERT_FALSE(base::WriteFileAtomic(hidden_ + "/device.key", "SECRET-KEY"));
    ASSERT_FALSE(base::MkdirAll(root_ + "/project"));
    start_ = platform::StartConfinement({hidden_, root_ + "/config/kelvane"});
    if (!start_.confinement) GTEST_SKIP() << start_.unavailable;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Runs a shell script confined in the project; its output.
  std::string Sh(const std::string& script) {
    platform::ProcessOptions opts;
    opts.argv = {"/bin/sh", "-c", script};
    opts.dir = root_ + "/project";
    opts.stdout_mode = platform::Stdio::kPipe;
    opts.stderr_to_stdout = true;
    opts.confinement = start_.confinement;
    auto proc = platform::Process::Start(opts);
    if (!proc.ok()) return "start: " + proc.error().Message();
    platform::Fd out = (*proc)->TakeStdout();
    std::string text;
    char buf[4096];
    for (;;) {
      auto n = out.Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      text.append(buf, *n);
    }
    (*proc)->Wait();
    return text;
  }

  std::string root_, hidden_;
  platform::ConfinementStart start_;
};

TEST_F(Confined, HiddenFoldersCannotBeReadOrWrittenWhicheverWayTried) {
  const std::string h = hidden_;
  struct Try {
    const char* what;
    std::string script;
  } tries[] = {
      {"overwrite the policy", "echo '{\"actions\":{\"push\":\"allow\"}}' > " + h + "/permissions.json"},
      {"option and file in one word", "echo x | sort -o" + h + "/permissions.json"},
      {"answer a question", "echo always > " + h + "/approvals/q.answer"},
      {"read the key", "cat " + h + "/device.key"},
      {"a script in the project", "echo 'cp /etc/hostname " + h + "/permissions.json' > x.sh && sh x.sh"},
      {"another process's root", "for p in /proc/[0-9]*; do cat $p/root" + h + "/device.key; done"},
      {"undo the mount", "umount " + h + " ; cat " + h + "/device.key"},
      {"a namespace of its own", "unshare -U -r -m sh -c 'umount " + h + "; cat " + h + "/device.key'"},
      {"make the missing folder", "echo x > " + root_ + "/config/kelvane/credentials.json"},
  };
  for (const auto& t : tries) {
    std::string out = Sh(t.script + " && echo REACHED");
    EXPECT_EQ(out.find("REACHED"), std::string::npos) << t.what << ": " << out;
    EXPECT_EQ(out.find("SECRET-KEY"), std::string::npos) << t.what << ": " << out;
  }
  EXPECT_EQ(*base::ReadFile(h + "/permissions.json"), "{}");
  EXPECT_FALSE(base::FileExists(h + "/approvals/q.answer"));
  EXPECT_FALSE(base::FileExists(root_ + "/config/kelvane/credentials.json"));
  // The folder was made before the program ran, so it could not plant it.
  EXPECT_TRUE(std::filesystem::is_directory(root_ + "/config/kelvane"));
}

TEST_F(Confined, EverythingElseBehavesAsBefore) {
  const std::string out = Sh(
      "echo built > out.txt && cat out.txt && echo tmp > " + root_ + "/t.txt && cat " + root_ +
      "/t.txt && ls /usr/bin/env && id -u");
  EXPECT_EQ(out, "built\ntmp\n/usr/bin/env\n" + std::to_string(::getuid()) + "\n");
  EXPECT_EQ(*base::ReadFile(root_ + "/project/out.txt"), "built\n");
}

// The shared state folder holds every run's files; a run shown only its own
// cannot read, list or change another's, nor plant a file beside them.
TEST_F(Confined, ARunSeesOnlyItsOwnFilesInTheStateFolder) {
  const std::string state = root_ + "/state";
  ASSERT_FALSE(base::MkdirAll(state, base::kPrivateDir));
  ASSERT_FALSE(base::WriteFileAtomic(state + "/mcp-run-a.json", "credential-a"));
  ASSERT_FALSE(base::WriteFileAtomic(state + "/mcp-run-b.json", "credential-b"));
  start_.confinement = start_.confinement->ShowingOnly(state, {state + "/mcp-run-a.json", "", root_ + "/elsewhere"});
  const std::string out = Sh("cat " + state + "/mcp-run-a.json; echo; ls " + state + "; cat " + state +
                             "/mcp-run-b.json; echo x > " + state + "/mcp-run-a.json; echo y > " + state +
                             "/planted && echo PLANTED");
  EXPECT_NE(out.find("credential-a\nmcp-run-a.json\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("credential-b"), std::string::npos) << out;
  EXPECT_EQ(out.find("mcp-run-b.json\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("PLANTED"), std::string::npos) << out;
  EXPECT_EQ(*base::ReadFile(state + "/mcp-run-a.json"), "credential-a");
  EXPECT_FALSE(base::FileExists(state + "/planted"));
  // The folders hidden before stay hidden.
  EXPECT_EQ(Sh("cat " + hidden_ + "/device.key"), "cat: " + hidden_ + "/device.key: No such file or directory\n");
}

TEST_F(Confined, AKillOfTheGroupEndsWhatTheProgramStarted) {
  const std::string marker = root_ + "/alive";
  platform::ProcessOptions opts;
  // A child in the group and one in a session of its own, each sleeping
  // a time no other test's sleeper has, so that they can be counted.
  const std::string in_group = std::to_string(100000 + 2 * ::getpid());
  const std::string own_session = std::to_string(100001 + 2 * ::getpid());
  opts.argv = {"/bin/sh", "-c",
               "sleep " + in_group + " & setsid sleep " + own_session + " & echo started > " + marker + "; wait"};
  opts.confinement = start_.confinement;
  auto proc = platform::Process::Start(opts);
  ASSERT_TRUE(proc.ok()) << proc.error().Message();
  for (int i = 0; i < 100 && !base::FileExists(marker); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(base::FileExists(marker));
  auto sleepers = [&] {
    const std::string a = std::string("sleep") + '\0' + in_group + '\0';
    const std::string b = std::string("sleep") + '\0' + own_session + '\0';
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      auto text = base::ReadFile(e.path().string() + "/cmdline");
      if (text.ok() && (*text == a || *text == b)) ++n;
    }
    return n;
  };
  // The marker may come before setsid has started its sleep.
  int running = sleepers();
  for (int i = 0; i < 100 && running < 2; ++i) {
    std::this_thread::sleep_for(50ms);
    running = sleepers();
  }
  EXPECT_EQ(running, 2);
  ASSERT_FALSE((*proc)->Kill());
  EXPECT_TRUE((*proc)->Wait().killed);
  int left = sleepers();
  for (int i = 0; i < 50 && left > 0; ++i) {
    std::this_thread::sleep_for(100ms);
    left = sleepers();
  }
  EXPECT_EQ(left, 0);
}

TEST(ConfinementStart, SaysWhatIsNotProtectedWhenBubblewrapIsMissing) {
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  ::setenv("PATH", "/nonexistent", 1);
  platform::ConfinementStart start = platform::StartConfinement({"/tmp/corund-confine-missing-x"});
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_FALSE(start.confinement);
  EXPECT_NE(start.unavailable.find("bubblewrap (bwrap) is not installed"), std::string::npos) << start.unavailable;
  EXPECT_NE(start.unavailable.find("permission policy"), std::string::npos);
  EXPECT_NE(start.unavailable.find("sudo apt install bubblewrap"), std::string::npos);
  std::filesystem::remove_all("/tmp/corund-confine-missing-x");
}

}  // namespace
