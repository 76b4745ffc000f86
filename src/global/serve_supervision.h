// The hub's side of the shared `opencode serve` process: the spawner task
// that keeps trying to start it until one is up or the daemon stops,
// EnsureServeCurrent before each OpenCode run, and the provider key
// records (which variable holds which provider's key, and which provider
// and variable each agent uses). The records hold variable names, never
// keys, and are not persisted.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"
#include "daemon/daemon.h"
#include "runtimes/runtime.h"

namespace global {

using corund::daemon::Daemon;
using corund::daemon::AgentProvider;

// Reloads the cached serve process when it no longer fits a run of that
// agent with that key variable. Called under the hub's ServeGate together
// with the start of the run; the run goes ahead whatever happens here.
void EnsureServeCurrent(Daemon& d, const std::string& agent_slug, const std::string& provider_id,
                        const std::string& api_key_env);

void RecordProviderKeyEnv(Daemon& d, const std::string& provider_id, const std::string& env_name);
// The variable recorded for that provider, else the last one recorded for
// any provider (possibly empty).
std::string ProviderKeyEnvName(Daemon& d, const std::string& provider_id);
void RecordAgentProvider(Daemon& d, const std::string& agent_id, const std::string& provider_id,
                         const std::string& env_name);
AgentProvider AgentProviderFor(Daemon& d, const std::string& agent_id);
std::string LastProviderID(Daemon& d);

using ServeStartFunc =
    std::function<base::Result<std::shared_ptr<runtimes::Runtime>>(const base::Context&, const runtimes::Config&)>;

// Keeps trying to start the serve process: each try gets try_limit; after
// a failure it waits (1 s, doubled after each wait while below 30 s: 1, 2,
// 4, 8, 16, then 32 s).
struct ServeSpawner {
  runtimes::Config cfg;
  ServeStartFunc start;
  std::function<void(const base::Error& err, std::chrono::nanoseconds next_wait)> on_fail;  // optional
  std::chrono::nanoseconds try_limit = std::chrono::seconds(90);
  std::chrono::nanoseconds first_wait = std::chrono::seconds(1);
  std::chrono::nanoseconds doubling_limit = std::chrono::seconds(30);
  // Waits d or until stop closes; true when stop closed. The stop signal's
  // own wait when empty (tests put a clock of their own here).
  std::function<bool(std::chrono::nanoseconds d, const base::Signal& stop)> sleep;

  // The started process, or none when stop closed first. Each try's
  // context derives from parent, so ending parent ends a try at once.
  std::shared_ptr<runtimes::Runtime> Run(const base::Signal& stop,
                                         const base::Context& parent = base::Context::Background()) const;
};

// The real serve process (the start function of the daemon's spawner).
base::Result<std::shared_ptr<runtimes::Runtime>> StartOpenCodeServe(const base::Context& ctx,
                                                                     const runtimes::Config& cfg);

// Starts the spawner in a hub task: on success the process is cached in
// OpencodeServe; every failure is logged with the wait before the next try.
void StartServeSpawner(Daemon& d, runtimes::Config cfg, ServeStartFunc start = StartOpenCodeServe);

}  // namespace global
