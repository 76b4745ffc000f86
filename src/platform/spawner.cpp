#include "platform/spawner.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <csignal>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "base/format.h"
#include "platform/child_failure.h"
#include "platform/env.h"
#include "platform/landlock_scopes.h"
#include "platform/proc_walk.h"
#include "platform/sys_error.h"

namespace platform::internal {
namespace {

// Room to read /proc/<pid>/environ in, for the guard below; it lives in
// the guard's copy of the daemon's memory (no allocation after a fork).
char guard_buf[1 << 16];

// Whether the environment of pid holds marker (found as a substring: the
// marker's value is unique and random). Reads in pieces, carrying the last
// len - 1 bytes over so a marker across two pieces is found.
bool CarriesMarker(const char* pid_name, const char* marker, size_t len) {
  char path[64] = "/proc/";
  size_t at = 6;
  for (const char* c = pid_name; *c && at < sizeof path - 9; ++c) path[at++] = *c;
  for (const char* c = "/environ"; *c; ++c) path[at++] = *c;
  path[at] = '\0';
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t kept = 0;
  bool found = false;
  while (!found) {
    ssize_t n = ::read(fd, guard_buf + kept, sizeof guard_buf - kept);
    if (n <= 0) break;
    size_t have = kept + static_cast<size_t>(n);
    found = ::memmem(guard_buf, have, marker, len) != nullptr;
    kept = have < len ? have : len - 1;
    ::memmove(guard_buf, guard_buf + have - kept, kept);
  }
  ::close(fd);
  return found;
}

// SIGKILL to every process of this user whose environment holds marker,
// in rounds until a round finds none (one may have forked meanwhile; a
// killed one is a zombie with no environment to read).
void KillMarked(const char* marker, size_t len) {
  for (int round = 0; round < 50; ++round) {
    int found = 0;
    const bool walked = ForEachOtherProcess([&](pid_t pid, const char* name) {
      if (CarriesMarker(name, marker, len) && ::kill(pid, SIGKILL) == 0) ++found;
    });
    if (!walked || found == 0) return;
    struct timespec pause = {0, 10 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
}

// The guard of one child, forked by the child before it execs (so the
// program is its parent): it waits, in a group of its own and holding no
// descriptor, for the program to end (its parent-death signal), then ends
// what carries the marker. Only async-signal-safe calls.
[[noreturn]] void GuardDescendants(const char* marker, size_t len, pid_t program) {
  ::setpgid(0, 0);  // a kill of the program's group leaves it to do its work
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGUSR1);
  sigaddset(&wanted, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &wanted, nullptr);
  ::prctl(PR_SET_PDEATHSIG, SIGUSR1);
  ::close_range(0, ~0U, 0);
  if (::getppid() == program) {
    int got;
    do got = ::sigwaitinfo(&wanted, nullptr);
    while (got < 0 && errno == EINTR);
  }
  KillMarked(marker, len);
  ::_exit(0);
}

// Runs in the forked child: only async-signal-safe calls until exec.
[[noreturn]] void RunChild(const SpawnSpec& spec, char* const* argv, char* const* envp, pid_t parent,
                           int report_fd) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);

  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);  // the daemon died before the guard was set

  // Move the sources clear of 0-2 first, so no dup2 overwrites a source.
  int moved[3];
  for (int i = 0; i < 3; ++i) {
    moved[i] = spec.stdio[i] < 0 ? -1 : ::fcntl(spec.stdio[i], F_DUPFD_CLOEXEC, 3);
    if (spec.stdio[i] >= 0 && moved[i] < 0) ChildFail(report_fd, kStageExec, errno);
  }
  for (int i = 0; i < 3; ++i)
    if (moved[i] >= 0 && ::dup2(moved[i], i) < 0) ChildFail(report_fd, kStageExec, errno);

  if (!spec.dir.empty() && ::chdir(spec.dir.c_str()) != 0) ChildFail(report_fd, kStageChdir, errno);
  // Before the guard is forked, so that the guard shares the domain: the
  // program's death signal reaches it, and it may end what the program left.
  if (spec.landlock_scopes) {
    if (int err = RestrictToScopes(); err != 0) ChildFail(report_fd, kStageScopes, err);
  }
  if (!spec.descendants_marker.empty()) {
    // Without a guard (fork failed) the program still runs; only what it
    // leaves behind if it dies unkilled is not ended.
    const pid_t program = ::getpid();
    if (::fork() == 0) GuardDescendants(spec.descendants_marker.c_str(), spec.descendants_marker.size(), program);
  }
  // Descriptors some library opened without close-on-exec stay behind.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(spec.path.c_str(), argv, envp);
  ChildFail(report_fd, kStageExec, errno);
}

std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

base::Result<pid_t> SpawnHere(const SpawnSpec& spec) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return base::Errorf("fork/exec %s: %w", spec.path, SysError("pipe", errno));
  std::vector<char*> argv = CStrings(spec.argv);
  // Without a list of its own the child gets the daemon's whole
  // environment, values the daemon set itself included.
  std::vector<std::string> inherited = spec.env ? std::vector<std::string>{} : env::Environ();
  std::vector<char*> envp = CStrings(spec.env ? *spec.env : inherited);
  char* const* env_ptr = envp.data();
  pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid == 0) RunChild(spec, argv.data(), env_ptr, parent, report[1]);
  int fork_errno = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return base::Errorf("fork/exec %s: %w", spec.path, SysError("", fork_errno));
  }
  // Also set from this side, so a Kill right after Start finds the group.
  ::setpgid(pid, pid);

  ChildFailure failure{};
  ssize_t n;
  do n = ::read(report[0], &failure, sizeof failure);
  while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n <= 0) return pid;  // exec closed the pipe: the program runs

  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (failure.stage == kStageChdir) return base::Errorf("chdir %s: %w", spec.dir, SysError("", failure.err));
  if (failure.stage == kStageScopes) {
    return base::Errorf("confine %s: landlock: %w", spec.path, SysError("", failure.err));
  }
  return base::Errorf("fork/exec %s: %w", spec.path, SysError("", failure.err));
}

// The one task that forks; it never ends.
class SpawnThread {
 public:
  static SpawnThread& Get() {
    static auto* t = new SpawnThread();  // never destroyed: its task outlives static destruction
    return *t;
  }
  void Run(const std::function<void()>& job) {
    std::mutex done_mu;
    std::condition_variable done_cv;
    bool done = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      jobs_.push_back([&] {
        job();
        std::lock_guard<std::mutex> l(done_mu);
        done = true;
        done_cv.notify_all();
      });
    }
    cv_.notify_all();
    std::unique_lock<std::mutex> l(done_mu);
    done_cv.wait(l, [&] { return done; });
  }

 private:
  SpawnThread() {
    std::thread([this] {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock<std::mutex> lock(mu_);
          cv_.wait(lock, [&] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    }).detach();  // never joined: the fork task and the object it serves live as long as the process
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

}  // namespace

void RunOnSpawnThread(const std::function<void()>& job) { SpawnThread::Get().Run(job); }

base::Result<pid_t> Spawn(const SpawnSpec& spec) {
  std::optional<base::Result<pid_t>> result;
  SpawnThread::Get().Run([&] { result.emplace(SpawnHere(spec)); });
  return std::move(*result);
}

}  // namespace platform::internal
