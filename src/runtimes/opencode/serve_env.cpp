/*
 * Assembles the environment of an `opencode serve` child: ServeProcessEnv layers the parent's
 * variables, the configuration's extras, the host and bearer settings, the permission document,
 * one provider key and the connector variables, in that order, with the lookup and connector
 * sources replaceable. The two connector helpers forward to the connector registry.
 */
#include "runtimes/opencode/serve_env.h"

#include "connectors/registry.h"
#include "platform/env.h"
#include "providers/env_key.h"

namespace runtimes {

std::map<std::string, std::string> OpencodeConnectorEnv(const EnvLookupFunc& lookup) {
  // A missing variable reads as the empty string for the connector registry.
  return connectors::OpencodeConnectorEnv([&lookup](const std::string& name) { return lookup(name).value_or(""); });
}

std::string CurrentConnectorEnvDigest() { return connectors::currentConnectorEnvDigest(); }

subprocenv::EnvList ServeProcessEnv(const std::string& key_env, const Config& cfg, const ServeEnvSources& sources) {
  const EnvLookupFunc lookup = sources.lookup ? sources.lookup : EnvLookupFunc(platform::env::Lookup);
  auto own = [&lookup](std::string_view name) { return lookup(name).value_or(""); };
  subprocenv::EnvList env = subprocenv::FromParent();
  env = subprocenv::AppendAll(std::move(env), cfg.Env);
  // Appended after cfg.Env, so these values replace any of the same name there; an empty
  // configuration field falls back to the daemon's own variable.
  env = subprocenv::Append(std::move(env), "KELVANE_HOST", cfg.HostURL.empty() ? own("KELVANE_HOST") : cfg.HostURL);
  env = subprocenv::Append(std::move(env), "CORUND_BEARER", cfg.Bearer.empty() ? own("CORUND_BEARER") : cfg.Bearer);
  env = subprocenv::Append(std::move(env), "KELVANE_MCP_URL", cfg.MCPURL);
  // Only when a permission policy is set and cfg.Env does not already supply a permission
  // document.
  if ((cfg.Permission || cfg.PermissionForRun) && !cfg.Env.count("OPENCODE_CONFIG_CONTENT"))
    env = subprocenv::Append(std::move(env), "OPENCODE_CONFIG_CONTENT", kServePermissionDocument);
  // Exactly one provider key passes: the one this child was started for,
  // and only under a name the key rules accept as a provider key variable.
  if (!key_env.empty() && providers::ValidSeedName(key_env) && !cfg.Env.count(key_env))
    env = subprocenv::Append(std::move(env), key_env, own(key_env));
  // Connector variables come last, so they replace anything of the same name before them.
  const auto connector_env = sources.connector_env ? sources.connector_env(lookup) : OpencodeConnectorEnv(lookup);
  return subprocenv::AppendAll(std::move(env), connector_env);
}

}  // namespace runtimes
