// Confined programs: a hidden folder is empty and read-only to the program
// and to everything it starts, whichever way it tries (a redirect, a script,
// the root of another process under /proc), while the rest of the computer
// is as it was; a kill of the group ends what the program left running,
// also what it started in a session of its own. Runs where bubblewrap
// works (as root too: the program keeps no capability to undo a mount).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "platform/confinement.h"
#include "platform/landlock_scopes.h"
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
  std::string Sh(const std::string& script) { return Sh(start_.confinement, script); }
  std::string Sh(const std::shared_ptr<const platform::Confinement>& confinement, const std::string& script) {
    platform::ProcessOptions opts;
    opts.argv = {"/bin/sh", "-c", script};
    opts.dir = root_ + "/project";
    opts.stdout_mode = platform::Stdio::kPipe;
    opts.stderr_to_stdout = true;
    opts.confinement = confinement;
    auto proc = platform::Process::Start(opts);
    if (!proc.ok()) return "start: " + proc.error().Message();
    auto read = (*proc)->TakeStdout().ReadAll();
    std::string text = read.ok() ? *read : read.error().Message();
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

// The daemon's state root lies in the runtime folder, which is hidden
// whole; a start is shown only its own folder of it, read-only, and the
// SSH agent's socket beside it stays reachable.
TEST_F(Confined, AStartSeesOnlyItsOwnFolderOfAStateRootInAHiddenFolder) {
  const std::string runtime = root_ + "/run";
  const std::string state = runtime + "/corund";
  for (const char* run : {"run-a", "run-b"}) {
    ASSERT_FALSE(base::MkdirAll(state + "/" + run, base::kPrivateDir));
    ASSERT_FALSE(base::WriteFileAtomic(state + "/" + run + "/mcp.json", std::string("credential-") + run));
  }
  ASSERT_FALSE(base::WriteFileAtomic(runtime + "/instance-page", "SECRET-PAGE"));
  const std::string agent = runtime + "/ssh-agent";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", agent.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);

  platform::ConfinementSpec spec;
  spec.hidden = {hidden_, runtime};
  spec.kept = {agent};
  platform::ConfinementStart start = platform::StartConfinement(spec);
  ASSERT_TRUE(start.confinement) << start.unavailable;
  // The state root inside the hidden folder, and the hidden folder itself.
  for (const std::string& shown_from : {state, runtime}) {
    SCOPED_TRACE(shown_from);
    auto narrowed = start.confinement->ShowingOnly(shown_from, {state + "/run-a"});
    const std::string out = Sh(narrowed,
                               "cat " + state + "/run-a/mcp.json; echo; ls " + state + "; ls " + runtime +
                               "; cat " + state + "/run-b/mcp.json " + runtime + "/instance-page; echo x > " +
                               state + "/run-a/mcp.json; echo y > " + state + "/run-a/planted; echo z > " +
                               runtime + "/planted; mv " + state + " " + runtime + "/moved; ls " + runtime +
                               "; /usr/bin/python3 -c 'import socket; socket.socket(socket.AF_UNIX).connect(\"" +
                               agent + "\")' && echo AGENT-REACHED");
    EXPECT_NE(out.find("credential-run-a\nrun-a\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("credential-run-b"), std::string::npos) << out;
    EXPECT_EQ(out.find("run-b\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("SECRET-PAGE"), std::string::npos) << out;
    EXPECT_EQ(out.find("instance-page\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("moved\n"), std::string::npos) << out;
    EXPECT_NE(out.find("AGENT-REACHED"), std::string::npos) << out;
  }
  ::close(listener);
  EXPECT_EQ(*base::ReadFile(state + "/run-a/mcp.json"), "credential-run-a");
  EXPECT_FALSE(base::FileExists(state + "/run-a/planted"));
  EXPECT_FALSE(base::FileExists(runtime + "/planted"));
  EXPECT_TRUE(std::filesystem::is_directory(state));
}

// A cookie or a socket file is covered where it lies: it reads empty, and
// it can be neither changed, removed nor moved aside.
TEST_F(Confined, AHiddenFileReadsEmptyAndStaysWhereItIs) {
  const std::string cookie = root_ + "/home/.Xauthority";
  ASSERT_FALSE(base::WriteFileAtomic(cookie, "MIT-MAGIC-COOKIE-1 secret"));
  platform::ConfinementSpec spec;
  spec.hidden = {hidden_};
  spec.hidden_files = {cookie, root_ + "/home/missing-cookie"};
  platform::ConfinementStart start = platform::StartConfinement(spec);
  ASSERT_TRUE(start.confinement) << start.unavailable;
  EXPECT_EQ(start.confinement->HiddenFiles(), std::vector<std::string>{cookie});
  const std::string out = Sh(start.confinement, "cat " + cookie + "; echo x > " + cookie + "; rm -f " + cookie +
                                                    "; mv " + cookie + " " + cookie + ".moved; mv " + root_ +
                                                    "/home " + root_ + "/home.moved; echo done");
  EXPECT_EQ(out.find("MIT-MAGIC-COOKIE"), std::string::npos) << out;
  EXPECT_NE(out.find("done"), std::string::npos) << out;
  EXPECT_EQ(*base::ReadFile(cookie), "MIT-MAGIC-COOKIE-1 secret");
  EXPECT_FALSE(base::FileExists(cookie + ".moved"));
  EXPECT_TRUE(std::filesystem::is_directory(root_ + "/home"));
  EXPECT_FALSE(base::FileExists(root_ + "/home/missing-cookie")) << "nothing is made in its place";
}

// Landlock's scopes keep the sandbox from signalling out; the guard that
// ends a program's leftovers shares the program's domain, so the program's
// death still reaches it and it still ends them, and the daemon's kills
// reach everything inside.
TEST_F(Confined, KillsAndTheGuardReachInsideTheScopedSandbox) {
  const std::string self_comm = *base::ReadFile("/proc/self/comm");
  for (bool tree : {false, true}) {
    SCOPED_TRACE(tree ? "program died, tree kill" : "program died");
    const std::string sleep_for = std::to_string(200000 + 2 * ::getpid() + (tree ? 1 : 0));
    const std::string marker = root_ + "/started";
    std::filesystem::remove(marker);
    platform::ProcessOptions opts;
    opts.argv = {"/bin/sh", "-c", "setsid sleep " + sleep_for + " & echo > " + marker + "; wait"};
    opts.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "CORUND_GUARD_MARK=" + sleep_for};
    opts.descendants_marker = "CORUND_GUARD_MARK=" + sleep_for;
    opts.confinement = start_.confinement;
    auto proc = platform::Process::Start(opts);
    ASSERT_TRUE(proc.ok()) << proc.error().Message();
    auto processes = [&](auto keep) {
      std::vector<pid_t> out;
      for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        pid_t pid = std::atoi(e.path().filename().c_str());
        auto stat = base::ReadFile(e.path().string() + "/stat");
        if (pid <= 0 || !stat.ok()) continue;
        size_t close = stat->rfind(')');
        if (close == std::string::npos || stat->substr(close + 2, 1) == "Z") continue;
        if (keep(pid, *stat)) out.push_back(pid);
      }
      return out;
    };
    auto sleepers = [&] {
      return processes([&](pid_t pid, const std::string&) {
        auto cmd = base::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
        return cmd.ok() && *cmd == std::string("sleep") + '\0' + sleep_for + '\0';
      });
    };
    for (int i = 0; i < 100 && (!base::FileExists(marker) || sleepers().empty()); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(sleepers().size(), 1u);
    const pid_t wrapper = (*proc)->pid();
    const std::vector<pid_t> guard = processes([&](pid_t pid, const std::string& stat) {
      auto comm = base::ReadFile("/proc/" + std::to_string(pid) + "/comm");
      size_t close = stat.rfind(')');
      return comm.ok() && *comm == self_comm &&
             std::atoi(stat.c_str() + close + 4) == wrapper;  // the field after the state: the parent
    });
    ASSERT_EQ(guard.size(), 1u) << "the guard is a child of the wrapper";
    if (tree) ASSERT_FALSE((*proc)->KillTree());
    else ::kill(wrapper, SIGKILL);  // the wrapper alone, as a crash would end it
    (*proc)->Wait();
    auto gone = [&] {
      return sleepers().empty() && processes([&](pid_t pid, const std::string&) { return pid == guard[0]; }).empty();
    };
    for (int i = 0; i < 100 && !gone(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(sleepers().empty());
    EXPECT_TRUE(gone()) << "the guard ended";
    (*proc)->Close();
  }
}

// A folder reached through a link is hidden where the link leads; the link
// itself, which a program inside could replace, is named in the start's
// words on what stays open.
TEST_F(Confined, ALinkOnTheWayToAHiddenFolderIsNamed) {
  const std::string real = root_ + "/dotfiles/config";
  ASSERT_FALSE(base::MkdirAll(real + "/kelvane"));
  ASSERT_FALSE(base::WriteFileAtomic(real + "/kelvane/credentials.json", "SECRET"));
  const std::string link = root_ + "/home/.config";
  std::filesystem::create_directory_symlink(real, link);
  platform::ConfinementStart start = platform::StartConfinement({link + "/kelvane"});
  ASSERT_TRUE(start.confinement) << start.unavailable;
  EXPECT_EQ(start.confinement->Hidden(), std::vector<std::string>{real + "/kelvane"});
  EXPECT_NE(start.partial.find(link + " (a link"), std::string::npos) << start.partial;
  EXPECT_EQ(Sh(start.confinement, "cat " + link + "/kelvane/credentials.json").find("SECRET"), std::string::npos);
  EXPECT_EQ(start_.partial.find("link"), std::string::npos) << "no link on the way: " << start_.partial;
}

TEST_F(Confined, ScopesApplyWhereTheKernelOffersThem) {
  EXPECT_EQ(start_.confinement->Scoped(), platform::LandlockOffersScopes(platform::LandlockAbi()));
  EXPECT_EQ(start_.partial.empty(), start_.confinement->Scoped()) << start_.partial;
}

TEST(ConfinementStart, SaysInAUsersWordsWhatAKernelWithoutScopesLeavesOpen) {
  for (int abi : {0, 1, 5}) {
    const std::string said = platform::ScopesLeaveOpen(abi);
    EXPECT_NE(said.find("X display"), std::string::npos) << said;
    EXPECT_NE(said.find("session bus"), std::string::npos) << said;
    EXPECT_NE(said.find("desktop's window"), std::string::npos) << said;
    EXPECT_NE(said.find("Linux 6.12 or later"), std::string::npos) << said;
  }
  EXPECT_NE(platform::ScopesLeaveOpen(0).find("OpenCode serve process's password"), std::string::npos);
  EXPECT_EQ(platform::ScopesLeaveOpen(5).find("OpenCode"), std::string::npos);
  EXPECT_EQ(platform::ScopesLeaveOpen(6), "");
  EXPECT_EQ(platform::ScopesLeaveOpen(7), "");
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
