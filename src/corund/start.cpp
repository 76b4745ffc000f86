#include "corund/start.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <iostream>

#include "base/format.h"
#include "base/sync.h"
#include "chatbridge/run_records.h"
#include "chatbridge/stdio.h"
#include "corund/google_wiring.h"
#include "corund/help.h"
#include "corund/manager_wiring.h"
#include "corund/startup_config.h"
#include "corund/agent_confinement.h"
#include "corund/startup_steps.h"
#include "daemon/invocation.h"
#include "global/summarizer.h"
#include "global/wake.h"
#include "observability/level.h"
#include "observability/log.h"
#include "observability/logger.h"
#include "observability/redact.h"
#include "platform/shutdown_signals.h"
#include "providers/models.h"
#include "providers/provider.h"
#include "runtimes/registry.h"

namespace corund {

namespace {

// How long the exit waits for the hub's tasks after Shutdown cancelled them.
constexpr auto kTaskJoinLimit = std::chrono::seconds(10);

std::string WorkingDir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

// Standard output is a pipe or a file (the desktop holds it), not a console.
bool IsStdioAttached() {
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) != 0) return false;
  return !S_ISCHR(st.st_mode);
}

void StartStdioFace(daemon::Daemon& d) {
  if (!IsStdioAttached()) return;
  daemon::Daemon* hub = &d;
  d.tasks.Spawn("jsonrpc-stdio", [hub] {
    if (auto serr = chatbridge::ServeJSONRPCStdio(hub->tasks.Context(), *hub))
      observability::Logf("corund: jsonrpc-stdio exited: %v", serr);
  });
}

std::string ProviderIDs(const std::vector<providers::Provider>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) out += (i ? " " : "") + list[i].ID;
  return out + "]";
}

// The optional orchestrator: the descriptor service and its tasks, when
// orchestrator.yaml enables it.
void WireOrchestrator(daemon::Daemon& d, const daemon::StartFlags& flags, const Getenv& getenv) {
  auto cfg = LoadOrchestratorConfig(flags, getenv);
  if (!cfg.ok()) {
    observability::Logf("corund: orchestrator config load: %v (orchestrator disabled)", cfg.error());
    return;
  }
  if (!*cfg) return;
  descriptor::Config c = std::move(**cfg);
  // The host's REST base, also when --host was given in its websocket form.
  if (std::string rest = daemon::HostHTTPBase(d.Host); !rest.empty()) c.HostBaseURL = rest;
  if (!c.LLM.ProviderID.empty()) {
    auto provider = providers::Lookup(c.LLM.ProviderID, d.Providers);
    if (provider.ok()) {
      c.LLM.Provider = *provider;
    } else {
      observability::Logf(
          "corund: orchestrator LLM provider %q is not in the daemon's provider set (available: %v) — the Manager's "
          "meta-call cannot run until this is fixed",
          c.LLM.ProviderID, ProviderIDs(d.Providers));
    }
  }
  WireDescriptorService(d, std::move(c));
}

}  // namespace

int RunStart(const std::vector<std::string>& args, const StartEnv& env_in) {
  StartEnv env = env_in;
  std::ostream& out = env.out ? *env.out : std::cout;
  std::ostream& err = env.err ? *env.err : std::cerr;
  if (!env.getenv) env.getenv = ProcessGetenv();
  if (!env.working_dir) env.working_dir = WorkingDir;
  if (!env.new_daemon)
    env.new_daemon = [](const daemon::StartFlags& f) { return daemon::New(f, std::string(daemon::kVersion)); };
  if (!env.run) env.run = RunConnectionLoop;
  if (!env.start_stdio) env.start_stdio = StartStdioFace;

  // Options first: a bad flag ends the command before anything is opened.
  StartParse parsed = ParseStartArgs(args, env.getenv, env.working_dir);
  if (!parsed.parsed) {
    err << parsed.message;
    err.flush();
    return parsed.exit_code;
  }
  const daemon::StartFlags flags = parsed.parsed->flags;

  // The log file, besides standard error, before anything logs.
  if (!flags.LogFile.empty()) {
    auto logger = observability::SetupWith(observability::ParseLevel(env.getenv("CORUND_LOG_LEVEL")), flags.LogFile,
                                           observability::RedactKeys());
    if (!logger.ok()) {
      observability::Logf("open --log-file: %v", logger.error());
      return 1;
    }
  }

  // The hub: identity, host URLs, threshold and routing state. Failing here
  // leaves nothing to clean up.
  auto built = env.new_daemon(flags);
  if (!built.ok()) {
    observability::Logf("corund: %v", built.error());
    return 1;
  }
  std::unique_ptr<daemon::Daemon> d = std::move(*built);
  daemon::Daemon* hub = d.get();
  // Before any agent program can start.
  ConfineAgents(*d, env.fence_program);
  // The hub's run services. Chat-tool posts are summarised like agent answers.
  d->SetCompleters(std::make_shared<global::Completers>());
  d->Runs().ChatRuns =
      std::make_shared<chatbridge::RunRecords>([hub](const std::string& agent_id, const std::string& text) {
        return global::SummarizeForChat(*hub, agent_id, text);
      });
  if (env.runtimes) d->SetRuntimes(env.runtimes(*d));
  if (!d->Runtimes()) {
    runtimes::ProgramHelp::Options help;
    help.launcher = d->Launcher;
    d->SetRuntimes(std::make_shared<runtimes::Registry>(runtimes::BuiltinTraits(),
                                                        std::make_shared<runtimes::ProgramHelp>(std::move(help))));
    runtimes::RegisterBuiltins(*d->Runtimes());
  }

  // Optional orchestrator and round manager; a missing file leaves them off.
  WireOrchestrator(*d, flags, env.getenv);
  WireRoundManager(*d, env.getenv);

  // session.json, so local tools see the session before it connects.
  if (auto werr = WriteSessionSnapshot(*d)) observability::Logf("corund: write session state: %v", werr);

  // The end-to-end test hook's synthetic invocation context, before any
  // agent can call a tool.
  d->Runs().Invocations->MaybeInjectTestInvocationContext();

  // Local MCP bridge, frame and device-event tables and chat tools: all
  // registered before the connection reads its first frame.
  if (auto berr = StartLocalBridge(*d)) observability::Logf("corund: MCP server start failed: %v", berr);
  WireGoogleConnectors(*d, AgentSetupGoogleServices(), env.getenv);
  RegisterBuiltinFrameHandlers(*d);
  RegisterChatTools(*d);

  // The line-based JSON-RPC face when the output is not a console.
  env.start_stdio(*d);

  // The first interrupt or termination starts the shut-down; later ones
  // change nothing while it completes.
  auto first_signal = std::make_shared<std::atomic<bool>>(true);
  auto signals = platform::ShutdownSignals::Install([hub, first_signal](std::string_view name) {
    if (!first_signal->exchange(false)) return;
    observability::Logf("received %s — shutting down", name);
    hub->Shutdown();
  });
  if (!signals.ok()) observability::Logf("corund: signal handling unavailable: %v", signals.error());

  // The start answer for callers that asked for JSON, once everything is up.
  if (parsed.parsed->json) {
    out << "{\"ok\":true,\"action\":\"corund-start\"}\n";
    out.flush();
  }

  // Run until stopped, then shut down (harmless when the signal task
  // already did).
  base::Error run_err = env.run(*d);
  d->Shutdown();
  WaitDescriptorTasks(*d);
  // The hub goes only after every task that holds it has ended; one that
  // does not end keeps it, since the process is about to exit anyway.
  if (!JoinHubTasks(*d, kTaskJoinLimit)) (void)d.release();
  if (run_err) {
    observability::Logf("corund: %v", run_err);
    return 1;
  }
  observability::Logf("corund: clean shutdown");
  return 0;
}

}  // namespace corund
