// The Daemon hub: the one record per process that start-up builds with New
// and hands to every frame handler, device-event handler, bridge tool and
// background task. It holds the session settings, the device identity, the
// live connection, the caches and stores, the routing state, the wake
// function, the registration points that the daemon's subsystems fill at
// start-up, and the two signals by which the process stops.
//
// Registration points (filled once at start-up, read afterwards):
//   frame table        RegisterFrameHandler<T>(handler)       keyed by payload record type
//   device events      RegisterDeviceFrameHandler / ...Inline  keyed by event name
//   bridge tools       MCPServer's ListTools / CallTool         (the local MCP bridge)
//   Google route       MCPServer's SetGoogleRoute
//   runtime config     built by Run for the OpenCode serve process
//   wake decisions     a WakeReceiver, handed to the wake frame's handler
//   shut-down hooks    AddShutdownHook(fn)
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/synchronized.h"
#include "base/task_group.h"
#include "base/time.h"
#include "daemon/frame_slots.h"
#include "daemon/invocation_seams.h"
#include "daemon/round_stores.h"
#include "daemon/orchestration_state.h"
#include "daemon/replaced_files.h"
#include "daemon/routing_state.h"
#include "daemon/run_registry.h"
#include "daemon/serve_state.h"
#include "daemon/session_state.h"
#include "daemon/startup_flags.h"
#include "hosturl/url.h"
#include "runtimes/agent_launcher.h"

namespace agentproto {
class Typed;
struct AgentWake;
struct Message;
}  // namespace agentproto
namespace identity {
struct Identity;
}
namespace metrics {
struct DaemonMetrics;
}
namespace observability {
class Logger;
}
namespace providers {
struct Provider;
}
namespace runtimes {
class Registry;
class Runtime;
class OpencodeSessionStore;
class ClaudeSessionStore;
class Scaffolder;
class SkillFetcher;
}  // namespace runtimes
namespace manager {
class Manager;
class RoundSupervisor;
}  // namespace manager
namespace global {
class Completers;
class DescriptorService;  // the descriptor service's life in the hub (global/descriptor_lifecycle.h)
struct DescriptorConfig;
}  // namespace global
namespace corund::bridge {
class MCPServer;  // the local MCP bridge (src/bridge), held and stopped by the hub
}  // namespace corund::bridge

namespace corund::daemon {

class Daemon;
class HostConn;       // one websocket connection to the host (connection files)
class InvocationRegistry;
class ChannelDirectory;
class AgentDirectory;
class RunStopRegistry;
class RunCounter;
class SessionPhase;

// Version printed by `corund version` and sent at attestation.
inline constexpr std::string_view kVersion = "1.1.12";

// ---------------------------------------------------------------------------
// Wake decisions: what routing hands to its WakeReceiver for every candidate agent.

struct LoopGateResults {
  std::string SelfFilter;     // "self_filter"
  std::string MessageCap;     // "message_cap"
  std::string MentionBypass;  // "mention_bypass"
  std::string EdgeCheck;      // "edge_check"
};

// Whether the agent answers the message. Logs, metrics and the evaluation
// log carry it as its text, "wake" or "no_wake".
enum class WakeVerdict { kNoWake, kWake };
std::string_view VerdictText(WakeVerdict verdict);

struct WakeDecision {
  std::shared_ptr<const agentproto::AgentWake> Wake;  // the global_agent.wake payload
  std::shared_ptr<const std::vector<agentproto::Message>> Messages;  // recent messages of the channel
  float Cosine = 0;
  WakeVerdict Decision = WakeVerdict::kNoWake;
  std::string Reason;
  LoopGateResults LoopGates;
  int64_t DurationMs = 0;
  std::string RecipientAgentID;
  std::string RecipientSlug;
};

// Takes every routing decision, wake or no_wake, synchronously in the frame's
// task; for a wake it starts the run and returns. Start-up hands the run
// engine's receiver to the wake frame's handler.
class WakeReceiver {
 public:
  virtual ~WakeReceiver() = default;
  virtual base::Error Receive(const WakeDecision& decision) = 0;
};

// A receiver over a function, for tools and tests that watch the decisions.
class WakeReceiverFunc final : public WakeReceiver {
 public:
  explicit WakeReceiverFunc(std::function<base::Error(const WakeDecision&)> fn) : fn_(std::move(fn)) {}
  base::Error Receive(const WakeDecision& decision) override { return fn_ ? fn_(decision) : base::Error(); }

 private:
  std::function<base::Error(const WakeDecision&)> fn_;
};

// ---------------------------------------------------------------------------
// Frame and device-event tables.

using HostConnPtr = std::shared_ptr<HostConn>;

// A handler reports its own failures (answer frame or log line).
using FrameHandler = std::function<void(Daemon&, const HostConnPtr&, const agentproto::Typed&)>;
using DeviceFrameHandler =
    std::function<void(Daemon&, const HostConnPtr&, const std::string& event, const std::string& data)>;

// Handlers by payload record type. Registration happens on the start-up task
// before the reader exists; an empty or duplicate handler is a programming error
// that stops the process with a message naming the key.
class FrameHandlerRegistry {
 public:
  void Register(std::type_index key, std::string_view key_name, FrameHandler handler);
  // The handler for a payload type, or an empty function.
  FrameHandler Lookup(std::type_index key) const;
  size_t Size() const;

  // Scaffold gates by global agent id: frames of an agent wait (bounded) for
  // a scaffold of that agent that arrived earlier. Used by the dispatcher;
  // held only for the map read and write.
  base::Synchronized<std::map<std::string, std::shared_ptr<base::Signal>>> scaffolds;
  // At most this many frames are handled at once (the dispatcher's).
  FrameSlots slots;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::type_index, FrameHandler> handlers_;
};

class DeviceHandlerRegistry {
 public:
  // Runs in a task of its own per event.
  void Register(const std::string& name, DeviceFrameHandler handler);
  // Runs on the connection reader, so its events are handled in arrival order.
  void RegisterInline(const std::string& name, DeviceFrameHandler handler);
  struct Entry {
    DeviceFrameHandler handler;  // empty when none is registered
    bool runs_inline = false;
  };
  Entry Lookup(const std::string& name) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, DeviceFrameHandler> handlers_;
  std::map<std::string, bool> inline_;
};

// A spawned tunnel process the hub stops at shut-down (cloudflared).
class TunnelProcess {
 public:
  virtual ~TunnelProcess() = default;
  virtual std::string URL() const = 0;
  virtual int PID() const = 0;
  // Stops the process once; later calls do nothing. Returns at once: the
  // process is killed a second later if it has not ended by then.
  virtual void Stop() = 0;
  // Waits at most `limit` for the process to end; true once it has.
  virtual bool WaitEnded(std::chrono::nanoseconds limit) = 0;
  // Kills the process (its whole group) now.
  virtual void Kill() = 0;
};

// The live tunnel processes by tunnel id; the hub stops them all at
// shut-down.
class TunnelTable {
 public:
  // Records a live process; an existing entry for the id is replaced without
  // being stopped.
  void Put(const std::string& tunnel_id, std::shared_ptr<TunnelProcess> proc);
  // Removes and returns the live process (the caller stops it), or null.
  std::shared_ptr<TunnelProcess> Take(const std::string& tunnel_id);
  // Removes the entry only while it is still `proc`.
  void DropIfCurrent(const std::string& tunnel_id, const TunnelProcess* proc);
  // Empties the table and hands over what it held.
  std::map<std::string, std::shared_ptr<TunnelProcess>> TakeAll();
  size_t Size() const;

 private:
  base::Synchronized<std::map<std::string, std::shared_ptr<TunnelProcess>>> live_;
};



// ---------------------------------------------------------------------------
// Service seams: pieces that other packages build and install into the hub.
// Each is empty until its package wires it at start-up.

struct ServiceHooks {
  // Stops the local MCP bridge (2 s grace); set when the bridge starts.
  std::function<base::Error()> StopMCPServer;
};

// Where New finds its collaborators. The defaults are the real ones; tests
// replace single entries.
struct NewOptions {
  // The device-key folder and its key (identity package by default).
  std::function<base::Result<std::string>()> IdentityDir;
  std::function<base::Result<std::shared_ptr<const identity::Identity>>(const std::string& dir)> LoadIdentity;
  // The local provider store's records (an error leaves that part empty).
  std::function<base::Result<std::vector<providers::Provider>>()> ListStoredProviders;
  // The sentence encoder; an error selects the zero-scoring fallback.
  std::function<base::Result<std::shared_ptr<classifier::Encoder>>()> DefaultEncoder;
  // Reads one environment variable (MINIMAX_*, model overrides).
  std::function<std::string(const std::string&)> Getenv;
  // Logger for the hub; the process logger when empty.
  std::shared_ptr<observability::Logger> Logger;
  std::function<base::Time()> Now;
  // Where agent skills are fetched from; empty means the public registry.
  std::shared_ptr<runtimes::SkillFetcher> Skills;
};
NewOptions DefaultNewOptions();

// ---------------------------------------------------------------------------

class Daemon {
 public:
  Daemon();
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // --- session with the host ---------------------------------------------
  std::string Host;  // websocket connect URL derived from --host
  base::Synchronized<std::string> Ticket;     // cleared by the connection loop once a session exists
  base::Synchronized<std::string> Bearer;     // replaced at every attestation
  base::Synchronized<std::string> SessionID;  // from session.registered
  base::Synchronized<std::string> ColorKey;   // session colour
  std::function<void(const std::string& run_id, const std::string& status)> RunCloseHook;
  std::string ProjectRoot;
  // The file service's saves in progress, for the change watcher.
  ReplacedFiles Replacing;
  std::string Server;
  std::string Label;               // "corund" when none was given
  std::string WorkspaceAlias;
  std::string DeviceFP;  // the device key's fingerprint; heartbeats carry it
  std::chrono::nanoseconds Heartbeat{std::chrono::seconds(10)};
  std::string DataDir;
  std::chrono::nanoseconds PermissionAskTimeout{0};  // zero: the guard's default
  int MCPPort = 0;
  std::string Version;

  // --- identity, clock, logging, metrics -----------------------------------
  std::shared_ptr<const identity::Identity> Identity;
  std::function<base::Time()> Now;
  std::shared_ptr<observability::Logger> Logger;
  // The daemon's logger, or the process logger when it has none.
  std::shared_ptr<observability::Logger> Log() const;
  // The hub's clock (tests set Now), else the system's.
  base::Time TimeNow() const { return Now ? Now() : base::Time::Now(); }
  // The same logger as the log seam that the directories and the invocation
  // registry take.
  LogFunc LogSink() const;
  std::unique_ptr<metrics::DaemonMetrics> DaemonMetrics;

  // --- providers ----------------------------------------------------------
  std::vector<providers::Provider> Providers;  // the store's records, then MiniMax

  // --- runtimes ------------------------------------------------------------------
  // The runtimes runs are built from, by runtime id, and the help cache
  // they share; start-up sets it, and without it no run can start.
  const std::shared_ptr<runtimes::Registry>& Runtimes() const { return runtimes_; }
  void SetRuntimes(std::shared_ptr<runtimes::Registry> registry) { runtimes_ = std::move(registry); }

  // Which model answers an agent's short questions (chat summaries, the
  // coordinator's pick); the defaults when none is set.
  const std::shared_ptr<global::Completers>& Completers() const { return completers_; }
  void SetCompleters(std::shared_ptr<global::Completers> completers) { completers_ = std::move(completers); }

  // Every program started for an agent goes through it: its sandbox, its
  // own folder, its environment (runtimes/agent_launcher.h). Null until
  // start-up builds it, and when the state folder cannot be made; without
  // a sandbox on this computer it starts everything unconfined (start-up
  // said why).
  std::shared_ptr<const runtimes::AgentLauncher> Launcher;

  // --- OpenCode ----------------------------------------------------------------
  std::shared_ptr<runtimes::OpencodeSessionStore> OpencodeSessions;  // the project's session map

  // --- agent-program sessions (session folder; memory only without one) ------
  std::shared_ptr<runtimes::ClaudeSessionStore> ClaudeSessions;  // "claude-sessions.json"
  std::shared_ptr<runtimes::ClaudeSessionStore> ACPSessions;     // "acp-sessions.json"

  // --- agent setup ----------------------------------------------------------
  // Writes agents' files into the project. None until agent setup is wired:
  // scaffolds and deletes then change no project file and say so in the log.
  std::shared_ptr<runtimes::Scaffolder> Scaffolder;

  // --- runs ---------------------------------------------------------------
  RunRegistry& Runs() { return runs_; }
  const RunRegistry& Runs() const { return runs_; }

  // --- directories and invocation contexts ---------------------------------
  std::unique_ptr<ChannelDirectory> Channels;  // also the project's display name
  std::unique_ptr<AgentDirectory> Agents;
  // The host settings of the moment (REST base, bearer, session cookie) that
  // every host REST call of the daemon takes its address and headers from.
  HostViewFunc HostSettings;

  // --- wake routing -------------------------------------------------------
  RoutingState& Routing() { return routing_; }
  const RoutingState& Routing() const { return routing_; }
  // One silence pass over the routing state's wake record at `now`: warns
  // once about every channel whose last wake is 30 minutes old or more.
  std::vector<std::string> sweep(base::Time now);
  // Sweeps every interval (60 s) until ctx ends; the first pass runs one
  // interval after the start.
  void silenceSweeper(const base::Context& ctx, std::chrono::nanoseconds interval = std::chrono::seconds(60));
  // --- the connection (connection loop) --------------------------------------
  // The connection of the moment, whether or not it has attested yet; none
  // between connections.
  HostConnPtr LiveConn() const;
  // The connection of the moment once its session.attest was answered.
  HostConnPtr AttestedConn() const;
  // The connection loop's record of its connection: set when dialled,
  // marked attested, and cleared on the way out (only while it is still the
  // current one).
  void SetConn(HostConnPtr conn, bool attested = false);
  void MarkAttested(const HostConnPtr& conn);
  void ClearConn(const HostConnPtr& conn);

  // --- local services ------------------------------------------------------
  // The local MCP bridge; none when it is off. Its start hands it over.
  const std::shared_ptr<bridge::MCPServer>& MCPServer() const { return mcpServer_; }
  void SetMCPServer(std::shared_ptr<bridge::MCPServer> server) { mcpServer_ = std::move(server); }
  ServiceHooks Services;
  // The shared OpenCode serve process and its provider key records.
  ServeState& Serve() { return serve_; }
  TunnelTable& Tunnels() { return tunnels_; }

  // --- descriptor service and round manager (filled by their wiring) -------
  OrchestrationState& Orchestration() { return orchestration_; }
  const OrchestrationState& Orchestration() const { return orchestration_; }

  // --- registration points -------------------------------------------------
  FrameHandlerRegistry frameHandlers;
  DeviceHandlerRegistry deviceFrameHandlers;

  template <class T>
  void RegisterFrameHandler(std::function<void(Daemon&, const HostConnPtr&, const T&)> handler);
  void RegisterFrameHandler(std::type_index key, std::string_view key_name, FrameHandler handler) {
    frameHandlers.Register(key, key_name, std::move(handler));
  }
  void RegisterDeviceFrameHandler(const std::string& name, DeviceFrameHandler handler) {
    deviceFrameHandlers.Register(name, std::move(handler));
  }
  void RegisterInlineDeviceFrameHandler(const std::string& name, DeviceFrameHandler handler) {
    deviceFrameHandlers.RegisterInline(name, std::move(handler));
  }

  // --- stopping ------------------------------------------------------------
  base::Signal Stop;  // closed once by Shutdown; every loop watches it
  base::Signal Done;  // closed when Run returns

  // Every task the hub starts (frame and device-event tasks, the connection
  // reader, the metrics tick, the stdio face, background services) holds the
  // hub, so each is started here: Shutdown cancels the group, start-up joins
  // it, and only then is the hub destroyed. An exception that escapes one of
  // them is logged and ends only that task.
  base::TaskGroup tasks;

  // Appends a step to the shut-down; an empty function is ignored. A hook
  // added after a Shutdown took the list runs at the next Shutdown.
  void AddShutdownHook(std::function<void()> hook);
  // Stops the local services in order, cancels every live run (and waits,
  // bounded, for their run.close to go out), closes Stop and cancels the
  // task group (it does not wait for the tasks). Safe to call any number of
  // times from any task; later calls find nothing left to do.
  void Shutdown();

 private:
  struct HostLink {
    HostConnPtr conn;
    bool attested = false;  // session.attest answered for this connection
  };
  base::Synchronized<HostLink, std::shared_mutex> link_;
  std::shared_ptr<runtimes::Registry> runtimes_;
  std::shared_ptr<global::Completers> completers_;
  std::shared_ptr<bridge::MCPServer> mcpServer_;
  TunnelTable tunnels_;
  RoutingState routing_;
  RunRegistry runs_;
  ServeState serve_;
  OrchestrationState orchestration_;
  base::Synchronized<std::vector<std::function<void()>>> shutdownHooks;

  void CancelLiveRuns();
};

// Builds the hub. Fails only for the key folder, the device key, the host
// URL and the threshold file; everything else degrades.
base::Result<std::unique_ptr<Daemon>> New(const StartFlags& flags, std::string version,
                                          const NewOptions& options = DefaultNewOptions());

// The provider list New builds: the stored records followed by one MiniMax
// record from the MINIMAX_* variables (added even when the store has one).
// Builds the project's scaffolder: the OpenCode and Claude Code renderers
// with the options' skill source, and a provider list of the start-up
// providers followed by the store's current ones. A daemon without a
// project root gets none.
void WireScaffolder(Daemon& d, const NewOptions& options);

std::vector<providers::Provider> BuildProviderList(std::vector<providers::Provider> stored,
                                                   const std::function<std::string(const std::string&)>& getenv);

// Logs each decision it receives and starts nothing (a daemon without the
// run engine, and the routing replay tool's dry runs).
class LoggingWakeReceiver final : public WakeReceiver {
 public:
  explicit LoggingWakeReceiver(const Daemon& d) : d_(d) {}
  base::Error Receive(const WakeDecision& decision) override;

 private:
  const Daemon& d_;
};

// session.json's record for the hub as it is now (started-at = now, local).
SessionState SessionSnapshot(const Daemon& d);

// --- URL forms of the host ----------------------------------------------------
// "--host" -> websocket base -> connect URL (Host) -> the host's REST base.
using hosturl::CorundConnectURL;
using hosturl::HostHTTPBase;
using hosturl::HTTPToWS;
using hosturl::kConnectPath;

// The X-Session-Cookie value of host REST calls; a secret, never logged.
inline constexpr std::string_view kSessionCookieEnv = "CORUND_SESSION_COOKIE";

// ---------------------------------------------------------------------------

template <class T>
void Daemon::RegisterFrameHandler(std::function<void(Daemon&, const HostConnPtr&, const T&)> handler) {
  FrameHandler erased;
  if (handler) {
    erased = [h = std::move(handler)](Daemon& d, const HostConnPtr& conn, const agentproto::Typed& payload) {
      // The table is keyed by the record type, so the cast always holds.
      h(d, conn, static_cast<const T&>(payload));
    };
  }
  frameHandlers.Register(std::type_index(typeid(T)), T::kJsonName, std::move(erased));
}

}  // namespace corund::daemon
