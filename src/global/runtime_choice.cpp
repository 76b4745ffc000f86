/*
 * Picks and configures the runtime that runs an agent, and explains in plain words when that
 * runtime can't start. runtimeConfigFor gathers the daemon's shared pieces and the invocation's
 * model settings into a runtimes::Config. The shared pieces are the logger, providers, host URL,
 * bearer, MCP URL and session stores. RuntimeFor reuses the loaded OpenCode serve session where
 * that applies, and otherwise builds a new runtime from the registry with that config. A run
 * starts through startRunGated. For OpenCode it holds the serve gate, so bringing the serve up to
 * date and starting the run happen under one lock; for other runtimes it records the provider key
 * variable. seedProviderAPIKeyEnv writes a configured provider key only into an unset variable,
 * and reportRuntimeUnavailable sends a start failure to the host and, for some runtimes, to the
 * chat.
 */
#include "global/runtime_choice.h"

#include <mutex>

#include "agentproto/global_agent.h"
#include "agentproto/run.h"
#include "base/format.h"
#include "base/strings.h"
#include "global/agent_directory_services.h"
#include "bridge/bridge_start.h"
#include "daemon/channel_directory.h"
#include "chatbridge/permission_entry.h"
#include "global/serve_supervision.h"
#include "daemon/write_path.h"
#include "global/reply.h"
#include "global/run_forward.h"
#include "observability/logger.h"
#include "platform/env.h"
#include "platform/lookpath.h"
#include "providers/env_key.h"
#include "providers/provider.h"
#include "runtimes/acp/acp_catalogue.h"
#include "runtimes/acp/acp_runtime.h"
#include "runtimes/chat_prompt.h"
#include "runtimes/claude_proc.h"
#include "runtimes/registry.h"

namespace global {

using corund::daemon::AgentRuntimeInfo;
using corund::daemon::Daemon;
using corund::daemon::HostConnPtr;

namespace {

// Every trailing slash goes: "api/v1//" becomes "api/v1".
std::string TrimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The label "corund", or an empty label, reads as "This computer".
std::string subjectFor(const Daemon& d) {
  std::string label(base::TrimSpace(d.Label));
  if (label.empty() || label == "corund") return "This computer";
  return label;
}

}  // namespace

runtimes::Config runtimeConfigFor(Daemon& d, const agentproto::GlobalAgentInvoke& invoke) {
  // An empty runtime id means the registry's default runtime.
  const std::string runtime_id = invoke.Runtime.empty() ? std::string(runtimes::kDefaultRuntime) : invoke.Runtime;
  const runtimes::RuntimeTraits traits = runtimes::TraitsOf(runtime_id);
  const bool acp = runtimes::IsACPRuntime(runtime_id);
  runtimes::Config cfg;
  cfg.Model = invoke.ModelID;
  cfg.Logger = d.Log();
  cfg.SystemPrompt = workerSystemPrompt(invoke.SystemPrompt, d.Runs().WorkerEmitPrompt(), invoke.RoundID);
  cfg.Tools = invoke.Tools;
  cfg.AgentSlug = d.Agents ? d.Agents->ResolveAgentSlug(invoke.GlobalAgentID) : "";
  cfg.WorkingDir = d.ProjectRoot;
  cfg.Provider = invoke.ProviderID;
  // Runtimes other than ACP get a base URL without a trailing "/v1": "api/v1/" is trimmed to
  // "api/v1" and then to "api". ACP runtimes keep the "/v1".
  cfg.BaseURL = TrimTrailingSlashes(invoke.BaseURL);
  if (!acp && base::HasSuffix(cfg.BaseURL, "/v1")) cfg.BaseURL.resize(cfg.BaseURL.size() - 3);
  cfg.APIKeyEnv = invoke.APIKeyEnv;
  // ACP runtimes get no default key variable, while others fall back to the runtime's default.
  // ProviderAPIKeyEnv keeps the invocation's own value, which may be empty.
  if (cfg.APIKeyEnv.empty() && !acp) cfg.APIKeyEnv = traits.DefaultAPIKeyEnv;
  cfg.ProviderAPIKeyEnv = invoke.APIKeyEnv;
  cfg.Providers = d.Providers;
  cfg.HostURL = corund::daemon::HostHTTPBase(d.Host);
  cfg.Bearer = d.Bearer.Load();
  cfg.MCPURL = corund::bridge::MCPServerURL(d);
  cfg.InOrvoLoop = invoke.InOrvoLoop;
  // The worker emit hook is set only when the daemon's routing has a classifier.
  if (d.Routing().Classifier)
    cfg.WorkerEmitHook =
        chatbridge::NewWorkerEmitHook(d, std::make_shared<corund::daemon::encoderAccessor>(&d));
  cfg.Permission = chatbridge::PermissionFuncFor(d, invoke.RunID);
  cfg.Launcher = d.Launcher;
  cfg.BridgeCallers = d.Serve().BridgeCallers;
  // Only runtimes with their own session store get that store and a state directory; kNone leaves
  // both unset.
  switch (traits.OwnSessions) {
    case runtimes::SessionStore::kClaude:
      cfg.ClaudeSessions = d.ClaudeSessions;
      cfg.StateDir = global::DaemonStateDir(d.Host, d.Server);
      break;
    case runtimes::SessionStore::kACP:
      cfg.ACPSessions = d.ACPSessions;
      cfg.StateDir = global::DaemonStateDir(d.Host, d.Server);
      break;
    case runtimes::SessionStore::kNone:
      break;
  }
  return cfg;
}

base::Result<std::shared_ptr<runtimes::Runtime>> RuntimeFor(Daemon& d, const agentproto::GlobalAgentInvoke& invoke) {
  const std::string runtime_id = invoke.Runtime.empty() ? std::string(runtimes::kDefaultRuntime) : invoke.Runtime;
  if (runtimes::TraitsOf(runtime_id).UsesOpencodeServe) {
    // Every OpenCode run shares the serve session; model and provider come
    // from the agent's files in the project, not from the invocation.
    if (std::shared_ptr<runtimes::Runtime> serve = d.Serve().Session.Load()) return serve;
  }
  // A runtime is built from the registry when no serve session is loaded, even for OpenCode.
  if (!d.Runtimes()) return base::Errorf("runtimes: no runtime registry to build %q from", runtime_id);
  return d.Runtimes()->New(runtime_id, runtimeConfigFor(d, invoke));
}

std::pair<AgentRuntimeInfo, std::string> wakeRuntimeFor(Daemon& d, const std::string& agent_id) {
  // When there is no agent directory, or it resolves no runtime, the default runtime is used and
  // the source reads "default".
  std::pair<AgentRuntimeInfo, std::string> out{AgentRuntimeInfo{}, std::string(corund::daemon::kSourceNone)};
  if (d.Agents) out = d.Agents->ResolveAgentRuntime(agent_id);
  if (out.first.Runtime.empty()) {
    out.first.Runtime = runtimes::kDefaultRuntime;
    out.second = "default";
  }
  return out;
}

// The name tries the directory's name, then its slug, then the invocation's name, then the raw id.
// The server tries the channel directory's name, then d.Server. For example, agent "ana" on server
// "lab" with workspace session "fix" gives "ana@lab: fix".
std::string ComposeSessionTitle(Daemon& d, const agentproto::GlobalAgentInvoke& invoke) {
  std::string name;
  if (d.Agents) {
    name = d.Agents->ResolveAgentName(invoke.GlobalAgentID);
    if (name.empty()) name = d.Agents->ResolveAgentSlug(invoke.GlobalAgentID);
  }
  if (name.empty()) name = invoke.GlobalAgentName;
  if (name.empty()) name = invoke.GlobalAgentID;
  std::string server = d.Channels ? d.Channels->ServerName() : "";
  if (server.empty()) server = d.Server;
  std::string title = name + "@" + server;
  if (!invoke.WorkspaceSessionName.empty()) title += ": " + invoke.WorkspaceSessionName;
  return title;
}

std::string wakeSystemPrompt(Daemon& d, const std::string& agent_id, const AgentRuntimeInfo& info) {
  std::string slug, name;
  if (d.Agents) {
    slug = d.Agents->ResolveAgentSlug(agent_id);
    name = d.Agents->ResolveAgentName(agent_id);
  }
  return runtimes::ComposeSystemPrompt(agent_id, slug, name, info.SystemPrompt);
}

void seedProviderAPIKeyEnv(Daemon& d, const agentproto::GlobalAgentInvoke& invoke) {
  const providers::Provider* provider = nullptr;
  // The first provider with a matching id wins.
  for (const auto& p : d.Providers)
    if (p.ID == invoke.ProviderID) {
      provider = &p;
      break;
    }
  // There is nothing to seed without a matching provider or with an empty key.
  if (!provider || provider->APIKey.empty()) return;
  std::string var = invoke.APIKeyEnv.empty() ? runtimes::TraitsOf(invoke.Runtime).DefaultAPIKeyEnv : invoke.APIKeyEnv;
  auto log = d.Log();
  // ValidSeedName limits which variables may be written. A refused name is logged and the call
  // returns without writing it.
  if (!providers::ValidSeedName(var)) {
    log->Warn("global_agent.invoke refused to seed a non-provider env var",
              {{"api_key_env", var}, {"provider_id", provider->ID}});
    return;
  }
  // One step under the environment's lock: two runs seeding the same
  // variable cannot both find it empty.
  switch (platform::env::SetIfUnset(var, provider->APIKey)) {
    case platform::env::SeedOutcome::kSet:
      providers::RecordSeededKey(var, provider->BaseURL);
      log->Info("global_agent.invoke seeded provider api key into env",
                {{"api_key_env", var}, {"provider_id", provider->ID}, {"api_key_len", provider->APIKey.size()}});
      break;
    // The variable already holds this same value, so it is recorded as seeded with this provider's
    // base URL.
    case platform::env::SeedOutcome::kEqual:
      providers::RecordSeededKey(var, provider->BaseURL);
      break;
    // The variable holds some other value; it is left as it is and not recorded.
    case platform::env::SeedOutcome::kOther:
      break;
  }
}

// fn runs while this call holds the serve gate, so it never overlaps another holder of the gate.
base::Error withServeGate(Daemon& d, const std::function<base::Error()>& fn) {
  std::lock_guard<std::mutex> lock(d.Serve().Gate);
  return fn();
}

base::Error startRunGated(Daemon& d, const std::string& runtime_id, const std::string& agent_slug,
                          const std::string& provider_id, const std::string& key_env,
                          const std::function<base::Error()>& start, const ServeGateHookFunc& hook) {
  // For OpenCode, the serve is brought up to date for this agent and provider, and the run is
  // started, under one lock, so no other run can change the serve in between. hook replaces
  // EnsureServeCurrent when it is given.
  if (runtimes::TraitsOf(runtime_id).UsesOpencodeServe) {
    return withServeGate(d, [&] {
      if (hook) hook(d, agent_slug, provider_id, key_env);
      else global::EnsureServeCurrent(d, agent_slug, provider_id, key_env);
      return start();
    });
  }
  global::RecordProviderKeyEnv(d, provider_id, key_env);
  return start();
}

// Reads and discards every event until the stream ends, then returns Wait's error.
base::Error waitForRunExit(runtimes::RunHandle& run) {
  while (run.Events().Receive()) {
  }
  return run.Wait();
}

std::string runtimeUnavailableMessage(Daemon& d, const std::string& runtime_id, const base::Error& err) {
  std::string subject = subjectFor(d);
  auto req = runtimes::RequirementFor(runtime_id);
  // An ACP runtime missing from the requirement table is described from its ACP spec, which names
  // its first listed binary, or none.
  if (!req) {
    if (const auto* spec = runtimes::ACPSpecFor(runtime_id))
      req = runtimes::RuntimeRequirement{runtime_id, spec->Display,
                                         spec->Binaries.empty() ? "" : spec->Binaries.front(), spec->Install};
  }
  if (!req)
    return base::Sprintf("%s can't run agents on the %q runtime. Edit the agent and pick a runtime this computer has.",
                         subject, runtime_id);
  // Any of these three not-installed errors gives the install advice. Other errors are quoted
  // after the runtime's display name.
  if (err.Is(runtimes::ErrRuntimeNotInstalled()) || err.Is(runtimes::ErrClaudeNotInstalled()) ||
      err.Is(platform::ErrNotFound()))
    return base::Sprintf("%s can't run %s: `%s` isn't installed there. Install it with `%s`, then retry.", subject,
                         req->Display, req->Binary, req->Install);
  return base::Sprintf("%s can't start %s: %v", subject, req->Display, err);
}

void reportRuntimeUnavailable(Daemon& d, const HostConnPtr& conn,
                              const std::shared_ptr<const agentproto::GlobalAgentInvoke>& invoke,
                              const base::Error& err) {
  if (!invoke) return;
  std::string message = runtimeUnavailableMessage(d, invoke->Runtime, err);
  auto log = d.Log();
  log->Error("global_agent runtime unavailable", {{"run_id", invoke->RunID}, {"runtime", invoke->Runtime}, {"err", err}});
  // The run_error frame carries only the task id and the message; without a connection, the host
  // gets no frame at all.
  if (conn) {
    agentproto::RunError ev;
    ev.TaskID = invoke->RunID;
    ev.Message = message;
    if (base::Error ferr = forwardActivityFrame(d, conn, &ev))
      log->Warn("runtime unavailable: run_error forward failed", {{"err", ferr}});
  }
  // For runtimes whose traits set PostsRunErrors, the message also goes out as a chat reply.
  if (runtimes::TraitsOf(invoke->Runtime).PostsRunErrors) {
    if (base::Error perr = PostOrHoldReply(&d, invoke, "[agent error] " + message, nullptr, -1))
      log->Error("runtime unavailable: error reply post failed", {{"err", perr}});
  }
}

}  // namespace global
