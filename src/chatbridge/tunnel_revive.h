// The host's request to start a tunnel's process again after the daemon
// restarted; always answered with one tunnel.revive_done.
#pragma once

#include "daemon/daemon.h"

namespace agentproto {
struct TunnelRevive;
struct TunnelReviveDone;
}  // namespace agentproto

namespace chatbridge {

// The answer for a revive request; the tunnel process itself is not part of
// this build, so a configured daemon answers with a spawn error.
agentproto::TunnelReviveDone TunnelReviveAnswer(const corund::daemon::Daemon& d, const agentproto::TunnelRevive& req);

void HandleTunnelRevive(corund::daemon::Daemon& d, const corund::daemon::HostConnPtr& conn,
                        const agentproto::TunnelRevive& req);

}  // namespace chatbridge
