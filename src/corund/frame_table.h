// The built-in frame table: one start-up step that fills the frame and
// device-event tables in their fixed order and connects the daemon's
// registration points with the services that serve them.
//
// The services belong to other parts of the daemon (activity details,
// providers and connectors, runs, routing, tunnels, device services, Google
// tools). They arrive here as the function seams below, so this table stays
// the one place that says which frame goes where. An empty seam leaves its
// frame kinds unregistered: such frames are logged as unhandled and dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "daemon/connection_ws.h"
#include "bridge/bridge.h"
#include "daemon/daemon.h"

namespace agentproto {
struct ActivityDetailRequest;
struct GlobalAgentInvoke;
struct GlobalAgentScaffold;
struct GlobalAgentDelete;
struct AgentWake;
struct CoordinatorSelectRequest;
struct GlobalAgentDescriptorEmit;
struct GlobalAgentRoundDone;
struct TunnelRevive;
}  // namespace agentproto

namespace corund {

using daemon::Daemon;
using daemon::DeviceFrameHandler;
using daemon::FrameHandler;
using daemon::HostConnPtr;

template <class T>
using TypedHandler = std::function<void(Daemon&, const HostConnPtr&, const T&)>;

// The round manager's two entry points, when one is configured.
struct RoundSupervisorOps {
  std::function<base::Error(const base::Context&, int64_t round_id, const agentproto::GlobalAgentDescriptorEmit&)> OnEmit;
  std::function<base::Error(const base::Context&, const std::string& channel_id, int64_t round_id)> OnHalt;
};

struct FrameServices {
  // Installs the chat tools' summariser (SummarizeForChat over this daemon).
  std::function<void(Daemon&)> InstallSummarizeHook;
  // Hands the connector store's secret lookup to the runtimes.
  std::function<void()> InstallConnectorSecretLookup;

  TypedHandler<agentproto::ActivityDetailRequest> HandleDetailRequest;
  // Provider frames (list, get, models_list, test, add, remove) as they came.
  FrameHandler HandleProviderFrame;
  // Connector frames (secret_set, secret_status) as they came.
  FrameHandler HandleConnectorFrame;
  TypedHandler<agentproto::GlobalAgentInvoke> HandleGlobalAgentInvoke;
  TypedHandler<agentproto::GlobalAgentScaffold> HandleGlobalAgentScaffold;
  TypedHandler<agentproto::GlobalAgentDelete> HandleGlobalAgentDelete;
  TypedHandler<agentproto::AgentWake> HandleAgentWake;
  TypedHandler<agentproto::CoordinatorSelectRequest> HandleCoordinatorSelect;
  TypedHandler<agentproto::TunnelRevive> HandleTunnelRevive;

  // Publishes the replies held for a round (run whether or not a round
  // manager is configured).
  std::function<void(Daemon&, const agentproto::GlobalAgentRoundDone&)> PublishRoundReplies;
  // The round manager of this daemon, or none when it is not configured.
  std::function<std::optional<RoundSupervisorOps>(Daemon&)> RoundSupervisor;
  // The daemon's root context; a never-ending one when unset.
  std::function<base::Context(Daemon&)> RootContext;
};

// Device services: the dashboard's file, git and terminal events.
struct DeviceServices {
  DeviceFrameHandler HandleFsRequest;   // "device:fs:request", task of its own
  DeviceFrameHandler HandleGitRequest;  // "device:git:request", task of its own
  // Registers the five inline terminal events and its kill-all shut-down hook.
  std::function<void(Daemon&)> RegisterTerminal;
  // Starts the change watcher (notices through SendDeviceEvent).
  std::function<void(Daemon&)> StartChangeWatch;
};

// Google connector tools, built over two value sources read at every use.
struct GoogleWiring {
  bridge::MCPServer::GoogleRouteFunc ServeConnector;  // the bridge's Google route
};
struct GoogleServices {
  // Builds the minter, token cache and tool server, and sets the connector
  // store's invalidate and revoke hooks.
  std::function<GoogleWiring(std::function<std::string()> rest_base, std::function<std::string()> bearer)> Build;
  // Tells the runtimes the bridge URL for connector tools ("" for none).
  std::function<void(const std::string& url)> SetConnectorBridgeURL;
};

void registerBuiltinFrameHandlers(Daemon& d, const FrameServices& frames, const DeviceServices& devices,
                                  const GoogleServices& google);

void wireGoogleConnectors(Daemon& d, const GoogleServices& google);

// The three entries with logic of their own.
void HandleRunCancel(Daemon& d, const std::string& run_id);
void HandleDescriptorEmit(Daemon& d, const FrameServices& frames, const agentproto::GlobalAgentDescriptorEmit& p);
void HandleRoundDone(Daemon& d, const FrameServices& frames, const agentproto::GlobalAgentRoundDone& p);

}  // namespace corund
