// The guard of a terminal's shell (internal to the pseudo-terminal code).
//
// A shell's jobs can leave its process group and its session (setsid,
// setsid -f, a double fork), and then no kill by group or session reaches
// them; after the shell ends they would belong to init. So the shell does
// not run as the daemon's child but below a guard: a small process forked
// from the daemon that marks itself a child subreaper, so that everything
// the shell starts, however detached, stays its descendant. The guard ends
// that whole tree when the shell ends, when the daemon asks (SIGTERM), and
// when the daemon dies, killed or not (its parent-death signal), then exits
// with the shell's code: its exit code, or 128 plus the signal that ended
// it.
//
// The guard reports the shell's pid, or why the shell could not start, on
// the report pipe as ChildFailure records (platform/child_failure.h); the
// pipe reaches its end once the shell has started its program.
#pragma once

#include <sys/types.h>
#include <termios.h>
#include <sys/ioctl.h>

namespace platform::pty::internal {

// The record's stage when it carries the shell's pid (in place of errno).
inline constexpr int kStageShellPid = 3;

struct ShellSpec {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* dir;  // null for the daemon's
  int slave;        // the terminal the shell leads
  winsize size;
  int report_fd;
};

// Runs in the child the daemon forked; only async-signal-safe calls.
// daemon is the pid that forked it.
[[noreturn]] void RunGuard(const ShellSpec& shell, pid_t daemon);

}  // namespace platform::pty::internal
