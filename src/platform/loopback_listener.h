// A listening socket on 127.0.0.1 at a port the kernel picks, with an
// eventfd beside it that wakes the task polling the socket for connections
// when the server stops.
#pragma once

#include <cstdint>

#include "base/result.h"

namespace platform {

struct LoopbackListener {
  int listen_fd = -1;
  int wake_fd = -1;
  uint16_t port = 0;
};

// Both descriptors are close-on-exec and belong to the caller.
base::Result<LoopbackListener> ListenOnLoopback(int backlog = 16);

}  // namespace platform
