/*
 * Thin wrappers that route tunnel registry operations to the daemon's live table and to a
 * TunnelsState for tunnels.json. They ignore a null daemon, a null process or an empty id, so
 * callers need not check these themselves.
 */
#include "chatbridge/tunnels_hub.h"

#include "daemon/daemon.h"
#include "observability/logger.h"

namespace chatbridge {

void RegisterActiveTunnel(Daemon* d, const std::string& tunnel_id, std::shared_ptr<TunnelProcess> proc) {
  if (!d || !proc || tunnel_id.empty()) return;
  d->Tunnels().Put(tunnel_id, std::move(proc));
}

std::shared_ptr<TunnelProcess> TakeActiveTunnel(Daemon* d, const std::string& tunnel_id) {
  if (!d || tunnel_id.empty()) return nullptr;
  return d->Tunnels().Take(tunnel_id);
}

void DropActiveTunnelIfCurrent(Daemon* d, const std::string& tunnel_id, const TunnelProcess* proc) {
  if (!d) return;
  d->Tunnels().DropIfCurrent(tunnel_id, proc);
}

TunnelsState HubTunnelsState(const Daemon& d) {
  auto logger = d.Log();
  // A new TunnelsState is built on every call; without a logger, read warnings are dropped instead
  // of failing the operation.
  return TunnelsState(d.Host, d.Server, d.Now, [logger](std::string_view msg, const base::Error& err) {
    if (logger) logger->Warn(msg, {{"err", err}});
  });
}

base::Error PersistTunnelFromSpawn(const Daemon& d, const std::string& tunnel_id, const TunnelProcess& proc,
                                   int64_t port, const std::string& label, const std::string& session_id,
                                   const std::string& expires_at) {
  // Only the process's URL is taken from it; every other field comes from the caller.
  return HubTunnelsState(d).PersistFromSpawn(tunnel_id, proc.URL(), port, label, session_id, expires_at);
}

}  // namespace chatbridge
