// The descriptor service's life inside the hub: wiring it when the
// orchestrator configuration enables it, and its four background tasks (a
// stop watcher, a supervisor that restarts the service's main loop after a
// crash, a budget re-enabler and a refresher that follows the host's
// orchestrator settings); plus what the round manager takes from the hub:
// the frame emitter and the descriptor source.
//
// The service itself is reached through DescriptorService, the small
// interface below; the descriptor package fills it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agentproto/global_agent.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "daemon/daemon.h"

namespace observability {
class Logger;
}

namespace corund::daemon {

// The host's orchestrator settings (GET /api/chat/orchestrator/config).
struct OrchestratorSettings {
  bool Enabled = false;
  std::string Prompt;
  int64_t ThrottleMs = 0;
  int64_t MaxConcurrentLLM = 0;
  int64_t MaxLLMCallsPerHour = 0;
  int64_t WindowSeconds = 0;
  std::string BudgetExceededAction;
  std::vector<std::string> ServeAgents;
  std::string UpdatedAt;
  static constexpr std::string_view kJsonName = "OrchestratorSettings";
  static constexpr auto JsonFields() {
    using base::json::F;
    using R = OrchestratorSettings;
    return std::tuple{F("enabled", &R::Enabled),
                      F("prompt", &R::Prompt),
                      F("throttle_ms", &R::ThrottleMs),
                      F("max_concurrent_llm", &R::MaxConcurrentLLM),
                      F("max_llm_calls_per_hour", &R::MaxLLMCallsPerHour),
                      F("window_seconds", &R::WindowSeconds),
                      F("budget_exceeded_action", &R::BudgetExceededAction),
                      F("serve_agents", &R::ServeAgents),
                      F("updated_at", &R::UpdatedAt)};
  }
};

// Where the service's configuration refresher asks.
struct DescriptorHostSettings {
  std::string HostBaseURL;
  std::string HostBearer;
  std::string ProjectID;
};

// One agent's cached descriptor texts.
struct DescriptorTexts {
  std::string NeedText;
  std::string OfferText;
};

// What the hub needs of the descriptor service.
class DescriptorService {
 public:
  virtual ~DescriptorService() = default;
  // The main loop; returns when ctx ends. An exception out of it is a crash
  // the supervisor catches.
  virtual base::Error Run(const base::Context& ctx) = 0;
  virtual std::shared_ptr<observability::Logger> Log() const = 0;
  // Clears the flag the budget action sets; true when it was set.
  virtual bool ClearDisabled() = 0;
  virtual bool Disabled() const = 0;
  virtual bool BudgetExceeded() const = 0;
  // Applies the settings that are given (texts not empty, numbers above 0,
  // a non-empty served list) and remembers the stamp.
  virtual void UpdateConfig(const OrchestratorSettings& s) = 0;
  // The host settings of the service's configuration at this moment.
  virtual DescriptorHostSettings HostSettings() const = 0;
  // A copy of the descriptor cache, by agent id.
  virtual std::map<std::string, DescriptorTexts> Snapshot() const = 0;
};

// The descriptor configuration as start-up reads it.
struct DescriptorConfig {
  bool Enabled = false;
  DescriptorHostSettings Host;
  std::string LLMProviderID;
};

// Builds the service for an enabled configuration. The descriptor package
// installs its own; the default keeps the contract's minimum: a main loop
// that waits for its context and settings kept as given.
using DescriptorFactory = std::function<std::shared_ptr<DescriptorService>(Daemon&, const DescriptorConfig&)>;
extern DescriptorFactory NewDescriptorService;

// Stores the configuration; when it is enabled, builds the service.
base::Error WireDescriptor(Daemon& d, const DescriptorConfig& cfg);

// Intervals of the lifecycle tasks (tests shorten them).
struct DescriptorTimings {
  std::chrono::nanoseconds first_backoff = std::chrono::milliseconds(100);
  std::chrono::nanoseconds max_backoff = std::chrono::seconds(30);
  std::chrono::nanoseconds budget_every = std::chrono::seconds(60);
  std::chrono::nanoseconds refresh_every = std::chrono::seconds(30);
  std::chrono::nanoseconds fetch_limit = std::chrono::seconds(5);
};

// Starts the four tasks once, only when the hub has a service.
base::Error StartDescriptorLifecycle(Daemon& d, const DescriptorTimings& timings = {});
// Waits for the four tasks (they end once the hub's Stop closes).
void WaitDescriptorLifecycle(Daemon& d);

// The task bodies. `sleep` waits d or until ctx ends (true when it ended);
// ctx's own wait when empty.
using SleepFunc = std::function<bool(const base::Context&, std::chrono::nanoseconds)>;
void SuperviseDescriptor(const base::Context& ctx, DescriptorService& svc, const std::function<void()>& count_restart,
                         const DescriptorTimings& timings, const SleepFunc& sleep = {});
void BudgetReenabler(const base::Context& ctx, DescriptorService& svc, std::chrono::nanoseconds every);
void ConfigRefresher(const base::Context& ctx, DescriptorService& svc, std::chrono::nanoseconds interval,
                     std::chrono::nanoseconds fetch_limit = std::chrono::seconds(5));

// One fetch of the host's orchestrator settings.
base::Result<OrchestratorSettings> FetchOrchestratorSettings(const base::Context& ctx,
                                                             const DescriptorHostSettings& host);

// The round manager's descriptor source: the service's cached texts, one
// payload per agent; nothing without a service. Never fails.
class DescriptorServiceAdapter {
 public:
  explicit DescriptorServiceAdapter(std::shared_ptr<DescriptorService> svc) : svc_(std::move(svc)) {}
  base::Result<std::vector<agentproto::GlobalAgentDescriptorEmit>> RefreshAll(const base::Context& ctx,
                                                                              const std::string& channel_id,
                                                                              int64_t round_id) const;

 private:
  std::shared_ptr<DescriptorService> svc_;
};

// The hub's frame emitter for the round manager: the live connection under
// the write lock; dropped (logged at debug) while disconnected.
using FrameEmitter = std::function<base::Error(const base::Context* ctx, const agentproto::Typed* frame)>;
FrameEmitter ManagerEmitter(Daemon& d);

}  // namespace corund::daemon
