// The host's request to start a tunnel's process again (after this daemon
// restarted, say); always answered with exactly one tunnel.revive_done.
#pragma once

#include "daemon/daemon.h"

namespace agentproto {
struct TunnelRevive;
struct TunnelReviveDone;
}  // namespace agentproto

namespace chatbridge {

// The answer for a revive request, after the revive itself: a new process
// reported to the host and in the live table ("active" with its URL), or
// "error" with the reason.
agentproto::TunnelReviveDone TunnelReviveAnswer(corund::daemon::Daemon& d, const agentproto::TunnelRevive& req);

void HandleTunnelRevive(corund::daemon::Daemon& d, const corund::daemon::HostConnPtr& conn,
                        const agentproto::TunnelRevive& req);

}  // namespace chatbridge
