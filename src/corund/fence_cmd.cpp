/*
 * Fences the calling process and then replaces it with the given program.
 */
#include "corund/fence_cmd.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/process_fence.h"

namespace corund {

int RunFence(int argc, char** argv) {
  if (argc < 1 || argv[0] == nullptr || argv[0][0] != '/') {
    std::fprintf(stderr, "corund fence: want an absolute program path\n");
    return 127;
  }
  // A kernel without Landlock is not an error here.
  if (base::Error err = platform::FenceOffOutside(); err && !err.Is(platform::ErrNoLandlock())) {
    std::fprintf(stderr, "corund fence: %s\n", err.Message().c_str());
    return 126;
  }
  ::execv(argv[0], argv);
  std::fprintf(stderr, "corund fence: %s: %s\n", argv[0], std::strerror(errno));
  return 127;
}

}  // namespace corund
