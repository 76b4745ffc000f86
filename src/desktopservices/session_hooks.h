// What the session service reaches outside itself, as replaceable function
// values: the launcher, the supervisor, the device fingerprint, the project
// list, the computer's host name, the host's session list and the clock the
// connection run waits on. RealSessionHooks binds the real ones.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "clientconfig/env.h"
#include "desktopservices/workspace.h"
#include "launcher/start.h"
#include "launcher/supervise.h"

namespace desktopservices {

// The waits of the connection run: a monotonic now, and a wait of d that
// ends early (false) when ctx ends.
struct RunClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<bool(const base::Context& ctx, std::chrono::nanoseconds d)> wait;
};
RunClock RealClock();

struct SessionHooks {
  // A daemon for the session; nullopt (without an error) when nothing was
  // started or found.
  std::function<base::Result<std::optional<launcher::StartResult>>(const base::Context&, const launcher::StartOptions&)>
      start;
  // The port of a live daemon serving (host, server id) that no desktop
  // left behind (one that did, the launcher takes back); 0 when none.
  std::function<int(const std::string& host, const std::string& server_id)> live_port;
  std::function<base::Error(const base::Context&, std::optional<launcher::StartResult>,
                            const launcher::FreshBearerFunc&, const launcher::SuperviseEventFunc&,
                            launcher::StartOptions)>
      supervise;
  std::function<base::Result<std::string>()> fingerprint;
  // The user's projects for (host, bare token, home folder).
  std::function<base::Result<std::vector<Project>>(const base::Context&, const std::string& host,
                                                   const std::string& token, const std::string& home)>
      projects;
  // The computer's host name; empty when it cannot be read.
  std::function<std::string()> host_name;
  std::function<base::Result<std::vector<DeviceSession>>(const base::Context&, const std::string& host,
                                                         const std::string& token)>
      list_sessions;
  // The daemon's data folder for (host, server id).
  std::function<base::Result<std::string>(const std::string& host, const std::string& server_id)> state_dir;
  RunClock clock;
  // How long stopping a run waits for it.
  std::chrono::milliseconds stop_wait{15000};
  // How long a browser sign-in may take.
  std::chrono::milliseconds sign_in_limit{15 * 60 * 1000};
};

// The launcher, supervisor, identity files and host lookups of the
// desktop, reading the given environment snapshot, on real time.
SessionHooks RealSessionHooks(const clientconfig::Env& env);

}  // namespace desktopservices
