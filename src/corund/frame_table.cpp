/*
 * Registers the daemon's handler for each frame kind the host sends and each dashboard device
 * event, all in one pass. Most kinds go straight to a function in another module. Provider and
 * connector kinds share one provider-frame object, and wake frames share one run tracker. Both are
 * owned by the handlers that capture them. The functions defined here hold the little logic of
 * their own. Cancel stops a run by id; descriptor emits are forwarded to the round supervisor;
 * round-done posts the held replies and then halts the round in the supervisor, when one is
 * configured.
 */
#include "corund/frame_table.h"

#include <memory>

#include "agentproto/activity.h"
#include "agentproto/connector.h"
#include "agentproto/coordinator.h"
#include "agentproto/global_agent.h"
#include "agentproto/provider.h"
#include "agentproto/run.h"
#include "agentproto/tunnel.h"
#include "chatbridge/tunnel_revive.h"
#include "connectors/registry.h"
#include "connectors/store.h"
#include "corund/provider_frames.h"
#include "device/fs_handler.h"
#include "global/coordinator.h"
#include "global/delete.h"
#include "global/invoke.h"
#include "global/reply.h"
#include "global/scaffold.h"
#include "gitops/handler.h"
#include "gitwatch/start.h"
#include "global/wake.h"
#include "manager/round_supervisor.h"
#include "observability/logger.h"
#include "routing/wake_handler.h"
#include "runtimes/acp/acp_models.h"
#include "runtimes/registry.h"
#include "terminal/register.h"

namespace corund {

using daemon::HostConnPtr;

// Stop reports whether a run with this id was registered. The result is only logged, so cancelling
// an unknown or finished run is not an error to the host.
void HandleRunCancel(Daemon& d, const std::string& run_id) {
  bool found = d.Runs().Stops.Stop(run_id);
  d.Log()->Info("agent.run_cancel", {{"run_id", run_id}, {"found", found}});
}

// The supervisor is read fresh from the daemon on each frame, so emits that arrive before a round
// manager is wired, or when none is, are dropped without a log line.
void HandleDescriptorEmit(Daemon& d, const agentproto::GlobalAgentDescriptorEmit& p) {
  std::shared_ptr<manager::RoundSupervisor> sup = d.Orchestration().RoundSupervisor;
  if (!sup) return;
  // The daemon's root context is used rather than anything tied to the connection. Errors are
  // logged as warnings only; nothing is sent back to the host.
  if (base::Error err = sup->OnEmit(d.Orchestration().RootCtx, p.RoundID, &p)) {
    d.Log()->Warn("corund: round_supervisor.OnEmit failed",
                  {{"round_id", p.RoundID}, {"agent_id", p.AgentID}, {"err", err}});
  }
}

// Replies are published before the supervisor check, so they go out even when no round manager is
// configured. Only the halt step depends on the supervisor.
void HandleRoundDone(Daemon& d, const agentproto::GlobalAgentRoundDone& p) {
  global::PublishRoundReplies(&d, &p);
  std::shared_ptr<manager::RoundSupervisor> sup = d.Orchestration().RoundSupervisor;
  if (!sup) return;
  if (base::Error err = sup->OnHalt(d.Orchestration().RootCtx, p.ChannelID, p.RoundID)) {
    d.Log()->Warn("corund: round_supervisor.OnHalt failed",
                  {{"channel_id", p.ChannelID}, {"round_id", p.RoundID}, {"err", err}});
  }
}

namespace {

// Provider and connector frames are told apart by their handler, so one
// handler is registered under each of their kinds.
template <class T>
void RegisterAsCame(Daemon& d, daemon::FrameHandler h) {
  // Each kind is keyed both by its C++ type and by its JSON name. The handler gets the untyped
  // payload, so the shared handler must tell the kinds apart itself.
  d.RegisterFrameHandler(std::type_index(typeid(T)), T::kJsonName, std::move(h));
}

void RegisterProviderFrames(Daemon& d) {
  using namespace agentproto;
  // One ProviderFrames instance serves both groups of kinds. The shared pointer is captured by
  // value in each lambda, so it lives as long as any registration does. The model probe gets the
  // runtimes' help only when a runtimes registry exists, and null otherwise.
  auto providers = std::make_shared<ProviderFrames>(
      std::make_shared<runtimes::ACPModelProbe>(d.Runtimes() ? d.Runtimes()->Help() : nullptr));
  auto provider = [providers](Daemon& hub, const HostConnPtr& conn, const Typed& payload) {
    providers->HandleProvider(hub, conn, payload);
  };
  // These six provider kinds all go through the same lambda into HandleProvider.
  RegisterAsCame<ProviderList>(d, provider);
  RegisterAsCame<ProviderGet>(d, provider);
  RegisterAsCame<ModelsListRequest>(d, provider);
  RegisterAsCame<ProviderTest>(d, provider);
  RegisterAsCame<ProviderAdd>(d, provider);
  RegisterAsCame<ProviderRemove>(d, provider);
  auto connector = [providers](Daemon& hub, const HostConnPtr& conn, const Typed& payload) {
    providers->HandleConnector(hub, conn, payload);
  };
  // The two connector-secret kinds go to HandleConnector on the same shared object.
  RegisterAsCame<ConnectorSecretSet>(d, connector);
  RegisterAsCame<ConnectorSecretStatus>(d, connector);
}

}  // namespace

// Plain handlers are registered first and device events last. The change watcher is started only
// after every frame and device handler is in place.
void RegisterFrameHandlers(Daemon& d) {
  using namespace agentproto;
  d.RegisterFrameHandler<ActivityDetailRequest>(HandleDetailRequest);
  RegisterProviderFrames(d);
  // Connector entries and the serve process's variables read secrets from
  // the store the connector frames fill.
  connectors::SetConnectorSecretLookup(connectors::Lookup);
  // The host connection is ignored; only the run id from the frame is used.
  d.RegisterFrameHandler<AgentRunCancel>(
      [](Daemon& hub, const HostConnPtr&, const AgentRunCancel& p) { HandleRunCancel(hub, p.RunID); });
  d.RegisterFrameHandler<GlobalAgentInvoke>(global::HandleGlobalAgentInvoke);
  d.RegisterFrameHandler<GlobalAgentScaffold>(
      [](Daemon& hub, const HostConnPtr& conn, const GlobalAgentScaffold& p) {
        global::HandleGlobalAgentScaffold(hub, conn, p);
      });
  d.RegisterFrameHandler<GlobalAgentDelete>(
      [](Daemon& hub, const HostConnPtr& conn, const GlobalAgentDelete& p) {
        global::HandleGlobalAgentDelete(hub, conn, p);
      });
  // Every routing decision goes to the run engine.
  auto woken_runs = std::make_shared<global::WokenRuns>(d);
  // A single WokenRuns built from the daemon is shared by every wake frame. The lambda's copy of
  // the shared pointer keeps it alive, and a raw pointer is handed to the routing handler on each
  // call.
  d.RegisterFrameHandler<AgentWake>([woken_runs](Daemon& hub, const HostConnPtr& conn, const AgentWake& p) {
    routing::HandleAgentWake(hub, woken_runs.get(), conn, p);
  });
  d.RegisterFrameHandler<CoordinatorSelectRequest>(global::HandleCoordinatorSelect);
  d.RegisterFrameHandler<GlobalAgentDescriptorEmit>(
      [](Daemon& hub, const HostConnPtr&, const GlobalAgentDescriptorEmit& p) { HandleDescriptorEmit(hub, p); });
  d.RegisterFrameHandler<GlobalAgentRoundDone>(
      [](Daemon& hub, const HostConnPtr&, const GlobalAgentRoundDone& p) { HandleRoundDone(hub, p); });
  d.RegisterFrameHandler<TunnelRevive>(chatbridge::HandleTunnelRevive);

  // The dashboard's device events: files, git, terminals, then the change
  // watcher. Terminals register their five events inline on the reader and
  // their kill-all as the first device shut-down hook.
  d.RegisterDeviceFrameHandler("device:fs:request", device::HandleFsRequest);
  // Device events are keyed by their event string, unlike the typed frames above.
  d.RegisterDeviceFrameHandler("device:git:request", gitops::HandleGitRequest);
  terminal::RegisterTerminal(d);
  // This does more than register a handler: it starts the change watcher, so it stays the last
  // step.
  gitwatch::StartChangeWatch(d);
}

}  // namespace corund
