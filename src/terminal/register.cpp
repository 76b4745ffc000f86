/*
 * Builds the daemon's terminal Manager and wires it in. Sends go through SendDeviceEvent and tasks
 * through the hub's task group. The five terminal events are handed to Handle, and KillAll is
 * added as a shut-down hook.
 */
#include "terminal/register.h"

#include "daemon/daemon.h"
#include "daemon/write_path.h"
#include "terminal/wire.h"

namespace terminal {

std::shared_ptr<Manager> RegisterTerminal(corund::daemon::Daemon& d) {
  using corund::daemon::Daemon;
  using corund::daemon::HostConnPtr;
  // The lambdas capture a raw pointer, so the Daemon must outlive the Manager.
  Daemon* hub = &d;
  Manager::Deps deps;
  deps.send = [hub](const std::string& event, const std::string& data) {
    return corund::daemon::SendDeviceEvent(hub, event, data);
  };
  deps.root = d.ProjectRoot;
  deps.log = d.Log();
  deps.spawn = [hub](std::string name, std::function<void()> task) {
    return hub->tasks.Spawn(std::move(name), std::move(task));
  };
  auto manager = std::make_shared<Manager>(std::move(deps));
  // Every event gets the same handler; Handle tells them apart by the name it is passed.
  for (std::string_view event : {kCreate, kResume, kInput, kResize, kKill}) {
    d.RegisterInlineDeviceFrameHandler(
        std::string(event),
        [manager](Daemon&, const HostConnPtr&, const std::string& name, const std::string& data) {
          manager->Handle(name, data);
        });
  }
  d.AddShutdownHook([manager] { manager->KillAll(); });
  return manager;
}

}  // namespace terminal
