// The start-up steps that hand over to other parts of the daemon: each is
// one function here, so the sequence in start.cpp stays readable and a part
// that lands later replaces one body, not the sequence.
#pragma once

#include <chrono>

#include "base/error.h"
#include "corund/startup_config.h"
#include "daemon/daemon.h"
#include "descriptor/types.h"

namespace corund {

// The descriptor service (optional, from YAML; the round manager is wired in
// manager_wiring.h). An enabled orchestrator starts the descriptor tasks;
// the exit waits for them with WaitDescriptorTasks once the connection loop
// has returned.
// The service is built over the hub's inbox, an emitter to the host and the
// orchestrator metrics on the daemon's registry.
void WireDescriptorService(daemon::Daemon& d, descriptor::Config cfg);
void WaitDescriptorTasks(daemon::Daemon& d);

// session.json from a snapshot of the hub.
base::Error WriteSessionSnapshot(daemon::Daemon& d);

// The local MCP bridge on loopback (off with a negative --mcp-port).
base::Error StartLocalBridge(daemon::Daemon& d);
// The frame and device-event tables.
void RegisterBuiltinFrameHandlers(daemon::Daemon& d);
// The chat tools, into the bridge.
void RegisterChatTools(daemon::Daemon& d);

// The host connection loop; an empty error after Stop, an error when it gives up.
base::Error RunConnectionLoop(daemon::Daemon& d);
// Cancels the hub's tasks and waits up to `limit` for them; false, with the
// tasks still running logged, when some did not end.
bool JoinHubTasks(daemon::Daemon& d, std::chrono::nanoseconds limit);

}  // namespace corund
