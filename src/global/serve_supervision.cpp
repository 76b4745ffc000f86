/*
 * Keeps the shared OpenCode serve process started and current, and holds the provider key records.
 * StartServeSpawner runs a ServeSpawner in a daemon task and stores the first process that starts
 * in the Serve session slot. Before a run, EnsureServeCurrent loads that slot, records the run's
 * key variable and reloads the process when it reports that it needs one. Each record or lookup
 * runs as a single step inside ProviderKeys.With, covering the per-provider, per-agent and
 * last-used entries together.
 */
#include "global/serve_supervision.h"

#include "observability/logger.h"
#include "runtimes/opencode/opencode_serve.h"

namespace global {

namespace {

constexpr auto kReloadLimit = std::chrono::seconds(90);

// No slug means only the key variable matters ("provider-key"); a slug with an empty variable
// gives "agent-registry", and a slug with one gives "agent-registry+provider-key".
std::string ReloadReason(const std::string& agent_slug, const std::string& api_key_env) {
  if (agent_slug.empty()) return "provider-key";
  return api_key_env.empty() ? "agent-registry" : "agent-registry+provider-key";
}

}  // namespace

void EnsureServeCurrent(Daemon& d, const std::string& agent_slug, const std::string& provider_id,
                        const std::string& api_key_env) {
  // Recorded first, so the key records follow every run even when no reload is needed or possible.
  RecordProviderKeyEnv(d, provider_id, api_key_env);
  std::shared_ptr<runtimes::Runtime> serve = d.Serve().Session.Load();
  // No session yet, or a runtime that cannot reload, leaves nothing to do.
  auto* reloader = dynamic_cast<runtimes::ServeReloader*>(serve.get());
  if (!reloader || !reloader->NeedsReload(agent_slug, api_key_env)) return;
  // The reload gets at most 90 s on a background context, independent of the caller's context.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kReloadLimit);
  runtimes::ServeReloadOptions opts;
  opts.ProviderAPIKeyEnv = api_key_env;
  opts.Reason = ReloadReason(agent_slug, api_key_env);
  base::Error err = reloader->Reload(ctx, opts);
  cancel();
  std::vector<observability::Attr> attrs = {
      {"agent_slug", agent_slug}, {"provider_id", provider_id}, {"api_key_env", api_key_env}};
  // A failed reload is only logged; the caller's run goes ahead on the current process.
  if (err) {
    attrs.push_back({"err", err});
    d.Log()->Error("opencode_serve reload failed", attrs);
    return;
  }
  d.Log()->Info("opencode_serve reloaded", attrs);
}

void RecordProviderKeyEnv(Daemon& d, const std::string& provider_id, const std::string& env_name) {
  // An empty variable name records nothing; an empty provider id updates only the last-used
  // variable.
  if (env_name.empty()) return;
  d.Serve().ProviderKeys.With([&](corund::daemon::ProviderKeyRecords& r) {
    if (!provider_id.empty()) {
      r.ProviderKeyEnvByProvider[provider_id] = env_name;
      r.ProviderKeyEnvLastProvider = provider_id;
    }
    r.ProviderKeyEnvLast = env_name;
  });
}

// Example: with "a" mapped to A_KEY and B_KEY recorded last, "a" gives A_KEY, while "c" or ""
// gives B_KEY.
std::string ProviderKeyEnvName(Daemon& d, const std::string& provider_id) {
  return d.Serve().ProviderKeys.With([&](const corund::daemon::ProviderKeyRecords& r) {
    if (!provider_id.empty()) {
      auto it = r.ProviderKeyEnvByProvider.find(provider_id);
      if (it != r.ProviderKeyEnvByProvider.end() && !it->second.empty()) return it->second;
    }
    return r.ProviderKeyEnvLast;
  });
}

void RecordAgentProvider(Daemon& d, const std::string& agent_id, const std::string& provider_id,
                         const std::string& env_name) {
  if (agent_id.empty()) return;
  d.Serve().ProviderKeys.With([&](corund::daemon::ProviderKeyRecords& r) {
    // The agent's pair is stored even when the provider or variable is empty, replacing its
    // earlier pair; the provider tables change only when both are set.
    r.ProviderByAgent[agent_id] = AgentProvider{provider_id, env_name};
    if (provider_id.empty() || env_name.empty()) return;
    r.ProviderKeyEnvByProvider[provider_id] = env_name;
    r.ProviderKeyEnvLastProvider = provider_id;
    r.ProviderKeyEnvLast = env_name;
  });
}

// An agent with no record yields a default-constructed AgentProvider.
AgentProvider AgentProviderFor(Daemon& d, const std::string& agent_id) {
  return d.Serve().ProviderKeys.With([&](const corund::daemon::ProviderKeyRecords& r) {
    auto it = r.ProviderByAgent.find(agent_id);
    return it == r.ProviderByAgent.end() ? AgentProvider{} : it->second;
  });
}

std::string LastProviderID(Daemon& d) {
  return d.Serve().ProviderKeys.With([](const corund::daemon::ProviderKeyRecords& r) { return r.ProviderKeyEnvLastProvider; });
}

std::shared_ptr<runtimes::Runtime> ServeSpawner::Run(const base::Signal& stop, const base::Context& parent) const {
  auto sleep_for = sleep ? sleep : [](std::chrono::nanoseconds wait, const base::Signal& s) { return s.WaitFor(wait); };
  std::chrono::nanoseconds wait = first_wait;
  while (!stop.Raised()) {
    auto [ctx, cancel] = base::WithTimeout(parent, try_limit);
    // Without a start function every try fails the same way, so the loop ends only on stop.
    auto started = start ? start(ctx, cfg) : base::Result<std::shared_ptr<runtimes::Runtime>>(
                                                 base::Error::New("opencode_serve: no start function"));
    cancel();
    if (started.ok()) return *started;
    // A try cut short by the shut-down is no failure to report.
    if (stop.Raised() || parent.IsDone()) return nullptr;
    if (on_fail) on_fail(started.error(), wait);
    // A stop during the wait ends the loop without another try.
    if (sleep_for(wait, stop)) return nullptr;
    if (wait < doubling_limit) wait *= 2;
  }
  return nullptr;
}

base::Result<std::shared_ptr<runtimes::Runtime>> StartOpenCodeServe(const base::Context& ctx,
                                                                     const runtimes::Config& cfg) {
  auto session = runtimes::NewOpenCodeServeSession(ctx, cfg);
  if (!session.ok()) return session.error();
  // The session is returned as a plain Runtime pointer for the session slot.
  return std::shared_ptr<runtimes::Runtime>(*session);
}

void StartServeSpawner(Daemon& d, runtimes::Config cfg, ServeStartFunc start) {
  // The task keeps a raw pointer to the daemon, so the daemon must outlive its task group.
  Daemon* hub = &d;
  d.tasks.Spawn("opencode-serve-spawner", [hub, cfg = std::move(cfg), start = std::move(start)] {
    ServeSpawner spawner;
    spawner.cfg = cfg;
    spawner.start = start;
    spawner.on_fail = [hub](const base::Error& err, std::chrono::nanoseconds next) {
      hub->Log()->Error("opencode-serve spawn failed; retrying", {{"err", err}, {"retry_in", next}});
    };
    auto serve = spawner.Run(hub->Stop, hub->tasks.Context());
    // A null result means the daemon stopped first; the session slot is left as it was.
    if (!serve) return;
    // From here, EnsureServeCurrent's Session.Load finds this process.
    hub->Serve().Session.Store(serve);
    hub->Log()->Info("opencode-serve spawned and cached for runtimeFor");
  });
}

}  // namespace global
