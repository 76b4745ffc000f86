#include "daemon/daemon.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/files.h"
#include "base/format.h"
#include "agentproto/global_agent.h"
#include "classifier/encoder.h"
#include "classifier/threshold.h"
#include "daemon/agent_directory.h"
#include "daemon/channel_directory.h"
#include "daemon/invocation.h"
#include "daemon/run_state.h"
#include "identity/identity.h"
#include "metrics/daemon_metrics.h"
#include "observability/log.h"
#include "observability/logger.h"
#include "providers/provider.h"
#include "providers/store.h"
#include "runtimes/opencode/opencode_sessions.h"
#include "runtimes/runtime.h"
#include "runtimes/session_store.h"

namespace corund::daemon {

namespace {

// A registration mistake is a programming error met only while the tables
// are filled at start-up: stop at once with the reason.
[[noreturn]] void RegistrationFault(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

std::string Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

observability::Level ToLevel(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return observability::Level::kDebug;
    case LogLevel::kInfo: return observability::Level::kInfo;
    case LogLevel::kWarn: return observability::Level::kWarn;
    case LogLevel::kError: return observability::Level::kError;
  }
  return observability::Level::kInfo;
}

constexpr std::string_view kMiniMaxBaseURL = "https://api.minimax.io/v1";
// How long the shut-down keeps the connection for the closes of the runs it
// cancelled; well inside the start command's wait for the hub's tasks.
constexpr auto kRunCloseLimit = std::chrono::seconds(5);
// A stopped tunnel process is killed after a second; this covers that.
constexpr auto kTunnelEndLimit = std::chrono::milliseconds(1500);

}  // namespace

// --- registries -----------------------------------------------------------------

std::string_view VerdictText(WakeVerdict verdict) { return verdict == WakeVerdict::kWake ? "wake" : "no_wake"; }

void FrameHandlerRegistry::Register(std::type_index key, std::string_view key_name, FrameHandler handler) {
  if (!handler) RegistrationFault("daemon.RegisterFrameHandler: handler is nil");
  std::unique_lock<std::shared_mutex> lock(mu_);
  if (handlers_.count(key))
    RegistrationFault("daemon.RegisterFrameHandler: duplicate handler for " + std::string(key_name));
  handlers_.emplace(key, std::move(handler));
}

FrameHandler FrameHandlerRegistry::Lookup(std::type_index key) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  auto it = handlers_.find(key);
  return it == handlers_.end() ? FrameHandler() : it->second;
}

size_t FrameHandlerRegistry::Size() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return handlers_.size();
}

void DeviceHandlerRegistry::Register(const std::string& name, DeviceFrameHandler handler) {
  if (!handler) RegistrationFault("daemon.RegisterDeviceFrameHandler: handler is nil");
  std::unique_lock<std::shared_mutex> lock(mu_);
  if (handlers_.count(name)) RegistrationFault("daemon.RegisterDeviceFrameHandler: duplicate handler for " + name);
  handlers_.emplace(name, std::move(handler));
}

void DeviceHandlerRegistry::RegisterInline(const std::string& name, DeviceFrameHandler handler) {
  Register(name, std::move(handler));
  std::unique_lock<std::shared_mutex> lock(mu_);
  inline_[name] = true;
}

DeviceHandlerRegistry::Entry DeviceHandlerRegistry::Lookup(const std::string& name) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  Entry e;
  if (auto it = handlers_.find(name); it != handlers_.end()) e.handler = it->second;
  if (auto it = inline_.find(name); it != inline_.end()) e.runs_inline = it->second;
  return e;
}

// --- the connection ----------------------------------------------------------------

HostConnPtr Daemon::LiveConn() const {
  return link_.With([](const HostLink& link) { return link.conn; });
}

HostConnPtr Daemon::AttestedConn() const {
  return link_.With([](const HostLink& link) { return link.attested ? link.conn : nullptr; });
}

void Daemon::SetConn(HostConnPtr conn, bool attested) { link_.Store({std::move(conn), attested}); }

void Daemon::MarkAttested(const HostConnPtr& conn) {
  link_.With([&](HostLink& link) {
    if (link.conn == conn) link.attested = true;
  });
}

void Daemon::ClearConn(const HostConnPtr& conn) {
  link_.With([&](HostLink& link) {
    if (link.conn == conn) link = {};
  });
}

// --- live tunnels ---------------------------------------------------------------

void TunnelTable::Put(const std::string& tunnel_id, std::shared_ptr<TunnelProcess> proc) {
  live_.With([&](auto& tunnels) { tunnels[tunnel_id] = std::move(proc); });
}

std::shared_ptr<TunnelProcess> TunnelTable::Take(const std::string& tunnel_id) {
  return live_.With([&](auto& tunnels) -> std::shared_ptr<TunnelProcess> {
    auto it = tunnels.find(tunnel_id);
    if (it == tunnels.end()) return nullptr;
    auto proc = std::move(it->second);
    tunnels.erase(it);
    return proc;
  });
}

void TunnelTable::DropIfCurrent(const std::string& tunnel_id, const TunnelProcess* proc) {
  live_.With([&](auto& tunnels) {
    auto it = tunnels.find(tunnel_id);
    if (it != tunnels.end() && it->second.get() == proc) tunnels.erase(it);
  });
}

std::map<std::string, std::shared_ptr<TunnelProcess>> TunnelTable::TakeAll() { return live_.Exchange({}); }

size_t TunnelTable::Size() const {
  return live_.With([](const auto& tunnels) { return tunnels.size(); });
}

// --- the hub ------------------------------------------------------------------

Daemon::Daemon() {
  tasks.SetFailureFunc([this](const std::string& task, const std::string& what) {
    Log()->Error("task failed", {{"task", task}, {"err", what}});
  });
}

Daemon::~Daemon() {
  // No task may outlive the hub it holds.
  tasks.Cancel();
  tasks.Wait();
  // The bridge's connections call into the hub; its destructor waits for
  // them while the hub is still whole.
  Services = ServiceHooks{};
  mcpServer_.reset();
}

std::shared_ptr<observability::Logger> Daemon::Log() const {
  return Logger ? Logger : observability::Default();
}

LogFunc Daemon::LogSink() const {
  return [this](LogLevel level, std::string_view message, std::vector<LogAttr> attrs) {
    std::vector<observability::Attr> out;
    out.reserve(attrs.size());
    for (auto& a : attrs) {
      if (a.value.is_string()) out.emplace_back(a.key, a.value.get<std::string>());
      else out.push_back(observability::Attr::JSON(a.key, base::json::Dump(a.value)));
    }
    Log()->Log(ToLevel(level), message, out);
  };
}

void Daemon::AddShutdownHook(std::function<void()> hook) {
  if (!hook) return;
  shutdownHooks.With([&](auto& hooks) { hooks.push_back(std::move(hook)); });
}

// --- providers ------------------------------------------------------------------

std::vector<providers::Provider> BuildProviderList(std::vector<providers::Provider> stored,
                                                   const std::function<std::string(const std::string&)>& getenv) {
  providers::Provider mm;
  mm.ID = getenv("MINIMAX_PROVIDER_ID");
  if (mm.ID.empty()) mm.ID = "minimax";
  mm.Name = mm.ID;
  mm.BaseURL = getenv("MINIMAX_BASE_URL");
  if (mm.BaseURL.empty()) mm.BaseURL = std::string(kMiniMaxBaseURL);
  mm.APIStyle = std::string(providers::kStyleOpenAI);
  mm.APIKeyEnv = "MINIMAX_API_KEY";
  stored.push_back(std::move(mm));
  return stored;
}

NewOptions DefaultNewOptions() {
  NewOptions o;
  o.IdentityDir = [] { return identity::IdentityDir(); };
  o.LoadIdentity = [](const std::string& dir) -> base::Result<std::shared_ptr<const identity::Identity>> {
    auto id = identity::Load(dir);
    if (!id.ok()) return id.error();
    return std::shared_ptr<const identity::Identity>(std::make_shared<identity::Identity>(std::move(*id)));
  };
  o.ListStoredProviders = []() -> base::Result<std::vector<providers::Provider>> {
    auto store = providers::OpenStore();
    if (!store.ok()) return store.error();
    return (*store)->List();
  };
  o.DefaultEncoder = [] { return classifier::DefaultEncoder(); };
  o.Getenv = Getenv;
  o.Now = [] { return base::Time::Now(); };
  return o;
}

// --- New ------------------------------------------------------------------------

namespace {

// The caller's options with every empty entry taken from the defaults.
NewOptions Completed(NewOptions o) {
  NewOptions defaults = DefaultNewOptions();
  if (!o.IdentityDir) o.IdentityDir = defaults.IdentityDir;
  if (!o.LoadIdentity) o.LoadIdentity = defaults.LoadIdentity;
  if (!o.ListStoredProviders) o.ListStoredProviders = defaults.ListStoredProviders;
  if (!o.DefaultEncoder) o.DefaultEncoder = defaults.DefaultEncoder;
  if (!o.Getenv) o.Getenv = defaults.Getenv;
  if (!o.Now) o.Now = defaults.Now;
  return o;
}

// The device key from its folder; without it the daemon cannot attest.
base::Result<std::shared_ptr<const identity::Identity>> LoadDeviceKey(const NewOptions& o) {
  auto dir = o.IdentityDir();
  if (!dir.ok()) return base::Errorf("identity dir: %w", dir.error());
  auto id = o.LoadIdentity(*dir);
  if (!id.ok()) return base::Errorf("identity.Load: %w", id.error());
  return *id;
}

// The sentence encoder, or the zero-scoring fallback when the real one is
// missing; either way routing has an encoder. Logs which one it is.
std::pair<std::shared_ptr<classifier::Encoder>, bool> ChooseEncoder(const NewOptions& o,
                                                                    const std::shared_ptr<observability::Logger>& log) {
  if (auto enc = o.DefaultEncoder(); enc.ok() && *enc) {
    log->Info("semantic routing ready",
              {{"lib", classifier::RuntimeLibPath()}, {"model", classifier::DefaultModelPath()}});
    return {*enc, true};
  } else {
    base::Error err = enc.ok() ? base::Error::New("encoder missing") : enc.error();
    log->Warn(
        "semantic routing disabled: real encoder unavailable, every message scores cosine 0; only @-mentioned or "
        "named agents, and an agent alone in a channel, answer",
        {{"err", err},
         {"model", classifier::DefaultModelPath()},
         {"lib_override", classifier::kRuntimeLibEnv},
         {"model_override", classifier::kEncoderModelEnv}});
  }
  return {classifier::NewMockEncoder(), false};
}

// Temp files of atomic writes that a kill interrupted, in the daemon's own
// folders: the data folder and its approvals, the session folder and the
// permission policy's place beside ~/.kelvane/permissions.json.
void RemoveInterruptedWrites(const std::string& data_dir, const base::Result<std::string>& session_dir,
                             const std::shared_ptr<observability::Logger>& log) {
  std::vector<std::string> removed;
  auto sweep = [&](const std::string& dir, std::string_view prefix) {
    for (auto& path : base::RemoveAtomicWriteLeftovers(dir, prefix)) removed.push_back(std::move(path));
  };
  if (!data_dir.empty()) {
    sweep(data_dir, "");
    sweep(base::JoinPath(data_dir, "approvals"), "");
  }
  if (session_dir.ok()) sweep(*session_dir, "");
  sweep(base::JoinPath(base::HomeDir(), ".kelvane"), "permissions.json");
  for (const auto& path : removed) log->Info("corund: removed the temp file of an interrupted write", {{"path", path}});
}

// The agent-program session stores (which session each conversation
// resumes), kept beside session.json; without that folder they live for
// the life of the process only.
void OpenSessionStores(Daemon& d, const std::shared_ptr<observability::Logger>& log) {
  std::string session_dir;
  if (auto dir = SessionStateDir(d.Host, d.Server); !dir.ok()) {
    log->Warn("corund: session stores in memory only", {{"err", dir.error()}});
  } else if (base::Error err = base::MkdirAll(*dir, base::kPrivateDir)) {
    log->Warn("corund: session stores in memory only", {{"path", *dir}, {"err", err}});
  } else {
    session_dir = *dir;
  }
  d.ClaudeSessions = runtimes::NewClaudeSessionStore(session_dir);
  d.ACPSessions = runtimes::NewACPSessionStore(session_dir);
}

// The channel and agent directories and the invocation registry, all over
// one view of the host settings. The view is read afresh at every use: the
// bearer and session change at each attestation, and a session cookie
// changed while the daemon runs is the one sent.
void BuildDirectories(Daemon& d, const std::function<std::string(const std::string&)>& getenv) {
  Daemon* hub = &d;
  HostViewFunc host_view = [hub, getenv] {
    HostView v;
    v.Host = hub->Host;
    v.RestBase = HostHTTPBase(hub->Host);
    v.Bearer = hub->Bearer.Load();
    v.Server = hub->Server;
    v.SessionID = hub->SessionID.Load();
    v.SessionCookie = getenv(std::string(kSessionCookieEnv));
    return v;
  };
  d.HostSettings = host_view;
  d.Channels = std::make_unique<ChannelDirectory>(host_view, CurlHostGet(), d.LogSink());
  d.Agents = std::make_unique<AgentDirectory>(host_view, CurlHostGet(), d.LogSink());
  d.Runs().Invocations = std::make_unique<InvocationRegistry>(
      host_view, [hub](const std::string& ref) { return hub->Channels->ResolveChannel(ref); }, d.LogSink());
}

}  // namespace

base::Result<std::unique_ptr<Daemon>> New(const StartFlags& flags, std::string version, const NewOptions& options) {
  const NewOptions o = Completed(options);
  auto log = o.Logger ? o.Logger : observability::Default();

  // What the daemon cannot run without fails here, before anything is built:
  // the device key, the host's URLs and a valid threshold file.
  auto id = LoadDeviceKey(o);
  if (!id.ok()) return id.error();
  auto ws = HTTPToWS(flags.Host);
  if (!ws.ok()) return ws.error();
  auto connect = CorundConnectURL(*ws);
  if (!connect.ok()) return connect.error();
  // The data folder holds files other processes read (runs.json); make it
  // when the caller named one that does not exist yet.
  if (!flags.DataDir.empty()) {
    if (auto err = base::MkdirAll(flags.DataDir, base::kPrivateDir))
      log->Warn("corund: data dir", {{"path", flags.DataDir}, {"err", err}});
  }
  RemoveInterruptedWrites(flags.DataDir, SessionStateDir(*connect, flags.Server), log);
  auto threshold = classifier::LoadThresholdFromFile(flags.DataDir);
  if (!threshold.ok()) return base::Errorf("threshold load: %w", threshold.error());

  // Everything after degrades instead of failing. Providers: the store's rows
  // (none when it cannot be read), then MiniMax.
  std::vector<providers::Provider> stored;
  if (auto rows = o.ListStoredProviders(); rows.ok()) stored = std::move(*rows);
  auto provider_list = BuildProviderList(std::move(stored), o.Getenv);
  auto [encoder, semantic] = ChooseEncoder(o, log);

  // Settings first, so the steps below can read them.
  auto d = std::make_unique<Daemon>();
  d->Host = *connect;
  d->Ticket.Store(flags.Ticket);
  d->Bearer.Store(flags.Bearer);
  d->ProjectRoot = flags.ProjectRoot;
  d->Server = flags.Server;
  d->Label = flags.Label.empty() ? "corund" : flags.Label;
  d->WorkspaceAlias = flags.WorkspaceAlias;
  d->Heartbeat = flags.Heartbeat;
  d->DataDir = flags.DataDir;
  d->MCPPort = flags.MCPPort;
  d->Version = std::move(version);
  d->Identity = *id;
  // Heartbeats and the scaffold check carry this computer's fingerprint.
  d->DeviceFP = (*id)->FingerprintHex();
  d->Now = o.Now;
  d->Logger = o.Logger;
  d->Providers = std::move(provider_list);

  d->Routing().Build(encoder, semantic, *threshold, flags.DataDir, d->Log());
  // The project's OpenCode sessions (resolvers come with the connection).
  d->OpencodeSessions = runtimes::OpencodeSessionStore::NewWithResolvers(flags.ProjectRoot, nullptr, nullptr);
  OpenSessionStores(*d, log);

  // Run bookkeeping: metrics, session phase ("idle"), stop registry and the
  // active-run count mirrored into runs.json.
  Daemon* hub = d.get();
  d->DaemonMetrics = metrics::NewDaemonMetrics();
  d->Runs().Counter = RunCounter::New(flags.DataDir, d->Now, [hub](const base::Error& err) {
    hub->Log()->Warn("write runs.json", {{"err", err}});
  });

  BuildDirectories(*d, o.Getenv);
  WireScaffolder(*d, o);
  return d;
}

base::Error LoggingWakeReceiver::Receive(const WakeDecision& dec) {
  const agentproto::AgentWake empty;
  const agentproto::AgentWake& wake = dec.Wake ? *dec.Wake : empty;
  d_.Log()->Info("classifier.wake.default",
                 {{"trace_id", wake.TraceID},
                  {"message_id", wake.MessageID},
                  {"channel_id", wake.ChannelID},
                  {"thread_id", wake.ThreadID},
                  {"agent_slug", dec.RecipientSlug},
                  {"self_filter", dec.LoopGates.SelfFilter},
                  {"message_cap", dec.LoopGates.MessageCap},
                  {"mention_bypass", dec.LoopGates.MentionBypass},
                  {"edge_check", dec.LoopGates.EdgeCheck},
                  {"cosine", static_cast<double>(dec.Cosine)}});
  return {};
}

SessionState SessionSnapshot(const Daemon& d) {
  SessionState s;
  s.Label = d.Label;
  s.Host = d.Host;
  s.ServerID = d.Server;
  s.ServerName = d.Channels ? d.Channels->ServerName() : std::string();
  s.ProjectRoot = d.ProjectRoot;
  s.WorkspaceAlias = d.WorkspaceAlias;
  s.SessionID = d.SessionID.Load();
  s.StartedAt = d.TimeNow().Local();
  s.Version = d.Version;
  return s;
}

// --- silence warnings ------------------------------------------------------------

std::vector<std::string> Daemon::sweep(base::Time now) {
  return routing_.SweepSilence(now, Log(), DaemonMetrics ? DaemonMetrics->SilenceWarnings : nullptr);
}

void Daemon::silenceSweeper(const base::Context& ctx, std::chrono::nanoseconds interval) {
  while (!ctx.WaitFor(interval)) sweep(TimeNow());
}

// --- Shutdown ---------------------------------------------------------------------

void Daemon::Shutdown() {
  // The local MCP bridge first, so no agent starts new work.
  if (Services.StopMCPServer) {
    if (auto err = Services.StopMCPServer()) Log()->Error("MCP server stop failed", {{"err", err}});
  }
  // The cached OpenCode serve session: its open runs fail and its child is
  // killed, so no OpenCode turn goes on after the daemon.
  std::shared_ptr<ServeRuntime> serve = serve_.Session.Load();
  serve_.Session.Store(nullptr);
  if (serve) {
    if (auto err = serve->Shutdown(base::Context::Background()))
      Log()->Error("opencode serve shutdown failed", {{"err", err}});
  }
  // Live tunnel processes, stopped outside the table's lock. Each is asked
  // to end and killed a second later; the shut-down waits for that (a
  // little longer at most) and kills what is left, so no public tunnel
  // outlives the daemon.
  auto live_tunnels = tunnels_.TakeAll();
  for (auto& [tunnel_id, proc] : live_tunnels) {
    if (!proc) continue;
    proc->Stop();
    Log()->Info("shutdown SIGTERMed cloudflared", {{"pid", proc->PID()}, {"tunnel", tunnel_id}});
  }
  const auto tunnels_deadline = std::chrono::steady_clock::now() + kTunnelEndLimit;
  for (auto& [tunnel_id, proc] : live_tunnels) {
    if (!proc) continue;
    if (proc->WaitEnded(std::max(tunnels_deadline - std::chrono::steady_clock::now(), std::chrono::nanoseconds(0))))
      continue;
    proc->Kill();
    Log()->Warn("shutdown killed cloudflared", {{"pid", proc->PID()}, {"tunnel", tunnel_id}});
  }
  // Hooks, once each, in registration order, outside the lock.
  for (auto& hook : shutdownHooks.Exchange({})) hook();
  CancelLiveRuns();
  // Last, the signal every loop watches and the tasks' contexts.
  Stop.Raise();
  tasks.Cancel();
}

// Every live run, woken or invoked, is stopped as the host's cancel stops
// it, which ends its process group; a run that starts from now on stops as
// it starts. The connection stays up until their run.close frames have gone
// out (a run counts as active until then), for at most kRunCloseLimit.
void Daemon::CancelLiveRuns() {
  const size_t live = runs_.Stops.StopAll();
  if (live > 0) Log()->Info("shutdown cancelled live runs", {{"runs", static_cast<int64_t>(live)}});
  if (!runs_.Counter || runs_.Counter->WaitIdle(kRunCloseLimit)) return;
  Log()->Warn("shutdown: runs still active", {{"runs", runs_.Counter->Active()},
                                              {"waited", base::FormatDuration(kRunCloseLimit)}});
}

}  // namespace corund::daemon
