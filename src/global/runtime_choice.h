// Which runtime object runs an agent and with which settings, how a
// provider's saved key reaches the agent process, how a start that goes to
// the shared OpenCode serve process is gated, and what the user is told
// when a runtime is not available.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/result.h"
#include "daemon/agent_directory.h"
#include "daemon/daemon.h"
#include "runtimes/runtime.h"

namespace agentproto {
struct GlobalAgentInvoke;
}

namespace global {

// The runtime that runs the invocation: the shared OpenCode serve session
// for a runtime that uses it (the default runtime, named or not) while one
// runs, else a runtime built from the invocation's settings.
base::Result<std::shared_ptr<runtimes::Runtime>> RuntimeFor(corund::daemon::Daemon& d,
                                                           const agentproto::GlobalAgentInvoke& invoke);
// The runtime configuration RuntimeFor builds (the serve session aside).
runtimes::Config runtimeConfigFor(corund::daemon::Daemon& d, const agentproto::GlobalAgentInvoke& invoke);

// A woken agent's runtime settings and their source: "cache", "host", or
// "default" (no runtime known: the default runtime).
std::pair<corund::daemon::AgentRuntimeInfo, std::string> wakeRuntimeFor(corund::daemon::Daemon& d,
                                                                         const std::string& agent_id);

// "name@server", then ": " and the workspace session name when there is one.
std::string ComposeSessionTitle(corund::daemon::Daemon& d, const agentproto::GlobalAgentInvoke& invoke);

// The woken agent's standing system prompt.
std::string wakeSystemPrompt(corund::daemon::Daemon& d, const std::string& agent_id,
                             const corund::daemon::AgentRuntimeInfo& info);

// Puts the provider's saved key into the daemon's environment under the
// invocation's key variable, unless that variable is set already (a value
// set outside the daemon wins). Never fails the run; the key is never
// logged.
void seedProviderAPIKeyEnv(corund::daemon::Daemon& d, const agentproto::GlobalAgentInvoke& invoke);

// Called inside the serve gate before an OpenCode start: reloads the serve
// process when it no longer fits the agent or key variable.
using ServeGateHookFunc = std::function<void(corund::daemon::Daemon&, const std::string& agent_slug,
                                             const std::string& provider_id, const std::string& key_env)>;

// Runs `start`; for a runtime on the shared OpenCode serve process (an empty
// id included) inside the serve gate, after the serve-gate hook (empty:
// EnsureServeCurrent).
base::Error startRunGated(corund::daemon::Daemon& d, const std::string& runtime_id, const std::string& agent_slug,
                          const std::string& provider_id, const std::string& key_env,
                          const std::function<base::Error()>& start, const ServeGateHookFunc& hook = {});
// Runs fn holding the daemon's serve gate, released on every way out.
base::Error withServeGate(corund::daemon::Daemon& d, const std::function<base::Error()>& fn);

// Drains the run's events and returns its final error.
base::Error waitForRunExit(runtimes::RunHandle& run);

// What the user is told when the runtime cannot run here.
std::string runtimeUnavailableMessage(corund::daemon::Daemon& d, const std::string& runtime_id,
                                      const base::Error& err);
// Logs it, sends a run.error frame on conn (when given) and posts
// "[agent error] ..." into the chat when the runtime posts its run errors
// (the orchestrator planner does not).
void reportRuntimeUnavailable(corund::daemon::Daemon& d, const corund::daemon::HostConnPtr& conn,
                              const std::shared_ptr<const agentproto::GlobalAgentInvoke>& invoke,
                              const base::Error& err);

}  // namespace global
