/*
 * Runs the change watcher as a task of the daemon's task group. Its context is cut from the
 * group's and cancelled by a shut-down hook. Each notice is JSON-encoded and sent through
 * SendDeviceEvent, and a failure to start is logged as a warning.
 */
#include "gitwatch/start.h"

#include "base/json_encode.h"
#include "daemon/write_path.h"
#include "gitwatch/watch.h"
#include "observability/logger.h"

namespace gitwatch {

void StartChangeWatch(corund::daemon::Daemon& d) {
  if (d.ProjectRoot.empty()) return;
  auto [ctx, cancel] = base::WithCancel(d.tasks.Context());
  d.AddShutdownHook(cancel);
  const std::string root = d.ProjectRoot;
  auto log = d.Log();
  // The hub outlives its task group's tasks: shut-down joins them first.
  corund::daemon::Daemon* hub = &d;
  // The root and log are captured by value; only the hub is shared.
  d.tasks.Spawn("change watcher", [hub, ctx = ctx, root, log] {
    auto send = [hub](const std::string& event, const base::json::Value& data) -> base::Error {
      auto text = base::json::Encode(data);
      if (!text.ok()) return text.error();
      return corund::daemon::SendDeviceEvent(hub, event, *text);
    };
    WatchOptions options;
    // The daemon's saves noted here turn a file moved in over its target into a change.
    options.replacing = &hub->Replacing;
    if (base::Error err = Watch(ctx, root, send, options, log))
      log->Warn("device: change watcher unavailable — the dashboard falls back to polling",
                {{"root", root}, {"err", err}});
  });
}

}  // namespace gitwatch
