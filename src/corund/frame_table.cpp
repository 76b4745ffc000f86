#include "corund/frame_table.h"

#include "agentproto/activity.h"
#include "agentproto/connector.h"
#include "agentproto/coordinator.h"
#include "agentproto/global_agent.h"
#include "agentproto/provider.h"
#include "agentproto/run.h"
#include "agentproto/tunnel.h"
#include "bridge/bridge.h"
#include "daemon/connection_urls.h"
#include "daemon/run_state.h"
#include "observability/logger.h"

namespace corund {

namespace {

template <class T>
void RegisterTyped(Daemon& d, const TypedHandler<T>& h) {
  if (h) d.RegisterFrameHandler<T>(h);
}

// Provider and connector handlers tell the kinds apart themselves.
template <class T>
void RegisterAsCame(Daemon& d, const FrameHandler& h) {
  if (h) d.RegisterFrameHandler(std::type_index(typeid(T)), T::kJsonName, h);
}

base::Context RootOf(Daemon& d, const FrameServices& frames) {
  return frames.RootContext ? frames.RootContext(d) : base::Context();
}

}  // namespace

void HandleRunCancel(Daemon& d, const std::string& run_id) {
  bool found = d.Runs().Stops.Stop(run_id);
  d.Log()->Info("agent.run_cancel", {{"run_id", run_id}, {"found", found}});
}

void HandleDescriptorEmit(Daemon& d, const FrameServices& frames, const agentproto::GlobalAgentDescriptorEmit& p) {
  if (!frames.RoundSupervisor) return;
  auto sup = frames.RoundSupervisor(d);
  if (!sup || !sup->OnEmit) return;
  if (base::Error err = sup->OnEmit(RootOf(d, frames), p.RoundID, p)) {
    d.Log()->Warn("corund: round_supervisor.OnEmit failed",
                  {{"round_id", p.RoundID}, {"agent_id", p.AgentID}, {"err", err}});
  }
}

void HandleRoundDone(Daemon& d, const FrameServices& frames, const agentproto::GlobalAgentRoundDone& p) {
  if (frames.PublishRoundReplies) frames.PublishRoundReplies(d, p);
  if (!frames.RoundSupervisor) return;
  auto sup = frames.RoundSupervisor(d);
  if (!sup || !sup->OnHalt) return;
  if (base::Error err = sup->OnHalt(RootOf(d, frames), p.ChannelID, p.RoundID)) {
    d.Log()->Warn("corund: round_supervisor.OnHalt failed",
                  {{"channel_id", p.ChannelID}, {"round_id", p.RoundID}, {"err", err}});
  }
}

void wireGoogleConnectors(Daemon& d, const GoogleServices& google) {
  if (!google.Build) return;
  // Read anew at every mint: the bearer changes at every attestation.
  GoogleWiring w = google.Build([&d] { return daemon::HostHTTPBase(d.Host); }, [&d] { return d.Bearer.Load(); });
  if (!d.MCPServer) return;
  if (w.ServeConnector) d.MCPServer->SetGoogleRoute(w.ServeConnector);
  if (google.SetConnectorBridgeURL) google.SetConnectorBridgeURL(d.MCPServer->URL());
}

void registerBuiltinFrameHandlers(Daemon& d, const FrameServices& frames, const DeviceServices& devices,
                                  const GoogleServices& google) {
  using namespace agentproto;
  if (frames.InstallSummarizeHook) frames.InstallSummarizeHook(d);

  RegisterTyped<ActivityDetailRequest>(d, frames.HandleDetailRequest);
  RegisterAsCame<ProviderList>(d, frames.HandleProviderFrame);
  RegisterAsCame<ProviderGet>(d, frames.HandleProviderFrame);
  RegisterAsCame<ModelsListRequest>(d, frames.HandleProviderFrame);
  RegisterAsCame<ProviderTest>(d, frames.HandleProviderFrame);
  RegisterAsCame<ProviderAdd>(d, frames.HandleProviderFrame);
  RegisterAsCame<ProviderRemove>(d, frames.HandleProviderFrame);

  if (frames.InstallConnectorSecretLookup) frames.InstallConnectorSecretLookup();
  wireGoogleConnectors(d, google);

  RegisterAsCame<ConnectorSecretSet>(d, frames.HandleConnectorFrame);
  RegisterAsCame<ConnectorSecretStatus>(d, frames.HandleConnectorFrame);
  d.RegisterFrameHandler<AgentRunCancel>(
      [](Daemon& dd, const HostConnPtr&, const AgentRunCancel& p) { HandleRunCancel(dd, p.RunID); });
  RegisterTyped<GlobalAgentInvoke>(d, frames.HandleGlobalAgentInvoke);
  RegisterTyped<GlobalAgentScaffold>(d, frames.HandleGlobalAgentScaffold);
  RegisterTyped<GlobalAgentDelete>(d, frames.HandleGlobalAgentDelete);
  RegisterTyped<AgentWake>(d, frames.HandleAgentWake);
  RegisterTyped<CoordinatorSelectRequest>(d, frames.HandleCoordinatorSelect);
  d.RegisterFrameHandler<GlobalAgentDescriptorEmit>(
      [frames](Daemon& dd, const HostConnPtr&, const GlobalAgentDescriptorEmit& p) {
        HandleDescriptorEmit(dd, frames, p);
      });
  d.RegisterFrameHandler<GlobalAgentRoundDone>(
      [frames](Daemon& dd, const HostConnPtr&, const GlobalAgentRoundDone& p) { HandleRoundDone(dd, frames, p); });
  RegisterTyped<TunnelRevive>(d, frames.HandleTunnelRevive);

  if (devices.HandleFsRequest) d.RegisterDeviceFrameHandler("device:fs:request", devices.HandleFsRequest);
  if (devices.HandleGitRequest) d.RegisterDeviceFrameHandler("device:git:request", devices.HandleGitRequest);
  if (devices.RegisterTerminal) devices.RegisterTerminal(d);
  if (devices.StartChangeWatch) devices.StartChangeWatch(d);
}

}  // namespace corund
