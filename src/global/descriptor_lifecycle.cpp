/*
 * Wires the descriptor service into the hub and runs its background tasks. WireDescriptor stores
 * the configuration and builds the service through a factory only when it is enabled;
 * StartDescriptorLifecycle then, once per hub, derives a cancellable root context from the hub's
 * task group and spawns the supervisor, budget re-enabler and config refresher, each counted in a
 * shared wait group that WaitDescriptorLifecycle waits on. The entry points at the end read the
 * same Orchestration state, so StartDescriptorPass does nothing until the lifecycle has set
 * RootCancel. ManagerEmitter and DescriptorServiceAdapter feed the round manager from the live
 * connection and the service's cache.
 */
#include "global/descriptor_lifecycle.h"

#include <atomic>
#include <exception>
#include <mutex>

#include "agentproto/codec.h"
#include "base/format.h"
#include "base/sync.h"
#include "daemon/connection_ws.h"
#include "daemon/write_path.h"
#include "descriptor/config_client.h"
#include "observability/logger.h"

namespace global {

using corund::daemon::HostConnPtr;
using corund::daemon::WriteMu;
using corund::daemon::writeFrameWithDeadline;
namespace {

// Bounds one frame write made while holding WriteMu, so a stalled connection holds the lock for at
// most this long.
constexpr auto kEmitWriteLimit = std::chrono::seconds(15);

// The descriptor package's service as the hub sees it.
class PackageDescriptor final : public DescriptorService {
 public:
  explicit PackageDescriptor(std::shared_ptr<descriptor::Descriptor> svc) : svc_(std::move(svc)) {}
  base::Error Run(const base::Context& ctx) override { return svc_->Run(ctx); }
  std::shared_ptr<observability::Logger> Log() const override { return svc_->Log(); }
  // Reports the flag as it stood before clearing, so BudgetReenabler logs only when this call
  // actually turned the service back on.
  bool ClearDisabled() override {
    bool was = svc_->DescriptorDisabled();
    svc_->SetDescriptorDisabled(false);
    return was;
  }
  bool Disabled() const override { return svc_->DescriptorDisabled(); }
  bool BudgetExceeded() const override { return svc_->Budget().Exceeded(); }
  // Fields are passed by position, so their order has to match the descriptor service's
  // UpdateConfig parameters.
  void UpdateConfig(const OrchestratorSettings& s) override {
    svc_->UpdateConfig(s.Prompt, s.ThrottleMs, s.MaxLLMCallsPerHour, s.WindowSeconds, s.BudgetExceededAction,
                       s.ServeAgents, s.UpdatedAt);
  }
  DescriptorHostSettings HostSettings() const override {
    descriptor::Config c = svc_->HostConfig();
    return {c.HostBaseURL, c.HostBearer, c.ProjectID};
  }
  std::map<std::string, DescriptorTexts> Snapshot() const override {
    std::map<std::string, DescriptorTexts> out;
    for (const auto& [id, d] : svc_->Snapshot()) out[id] = {d.NeedText, d.OfferText};
    return out;
  }
  void OnMessage(const base::Context& ctx, const agentproto::AgentWake& wake) override { svc_->OnMessage(ctx, wake); }
  void AddServedAgent(const std::string& agent_id) override { svc_->AddServedAgent(agent_id); }
  void RemoveServedAgent(const std::string& agent_id) override { svc_->RemoveServedAgent(agent_id); }
  void ReconcileServedAgents(const base::Context& ctx, const std::string& channel_id) override {
    svc_->ReconcileServedAgents(ctx, channel_id);
  }
  std::shared_ptr<descriptor::LLMClient> LLMClient() const override { return svc_->LLMClient(); }

 private:
  std::shared_ptr<descriptor::Descriptor> svc_;
};

// The default sleep; true means ctx ended during the wait, which stops the supervisor.
bool WaitOrEnd(const base::Context& ctx, std::chrono::nanoseconds d) { return ctx.WaitFor(d); }

// Rethrows only to read the message; exceptions not derived from std::exception get fixed text.
std::string CrashText(std::exception_ptr crash) {
  try {
    std::rethrow_exception(crash);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

std::shared_ptr<DescriptorService> NewPackageDescriptor(Daemon& d, const DescriptorConfig& cfg) {
  descriptor::Options opts;
  opts.Log = d.Log();
  return std::make_shared<PackageDescriptor>(
      descriptor::New(d.Routing().Classifier, cfg.History, cfg.Emitter, cfg.Metrics, cfg.Config, opts));
}

base::Error WireDescriptor(Daemon& d, const DescriptorConfig& cfg, const DescriptorFactory& factory) {
  // The configuration is stored even when disabled, because StartDescriptorLifecycle reads its
  // Metrics; with a disabled config or no factory, Descriptor is left as it was.
  d.Orchestration().DescriptorCfg = std::make_shared<const DescriptorConfig>(cfg);
  if (cfg.Config.Enabled && factory) d.Orchestration().Descriptor = factory(d, cfg);
  return {};
}

base::Error StartDescriptorLifecycle(Daemon& d, const DescriptorTimings& timings) {
  std::shared_ptr<DescriptorService> svc = d.Orchestration().Descriptor;
  // Without a service no task starts and RootCancel stays unset, which keeps StartDescriptorPass
  // from spawning passes.
  if (!svc) return {};
  // Later calls are no-ops even when they pass different timings.
  std::call_once(d.Orchestration().SupervisorOnce, [&] {
    // The tasks belong to the hub's task group, and their context ends with
    // it: the hub's shut-down cancels the group.
    auto [root, cancel] = base::WithCancel(d.tasks.Context());
    d.Orchestration().RootCtx = root;
    d.Orchestration().RootCancel = cancel;
    auto wg = std::make_shared<base::WaitGroup>();
    d.Orchestration().SupervisorWg = wg;
    Daemon* hub = &d;
    // Null when there is no stored configuration or it has no metrics; the restart callback then
    // only bumps the hub's own counter.
    metrics::Counter* restarts =
        d.Orchestration().DescriptorCfg && d.Orchestration().DescriptorCfg->Metrics ? d.Orchestration().DescriptorCfg->Metrics->OrchestratorRestarts : nullptr;
    // Add comes before Spawn so Wait cannot return before the task runs; a refused spawn gives the
    // count back at once.
    auto start = [&](std::string name, std::function<void()> fn) {
      wg->Add();
      bool started = d.tasks.Spawn(std::move(name), [wg, fn = std::move(fn)] {
        // Done runs on every exit from fn, an exception included, so WaitDescriptorLifecycle
        // cannot hang on a crashed task.
        struct DoneOnExit {
          base::WaitGroup& wg;
          ~DoneOnExit() { wg.Done(); }
        } done{*wg};
        fn();
      });
      if (!started) wg->Done();  // the hub is already stopping
    };
    start("descriptor-supervisor", [hub, root, svc, timings, restarts] {
      SuperviseDescriptor(
          root, *svc,
          [hub, restarts] {
            hub->Orchestration().DescriptorRestarts.fetch_add(1);
            if (restarts) restarts->Inc();
          },
          timings);
    });
    start("descriptor-budget-reenabler",
          [root, svc, timings] { BudgetReenabler(root, *svc, timings.budget_every); });
    start("descriptor-config-refresher",
          [root, svc, timings] { ConfigRefresher(root, *svc, timings.refresh_every, timings.fetch_limit); });
  });
  return {};
}

void WaitDescriptorLifecycle(Daemon& d) {
  if (auto wg = d.Orchestration().SupervisorWg) wg->Wait();
}

void SuperviseDescriptor(const base::Context& ctx, DescriptorService& svc, const std::function<void()>& count_restart,
                         const DescriptorTimings& timings, const SleepFunc& sleep) {
  // Each crash doubles the wait up to max_backoff: with the defaults 100ms, 200ms, … 25.6s, then
  // min(51.2s, 30s) = 30s from the tenth crash on.
  auto wait = sleep ? sleep : SleepFunc(WaitOrEnd);
  std::chrono::nanoseconds backoff = timings.first_backoff;
  while (!ctx.IsDone()) {
    std::exception_ptr crash;
    try {
      // Whatever the main loop returns, supervision ends with it.
      svc.Run(ctx).IgnoreError();
      return;
    } catch (...) {
      crash = std::current_exception();
    }
    if (count_restart) count_restart();
    svc.Log()->Error("descriptor Run panicked",
                     {{"recover", CrashText(crash)},
                      {"backoff_ms", std::chrono::duration_cast<std::chrono::milliseconds>(backoff).count()}});
    // A context that ends during the backoff stops the loop without another Run.
    if (wait(ctx, backoff)) return;
    backoff = std::min(backoff * 2, timings.max_backoff);
  }
}

void BudgetReenabler(const base::Context& ctx, DescriptorService& svc, std::chrono::nanoseconds every) {
  // Waits before the first check, so nothing happens until `every` has passed; the flag is cleared
  // only when it is set and the budget has recovered.
  while (!ctx.WaitFor(every)) {
    if (!svc.Disabled() || svc.BudgetExceeded()) continue;
    if (svc.ClearDisabled()) svc.Log()->Info("descriptor re-enabled (budget recovered)");
  }
}

base::Result<OrchestratorSettings> FetchOrchestratorSettings(const base::Context& ctx,
                                                             const DescriptorHostSettings& host) {
  return descriptor::NewConfigClient(host.HostBaseURL, host.HostBearer, host.ProjectID).Fetch(ctx);
}

void ConfigRefresher(const base::Context& ctx, DescriptorService& svc, std::chrono::nanoseconds interval,
                     std::chrono::nanoseconds fetch_limit) {
  // A zero or negative interval would spin, so it becomes 30 seconds.
  if (interval <= std::chrono::nanoseconds::zero()) interval = std::chrono::seconds(30);
  auto log = svc.Log()->With({{"component", "descriptor.config_refresher"}});
  // Taken once: every fetch of this refresher goes to the same host, project and bearer.
  const DescriptorHostSettings host = svc.HostSettings();
  std::string applied;  // the stamp of the settings last handed over
  do {
    // Each fetch gets its own deadline under ctx; cancel right after releases it.
    auto [fetch_ctx, cancel] = base::WithTimeout(ctx, fetch_limit);
    auto settings = FetchOrchestratorSettings(fetch_ctx, host);
    cancel();
    if (!settings.ok()) {
      log->Warn("descriptor.config.fetch_failed", {{"err", settings.error()}});
      // Inside do-while, continue jumps to the condition, so a failure still waits the interval
      // before retrying.
      continue;
    }
    // "enabled" and "max_concurrent_llm" are the host's to act on, not
    // this service's.
    if (settings->UpdatedAt.empty() || settings->UpdatedAt == applied) continue;
    svc.UpdateConfig(*settings);
    applied = settings->UpdatedAt;
  } while (!ctx.WaitFor(interval));
}

// Context, channel and round are ignored; every cached agent yields one payload, NeedText as
// SQText and OfferText as SKText.
base::Result<std::vector<agentproto::GlobalAgentDescriptorEmit>> DescriptorServiceAdapter::RefreshAll(
    const base::Context&, const std::string&, int64_t) const {
  std::vector<agentproto::GlobalAgentDescriptorEmit> out;
  if (!svc_) return out;
  for (const auto& [agent, texts] : svc_->Snapshot()) {
    agentproto::GlobalAgentDescriptorEmit e;
    e.AgentID = agent;
    e.SQText = texts.NeedText;
    e.SKText = texts.OfferText;
    out.push_back(std::move(e));
  }
  return out;
}

FrameEmitter ManagerEmitter(Daemon& d) {
  Daemon* hub = &d;
  // Holds a raw pointer to the hub, so the daemon must outlive the emitter.
  return [hub](const base::Context* ctx, const agentproto::Typed* frame) -> base::Error {
    if (!frame) return base::Error::New("daemon.ManagerEmitter: nil frame");
    // An already-ended context is reported before the connection is looked up.
    if (ctx && ctx->IsDone()) return ctx->Err();
    HostConnPtr conn = LiveWSConn(hub);
    base::TypeName type{frame->RecordName()};
    if (!conn) {
      hub->Log()->Debug("daemon.ManagerEmitter: no live conn; dropping frame", {{"frame_type", frame->Type()}});
      // A missing connection is not an error: the frame is lost and the caller sees success.
      return {};
    }
    auto bytes = agentproto::MarshalFrame(*frame);
    if (!bytes.ok()) return base::Errorf("daemon.ManagerEmitter: marshal %T: %w", type, bytes.error());
    // The shared write lock serialises this frame with every other writer on the connection.
    std::lock_guard<std::mutex> lock(WriteMu());
    if (auto err = writeFrameWithDeadline(*conn, *bytes, kEmitWriteLimit))
      return base::Errorf("daemon.ManagerEmitter: write %T: %w", type, err);
    return {};
  };
}

// --- entry points of the other handlers -------------------------------------------

void StartDescriptorPass(Daemon& d, const agentproto::AgentWake& wake, std::shared_ptr<observability::Logger> log) {
  std::shared_ptr<DescriptorService> svc = d.Orchestration().Descriptor;
  // The root context exists only while the lifecycle runs.
  if (!svc || !d.Orchestration().RootCancel) return;
  if (!log) log = d.Log();
  base::Context root = d.Orchestration().RootCtx;
  // The pass runs under the lifecycle's root context, so the hub's shut-down cancels it too;
  // everything it uses is captured by value.
  d.tasks.Spawn("descriptor-pass", [svc, root, wake, log] {
    try {
      svc->OnMessage(root, wake);
    } catch (...) {
      // The thrower's frames are gone once the exception is caught; the
      // task's own description stands in for them.
      log->Error("descriptor OnMessage panic",
                 {{"panic", CrashText(std::current_exception())},
                  {"stack", "descriptor-pass channel=" + wake.ChannelID + " message=" + wake.MessageID}});
    }
  });
}

void DescriptorServeAgent(Daemon& d, const std::string& agent_id, const std::string& channel_id) {
  std::shared_ptr<DescriptorService> svc = d.Orchestration().Descriptor;
  if (!svc || agent_id.empty()) return;
  svc->AddServedAgent(agent_id);
  // Runs synchronously under a background context, so the caller waits for it and the hub's
  // shut-down does not cancel it.
  if (!channel_id.empty()) svc->ReconcileServedAgents(base::Context::Background(), channel_id);
}

void DescriptorForgetAgent(Daemon& d, const std::string& agent_id) {
  std::shared_ptr<DescriptorService> svc = d.Orchestration().Descriptor;
  if (!svc || agent_id.empty()) return;
  svc->RemoveServedAgent(agent_id);
}

}  // namespace global
