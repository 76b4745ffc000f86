// What every kind of coding agent the daemon runs has in common: a Runtime
// starts runs; a RunHandle is one started run, read through its event
// queue, stopped with Cancel and awaited with Wait. The run code never names
// a concrete runtime: it asks the registry (registry.h) for the runtime of
// an agent's runtime id.
//
// Calling order for one run: New -> Start(ctx, run id, input) -> read
// Events() until the queue closes -> Wait(). Cancel() at any time when the
// run is to stop, and once more when the consumer leaves: a run whose queue
// is full waits for room or for its context to end.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agentproto/typed.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/sync.h"
#include "providers/provider.h"
#include "runtimes/agent_launcher.h"

namespace observability {
class Logger;
}
namespace permissions {
struct Request;
}

namespace runtimes {

class EditedFilesTracker;
class ClaudeSessionStore;
class SharedBridgeCallers;

// One run event: a frame payload such as RunLifecycle, RunToken,
// RunReasoning, RunToolCall, ActivitySummary, PlanCreated, RunFinish or
// RunError. The consumer owns it and may fill runId before forwarding.
using RunEvent = std::unique_ptr<agentproto::Typed>;
using EventQueue = base::BoundedQueue<RunEvent>;

constexpr int kDefaultEventBufferSize = 64;

// One started run.
class RunHandle {
 public:
  virtual ~RunHandle() = default;
  // Asks the run to stop. Any task, any number of times; only the first call
  // acts; always returns no error.
  virtual base::Error Cancel() = 0;
  // The run's events; at most one terminal event (RunFinish or RunError);
  // closed after the last one.
  virtual EventQueue& Events() = 0;
  // Blocks until the run has ended (its queue is closed by then); the run's
  // error, else the context-cancelled error after Cancel, else an empty error.
  virtual base::Error Wait() = 0;
};

// The result of a permission request: allowed, or refused with the reason
// shown to the agent.
struct PermissionAnswer {
  bool allowed = false;
  std::string reason;
};
// Decides every permission request an agent process submits.
using PermissionFunc = std::function<PermissionAnswer(const base::Context&, const permissions::Request&)>;

// What a worker of a multi-agent round leaves behind in its reply
// (JSON keys "s_q", "s_k", "m_pub", "m_priv").
struct WorkerEmitData {
  std::string SQText;
  std::string SKText;
  base::json::Bytes MPub;
  std::map<std::string, base::json::Bytes> MPriv;  // by agent id

  static constexpr std::string_view kJsonName = "WorkerEmitData";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("s_q", &WorkerEmitData::SQText), F("s_k", &WorkerEmitData::SKText),
                      F("m_pub", &WorkerEmitData::MPub), F("m_priv", &WorkerEmitData::MPriv)};
  }
  bool operator==(const WorkerEmitData&) const = default;
};

// Where a worker's emit came from; filled from the run's RunInput.
struct WorkerEmitContext {
  std::string ChannelID;
  int64_t RoundID = 0;
  int Generation = 0;
  std::string AgentID;
  std::vector<std::string> OutNeighbors;
  bool operator==(const WorkerEmitContext&) const = default;
};

// Called once when a round run (RoundID > 0) ended with a reply carrying
// worker-emit data.
using WorkerEmitHook =
    std::function<base::Error(const base::Context&, WorkerEmitData&, const WorkerEmitContext&)>;

// The settings of one agent's runtime, passed by value.
struct Config {
  std::string Model;                                  // empty: the runtime or provider chooses
  std::shared_ptr<observability::Logger> Logger;      // the OpenCode serve session's logger
  std::string SystemPrompt;                           // the agent's own; a run's own takes its place
  std::vector<std::string> Tools;                     // the invoke's tool list, carried for the run code
  std::string AgentSlug;
  std::string WorkingDir;                             // the project root
  std::function<void()> OnServeLost;                  // OpenCode serve process lost
  std::map<std::string, std::string> Env;             // extra environment for agent processes
  std::vector<std::string> ExtraArgs;                 // extra agent program arguments
  std::string BinaryPath;                             // empty: search PATH
  int EventBufferSize = 0;                            // zero or less: 64
  std::string Provider;                               // "anthropic", "openai", "custom_anthropic", ...
  std::string BaseURL;
  std::string APIKeyEnv;
  std::string ProviderAPIKeyEnv;
  std::vector<providers::Provider> Providers;
  std::string HostURL;                                // exported as KELVANE_HOST
  std::string Bearer;
  std::string MCPURL;                                 // the daemon's local chat-bridge endpoint
  bool InOrvoLoop = false;                            // the invoke's agent-loop flag, carried for the run code
  std::string OrchestrationDir;                       // empty: the default plan folder
  runtimes::WorkerEmitHook WorkerEmitHook;
  std::shared_ptr<ClaudeSessionStore> ClaudeSessions;
  std::shared_ptr<ClaudeSessionStore> ACPSessions;
  std::string StateDir;                               // empty: a per-run folder of this user only
  // Starts the agent program: its sandbox, its own folder, its environment
  // (agent_launcher.h). Null: no sandbox available, every start unconfined.
  std::shared_ptr<const AgentLauncher> Launcher;
  PermissionFunc Permission;
  // The permission function of one run, by its run id, for a runtime that
  // serves many runs at once (the shared OpenCode serve session): each
  // request is decided, and asked, for the run it came from. Set, it takes
  // the place of Permission.
  std::function<PermissionFunc(const std::string& run_id)> PermissionForRun;
  // Where a serve session that carries many runs makes itself known to the
  // chat bridge, so that its calls find their runs; null: nowhere.
  std::shared_ptr<SharedBridgeCallers> BridgeCallers;
};

// The capacity of a run's event queue under cfg.
size_t EventCapacity(const Config& cfg);

// The input of one run.
struct RunInput {
  std::string ChannelID;
  std::string ParentMessageID;
  std::string UserMessage;     // context block, the user's text, round instructions
  std::string InvocationMode;  // "interactive" or "wake"
  std::string TaskID;
  std::shared_ptr<runtimes::EditedFilesTracker> EditedFilesTracker;  // none: no tracking
  std::string SessionID;       // OpenCode session id; empty: a new one
  std::string SessionKey;      // Claude Code and ACP conversation key; empty: no reuse
  std::string SessionTitle;
  std::string Effort;
  std::string AgentSlug;
  std::string SystemPrompt;    // the composed chat system prompt
  std::string GlobalAgentID;
  // The run's bridge credential: what its agent program shows the chat
  // bridge with each tool call, beside the run id ("" without a bridge).
  std::string BridgeCredential;
  int64_t RoundID = 0;         // zero or less outside rounds
  std::vector<std::string> OutNeighbors;
  int Generation = 0;
};

// The emit context of a run, from its input.
WorkerEmitContext EmitContextOf(const RunInput& input);

// One kind of coding agent.
class Runtime {
 public:
  virtual ~Runtime() = default;
  // The runtime's id ("claude_code", an ACP id, "opencode", ...).
  virtual std::string Name() const = 0;
  // Starts one run and returns at once. The run id becomes the taskId of
  // every event. An error means nothing was started and no event will come.
  virtual base::Result<std::shared_ptr<RunHandle>> Start(const base::Context& ctx, const std::string& run_id,
                                                         const RunInput& input) = 0;
  // Stops what the runtime keeps running between runs (a long-lived
  // child); most keep nothing.
  virtual base::Error Shutdown(const base::Context&) { return {}; }
};

using Constructor = std::function<base::Result<std::shared_ptr<Runtime>>(Config)>;

}  // namespace runtimes
