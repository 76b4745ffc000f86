// The local half of every tunnel operation: around the tunnel tools' host
// calls it starts, reports and stops the cloudflared process of each tunnel
// and keeps the hub's live-tunnel table and tunnels.json in step with the
// host; it also answers the host's tunnel.revive and revokes the host row of
// a process that died.
//
// A process this daemon started is always either in the live table or
// stopped: a failed ready report, a revive that replaces a live process and
// a hard delete all stop the process they leave behind, so no public tunnel
// runs that nothing here can revoke.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "chatbridge/tool_table.h"

namespace chatbridge {

using TunnelStep = base::Result<std::optional<Value>>;

// stringArg's text when present, else def.
std::string stringArgDefault(const Value& args, std::string_view key, const std::string& def);

// Post-processing of the tunnel tools, after a successful host call.
TunnelStep postProcessCreateTunnel(const base::Context& ctx, Daemon* d, const InvocationContext* inv,
                                   const Value& args, const std::optional<Value>& reply);
TunnelStep postProcessRevokeTunnel(const base::Context& ctx, Daemon* d, const InvocationContext* inv,
                                   const Value& args, const std::optional<Value>& reply);
// The hard delete: the row goes, and so does this computer's process.
TunnelStep postProcessRmTunnel(const base::Context& ctx, Daemon* d, const InvocationContext* inv,
                               const Value& args, const std::optional<Value>& reply);
TunnelStep postProcessRotateTunnel(const base::Context& ctx, Daemon* d, const InvocationContext* inv,
                                   const Value& args, const std::optional<Value>& reply);
TunnelStep postProcessEditTunnel(const base::Context& ctx, Daemon* d, const InvocationContext* inv,
                                 const Value& args, const std::optional<Value>& reply);
// The revive flow: a new process for {port, label, tunnel_id}, reported to
// the host, replacing (and stopping) the live one.
TunnelStep postProcessReviveTunnel(const base::Context& ctx, Daemon* d, const InvocationContext* inv,
                                   const Value& args);

// --- host calls of the lifecycle ------------------------------------------------

// POST <host>/api/expose/<id>/ready {cf_pid, cf_url, proxy_port}: the
// host's object ({"ok":true} for a blank body, none for JSON null).
TunnelStep postReadyToHost(const base::Context& ctx, const Daemon* d, const InvocationContext& inv,
                           const std::string& tunnel_id, const std::string& url, int64_t pid, int64_t port);
// DELETE <host>/api/expose/<id>; 204 and 404 count as done.
base::Error deletePendingRow(const base::Context& ctx, const Daemon* d, const InvocationContext& inv,
                             const std::string& tunnel_id);
// The created-tunnel and rotated-tunnel cards in the run's channel.
base::Error postTunnelBubbleToChat(const base::Context& ctx, const Daemon* d, const InvocationContext& inv,
                                   const std::string& tunnel_id, const Value& args, const std::optional<Value>& reply,
                                   const std::optional<Value>& ready);
base::Error postTunnelRotatedBubbleToChat(const base::Context& ctx, const Daemon* d, const InvocationContext* inv,
                                          const Value& args, const std::optional<Value>& reply);
// POST <host>/api/expose/<id>/revoke with the bearer alone, its reply
// ignored; nothing without a bearer.
void revokeAfterUnexpectedExit(const InvocationContext& inv, const std::string& tunnel_id);

}  // namespace chatbridge
