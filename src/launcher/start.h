// StartForSession: gets a daemon running for the user's workspace. It
// finds the workspace's chat server (or creates the project when allowed),
// asks the host for a one-time ticket, and reuses a daemon already serving
// the (host, chat server) pair or starts a new one.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "clientconfig/env.h"
#include "launcher/daemon_process.h"
#include "launcher/host_lookups.h"
#include "launcher/resolve_binary.h"

namespace launcher {

struct StartOptions {
  std::string Host;
  std::string Bearer;
  std::string DeviceFP;     // required
  std::string ProjectRoot;  // required
  std::string ProjectID;
  std::string ServerID;        // empty: look it up
  std::string Label;           // empty: the host name, else "kelvane"
  std::string WorkspaceAlias;  // empty: Label
  int MCPPort = 0;             // 0: 27384
  std::chrono::milliseconds ReadyTimeout{0};  // 0: 10 s
  bool NonInteractive = false;
  bool AutoCreate = false;
};

struct StartResult {
  std::string ServerID;
  std::string SessionID;
  std::string ProjectID;
  bool Reconnected = false;
  // A handle with only a port: a daemon started earlier, by this desktop
  // or someone else, serves the pair; no exit will be reported for it. A
  // daemon an earlier desktop left running is taken back: its handle
  // reports its exit and stops it like a spawned one.
  std::shared_ptr<SpawnedCorund> Corund;
};

// The error of a start that would have to ask for a new project's name.
const base::Error& NonInteractiveCreateError();

using StartFunc = std::function<base::Result<StartResult>(const base::Context&, const StartOptions&)>;

// The launcher with its collaborators as replaceable function values; the
// defaults are the real ones.
struct Launcher {
  explicit Launcher(clientconfig::Env env);

  clientconfig::Env env;
  // The computer's host name; empty when it cannot be read.
  std::function<std::string()> hostname;
  std::function<base::Result<ResolvedBinary>()> resolve;
  std::function<base::Result<std::shared_ptr<SpawnedCorund>>(const base::Context&, DaemonSpawnOptions)> spawn;
  std::function<int(const std::string& host, const std::string& server_id)> live_port;
  // A handle for the pair's daemon that an earlier desktop left running;
  // null when there is none.
  std::function<std::shared_ptr<SpawnedCorund>(const std::string& host, const std::string& server_id)> adopt;

  base::Result<StartResult> StartForSession(const base::Context& ctx, StartOptions opts) const;

 private:
  base::Result<StartResult> Reconnect(const base::Context& ctx, const StartOptions& opts,
                                      const std::string& server_id, const std::string& session_id) const;
  base::Result<std::shared_ptr<SpawnedCorund>> SpawnWithTicket(const base::Context& ctx, const CorundTicket& ticket,
                                                               const std::string& server_id,
                                                               const StartOptions& opts) const;
};

}  // namespace launcher
