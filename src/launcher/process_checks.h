// Whether a process lives, the break and the hard stop of a daemon's
// process group, and whether a loopback listener belongs to a process.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace launcher {

// kill(pid, 0) succeeds or is refused for want of rights (a process we may
// not signal still lives), and the process is not a zombie awaiting its
// parent. False for a pid of 0 or below.
bool PIDExists(pid_t pid);
// The launcher's live test on a recorded pid; PIDExists on this platform.
bool IsPIDAlive(pid_t pid);

// The graceful break: SIGINT to the process group the daemon leads. True
// when it was delivered.
bool SignalTree(pid_t pid);
// The hard stop: SIGKILL to that group.
void KillTree(pid_t pid);

// True when a socket listening on 127.0.0.1 (or every address) on port is
// one of pid's open descriptors.
bool ListenerOwnedBy(pid_t pid, uint16_t port);

}  // namespace launcher
