// corund: the daemon program.
#include <csignal>
#include <string>
#include <vector>

#include "corund/dispatch.h"
#include "observability/level.h"
#include "observability/log.h"
#include "runtimes/registry.h"

int main(int argc, char** argv) {
  // A peer that goes away must surface as a write error, not end the daemon.
  std::signal(SIGPIPE, SIG_IGN);
  observability::Setup(observability::LevelFromEnv());
  runtimes::RegisterBuiltins();
  std::vector<std::string> args(argv + 1, argv + argc);
  return corund::Dispatch(args);
}
