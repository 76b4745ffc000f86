// The built program: `corund start` runs until interrupted, then shuts down
// in order and exits 0; usage errors and version output keep their exit
// codes when run for real.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "corund/built_program.h"

// Spawn walks this null-terminated list of the test process's own environment to build the child's
// environment.
extern char** environ;

namespace {

// Creates a fresh, uniquely named folder under /tmp and removes it with everything in it on
// destruction, so each test writes only into its own files.
class TempDir {
 public:
  TempDir() {
    char t[] = "/tmp/corund-proc-XXXXXX";
    // mkdtemp replaces the X's in the local array in place; path copies the result before the
    // array goes out of scope.
    path = ::mkdtemp(t);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

// The caller owns both members: it must close out and reap pid, which WaitExit does by waiting or
// by killing.
struct Child {
  pid_t pid = -1;
  int out = -1;  // read end of the child's standard output
};

// Starts the built program with stdin from /dev/null and stdout into a pipe. The child's
// environment is the inherited one, minus every CORUND_ or KELVANE_ variable and every name that
// extra_env sets, with extra_env appended, so outer settings cannot leak into the child. Failures
// are reported through EXPECT, so the caller goes on and gets pid -1.
Child Spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
  int pipe_fds[2];
  // With O_CLOEXEC, neither pipe end survives exec; only the dup2 copy on descriptor 1 stays open
  // in the child, because dup2 clears that flag on the copy.
  EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipe_fds[1], 1);
  std::vector<std::string> env;
  // Compares the part before the first '='. For example, an inherited "HOME=/home/x" and an extra
  // "HOME=/tmp/..." both give the name "HOME", so the inherited entry is dropped.
  auto overridden = [&](const std::string& entry) {
    std::string name = entry.substr(0, entry.find('='));
    for (const auto& e : extra_env)
      if (e.substr(0, e.find('=')) == name) return true;
    return false;
  };
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // rfind(prefix, 0) == 0 is a starts-with test.
    if (entry.rfind("CORUND_", 0) == 0 || entry.rfind("KELVANE_", 0) == 0 || overridden(entry)) continue;
    env.push_back(entry);
  }
  for (const auto& e : extra_env) env.push_back(e);
  std::vector<char*> argv, envp;
  std::string bin = corundtest::BuiltProgram();
  argv.push_back(bin.data());
  // posix_spawn takes non-const char*, so argv points into this copy and into bin. Both must stay
  // alive until the spawn call returns.
  std::vector<std::string> args_copy = args;
  for (auto& a : args_copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The child must see SIGINT with its default meaning, whatever this
  // process inherited.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  Child c;
  // posix_spawn returns an error number instead of setting errno, so only 0 means the child
  // started.
  EXPECT_EQ(::posix_spawn(&c.pid, bin.c_str(), &fa, &attr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(pipe_fds[1]);
  // The parent's write end has just been closed, so the child holds the only writer. Once the
  // child exits, read returns 0; ReadUntil relies on this end-of-file.
  c.out = pipe_fds[0];
  return c;
}

// Reads the child's output until `want` shows up or the time runs out.
bool ReadUntil(int fd, const std::string& want, std::chrono::seconds limit, std::string* seen) {
  // The deadline is fixed once. Each poll waits only for the milliseconds still left, so the total
  // wait stays within limit however many chunks arrive.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (seen->find(want) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Returns false on timeout even when part of the output has arrived; seen keeps that part for
    // the failure message.
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A poll timeout or interruption (result <= 0) loops back, so the deadline is checked again.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A result of 0 is end-of-file and -1 is an error. Either way no more output can arrive, so
    // the answer rests on what was already collected.
    if (n <= 0) return seen->find(want) != std::string::npos;
    seen->append(buf, static_cast<size_t>(n));
  }
  return true;
}

// The exit status, or -1 when the child is still running after `limit`.
int WaitExit(pid_t pid, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Checks every 20 ms with WNOHANG. At the deadline the child is killed and reaped, so no process
  // or zombie outlives the test.
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // A death by signal maps to 128 plus the signal number, as shells report it. For example,
    // SIGKILL (9) gives 137, which cannot be mistaken for the expected 0 or 2.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    ::usleep(20000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // -1 is returned only after the child has been killed and reaped above.
  return -1;
}

TEST(CorundProcess, InterruptShutsDownInOrderAndExitsZero) {
  TempDir dir;
  std::string log_file = dir.path + "/corund.log";
  // The log, data folder, key folder, HOME and config home all point into the temporary folder, so
  // the files checked below are found there and nothing outside it is touched.
  auto child = Spawn({"start", "--json", "--log-file", log_file, "--data-dir", dir.path + "/data", "--mcp-port",
                      "-1", "--project-root", dir.path},
                     {"HOME=" + dir.path, "XDG_CONFIG_HOME=" + dir.path + "/config",
                      "KELVANE_CORUND_KEY_DIR=" + dir.path + "/key", "CORUND_TICKET=tkt", "CORUND_SERVER=srv-1",
                      "CORUND_HOST=http://127.0.0.1:9"});
  // Collects everything the child prints, so a failed wait can show it. The interrupt is sent only
  // after the start-up line arrives, so shutdown is tested from a running daemon.
  std::string out;
  // Start-up includes creating the device key, which is slow on purpose.
  ASSERT_TRUE(ReadUntil(child.out, "{\"ok\":true,\"action\":\"corund-start\"}\n", std::chrono::seconds(180), &out))
      << out;
  // Two interrupts in a row: the second one changes nothing.
  ASSERT_EQ(::kill(child.pid, SIGINT), 0);
  ::kill(child.pid, SIGINT);
  // Exit 0 means an orderly shutdown. -1 would mean the daemon was still running after 120 s and
  // was killed.
  EXPECT_EQ(WaitExit(child.pid, std::chrono::seconds(120)), 0);
  ::close(child.out);

  auto log = base::ReadFile(log_file);
  ASSERT_TRUE(log.ok());
  // Compares positions in the log file, so the order of the two records is checked, not just that
  // both appear.
  size_t received = log->find("\"msg\":\"received interrupt — shutting down\"");
  size_t clean = log->find("\"msg\":\"corund: clean shutdown\"");
  ASSERT_NE(received, std::string::npos) << *log;
  ASSERT_NE(clean, std::string::npos) << *log;
  EXPECT_LT(received, clean);
  EXPECT_EQ(log->find("received interrupt", clean), std::string::npos) << "second interrupt was handled";
  // The match at received starts 7 characters into it, after "msg":". Searching from received+20
  // therefore skips the first record and finds only a second one.
  EXPECT_EQ(log->find("received interrupt", received + 20), std::string::npos) << "second interrupt was handled";
  EXPECT_NE(log->find("\"subsystem\":\"corund\""), std::string::npos);
  // The device key and session.json were written during start-up.
  EXPECT_TRUE(base::FileExists(dir.path + "/key/corund.key"));
  // Uses the error_code form: a missing folder sets ec and ends the loop without throwing, leaving
  // session_written false.
  bool session_written = false;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir.path + "/.kelvane/corunds", ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    session_written = session_written || it->path().filename() == "session.json";
  EXPECT_TRUE(session_written);
}

TEST(CorundProcess, ExitCodesOfTheRealBinary) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
  };
  // With no arguments, an unknown command, or "start" without a ticket, the exit code is 2 and
  // stdout is empty. Spawn strips every inherited CORUND_ variable, so no ticket can come from the
  // outer environment.
  std::vector<Case> cases = {
      {{"version"}, 0, "kelvane-corund 1.1.12\n"},
      {{}, 2, ""},
      {{"start"}, 2, ""},  // no ticket
      {{"nope"}, 2, ""},
  };
  for (const auto& c : cases) {
    auto child = Spawn(c.args, {});
    std::string out;
    // The marker never appears, so ReadUntil returns only at end-of-file or after 60 s. out then
    // holds the whole output.
    ReadUntil(child.out, "\x01never", std::chrono::seconds(60), &out);  // reads to EOF
    // Streams the first argument so a failure names the case; the no-argument case streams
    // nothing.
    EXPECT_EQ(WaitExit(child.pid, std::chrono::seconds(60)), c.code) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(out, c.out);
    ::close(child.out);
  }
}

}  // namespace
