#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "base/context.h"
#include "base/files.h"
#include "platform/lookpath.h"
#include "platform/process.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// Gone, or a zombie nobody has reaped yet (it runs nothing any more).
bool Gone(pid_t pid) {
  if (!ProcessAlive(pid)) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  size_t paren = line.rfind(')');
  return paren == std::string::npos || (paren + 2 < line.size() && line[paren + 2] == 'Z');
}

// Generous: a loaded CI machine may take a while to deliver a signal.
bool EventuallyGone(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    if (Gone(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::unique_ptr<Process> MustStart(ProcessOptions opts) {
  auto p = Process::Start(opts);
  EXPECT_TRUE(p.ok()) << p.error().Message();
  return p.ok() ? std::move(*p) : nullptr;
}

ProcessOptions Sh(const std::string& script) {
  ProcessOptions o;
  o.argv = {"sh", "-c", script};
  return o;
}

// The first line of a pipe (the pid a script echoes).
pid_t ReadPid(Fd& fd) {
  std::string line;
  char c;
  while (true) {
    auto n = fd.Read(&c, 1);
    if (!n.ok() || *n == 0 || c == '\n') break;
    line += c;
  }
  return static_cast<pid_t>(std::atoi(line.c_str()));
}

TEST(Process, PipesExitCodeFolderAndEnvironment) {
  char tmpl[] = "/tmp/proctest-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  ProcessOptions o = Sh("pwd; echo \"$FOO\"; echo to-stderr >&2; exit 3");
  o.dir = dir;
  o.env = std::vector<std::string>{"FOO=bar baz", "PATH=/usr/bin:/bin"};
  o.stdout_mode = Stdio::kPipe;
  o.stderr_mode = Stdio::kPipe;
  auto p = MustStart(o);
  ASSERT_TRUE(p);
  Fd out = p->TakeStdout(), err = p->TakeStderr();
  EXPECT_EQ(*out.ReadAll(), dir + "\nbar baz\n");
  EXPECT_EQ(*err.ReadAll(), "to-stderr\n");
  ExitStatus st = p->Wait();
  EXPECT_EQ(st.code, 3);
  EXPECT_FALSE(st.Success());
  EXPECT_EQ(st.Err().Message(), "exit status 3");
  EXPECT_TRUE(p->Exited());
  p->Close();
  rmdir(dir.c_str());
}

TEST(Process, StdinDataArrivesWholeThenEndOfInput) {
  std::string big(1 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 97) big[i] = '\n';
  ProcessOptions o;
  o.argv = {"cat"};
  o.stdin_data = big;
  o.stdout_mode = Stdio::kPipe;
  o.stderr_to_stdout = true;
  auto p = MustStart(o);
  ASSERT_TRUE(p);
  Fd out = p->TakeStdout();
  EXPECT_EQ(*out.ReadAll(), big);
  EXPECT_TRUE(p->Wait().Success());
}

// A child that never reads its input leaves the writer stuck on a full
// pipe; Close ends the child and, with it, the writer it joins.
TEST(Process, CloseEndsAWriterTheChildNeverReads) {
  ProcessOptions o;
  o.argv = {"sleep", "30"};
  o.stdin_data = std::string(1 << 20, 'x');
  auto p = MustStart(o);
  ASSERT_TRUE(p);
  const pid_t pid = p->pid();
  p->Close();
  EXPECT_TRUE(Gone(pid));
  EXPECT_TRUE(p->Wait().killed);
}

TEST(Process, StartFailuresAreErrors) {
  ProcessOptions unknown;
  unknown.argv = {"no-such-program-corund-test"};
  auto missing = Process::Start(unknown);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrNotFound()));
  EXPECT_EQ(missing.error().Message(), "exec: \"no-such-program-corund-test\": executable file not found in $PATH");

  ProcessOptions in_missing_dir = Sh("true");
  in_missing_dir.dir = "/no/such/folder";
  auto chdir_failed = Process::Start(in_missing_dir);
  ASSERT_FALSE(chdir_failed.ok());
  EXPECT_EQ(chdir_failed.error().Message(), "chdir /no/such/folder: no such file or directory");

  EXPECT_FALSE(Process::Start(ProcessOptions{}).ok());
}

TEST(Process, ARelativeProgramPathIsTakenFromTheChildsFolder) {
  char tmpl[] = "/tmp/proctest-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  ASSERT_FALSE(base::MkdirAll(dir + "/bin"));
  ASSERT_FALSE(base::WriteFileInPlace(dir + "/bin/tool", "#!/bin/sh\necho from-tool\n", 0700));
  ProcessOptions o;
  o.argv = {"./bin/tool"};
  o.dir = dir;
  o.stdout_mode = Stdio::kPipe;
  auto p = MustStart(o);
  ASSERT_TRUE(p);
  Fd out = p->TakeStdout();
  EXPECT_EQ(*out.ReadAll(), "from-tool\n");
  EXPECT_TRUE(p->Wait().Success());
  std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(LookPath, SkipsRelativePathEntries) {
  char tmpl[] = "/tmp/lookpath-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string prog = base::JoinPath(dir, "corund-test-tool");
  ASSERT_FALSE(base::WriteFileInPlace(prog, "#!/bin/sh\necho hi\n", 0700));
  std::string saved_path = std::getenv("PATH");
  std::string saved_cwd = std::filesystem::current_path();
  ASSERT_EQ(chdir(dir.c_str()), 0);

  setenv("PATH", (".:" + saved_path).c_str(), 1);
  EXPECT_TRUE(LookPath("corund-test-tool").error().Is(ErrNotFound())) << "found through \".\"";
  setenv("PATH", (saved_path + ":" + dir).c_str(), 1);
  EXPECT_EQ(*LookPath("corund-test-tool"), prog);
  EXPECT_EQ(*LookPath("./corund-test-tool"), "./corund-test-tool") << "a path is taken as given";
  EXPECT_FALSE(LookPath(dir).ok()) << "a folder is not a program";

  setenv("PATH", saved_path.c_str(), 1);
  ASSERT_EQ(chdir(saved_cwd.c_str()), 0);
  std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(Process, KillEndsTheWholeTreeWithCancelSemantics) {
  ProcessOptions o = Sh("sleep 1000 & echo $!; wait");
  o.stdout_mode = Stdio::kPipe;
  auto p = MustStart(o);
  ASSERT_TRUE(p);
  Fd out = p->TakeStdout();
  pid_t grandchild = ReadPid(out);
  ASSERT_GT(grandchild, 0);
  EXPECT_FALSE(p->WaitFor(100ms).has_value());
  ASSERT_FALSE(p->Kill());
  ExitStatus st = p->Wait();
  EXPECT_TRUE(st.killed);
  EXPECT_EQ(st.code, 1);
  EXPECT_EQ(st.signal, SIGKILL);
  EXPECT_EQ(st.String(), "signal: killed");
  EXPECT_TRUE(EventuallyGone(grandchild));
  EXPECT_FALSE(p->Kill()) << "a second kill is harmless";
  p->Close();
  EXPECT_FALSE(p->Kill()) << "and so is a kill after close";
}

// A program that starts its commands detached, each in a session of its
// own (one of them starting another and a child of its own): a kill of the
// group leaves them running, a kill of the tree does not. Each detached pid
// is printed from inside its new session, so the kill never overtakes a
// setsid that has not happened yet.
TEST(Process, KillTreeEndsDescendantsThatLeftTheGroup) {
  const std::string script =
      "setsid sh -c 'sleep 1000 & echo $!; setsid sleep 1000 & echo $!; wait' & "
      "setsid sh -c 'echo $$; exec sleep 1000' & wait";
  for (bool tree : {false, true}) {
    SCOPED_TRACE(tree ? "KillTree" : "Kill");
    ProcessOptions o = Sh(script);
    o.stdout_mode = Stdio::kPipe;
    auto p = MustStart(o);
    ASSERT_TRUE(p);
    Fd out = p->TakeStdout();
    std::vector<pid_t> detached;
    for (int i = 0; i < 3; ++i) detached.push_back(ReadPid(out));
    for (pid_t pid : detached) ASSERT_GT(pid, 0);
    ASSERT_FALSE(tree ? p->KillTree() : p->Kill());
    EXPECT_TRUE(p->Wait().killed);
    p->Close();
    for (pid_t pid : detached) {
      if (tree) {
        EXPECT_TRUE(EventuallyGone(pid)) << pid;
      } else {
        EXPECT_FALSE(Gone(pid)) << pid << " left the group, so a group kill does not reach it";
        ::kill(pid, SIGKILL);
      }
    }
  }
}

// A program that dies by itself (not killed by its handle) leaves its
// detached commands behind, unless they carry the marker its guard looks for.
TEST(Process, TheGuardEndsMarkedDescendantsOnceTheProgramDied) {
  for (bool marked : {false, true}) {
    SCOPED_TRACE(marked ? "marked" : "unmarked");
    const std::string mark = "CORUND_TEST_MARK=" + std::to_string(::getpid()) + "-" + (marked ? "1" : "0");
    ProcessOptions o = Sh("setsid sh -c 'sleep 1000 & echo $!; wait' & setsid sleep 1000 & echo $!; wait");
    o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", mark};
    if (marked) o.descendants_marker = mark;
    o.stdout_mode = Stdio::kPipe;
    auto p = MustStart(o);
    ASSERT_TRUE(p);
    Fd out = p->TakeStdout();
    std::vector<pid_t> detached;
    for (int i = 0; i < 2; ++i) detached.push_back(ReadPid(out));
    for (pid_t pid : detached) ASSERT_GT(pid, 0);
    ::kill(p->pid(), SIGKILL);  // the program alone, as a crash or the daemon's death would end it
    p->Wait();
    for (pid_t pid : detached) {
      if (marked) {
        EXPECT_TRUE(EventuallyGone(pid)) << pid;
      } else {
        std::this_thread::sleep_for(200ms);
        EXPECT_FALSE(Gone(pid)) << pid;
        ::kill(pid, SIGKILL);
      }
    }
    p->Close();
  }
}

TEST(Process, ClosingTheHandleKillsWhatTheProgramLeftRunning) {
  ProcessOptions o = Sh("sleep 1000 & echo $!");
  o.stdout_mode = Stdio::kPipe;
  auto p = MustStart(o);
  ASSERT_TRUE(p);
  Fd out = p->TakeStdout();
  pid_t grandchild = ReadPid(out);
  EXPECT_TRUE(p->Wait().Success());
  EXPECT_FALSE(Gone(grandchild)) << "the leftover lives until the handle is closed";
  p.reset();
  EXPECT_TRUE(EventuallyGone(grandchild));
}

TEST(Process, WaitDelayEndsALeftoverThatHoldsTheOutputPipe) {
  ProcessOptions o = Sh("sleep 1000 & echo started");
  o.stdout_mode = Stdio::kPipe;
  o.wait_delay = 200ms;
  auto p = MustStart(o);
  ASSERT_TRUE(p);
  Fd out = p->TakeStdout();
  EXPECT_EQ(*out.ReadAll(), "started\n") << "end of input once the leftover is killed";
  EXPECT_TRUE(p->Wait().Success());
}

TEST(Process, ContextEndKillsTheGroup) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ProcessOptions o;
  o.argv = {"sleep", "1000"};
  auto p = MustStart(o);
  ASSERT_TRUE(p);
  p->KillOnDone(ctx);
  std::thread([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  }).detach();
  ExitStatus st = p->Wait();
  EXPECT_TRUE(st.killed);
  EXPECT_EQ(st.code, 1);
}

TEST(Process, SignalReachesTheGroupAndIsReportedByName) {
  ProcessOptions o;
  o.argv = {"sleep", "1000"};
  auto p = MustStart(o);
  ASSERT_TRUE(p);
  ASSERT_FALSE(p->Signal(SIGTERM));
  ExitStatus st = p->Wait();
  EXPECT_FALSE(st.killed);
  EXPECT_EQ(st.code, -1);
  EXPECT_EQ(st.Err().Message(), "signal: terminated");
}

TEST(Process, ForkTaskIsOneLongLivedTask) {
  std::thread::id first, second;
  RunOnForkTask([&] { first = std::this_thread::get_id(); });
  std::thread([&] { RunOnForkTask([&] { second = std::this_thread::get_id(); }); }).join();
  EXPECT_NE(first, std::this_thread::get_id());
  EXPECT_EQ(first, second);
}

// Started by ChildDiesWithTheDaemon as a stand-in daemon: starts a child
// through the process layer, reports its pid and waits to be killed.
TEST(ProcessHelper, StandInDaemon) {
  if (!std::getenv("CORUND_PLATFORM_TEST_STAND_IN")) GTEST_SKIP() << "only run as a helper";
  ProcessOptions o;
  o.argv = {"sleep", "1000"};
  auto p = Process::Start(o);
  if (!p.ok()) _exit(2);
  // From a task that ends at once: the child must outlive the task that started it.
  std::thread([] {}).join();
  std::printf("%d\n", (*p)->pid());
  std::fflush(stdout);
  std::this_thread::sleep_for(1000s);
}

TEST(Process, ChildDiesWithTheDaemon) {
  ProcessOptions o;
  o.argv = {"/proc/self/exe", "--gtest_filter=ProcessHelper.StandInDaemon"};
  o.argv[0] = std::filesystem::read_symlink("/proc/self/exe");
  std::vector<std::string> env = {"CORUND_PLATFORM_TEST_STAND_IN=1"};
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  o.env = env;
  o.stdout_mode = Stdio::kPipe;
  auto daemon = MustStart(o);
  ASSERT_TRUE(daemon);
  Fd out = daemon->TakeStdout();
  // gtest prints its own lines first; the pid is the first line that is a number.
  pid_t child = 0;
  for (int i = 0; i < 50 && child == 0; ++i) {
    std::string line;
    char c;
    while (true) {
      auto n = out.Read(&c, 1);
      if (!n.ok() || *n == 0) break;
      if (c == '\n') break;
      line += c;
    }
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) child = std::atoi(line.c_str());
  }
  ASSERT_GT(child, 0);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(Gone(child)) << "its starting task ended, the child lives on";
  ASSERT_FALSE(daemon->Kill());  // the stand-in's group only: the child leads a group of its own
  daemon->Wait();
  EXPECT_TRUE(EventuallyGone(child));
}

}  // namespace
}  // namespace platform
