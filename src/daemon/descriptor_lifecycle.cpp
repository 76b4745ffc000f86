/*
 * Gives the hub its descriptor service and keeps it running in the background. WireDescriptor
 * stores the config and, when enabled, builds the service through the replaceable
 * NewDescriptorService factory. StartDescriptorLifecycle then runs four tasks once, all on one
 * root context that is cancelled when the hub's Stop closes: the supervisor restarts a crashing
 * Run with growing backoff, the re-enabler lifts a budget stop, and the refresher applies newer
 * host settings. A wait group counts those tasks for WaitDescriptorLifecycle. ManagerEmitter
 * writes manager frames to the live connection.
 */
#include "daemon/descriptor_lifecycle.h"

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

namespace corund::daemon {

namespace {

// Deadline for writing one emitted frame, applied while the shared write lock is held.
constexpr auto kEmitWriteLimit = std::chrono::seconds(15);

// The contract's minimum of the service, until the descriptor package
// installs the real one: its main loop only waits, its cache stays empty,
// its budget is never used up, and settings are kept as given.
class BasicDescriptor : public DescriptorService {
 public:
  BasicDescriptor(std::shared_ptr<observability::Logger> log, DescriptorHostSettings host)
      : log_(std::move(log)), host_(std::move(host)) {}
  // Blocks until ctx ends and returns its error, so SuperviseDescriptor sees a normal return and
  // stops supervising.
  base::Error Run(const base::Context& ctx) override {
    ctx.Wait();
    return ctx.Err();
  }
  std::shared_ptr<observability::Logger> Log() const override { return log_; }
  // exchange returns the old value, so only the call that actually clears the flag reports true.
  bool ClearDisabled() override { return disabled_.exchange(false); }
  bool Disabled() const override { return disabled_.load(); }
  bool BudgetExceeded() const override { return false; }
  // Merges rather than replaces: an empty string or a non-positive number keeps the current value,
  // while UpdatedAt is always taken. For example, ThrottleMs = 0 leaves the previous throttle in
  // place. Enabled and MaxConcurrentLLM are never copied.
  void UpdateConfig(const OrchestratorSettings& s) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!s.Prompt.empty()) settings_.Prompt = s.Prompt;
    if (s.ThrottleMs > 0) settings_.ThrottleMs = s.ThrottleMs;
    if (s.MaxLLMCallsPerHour > 0) settings_.MaxLLMCallsPerHour = s.MaxLLMCallsPerHour;
    if (s.WindowSeconds > 0) settings_.WindowSeconds = s.WindowSeconds;
    if (!s.BudgetExceededAction.empty()) settings_.BudgetExceededAction = s.BudgetExceededAction;
    if (!s.ServeAgents.empty()) settings_.ServeAgents = s.ServeAgents;
    settings_.UpdatedAt = s.UpdatedAt;
    log_->Info("descriptor config updated", {{"throttle_ms", settings_.ThrottleMs},
                                             {"max_llm_calls_per_hour", settings_.MaxLLMCallsPerHour},
                                             {"window_seconds", settings_.WindowSeconds},
                                             {"budget_exceeded_action", settings_.BudgetExceededAction},
                                             {"serve_agents", static_cast<int64_t>(settings_.ServeAgents.size())},
                                             {"updated_at", settings_.UpdatedAt}});
  }
  DescriptorHostSettings HostSettings() const override { return host_; }
  std::map<std::string, DescriptorTexts> Snapshot() const override { return {}; }

 private:
  std::shared_ptr<observability::Logger> log_;
  const DescriptorHostSettings host_;
  std::atomic<bool> disabled_{false};
  mutable std::mutex mu_;
  OrchestratorSettings settings_;
};

// True when ctx ended before d passed, which tells the caller to stop.
bool WaitOrEnd(const base::Context& ctx, std::chrono::nanoseconds d) { return ctx.WaitFor(d); }

// Turns a captured exception into log text. A non-std exception becomes "unknown exception".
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

// Default factory, replaceable before wiring. It gives the basic service the hub's logger and the
// config's host settings.
DescriptorFactory NewDescriptorService = [](Daemon& d, const DescriptorConfig& cfg) {
  return std::make_shared<BasicDescriptor>(d.Log(), cfg.Host);
};

// The config is stored even when the service is off. d.Descriptor stays unset unless the config is
// enabled and a factory exists.
base::Error WireDescriptor(Daemon& d, const DescriptorConfig& cfg) {
  d.descriptorCfg = std::make_shared<const DescriptorConfig>(cfg);
  if (cfg.Enabled && NewDescriptorService) d.Descriptor = NewDescriptorService(d, cfg);
  return {};
}

// Does nothing without a service, so WireDescriptor must run first. call_once makes repeated calls
// start nothing more.
base::Error StartDescriptorLifecycle(Daemon& d, const DescriptorTimings& timings) {
  std::shared_ptr<DescriptorService> svc = d.Descriptor;
  if (!svc) return {};
  std::call_once(d.supervisorOnce, [&] {
    auto [root, cancel] = base::WithCancel(base::Context::Background());
    d.rootCtx = root;
    d.rootCancel = cancel;
    auto wg = std::make_shared<base::WaitGroup>();
    d.supervisorWg = wg;
    // The count must match the four tasks below, or WaitDescriptorLifecycle would block forever or
    // return early.
    wg->Add(4);
    Daemon* hub = &d;
    // Links the hub's Stop to the root context. The root comes from Background, so without this
    // watcher the other three tasks would never end.
    base::Go(
        [hub, cancel, wg] {
          hub->Stop.Wait();
          cancel();
          wg->Done();
        },
        "descriptor-stop-watcher");
    base::Go(
        [hub, root, svc, timings, wg] {
          SuperviseDescriptor(
              root, *svc, [hub] { hub->DescriptorRestarts.fetch_add(1); }, timings);
          wg->Done();
        },
        "descriptor-supervisor");
    base::Go(
        [root, svc, timings, wg] {
          BudgetReenabler(root, *svc, timings.budget_every);
          wg->Done();
        },
        "descriptor-budget-reenabler");
    base::Go(
        [root, svc, timings, wg] {
          ConfigRefresher(root, *svc, timings.refresh_every, timings.fetch_limit);
          wg->Done();
        },
        "descriptor-config-refresher");
  });
  return {};
}

// Returns at once if the lifecycle was never started, since there is then no wait group.
void WaitDescriptorLifecycle(Daemon& d) {
  if (auto wg = d.supervisorWg) wg->Wait();
}

void SuperviseDescriptor(const base::Context& ctx, DescriptorService& svc, const std::function<void()>& count_restart,
                         const DescriptorTimings& timings, const SleepFunc& sleep) {
  // Backoff doubles after each crash up to max_backoff. With a first_backoff of 1 s and a
  // max_backoff of 10 s, the waits are 1, 2, 4, 8, 10, 10 s.
  auto wait = sleep ? sleep : SleepFunc(WaitOrEnd);
  std::chrono::nanoseconds backoff = timings.first_backoff;
  while (!ctx.IsDone()) {
    std::exception_ptr crash;
    try {
      // Whatever the main loop returns, supervision ends with it.
      svc.Run(ctx).IgnoreError();
      // Only an exception leads to a restart. A normal return, with or without an error, ends
      // supervision.
      return;
    } catch (...) {
      crash = std::current_exception();
    }
    if (count_restart) count_restart();
    svc.Log()->Error("descriptor Run panicked",
                     {{"recover", CrashText(crash)},
                      {"backoff_ms", std::chrono::duration_cast<std::chrono::milliseconds>(backoff).count()}});
    // A ctx that ends during the backoff stops the restarts.
    if (wait(ctx, backoff)) return;
    backoff = std::min(backoff * 2, timings.max_backoff);
  }
}

// Every interval it clears the disabled flag only when the service is disabled and its budget is
// no longer exceeded.
void BudgetReenabler(const base::Context& ctx, DescriptorService& svc, std::chrono::nanoseconds every) {
  while (!ctx.WaitFor(every)) {
    if (!svc.Disabled() || svc.BudgetExceeded()) continue;
    if (svc.ClearDisabled()) svc.Log()->Info("descriptor re-enabled (budget recovered)");
  }
}

// A failed fetch returns the client's error. On success the host record's fields are copied one
// for one.
base::Result<OrchestratorSettings> FetchOrchestratorSettings(const base::Context& ctx,
                                                             const DescriptorHostSettings& host) {
  auto record = descriptor::NewConfigClient(host.HostBaseURL, host.HostBearer, host.ProjectID).Fetch(ctx);
  if (!record.ok()) return record.error();
  OrchestratorSettings s;
  s.Enabled = record->Enabled;
  s.Prompt = record->Prompt;
  s.ThrottleMs = record->ThrottleMs;
  s.MaxConcurrentLLM = record->MaxConcurrentLLM;
  s.MaxLLMCallsPerHour = record->MaxLLMCallsPerHour;
  s.WindowSeconds = record->WindowSeconds;
  s.BudgetExceededAction = record->BudgetExceededAction;
  s.ServeAgents = record->ServeAgents;
  s.UpdatedAt = record->UpdatedAt;
  return s;
}

void ConfigRefresher(const base::Context& ctx, DescriptorService& svc, std::chrono::nanoseconds interval,
                     std::chrono::nanoseconds fetch_limit) {
  // A zero or negative interval falls back to 30 s.
  if (interval <= std::chrono::nanoseconds::zero()) interval = std::chrono::seconds(30);
  auto log = svc.Log()->With({{"component", "descriptor.config_refresher"}});
  const DescriptorHostSettings host = svc.HostSettings();
  std::string applied;  // the stamp of the settings last handed over
  // The first fetch runs at once. Because continue in a do-while jumps to the condition, failed or
  // skipped rounds still wait one interval.
  do {
    auto [fetch_ctx, cancel] = base::WithTimeout(ctx, fetch_limit);
    auto settings = FetchOrchestratorSettings(fetch_ctx, host);
    cancel();
    if (!settings.ok()) {
      log->Warn("descriptor.config.fetch_failed", {{"err", settings.error()}});
      continue;
    }
    // "enabled" and "max_concurrent_llm" are the host's to act on, not
    // this service's.
    if (settings->UpdatedAt.empty() || settings->UpdatedAt == applied) continue;
    svc.UpdateConfig(*settings);
    applied = settings->UpdatedAt;
  } while (!ctx.WaitFor(interval));
}

// The context and other arguments are unused. A missing service, or the basic service's empty
// Snapshot, yields an empty list.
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

// A null frame or a finished ctx returns an error. With no live connection the frame is dropped
// with only a debug line and no error. The write happens under WriteMu so it cannot interleave
// with other writers on the connection.
FrameEmitter ManagerEmitter(Daemon& d) {
  Daemon* hub = &d;
  return [hub](const base::Context* ctx, const agentproto::Typed* frame) -> base::Error {
    if (!frame) return base::Error::New("daemon.ManagerEmitter: nil frame");
    if (ctx && ctx->IsDone()) return ctx->Err();
    HostConnPtr conn = LiveWSConn(hub);
    base::TypeName type{frame->RecordName()};
    if (!conn) {
      hub->Log()->Debug("daemon.ManagerEmitter: no live conn; dropping frame", {{"frame_type", frame->Type()}});
      return {};
    }
    auto bytes = agentproto::MarshalFrame(*frame);
    if (!bytes.ok()) return base::Errorf("daemon.ManagerEmitter: marshal %T: %w", type, bytes.error());
    std::lock_guard<std::mutex> lock(WriteMu());
    if (auto err = writeFrameWithDeadline(*conn, *bytes, kEmitWriteLimit))
      return base::Errorf("daemon.ManagerEmitter: write %T: %w", type, err);
    return {};
  };
}

}  // namespace corund::daemon
