// Ending every process of a terminal session, or of a process tree.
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

// SIGKILL to every live descendant of root, also those that left its
// process group or session (a program that starts its commands detached,
// each in a session of its own, as OpenCode does). The tree is frozen with
// SIGSTOP first, root included, and killed only once a scan finds nothing
// new: a killed parent's children would move to init and no longer show
// where they came from. root itself is left stopped for the caller to kill
// (with its group); root must not have been reaped. The number of
// descendants signalled.
int KillDescendants(pid_t root);

}  // namespace platform
