// The tunnel lifecycle: create, revive, revoke, hard delete, rotate and
// edit as this computer sees them, and the end of a process nobody stopped.
#include "chatbridge/tunnel_lifecycle.h"

#include <atomic>
#include <cmath>
#include <limits>

#include "base/format.h"
#include "chatbridge/tool_args.h"
#include "chatbridge/tunnels_hub.h"
#include "cloudflared/resolve.h"
#include "cloudflared/spawn.h"

namespace chatbridge {

namespace {

constexpr auto kResolveLimit = std::chrono::seconds(90);

void Logf(const Daemon* d, const std::string& line) { LogOf(d)->WritePlain(line); }

// The reply as Go's %v prints a map: map[key:value ...], keys sorted.
std::string ReplyText(const std::optional<Value>& reply) {
  if (!reply || reply->is_null()) return "map[]";
  return PlainValueText(*reply);
}

std::string ReplyTextMember(const std::optional<Value>& reply, const char* key) {
  if (!reply || !reply->is_object()) return "";
  auto it = reply->find(key);
  return it != reply->end() && it->is_string() ? it->get<std::string>() : "";
}

// The process's end when nobody stopped it: the host row is revoked and the
// live entry goes, but only while it is still this process (a revive may
// have put its successor there). Runs on the process's waiter task.
std::function<void(int)> UnexpectedEnd(Daemon* d, const InvocationContext& inv, const std::string& tunnel_id,
                                       std::shared_ptr<std::atomic<const corund::daemon::TunnelProcess*>> self) {
  InvocationContext host_only;
  host_only.HostBaseURL = inv.HostBaseURL;
  host_only.Bearer = inv.Bearer;
  return [d, host_only, tunnel_id, self](int code) {
    Logf(d, base::Sprintf("corund: cloudflared exited unexpectedly (code=%d) for tunnel %s — revoking host row", code,
                          tunnel_id));
    revokeAfterUnexpectedExit(host_only, tunnel_id);
    if (const auto* proc = self->load()) DropActiveTunnelIfCurrent(d, tunnel_id, proc);
  };
}

struct Started {
  std::shared_ptr<cloudflared::Tunnel> proc;
  base::Error err;        // "cloudflared resolve: ..." or "cloudflared spawn: ..."
  const char* failed_at;  // "resolve" or "spawn" when there is no process
};

// Resolve and Spawn, shared by create and revive.
Started StartTunnelProcess(const base::Context& ctx, Daemon* d, const InvocationContext& inv,
                           const std::string& tunnel_id, int64_t port) {
  auto [limited, cancel] = base::WithTimeout(ctx, kResolveLimit);
  auto resolved = cloudflared::Resolve(limited, nullptr, "");
  cancel();
  if (!resolved.ok()) return {nullptr, base::Errorf("cloudflared resolve: %w", resolved.error()), "resolve"};
  Logf(d, base::Sprintf("corund: cloudflared resolved bin=%s version=%s source=%s", resolved->BinPath,
                        resolved->Version, resolved->Source));
  auto self = std::make_shared<std::atomic<const corund::daemon::TunnelProcess*>>(nullptr);
  cloudflared::SpawnOptions opts;
  opts.BinPath = resolved->BinPath;
  opts.OnUnexpectedExit = UnexpectedEnd(d, inv, tunnel_id, self);
  opts.Tasks = &d->tasks;
  opts.Launcher = d->Launcher.get();
  auto proc = cloudflared::Spawn(ctx, port, opts);
  if (!proc.ok()) return {nullptr, base::Errorf("cloudflared spawn: %w", proc.error()), "spawn"};
  self->store(proc->get());
  Logf(d, base::Sprintf("corund: cloudflared spawned pid=%d url=%s log=%s", (*proc)->PID(), (*proc)->URL(),
                        (*proc)->LogPath()));
  return {*proc, {}, nullptr};
}

// The host's pending row of a tunnel that will not run. The deletion has a
// time limit of its own and does not heed the step's deadline: a resolution
// that used up the step's time must still clear the row.
void DeletePendingAfter(Daemon* d, const InvocationContext& inv, const std::string& tunnel_id, const char* failure) {
  if (base::Error err = deletePendingRow(base::Context::Background(), d, inv, tunnel_id))
    Logf(d, base::Sprintf("corund: cleanup delete pending tunnel %s after %s failure failed: %v", tunnel_id, failure,
                          err));
  else
    Logf(d, base::Sprintf("corund: cleaned up pending tunnel %s after %s failure", tunnel_id, failure));
}

// Takes the tunnel's live process out of the table and stops it; whether
// there was one.
bool TakeAndStop(Daemon* d, const std::string& tunnel_id, const char* tool) {
  auto proc = TakeActiveTunnel(d, tunnel_id);
  if (!proc) return false;
  proc->Stop();
  Logf(d, base::Sprintf("corund: %s SIGTERMed cloudflared pid=%d tunnel=%s", tool, proc->PID(), tunnel_id));
  return true;
}

}  // namespace

std::string stringArgDefault(const Value& args, std::string_view key, const std::string& def) {
  auto v = stringArg(args, key);
  return v ? *v : def;
}

bool preRevokeTunnel(Daemon* d, const std::string& tunnel_id) {
  if (!d || tunnel_id.empty()) return false;
  return TakeAndStop(d, tunnel_id, "kv_revoke_tunnel");
}

TunnelStep postProcessCreateTunnel(const base::Context& ctx, Daemon* d, const InvocationContext* inv,
                                   const Value& args, const std::optional<Value>& reply) {
  if (!d) return base::Error::New("postProcess: nil daemon (test build?)");
  if (!inv) return base::Error::New("postProcess: nil invocation context");
  auto port = wholeNumberArg(args, "port");
  if (!port) return base::Error::New("postProcess: missing port arg");
  const std::string tunnel_id = ReplyTextMember(reply, "tunnel_id");
  if (tunnel_id.empty()) return base::Errorf("postProcess: host response missing tunnel_id: %s", ReplyText(reply));

  Started started = StartTunnelProcess(ctx, d, *inv, tunnel_id, *port);
  if (!started.proc) {
    // The host made a pending row for a tunnel that will not run.
    DeletePendingAfter(d, *inv, tunnel_id, started.failed_at);
    return started.err;
  }
  auto ready = postReadyToHost(ctx, d, *inv, tunnel_id, started.proc->URL(), started.proc->PID(), *port);
  if (!ready.ok()) {
    // An unreported tunnel must not stay public: nothing could revoke it.
    started.proc->Stop();
    Logf(d, base::Sprintf("corund: postReadyToHost failed for tunnel %s (cloudflared pid=%d stopped): %v", tunnel_id,
                          started.proc->PID(), ready.error()));
    DeletePendingAfter(d, *inv, tunnel_id, "ready");
    return ready.error();
  }
  if (!inv->GlobalAgentID.empty() && !inv->ChannelID.empty()) {
    if (base::Error err = postTunnelBubbleToChat(ctx, d, *inv, tunnel_id, args, reply, *ready))
      Logf(d, base::Sprintf("corund: post tunnel bubble failed (non-fatal): %v", err));
  }
  RegisterActiveTunnel(d, tunnel_id, started.proc);
  if (base::Error err = PersistTunnelFromSpawn(*d, tunnel_id, *started.proc, *port, stringArgDefault(args, "label", ""),
                                               inv->SessionID, ReplyTextMember(reply, "expires_at")))
    Logf(d, base::Sprintf("corund: write tunnels.json: %v", err));
  return std::move(*ready);
}

TunnelStep postProcessReviveTunnel(const base::Context& ctx, Daemon* d, const InvocationContext* inv,
                                   const Value& args) {
  if (!d) return base::Error::New("postProcess: nil daemon (test build?)");
  if (!inv) return base::Error::New("postProcess: nil invocation context");
  auto port = wholeNumberArg(args, "port");
  if (!port) return base::Error::New("postProcess: missing port arg");
  auto tunnel_id = stringArg(args, "tunnel_id");
  if (!tunnel_id) return base::Error::New("postProcess: missing tunnel_id arg");

  Started started = StartTunnelProcess(ctx, d, *inv, *tunnel_id, *port);
  if (!started.proc) return started.err;
  auto ready = postReadyToHost(ctx, d, *inv, *tunnel_id, started.proc->URL(), started.proc->PID(), *port);
  if (!ready.ok()) {
    started.proc->Stop();
    Logf(d, base::Sprintf("corund: postReadyToHost failed for revive tunnel %s (cloudflared pid=%d stopped): %v",
                          *tunnel_id, started.proc->PID(), ready.error()));
    return base::Errorf("postReadyToHost failed: %w", ready.error());
  }
  // The process this one replaces stops first: left running, its later
  // end would revoke the row the new process serves.
  TakeAndStop(d, *tunnel_id, "tunnel.revive");
  RegisterActiveTunnel(d, *tunnel_id, started.proc);
  if (base::Error err = PersistTunnelFromSpawn(*d, *tunnel_id, *started.proc, *port,
                                               stringArgDefault(args, "label", ""), inv->SessionID, ""))
    Logf(d, base::Sprintf("corund: write tunnels.json: %v", err));
  return std::move(*ready);
}

TunnelStep postProcessRevokeTunnel(const base::Context&, Daemon* d, const InvocationContext*, const Value& args,
                                   const std::optional<Value>& reply) {
  if (d && args.is_object()) {
    auto it = args.find("tunnel_id");
    if (it != args.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      if (base::Error err = HubTunnelsState(*d).Remove(it->get<std::string>()))
        Logf(d, base::Sprintf("corund: revoke: remove from tunnels.json: %v", err));
    }
  }
  return reply;
}

TunnelStep postProcessRmTunnel(const base::Context& ctx, Daemon* d, const InvocationContext* inv, const Value& args,
                               const std::optional<Value>& reply) {
  // The host has deleted the row: its process here goes too, as for a
  // revoke (taken out of the table first, so its end revokes nothing).
  if (d && args.is_object()) {
    auto it = args.find("tunnel_id");
    if (it != args.end() && it->is_string()) TakeAndStop(d, it->get<std::string>(), "kv_rm_tunnel");
  }
  return postProcessRevokeTunnel(ctx, d, inv, args, reply);
}

TunnelStep postProcessRotateTunnel(const base::Context& ctx, Daemon* d, const InvocationContext* inv,
                                   const Value& args, const std::optional<Value>& reply) {
  if (d) {
    std::string old_id;
    if (args.is_object()) {
      if (auto it = args.find("tunnel_id"); it != args.end() && it->is_string()) old_id = it->get<std::string>();
    }
    const std::string new_id = ReplyTextMember(reply, "tunnel_id");
    auto state = HubTunnelsState(*d);
    if (!old_id.empty() && old_id != new_id) {
      if (base::Error err = state.Remove(old_id))
        Logf(d, base::Sprintf("corund: rotate: remove old from tunnels.json: %v", err));
    }
    if (!new_id.empty()) {
      corund::daemon::PersistedTunnelState row;
      row.TunnelID = new_id;
      row.PublicURL = ReplyTextMember(reply, "url");
      auto reply_port = reply ? wholeNumberArg(*reply, "port") : std::nullopt;
      row.Port = reply_port && *reply_port != 0 ? *reply_port : wholeNumberArg(args, "port").value_or(0);
      row.Label = stringArgDefault(args, "label", "");
      row.ExpiresAt = ReplyTextMember(reply, "expires_at");
      row.SessionID = inv ? inv->SessionID : "";
      row.Status = "active";
      row.CreatedAt = d->TimeNow().Local();
      if (base::Error err = state.Upsert(row))
        Logf(d, base::Sprintf("corund: rotate: add new to tunnels.json: %v", err));
    }
  }
  // The host has rotated: the agent gets the new token even when the card
  // cannot be posted.
  if (base::Error err = postTunnelRotatedBubbleToChat(ctx, d, inv, args, reply))
    Logf(d, base::Sprintf("corund: post rotated tunnel bubble failed (non-fatal): %v", err));
  return reply;
}

TunnelStep postProcessEditTunnel(const base::Context&, Daemon* d, const InvocationContext*, const Value& args,
                                 const std::optional<Value>& reply) {
  if (!d || !args.is_object()) return reply;
  auto id = args.find("tunnel_id");
  if (id == args.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) return reply;
  const std::string tunnel_id = id->get<std::string>();
  std::optional<std::string> label;
  if (auto it = args.find("label"); it != args.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
    label = it->get<std::string>();
  base::Error err = HubTunnelsState(*d).Edit([&](corund::daemon::TunnelRows& rows) {
    for (auto& row : rows) {
      if (row.TunnelID != tunnel_id) continue;
      if (label) row.Label = *label;
      break;
    }
  });
  if (err) Logf(d, base::Sprintf("corund: edit: update tunnels.json: %v", err));
  return reply;
}

}  // namespace chatbridge
