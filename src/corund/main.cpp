// corund: the daemon program.
#include <malloc.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cloudflared/resolve.h"
#include "corund/dispatch.h"
#include "corund/fence_cmd.h"
#include "observability/level.h"
#include "observability/log.h"
#include "platform/executable.h"

// GnuTLS comes into the process only as a dependency of libcurl's RTMP
// support, which the HTTP client never enables (http and https only, over
// OpenSSL). Left to itself it initialises when it is loaded, about 0.8 MB
// of resident memory for nothing; this is its documented way to skip that
// (GNUTLS_SKIP_GLOBAL_INIT), found by the library through the program's
// exported symbols. A user of GnuTLS still initialises it explicitly.
extern "C" int _gnutls_global_init_skip(void) { return 1; }

int main(int argc, char** argv) {
  // A peer that goes away must surface as a write error, not end the daemon.
  std::signal(SIGPIPE, SIG_IGN);
  // Blocks of a mebibyte and more (a large frame, its decoded text) are
  // mapped for themselves and handed back when freed. Left to itself the
  // allocator raises that bound after the first such block is freed, and
  // the next ones stay in its heaps for the life of the process: ten wake
  // messages of 20 MiB left a quarter of a gigabyte resident.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // The fence starts a command of an agent: nothing else of the daemon runs.
  if (argc >= 3 && std::strcmp(argv[1], "fence") == 0) return corund::RunFence(argc - 2, argv + 2);
  // An embedded cloudflared that is not the pinned executable stops the
  // program before anything else runs.
  if (base::Error err = cloudflared::CheckEmbedded(cloudflared::BuiltinEmbedded())) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  observability::Setup(observability::LevelFromEnv());
  std::vector<std::string> args(argv + 1, argv + argc);
  corund::DispatchEnv env;
  // Agents' commands that share a sandbox with the program that runs them
  // go behind the fence this program puts up (fence_cmd.h).
  if (std::string self = platform::ExecutablePath(); ::access(self.c_str(), X_OK) == 0) env.start.fence_program = self;
  return corund::Dispatch(args, env);
}
