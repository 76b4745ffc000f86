#include "platform/detached_start.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/format.h"
#include "platform/child_failure.h"
#include "platform/env.h"
#include "platform/sys_error.h"

namespace platform {
namespace {

using internal::ChildFail;
using internal::ChildFailure;
using internal::kStageExec;

std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// The program itself, in the grandchild: only async-signal-safe calls.
[[noreturn]] void ExecProgram(const char* path, char* const* argv, char* const* envp, int null_fd, int report_fd) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  for (int i = 0; i < 3; ++i)
    if (::dup2(null_fd, i) < 0) ChildFail(report_fd, kStageExec, errno);
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(path, argv, envp);
  ChildFail(report_fd, kStageExec, errno);
}

}  // namespace

base::Error StartDetached(const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> all = {path};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv = CStrings(all);
  std::vector<std::string> environ_copy = env::Environ();
  std::vector<char*> envp = CStrings(environ_copy);
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return base::Errorf("fork/exec %s: %w", path, SysError("open /dev/null", errno));
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    ::close(null_fd);
    return base::Errorf("fork/exec %s: %w", path, SysError("pipe", errno));
  }

  pid_t middle = ::fork();
  if (middle == 0) {
    // A session of its own, then the program in a child of this process, so
    // that the program is no session leader and this process can end at once.
    if (::setsid() < 0) ChildFail(report[1], kStageExec, errno);
    pid_t program = ::fork();
    if (program == 0) ExecProgram(path.c_str(), argv.data(), envp.data(), null_fd, report[1]);
    if (program < 0) ChildFail(report[1], kStageExec, errno);
    ::_exit(0);
  }
  int fork_errno = errno;
  ::close(report[1]);
  ::close(null_fd);
  if (middle < 0) {
    ::close(report[0]);
    return base::Errorf("fork/exec %s: %w", path, SysError("", fork_errno));
  }
  int status;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // The pipe closes when the program's exec succeeded and the middle
  // process is gone; a record arrives only for a failure before that.
  ChildFailure failure{};
  ssize_t n;
  do n = ::read(report[0], &failure, sizeof failure);
  while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n > 0) return base::Errorf("fork/exec %s: %w", path, SysError("", failure.err));
  return {};
}

}  // namespace platform
