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
#include "global/woken_run.h"
#include "observability/level.h"
#include "observability/log.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  observability::Setup(observability::LevelFromEnv());
  global::SetRunWatchOptionsHook([](global::RunWatchOptions& o) {
    const char* idle = std::getenv("CORUND_TEST_WATCH_IDLE");
    if (auto d = base::ParseDuration(idle ? idle : ""); d.ok() && d->count() > 0) {
      o.idle = *d;
      o.tick = *d / 10;
    }
    const char* max = std::getenv("CORUND_TEST_WATCH_MAX");
    if (auto d = base::ParseDuration(max ? max : ""); d.ok() && d->count() > 0) {
      o.max = *d;
      if (o.tick > *d / 10) o.tick = *d / 10;
    }
  });
  std::vector<std::string> args(argv + 1, argv + argc);
  corund::DispatchEnv env;
  env.start.runtimes = fakert::BuiltinsAndScriptRuntime();
  return corund::Dispatch(args, env);
}
