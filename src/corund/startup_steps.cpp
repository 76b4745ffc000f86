#include "corund/startup_steps.h"

#include "chatbridge/register.h"
#include "agentproto/global_agent.h"
#include "chatbridge/run_records.h"
#include "chatbridge/tunnel_revive.h"
#include "daemon/agent_directory.h"
#include "global/agent_directory_services.h"
#include "bridge/bridge_start.h"
#include "daemon/connection.h"
#include "daemon/connection_hooks.h"
#include "global/descriptor_lifecycle.h"
#include "corund/frame_table.h"
#include "chatbridge/permission_entry.h"
#include "corund/provider_frames.h"
#include "global/serve_supervision.h"
#include "daemon/session_state.h"
#include "daemon/write_path.h"
#include "descriptor/uploads.h"
#include "classifier/history.h"
#include "metrics/daemon_metrics.h"
#include "global/coordinator.h"
#include "global/delete.h"
#include "global/invoke.h"
#include "global/reply.h"
#include "global/scaffold.h"
#include "global/summarizer.h"
#include "manager/round_supervisor.h"
#include "base/format.h"
#include "observability/logger.h"
#include "observability/log.h"
#include "routing/wake_handler.h"
#include "runtimes/acp/acp_models.h"
#include "runtimes/claude/claude_help.h"
#include "runtimes/opencode/opencode_sessions.h"
#include "runtimes/registry.h"
#include "terminal/register.h"
#include "device/fs_handler.h"
#include "gitwatch/start.h"

namespace corund {

void WireDescriptorService(daemon::Daemon& d, descriptor::Config cfg) {
  global::DescriptorConfig descriptor;
  descriptor.History = descriptor::NewCorundChannelHistory([inbox = d.Routing().Inbox](const std::string& channel) {
    return inbox ? inbox->Get(channel) : std::vector<agentproto::Message>();
  });
  descriptor.Emitter = descriptor::NewCorundEmitter(cfg.HostBaseURL, cfg.HostBearer, descriptor::kHostCallTimeout);
  descriptor.Metrics = descriptor::NewMetrics(d.DaemonMetrics ? d.DaemonMetrics->registry.get() : nullptr);
  descriptor.Config = std::move(cfg);
  global::WireDescriptor(d, descriptor).IgnoreError();  // it stores, builds and never fails
  if (!d.Orchestration().Descriptor) return;
  global::StartDescriptorLifecycle(d).IgnoreError();  // starts at most once and never fails
  observability::Logf("corund: descriptor started");
}

void WaitDescriptorTasks(daemon::Daemon& d) { global::WaitDescriptorLifecycle(d); }

base::Error WriteSessionSnapshot(daemon::Daemon& d) { return daemon::WriteSessionState(daemon::SessionSnapshot(d)); }

base::Error StartLocalBridge(daemon::Daemon& d) {
  // Serving agents can only be set once the bridge and caches exist.
  d.Agents->SetServingAgentHooks(global::ServingAgentHooksFor(d));
  return bridge::StartMCPServer(d, d.Orchestration().RootCtx);
}

void RegisterBuiltinFrameHandlers(daemon::Daemon& d) { RegisterFrameHandlers(d); }

void RegisterChatTools(daemon::Daemon& d) { chatbridge::Register(d); }

base::Error RunConnectionLoop(daemon::Daemon& d) {
  daemon::LoopHooks hooks = daemon::DefaultLoopHooks(d);
  hooks.capabilities = corund::detectCapabilities;
  // Probing `claude --help` takes seconds; doing it once in the background
  // keeps the first run from paying for it.
  // The serve process is shared by every OpenCode run of the daemon, so it
  // gets the daemon-wide runtime configuration, with the bearer known now.
  daemon::Daemon* hub = &d;
  hooks.start_runtime_tasks = [hub] {
    if (hub->Runtimes()) {
      std::shared_ptr<runtimes::ProgramHelp> help = hub->Runtimes()->Help();
      hub->tasks.Spawn("claude-help-warm-up", [help] { runtimes::WarmClaudeHelp(*help); });
    }
    runtimes::Config cfg;
    cfg.Logger = hub->Log();
    cfg.WorkingDir = hub->ProjectRoot;
    cfg.OnServeLost = [sessions = hub->OpencodeSessions] {
      if (sessions) sessions->InvalidateAll();
    };
    cfg.HostURL = daemon::HostHTTPBase(hub->Host);
    cfg.Bearer = hub->Bearer.Load();
    cfg.MCPURL = bridge::MCPServerURL(*hub);
    cfg.Launcher = hub->Launcher;
    cfg.BridgeCallers = hub->Serve().BridgeCallers;
    // Each permission request is put to the run whose OpenCode session
    // asked, never to whichever run happens to be the latest.
    cfg.PermissionForRun = [hub](const std::string& run_id) { return chatbridge::PermissionFuncFor(*hub, run_id); };
    if (hub->Routing().Classifier)
      cfg.WorkerEmitHook = chatbridge::NewWorkerEmitHook(*hub, std::make_shared<daemon::encoderAccessor>(hub));
    global::StartServeSpawner(*hub, std::move(cfg));
  };
  return daemon::Run(d, hooks);
}

bool JoinHubTasks(daemon::Daemon& d, std::chrono::nanoseconds limit) {
  d.tasks.Cancel();
  if (d.tasks.Join(limit)) return true;
  std::string names;
  for (const auto& name : d.tasks.Running()) names += (names.empty() ? "" : ", ") + name;
  d.Log()->Error("corund: tasks still running at exit", {{"tasks", names}, {"waited", base::FormatDuration(limit)}});
  return false;
}

}  // namespace corund
