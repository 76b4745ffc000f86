// corund with the scripted test runtime registered beside the built-in
// ones, and run watchdog limits shortened by CORUND_TEST_WATCH_IDLE (idle
// limit; checked every tenth of it) and CORUND_TEST_WATCH_MAX.
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/format.h"
#include "corund/dispatch.h"
#include "global/fake_runtime.h"
#include "daemon/daemon.h"
#include "observability/level.h"
#include "observability/log.h"

namespace {

// The run limits the test asked for in the environment.
void ShortenRunLimits(corund::daemon::RunRegistry::WatchLimits& limits) {
  const char* idle = std::getenv("CORUND_TEST_WATCH_IDLE");
  if (auto d = base::ParseDuration(idle ? idle : ""); d.ok() && d->count() > 0) {
    limits.Idle = *d;
    limits.Tick = *d / 10;
  }
  const char* max = std::getenv("CORUND_TEST_WATCH_MAX");
  if (auto d = base::ParseDuration(max ? max : ""); d.ok() && d->count() > 0) {
    limits.Max = *d;
    if (limits.Tick > *d / 10) limits.Tick = *d / 10;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  observability::Setup(observability::LevelFromEnv());
  std::vector<std::string> args(argv + 1, argv + argc);
  corund::DispatchEnv env;
  env.start.runtimes = [](corund::daemon::Daemon& d) { return fakert::BuiltinsAndScriptRuntime(d.Runs().ChatRuns); };
  env.start.new_daemon = [](const corund::daemon::StartFlags& flags) {
    auto d = corund::daemon::New(flags, std::string(corund::daemon::kVersion));
    if (d.ok()) ShortenRunLimits((*d)->Runs().Limits);
    return d;
  };
  return corund::Dispatch(args, env);
}
