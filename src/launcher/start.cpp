/*
 * Gets a daemon running for a session. StartForSession checks the options and fills in defaults,
 * then finds the chat server or creates a project. Every path asks the host for a ticket first.
 * Reconnect then prefers a daemon an earlier desktop left running, then a live recorded port, and
 * only after both fail clears the pair's stale files and spawns. SpawnWithTicket resolves the
 * program, derives the pair's pid, port and log paths, and hands them with the ticket to spawn.
 * All collaborators are the Launcher's function members, set to the real ones by its constructor.
 */
#include "launcher/start.h"

#include <unistd.h>

#include "base/format.h"
#include "launcher/left_corund.h"
#include "launcher/state_dir.h"

namespace launcher {
namespace {

std::string HostName() {
  char name[256] = {};
  // The buffer is zeroed and one byte is held back, so the name stays terminated even when
  // gethostname truncates it.
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace

const base::Error& NonInteractiveCreateError() {
  // Built on the first call; every call returns the same object.
  static const base::Error err = base::Error::New(
      "kelvane: cannot create a server non-interactively. Run 'kelvane session --bind <chat_server_uuid> "
      "--root-dir <abs-path>' to attach explicitly, or run interactively in a TTY.");
  return err;
}

Launcher::Launcher(clientconfig::Env e)
    : env(std::move(e)),
      hostname(HostName),
      resolve(Resolve),
      spawn([](const base::Context& ctx, DaemonSpawnOptions o) { return Spawn(ctx, std::move(o)); }) {
  // Both lambdas capture a copy of env, which the initializer list has already set, so later
  // changes to the member env do not reach them.
  live_port = [env = env](const std::string& host, const std::string& sid) { return LiveCorundPort(env, host, sid); };
  adopt = [env = env](const std::string& host, const std::string& sid) { return AdoptLeftCorund(env, host, sid); };
}

base::Result<StartResult> Launcher::StartForSession(const base::Context& ctx, StartOptions opts) const {
  if (opts.DeviceFP.empty()) return base::Error::New("StartForSession requires opts.DeviceFP");
  if (opts.ProjectRoot.empty()) return base::Error::New("StartForSession requires opts.ProjectRoot");
  if (opts.MCPPort == 0) opts.MCPPort = kDefaultMCPPort;
  // A zero or negative timeout falls back to the default.
  if (opts.ReadyTimeout <= std::chrono::milliseconds(0)) opts.ReadyTimeout = kDefaultReadyTimeout;
  if (opts.Label.empty()) {
    // The label falls back to the host name, then to "kelvane" when that is empty. The alias then
    // follows the final label.
    opts.Label = hostname();
    if (opts.Label.empty()) opts.Label = "kelvane";
  }
  if (opts.WorkspaceAlias.empty()) opts.WorkspaceAlias = opts.Label;

  // A given ServerID skips the lookup. No session id is known then, so the result carries an empty
  // one.
  if (!opts.ServerID.empty()) return Reconnect(ctx, opts, opts.ServerID, "");
  auto found = LookupSession(ctx, opts.Host, opts.Bearer, opts.DeviceFP, opts.ProjectRoot);
  if (!found.ok()) return base::Errorf("session lookup: %w", found.error());
  if (found->has_value()) return Reconnect(ctx, opts, (*found)->ServerID, (*found)->SessionID);
  // Both flags off would mean asking the user for a name; the desktop never
  // starts that way, so it is refused the same way.
  if (!opts.AutoCreate) return NonInteractiveCreateError();

  // An existing ProjectID skips the creation. Otherwise the created row's ID goes into the ticket
  // request and the result.
  std::string project_id = opts.ProjectID;
  if (project_id.empty()) {
    auto row = CreateProject(ctx, opts.Host, opts.Bearer, opts.WorkspaceAlias);
    if (!row.ok()) return base::Errorf("create project: %w", row.error());
    project_id = row->ID;
  }
  auto ticket = FetchCorundTicket(ctx, {opts.Host, opts.Bearer, opts.Label, opts.ProjectRoot, opts.WorkspaceAlias,
                                        project_id, ""});
  if (!ticket.ok()) return base::Errorf("mint creds: %w", ticket.error());
  auto corund = SpawnWithTicket(ctx, *ticket, ticket->ServerID, opts);
  if (!corund.ok()) return corund.error();
  // Reconnected is false only on this path; every Reconnect result sets it true.
  return StartResult{ticket->ServerID, "", project_id, false, *corund};
}

base::Result<StartResult> Launcher::Reconnect(const base::Context& ctx, const StartOptions& opts,
                                              const std::string& server_id, const std::string& session_id) const {
  // The ticket comes first, also when a daemon turns out to be running: its
  // chat server keys everything after it.
  auto ticket = FetchCorundTicket(ctx, {opts.Host, opts.Bearer, opts.Label, opts.ProjectRoot, "", "", server_id});
  if (!ticket.ok()) return base::Errorf("mint creds (reconnect): %w", ticket.error());
  // Everything after the ticket uses the ServerID the ticket returns, not the server_id that was
  // asked for.
  const std::string& sid = ticket->ServerID;
  // adopt may be an empty function. Both that and a null handle move on to the port check.
  if (auto left = adopt ? adopt(opts.Host, sid) : nullptr)
    return StartResult{sid, session_id, opts.ProjectID, true, std::move(left)};
  if (int port = live_port(opts.Host, sid); port != 0)
    return StartResult{sid, session_id, opts.ProjectID, true, SpawnedCorund::PortOnly(port)};
  // Reached only when no daemon answers for the pair, so the old pid and port files are removed
  // before the new daemon writes its own.
  ClearStaleCorundFiles(env, opts.Host, sid);
  auto corund = SpawnWithTicket(ctx, *ticket, sid, opts);
  if (!corund.ok()) return corund.error();
  return StartResult{sid, session_id, opts.ProjectID, true, *corund};
}

base::Result<std::shared_ptr<SpawnedCorund>> Launcher::SpawnWithTicket(const base::Context& ctx,
                                                                       const CorundTicket& ticket,
                                                                       const std::string& server_id,
                                                                       const StartOptions& opts) const {
  auto bin = resolve();
  if (!bin.ok()) return base::Errorf("resolve corund binary: %w", bin.error());
  auto pid_file = DefaultPIDFile(env, opts.Host, server_id);
  if (!pid_file.ok()) return pid_file.error();
  auto port_file = DefaultPortFile(env, opts.Host, server_id);
  if (!port_file.ok()) return port_file.error();
  auto log_file = DefaultLogFile(env, opts.Host, server_id);
  if (!log_file.ok()) return log_file.error();
  // The mark that lets a later desktop tell this daemon from one run by
  // hand, should this desktop end without stopping it.
  std::vector<std::string> extra = {std::string(kStartedByEnv) + "=" + std::to_string(::getpid())};
  // The three provider variables are passed on only when set to a non-empty value.
  for (const char* name : {"MINIMAX_PROVIDER_ID", "MINIMAX_BASE_URL", "MINIMAX_API_KEY"})
    if (std::string v = env.Get(name); !v.empty()) extra.push_back(std::string(name) + "=" + v);
  DaemonSpawnOptions so;
  so.BinPath = bin->BinPath;
  so.Host = opts.Host;
  so.Bearer = opts.Bearer;
  so.Ticket = ticket.Ticket;
  so.ServerID = server_id;
  so.ProjectRoot = opts.ProjectRoot;
  so.Label = opts.Label;
  so.WorkspaceAlias = opts.WorkspaceAlias;
  so.MCPPort = opts.MCPPort;
  so.LogFile = *log_file;
  so.PIDFile = *pid_file;
  so.PortFile = *port_file;
  so.ReadyTimeout = opts.ReadyTimeout;
  so.ExtraEnv = std::move(extra);
  auto corund = spawn(ctx, std::move(so));
  if (!corund.ok()) return base::Errorf("spawn corund: %w", corund.error());
  return corund;
}

}  // namespace launcher
