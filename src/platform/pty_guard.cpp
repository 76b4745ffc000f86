#include "platform/pty_guard.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/child_failure.h"
#include "platform/proc_walk.h"

namespace platform::pty::internal {
namespace {

using platform::internal::ChildFail;
using platform::internal::ChildFailure;
using platform::internal::kStageChdir;
using platform::internal::kStageExec;

// The parent pid from /proc/<pid>/stat, -1 when unreadable. comm, in
// parentheses, may hold any character but is at most 15 bytes; the fields
// after its last ')' are numbers: state, then the parent.
pid_t ParentOf(const char* pid_name) {
  char path[40] = "/proc/";
  size_t at = 6;
  for (const char* c = pid_name; *c && at < 24; ++c) path[at++] = *c;
  for (const char* c = "/stat"; *c; ++c) path[at++] = *c;
  path[at] = '\0';
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[128];
  ssize_t n;
  do n = ::read(fd, buf, sizeof buf);
  while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return -1;
  ssize_t paren = n - 1;
  while (paren >= 0 && buf[paren] != ')') --paren;
  // ") S 1234 "
  ssize_t i = paren + 4;
  if (paren < 0 || i >= n) return -1;
  pid_t ppid = 0;
  for (; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) ppid = ppid * 10 + (buf[i] - '0');
  return ppid;
}

// SIGKILL to every child of this process. A child cannot be reaped, and its
// pid reused, by anyone but this process, so no stranger is hit.
void KillChildren(pid_t self) {
  platform::internal::ForEachOtherProcess([self](pid_t pid, const char* name) {
    if (ParentOf(name) == self) ::kill(pid, SIGKILL);
  });
}

struct ShellEnd {
  pid_t pid;
  bool ended = false;
  int status = 0;
  void Note(pid_t reaped, int st) {
    if (reaped != pid) return;
    ended = true;
    status = st;
  }
};

// Kills and reaps every process below this one. Only children can be
// killed safely; a killed child's own children then come here (this process
// is their subreaper) and go in the next round, until none is left.
void EndTree(ShellEnd& shell) {
  const pid_t self = ::getpid();
  for (;;) {
    KillChildren(self);
    int st;
    pid_t reaped = ::waitpid(-1, &st, 0);
    if (reaped < 0) {
      if (errno == EINTR) continue;
      return;  // ECHILD: nothing is left
    }
    shell.Note(reaped, st);
    while ((reaped = ::waitpid(-1, &st, WNOHANG)) > 0) shell.Note(reaped, st);
  }
}

// The shell: leader of a session of its own whose controlling terminal is
// the slave side. Killed with its guard, should the guard itself be killed.
[[noreturn]] void RunShell(const ShellSpec& c, pid_t guard) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::setsid() < 0) ChildFail(c.report_fd, kStageExec, errno);
  if (::ioctl(c.slave, TIOCSCTTY, 0) != 0) ChildFail(c.report_fd, kStageExec, errno);
  if (::ioctl(c.slave, TIOCSWINSZ, &c.size) != 0) ChildFail(c.report_fd, kStageExec, errno);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != guard) ::_exit(127);

  for (int i = 0; i < 3; ++i)
    if (::dup2(c.slave, i) < 0) ChildFail(c.report_fd, kStageExec, errno);
  if (c.dir && ::chdir(c.dir) != 0) ChildFail(c.report_fd, kStageChdir, errno);
  // Descriptors some library opened without close-on-exec stay behind.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(c.path, c.argv, c.envp);
  ChildFail(c.report_fd, kStageExec, errno);
}

}  // namespace

[[noreturn]] void RunGuard(const ShellSpec& c, pid_t daemon) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  // Every signal waits here, so none ends the guard and leaves the tree:
  // the three it acts on are taken with sigwaitinfo.
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  // Out of the daemon's group: a terminal's interrupt or a kill of that
  // group is the daemon's to handle, and reaches the guard as its death.
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGUSR1);
  if (::getppid() != daemon) ::_exit(127);  // the daemon died before the signal was set
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) ChildFail(c.report_fd, kStageExec, errno);

  const pid_t guard = ::getpid();
  const pid_t shell = ::fork();
  if (shell == 0) RunShell(c, guard);
  if (shell < 0) ChildFail(c.report_fd, kStageExec, errno);
  ChildFailure started{kStageShellPid, shell};
  ssize_t ignored = ::write(c.report_fd, &started, sizeof started);
  (void)ignored;  // the daemon reads the end of the pipe as a start all the same
  // The terminal, the pipe and every descriptor of the daemon's: the guard
  // holds none, so the terminal's output ends with the shell's tree.
  ::close_range(0, ~0U, 0);

  ShellEnd end{shell};
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGCHLD);
  sigaddset(&wanted, SIGTERM);
  sigaddset(&wanted, SIGUSR1);
  while (!end.ended) {
    int got = ::sigwaitinfo(&wanted, nullptr);
    if (got < 0) continue;  // EINTR
    if (got != SIGCHLD) break;
    // The shell, or a detached job that came here when its parent ended.
    int st;
    pid_t reaped;
    while ((reaped = ::waitpid(-1, &st, WNOHANG)) > 0) end.Note(reaped, st);
  }
  EndTree(end);
  if (!end.ended || WIFSIGNALED(end.status)) ::_exit(128 + (end.ended ? WTERMSIG(end.status) : SIGKILL));
  ::_exit(WEXITSTATUS(end.status));
}

}  // namespace platform::pty::internal
