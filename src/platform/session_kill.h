// Ending every process of a terminal session.
//
// A shell with job control puts each job in a process group of its own, so
// killing the shell's group leaves background jobs running. The session id
// (the shell's pid, since it called setsid) is shared by all of them, and
// the kernel keeps that number in use while any member lives, so finding
// the members by session id under /proc cannot hit a stranger as long as
// the session leader has not been reaped.
#pragma once

#include <sys/types.h>
#include <vector>

namespace platform {

// The live (not yet exited) processes whose session id is sid.
std::vector<pid_t> SessionMembers(pid_t sid);

// SIGKILL to every live member of session sid, repeated while the scan
// finds members it has not signalled yet (one forked while the first scan
// ran). Members this user may not signal (a setuid program) are passed
// over. The number of processes signalled.
int KillSession(pid_t sid);

}  // namespace platform
