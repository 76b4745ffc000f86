/*
 * Starts the corund binary from the build tree as a child process in its own process group, with a
 * fresh temporary folder (or one the test supplies) holding home, data and project subfolders plus
 * files for its standard output and error. The constructor builds the command line and an
 * environment copied from the test's own with CORUND_ settings removed, then calls posix_spawn; if
 * any step fails, pid_ stays -1, which started() reports. WaitExit polls waitpid and caches the
 * exit code, and Signal and the destructor check that cache so a reaped pid is never signalled
 * again. Log, Stdout, WaitLog and CountInLog reread the files on every call.
 */
#include "connection/daemon_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/files.h"

// The process's own environment, copied into the child's so the test's settings carry over.
extern char** environ;

namespace conntest {

// Returns "" both when CORUND_BINARY_DIR is unset and when the expected path is not executable.
std::string CorundBinary() {
  const char* dir = std::getenv("CORUND_BINARY_DIR");
  if (!dir) return "";
  std::string path = std::string(dir) + "/src/corund/corund";
  return ::access(path.c_str(), X_OK) == 0 ? path : "";
}

// VmRSS is reported in kB, and parsing starts right after the six-character label; strtoull skips
// the padding, so "VmRSS:   2048 kB" gives 2048 * 1024 = 2097152.
size_t ResidentBytes(int pid) {
  auto status = base::ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (!status.ok()) return 0;
  size_t at = status->find("VmRSS:");
  if (at == std::string::npos) return 0;
  return static_cast<size_t>(std::strtoull(status->c_str() + at + 6, nullptr, 10)) * 1024;
}

std::string CorundBinaryDir() {
  std::string bin = CorundBinary();
  return bin.empty() ? "" : base::DirName(bin);
}

DaemonProcess::DaemonProcess(const std::string& host, const std::string& ticket, std::vector<std::string> extra_args,
                             std::map<std::string, std::string> extra_env, bool stdin_pipe, Launch launch) {
  std::string bin = CorundBinary();
  if (bin.empty()) return;
  // mkdtemp replaces the X's of this buffer in place, so dir_ copies the created name from it.
  char tmpl[] = "/tmp/corund-conntest.XXXXXX";
  // A folder the test supplies is marked as not owned, so the destructor leaves it in place.
  if (!launch.dir.empty()) {
    dir_ = launch.dir;
    own_dir_ = false;
  } else if (::mkdtemp(tmpl)) {
    dir_ = tmpl;
  } else {
    return;
  }
  for (const char* sub : {"/home", "/data", "/project"}) {
    if (auto err = base::MkdirAll(dir_ + sub)) {
      // Also linked into benchmarks, so no test macros: the process is left
      // unstarted, which every user checks.
      std::fprintf(stderr, "set up %s%s: %s\n", dir_.c_str(), sub, err.Message().c_str());
      return;
    }
  }
  log_path_ = dir_ + "/corund.stderr";

  // The fixed arguments come first and extra_args follow, so an extra flag repeats or extends them
  // without replacing any.
  std::vector<std::string> args = {bin,       "start",          "--host",     host, "--ticket", ticket,
                                   "--server", "srv-test",      "--project-root", dir_ + "/project",
                                   "--mcp-port", "-1"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  // With a prefix, args[0] becomes the prefix's first program, and posix_spawn runs that program
  // instead of corund.
  args.insert(args.begin(), launch.prefix.begin(), launch.prefix.end());
  // The top folder goes through chown and every entry below it through lchown, so links are handed
  // over themselves, not their targets; the first failure stops the walk and leaves the process
  // unstarted.
  if (launch.uid >= 0) {
    std::error_code ec;
    bool owned = ::chown(dir_.c_str(), launch.uid, launch.gid) == 0;
    for (auto it = std::filesystem::recursive_directory_iterator(dir_, ec);
         owned && !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      owned = ::lchown(it->path().c_str(), launch.uid, launch.gid) == 0;
    if (!owned || ec) {
      std::fprintf(stderr, "hand %s to uid %d: %s\n", dir_.c_str(), launch.uid, std::strerror(errno));
      return;
    }
  }

  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // The daemon must not pick up the machine's own settings or proxies.
  for (auto it = env.begin(); it != env.end();) {
    // rfind(..., 0) == 0 is a prefix test; extra_env is applied afterwards, so a test can still
    // set CORUND_ variables explicitly.
    if (it->first.rfind("CORUND_", 0) == 0 && it->first != "CORUND_BINARY_DIR") it = env.erase(it);
    else ++it;
  }
  env["HOME"] = dir_ + "/home";
  env["KELVANE_CORUND_KEY_DIR"] = dir_ + "/home/key";
  env["CORUND_DATA_DIR"] = dir_ + "/data";
  for (auto& [k, v] : extra_env) env[k] = v;

  // argv and envp point into args and env_strings, which must outlive the posix_spawn call.
  std::vector<std::string> env_strings;
  for (auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int in[2] = {-1, -1};
  // Both pipe ends are close-on-exec, but the copy dup'd onto descriptor 0 is not, so the child
  // keeps only its stdin. If pipe2 fails, stdin falls back to /dev/null and WriteStdin returns
  // false.
  if (stdin_pipe && ::pipe2(in, O_CLOEXEC) == 0) {
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    stdin_fd_ = in[1];
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 1, (dir_ + "/corund.stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Its own process group, so whatever it signals stays away from the test.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A process group of 0 means a new group whose id is the child's pid.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  // pid_ is set only on a successful spawn; on failure it stays -1 and started() is false.
  if (posix_spawn(&pid, args[0].c_str(), &fa, &attr, argv.data(), envp.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent drops its read end, so the daemon sees end of input once the test closes the write
  // end.
  if (in[0] >= 0) ::close(in[0]);
}

// Closing stdin first lets a daemon that reads it see end of input. Then it gets SIGINT, and
// SIGKILL after 10 s without an exit. CONNTEST_KEEP keeps the folder for inspection.
DaemonProcess::~DaemonProcess() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (pid_ > 0 && !exit_code_) {
    ::kill(pid_, SIGINT);
    if (!WaitExit(std::chrono::seconds(10))) {
      ::kill(pid_, SIGKILL);
      WaitExit(std::chrono::seconds(10));
    }
  }
  if (own_dir_ && !dir_.empty() && !std::getenv("CONNTEST_KEEP")) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

void DaemonProcess::Signal(int sig) {
  // exit_code_ is an optional, so an exit with code 0 also counts as ended and is not signalled.
  if (pid_ > 0 && !exit_code_) ::kill(pid_, sig);
}

// A death by signal maps to 128 plus the signal, so SIGKILL (9) gives 137. The status is polled
// every 20 ms with WNOHANG; once reaped, the cached code is returned without waiting.
std::optional<int> DaemonProcess::WaitExit(std::chrono::milliseconds timeout) {
  if (exit_code_) return exit_code_;
  if (pid_ <= 0) return std::nullopt;
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_code_;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string DaemonProcess::Log() const {
  auto r = base::ReadFile(log_path_);
  return r.ok() ? *r : std::string();
}

// Rereads the whole log every 25 ms, and checks at least once even with a zero timeout.
bool DaemonProcess::WaitLog(const std::string& text, std::chrono::milliseconds timeout) const {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (Log().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

// SIGPIPE is ignored process-wide on the first call, so a write to a daemon that has ended fails
// with EPIPE and returns false. The loop resumes after partial writes and EINTR.
bool DaemonProcess::WriteStdin(const std::string& text) {
  // A daemon that already ended must fail the write, not the test process.
  static const bool no_sigpipe = (::signal(SIGPIPE, SIG_IGN), true);
  (void)no_sigpipe;
  size_t done = 0;
  while (stdin_fd_ >= 0 && done < text.size()) {
    ssize_t n = ::write(stdin_fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return stdin_fd_ >= 0;
}

std::string DaemonProcess::Stdout() const {
  auto r = base::ReadFile(dir_ + "/corund.stdout");
  return r.ok() ? *r : std::string();
}

bool DaemonProcess::WaitStdout(const std::string& text, std::chrono::milliseconds timeout) const {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (Stdout().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

// Counts matches that do not overlap, since the search restarts past each match: "aa" in "aaa"
// counts 1.
size_t DaemonProcess::CountInLog(const std::string& text) const {
  std::string log = Log();
  size_t n = 0;
  for (size_t pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + text.size())) n++;
  return n;
}

}  // namespace conntest
