// The terminals in the daemon: one Manager over the hub's connection, root,
// logger and task group, its five events on the connection's reader, and
// its KillAll among the shut-down steps.
#pragma once

#include <memory>

#include "terminal/manager.h"

namespace corund::daemon {
class Daemon;
}

namespace terminal {

// Registers the five terminal events as inline device-event handlers, in
// the order create, resume, input, resize, kill, and adds KillAll as a
// shut-down hook. Output goes out with SendDeviceEvent, which fails while
// no attested connection exists. Session tasks run on the hub's task
// group, so shut-down joins them before the hub goes; the handlers and the
// hook hold the Manager for as long as the hub does. Start-up calls this
// once, after the file and git handlers.
std::shared_ptr<Manager> RegisterTerminal(corund::daemon::Daemon& d);

}  // namespace terminal
