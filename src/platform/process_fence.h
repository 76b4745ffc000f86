// A fence between a program and the processes that started it. A program
// that shares its sandbox with the process that runs it (the commands an
// OpenCode serve process runs for its agents) could otherwise read that
// process's environment and memory through /proc/<pid>/environ and
// /proc/<pid>/mem, with whatever secrets they hold. Behind the fence the
// program and everything it starts live in a Landlock domain of their own,
// nested in the one they were in; Landlock refuses a process any ptrace
// access (and /proc's environ and mem are such access) to processes outside
// its domain, and, where the kernel has the scopes, any signal to them. A
// process that keeps CAP_SYS_PTRACE passes the fence; the sandbox keeps no
// capability.
//
//   if (auto err = platform::FenceOffOutside(); err && !err.Is(platform::ErrNoLandlock())) fail(err);
//   execv(program, argv);
#pragma once

#include "base/result.h"

namespace platform {

// "this kernel offers no Landlock": the fence cannot be built here.
const base::Error& ErrNoLandlock();

// Puts the calling process (and what it later starts) behind the fence.
// Sets no_new_privs. Nothing is restricted but what crosses the fence.
base::Error FenceOffOutside();

}  // namespace platform
