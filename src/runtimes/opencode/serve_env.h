// The environment every `opencode serve` child starts with: the daemon's
// allow-listed variables, the agent-wide extras of the configuration, what
// the child needs to reach the host and the chat bridge, the permission
// document that makes it ask before acting, exactly one provider key
// variable and the connector secret variables. Nothing else of the
// daemon's environment (other keys, the daemon's own settings) reaches it.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "runtimes/runtime.h"
#include "subprocenv/subprocenv.h"

namespace runtimes {

// Makes OpenCode ask, rather than act, for edits, shell commands, web
// fetches, web searches and access outside the project, so each such
// request reaches the daemon's permission answering. OpenCode ends the
// agent's turn at a refused request unless told to go on; the agent is
// told of the refusal instead, as the other runtimes' agents are, and its
// run ends the usual way rather than at the stale watch.
inline constexpr std::string_view kServePermissionDocument =
    R"({"permission":{"edit":"ask","bash":"ask","webfetch":"ask","websearch":"ask","external_directory":"ask"},)"
    R"("experimental":{"continue_loop_on_deny":true}})";

using EnvLookupFunc = std::function<std::optional<std::string>(std::string_view)>;

// The connector secret variables agents' OpenCode configuration names, by
// variable name, read through lookup (for secrets taken from the daemon's
// environment) and the connector secret store.
std::map<std::string, std::string> OpencodeConnectorEnv(const EnvLookupFunc& lookup);
// A digest of OpencodeConnectorEnv's answer, so a serve child can tell that
// the connector variables it started with are stale; "" when there are
// none.
std::string CurrentConnectorEnvDigest();

// Where ServeProcessEnv reads the daemon's own variables and the connector
// variables; the defaults are the daemon's environment store and
// OpencodeConnectorEnv.
struct ServeEnvSources {
  EnvLookupFunc lookup;
  std::function<std::map<std::string, std::string>(const EnvLookupFunc&)> connector_env;
};

// The child's environment for a serve process started with key_env as its
// provider key variable. Later entries replace earlier ones of the same
// name; the key variable and the permission document stand back when the
// configuration's Env names them itself.
subprocenv::EnvList ServeProcessEnv(const std::string& key_env, const Config& cfg,
                                    const ServeEnvSources& sources = {});

}  // namespace runtimes
