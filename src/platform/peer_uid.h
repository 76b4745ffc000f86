// Who is on the other end of a loopback TCP connection: the kernel's socket
// diagnostics (NETLINK_SOCK_DIAG) look the peer's socket up by its address
// pair and give the user that owns it. Loopback TCP carries no credentials
// of its own (unlike a Unix socket's SO_PEERCRED), and any local user can
// connect to a loopback port.
#pragma once

#include <sys/types.h>

#include "base/result.h"

namespace platform {

// The owner of the socket at the other end of fd, an accepted (or
// connected) TCP connection whose peer is on this machine. An error when
// the kernel does not know the peer (it is not local, or has gone) or the
// diagnostics cannot be asked.
base::Result<uid_t> LoopbackPeerUID(int fd);

}  // namespace platform
