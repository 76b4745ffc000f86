// The tunnel registry as operations of the hub: the live table of tunnel
// processes and tunnels.json of the hub's session folder.
#pragma once

#include <memory>
#include <string>

#include "daemon/tunnels.h"

namespace corund::daemon {
class Daemon;
class TunnelProcess;
}  // namespace corund::daemon

namespace chatbridge {

using corund::daemon::Daemon;
using corund::daemon::TunnelProcess;
using corund::daemon::TunnelsState;

// Records a live process; an existing entry for the id is replaced without
// being stopped. Ignored without a hub, a process or an id.
void RegisterActiveTunnel(Daemon* d, const std::string& tunnel_id, std::shared_ptr<TunnelProcess> proc);
// Removes and returns the live process (the caller stops it), or null.
std::shared_ptr<TunnelProcess> TakeActiveTunnel(Daemon* d, const std::string& tunnel_id);
// The process-exit handler's removal: only while the entry is still `proc`,
// so the exit of a replaced process leaves its successor in place.
void DropActiveTunnelIfCurrent(Daemon* d, const std::string& tunnel_id, const TunnelProcess* proc);

// tunnels.json of the hub's Host and Server, stamped with the hub's clock,
// failures to read it logged through the hub's logger.
TunnelsState HubTunnelsState(const Daemon& d);

// Upserts the row of a fresh spawn {URL of proc, port, label, session,
// expiry (verbatim, may be empty), status "active", createdAt now}.
base::Error PersistTunnelFromSpawn(const Daemon& d, const std::string& tunnel_id, const TunnelProcess& proc,
                                   int64_t port, const std::string& label, const std::string& session_id,
                                   const std::string& expires_at);

}  // namespace chatbridge
