/*
 * Turns the host's tunnel.revive request into exactly one tunnel.revive_done frame.
 * TunnelReviveAnswer builds an invocation context from the daemon's host address and bearer, runs
 * the revive flow under its own sixty-second limit, and maps the outcome to "active" with the
 * host-echoed URL or to "error" with a reason. HandleTunnelRevive writes that answer back on the
 * same host connection and only logs a failed write.
 */
#include "chatbridge/tunnel_revive.h"

#include "agentproto/tunnel.h"
#include "chatbridge/tunnel_lifecycle.h"
#include "daemon/write_path.h"
#include "observability/logger.h"

namespace chatbridge {

namespace {

constexpr auto kReviveLimit = std::chrono::seconds(60);

}  // namespace

agentproto::TunnelReviveDone TunnelReviveAnswer(corund::daemon::Daemon& d, const agentproto::TunnelRevive& req) {
  agentproto::TunnelReviveDone done;
  done.TunnelID = req.TunnelID;
  done.RequestID = req.RequestID;
  // Starts as "error" so every early return answers as a failure; only the path that ends
  // successfully sets "active".
  done.Status = "error";
  const std::string host_base = corund::daemon::HostHTTPBase(d.Host);
  const std::string bearer = d.Bearer.Load();
  if (host_base.empty() || bearer.empty()) {
    done.Error = "corund not configured (host/bearer missing)";
    LogOf(&d)->Info("tunnel.revive aborted", {{"error", done.Error}});
    return done;
  }
  InvocationContext inv;
  inv.HostBaseURL = host_base;
  inv.Bearer = bearer;
  Value args = {{"port", req.Port}, {"label", req.Label}, {"tunnel_id", req.TunnelID}};
  // Rooted in Background rather than any caller's context, so the spawn and the ready report are
  // bounded by kReviveLimit alone.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kReviveLimit);
  auto revived = postProcessReviveTunnel(ctx, &d, &inv, args);
  cancel();
  if (!revived.ok()) {
    done.Error = "spawn: " + revived.error().Message();
    return done;
  }
  // The answer's URL is the one the host echoed in its ready reply.
  if (*revived && (*revived)->is_object()) {
    auto it = (*revived)->find("url");
    if (it != (*revived)->end() && it->is_string()) done.URL = it->get<std::string>();
  }
  done.Status = "active";
  LogOf(&d)->Info("tunnel.revive done", {{"tunnel_id", req.TunnelID}, {"quicktunnel_url", done.URL}});
  return done;
}

void HandleTunnelRevive(corund::daemon::Daemon& d, const corund::daemon::HostConnPtr& conn,
                        const agentproto::TunnelRevive& req) {
  auto done = TunnelReviveAnswer(d, req);
  if (auto err = corund::daemon::WriteFrame(conn, done))
    LogOf(&d)->Error("tunnel.revive response write failed", {{"tunnel", req.TunnelID}, {"err", err}});
}

}  // namespace chatbridge
