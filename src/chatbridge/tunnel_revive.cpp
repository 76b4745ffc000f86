#include "chatbridge/tunnel_revive.h"

#include "agentproto/tunnel.h"
#include "daemon/write_path.h"
#include "observability/logger.h"

namespace chatbridge {

agentproto::TunnelReviveDone TunnelReviveAnswer(const corund::daemon::Daemon& d, const agentproto::TunnelRevive& req) {
  agentproto::TunnelReviveDone done;
  done.TunnelID = req.TunnelID;
  done.RequestID = req.RequestID;
  done.Status = "error";
  if (d.Host.empty() || d.Bearer.Load().empty()) {
    done.Error = "corund not configured (host/bearer missing)";
  } else {
    done.Error = "spawn: cloudflared tunnels are not available in this build";
  }
  return done;
}

void HandleTunnelRevive(corund::daemon::Daemon& d, const corund::daemon::HostConnPtr& conn,
                        const agentproto::TunnelRevive& req) {
  auto done = TunnelReviveAnswer(d, req);
  if (auto err = corund::daemon::WriteFrame(conn, done))
    d.Log()->Warn("tunnel.revive_done write failed", {{"tunnel", req.TunnelID}, {"err", err}});
}

}  // namespace chatbridge
