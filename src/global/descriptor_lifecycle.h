// The descriptor service's life inside the hub: wiring it when the
// orchestrator configuration enables it, and its four background tasks (a
// stop watcher, a supervisor that restarts the service's main loop after a
// crash, a budget re-enabler and a refresher that follows the host's
// orchestrator settings); plus what the round manager takes from the hub:
// the frame emitter and the descriptor source.
//
// The service itself is reached through DescriptorService, the small
// interface below, which the descriptor package's service fills. The wake
// paths, the scaffold and the delete handlers reach it through the three
// entry points at the end.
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
#include "descriptor/config_client.h"
#include "descriptor/service.h"

namespace observability {
class Logger;
}

namespace global {

using corund::daemon::Daemon;

// The host's orchestrator settings (GET /api/chat/orchestrator/config), as
// the descriptor package reads them.
using OrchestratorSettings = descriptor::hostConfigResponse;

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

  // One descriptor pass for a woken message (a task of its own per message).
  virtual void OnMessage(const base::Context& ctx, const agentproto::AgentWake& wake) {}
  // The agents this daemon serves, changed by the scaffold and delete
  // handlers; a scaffold also reconciles the channel's served-agent records.
  virtual void AddServedAgent(const std::string& agent_id) {}
  virtual void RemoveServedAgent(const std::string& agent_id) {}
  virtual void ReconcileServedAgents(const base::Context& ctx, const std::string& channel_id) {}
  // The service's language-model client (the round manager's too); none
  // when the service has no usable provider.
  virtual std::shared_ptr<descriptor::LLMClient> LLMClient() const { return nullptr; }
};

// The descriptor configuration as start-up builds it: the service's own
// settings and the pieces it is given.
struct DescriptorConfig {
  descriptor::Config Config;
  std::shared_ptr<descriptor::ChannelHistory> History;
  std::shared_ptr<descriptor::DescriptorEmitter> Emitter;
  std::shared_ptr<descriptor::Metrics> Metrics;
};

// Builds the service for an enabled configuration.
using DescriptorFactory = std::function<std::shared_ptr<DescriptorService>(Daemon&, const DescriptorConfig&)>;
// The descriptor package's service over the hub's encoder.
std::shared_ptr<DescriptorService> NewPackageDescriptor(Daemon& d, const DescriptorConfig& cfg);

// Stores the configuration; when it is enabled, builds the service with
// factory.
base::Error WireDescriptor(Daemon& d, const DescriptorConfig& cfg,
                           const DescriptorFactory& factory = NewPackageDescriptor);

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

// --- entry points of the other handlers -------------------------------------------

// The descriptor pass of a woken message: with a service and a running
// lifecycle, starts OnMessage with the descriptor root context in a task of
// its own and returns at once. An exception out of the pass is caught there
// and logged as "descriptor OnMessage panic" through `log` (the hub's
// logger when null); it never reaches the caller.
void StartDescriptorPass(Daemon& d, const agentproto::AgentWake& wake,
                         std::shared_ptr<observability::Logger> log = nullptr);
// A scaffolded agent is served: added to the service's served set and, with
// a channel, the channel's served-agent records reconciled before this
// returns. Nothing without a service or an agent id.
void DescriptorServeAgent(Daemon& d, const std::string& agent_id, const std::string& channel_id);
// A deleted agent is served no longer. Nothing without a service or an id.
void DescriptorForgetAgent(Daemon& d, const std::string& agent_id);

}  // namespace global
