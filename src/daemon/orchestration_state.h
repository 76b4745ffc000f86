// What the descriptor service and the round manager leave with the hub while
// they run: the descriptor tasks' root context and wait group (started at
// most once), the service and its configuration, the crashes its supervisor
// caught, and the round manager with its round supervisor. Each is empty
// until its wiring at start-up fills it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/sync.h"

namespace manager {
class Manager;
class RoundSupervisor;
}  // namespace manager
namespace global {
class DescriptorService;
struct DescriptorConfig;
}  // namespace global

namespace corund::daemon {

struct OrchestrationState {
  base::Context RootCtx;
  base::CancelFunc RootCancel;
  std::once_flag SupervisorOnce;
  std::shared_ptr<const global::DescriptorConfig> DescriptorCfg;  // kept whether or not it is enabled
  std::shared_ptr<global::DescriptorService> Descriptor;          // none when disabled
  std::shared_ptr<base::WaitGroup> SupervisorWg;                  // the descriptor tasks
  std::atomic<int64_t> DescriptorRestarts{0};                     // crashes the supervisor caught
  // The round manager: none without a valid manager.yaml and a descriptor
  // service; the round supervisor is built with it.
  std::shared_ptr<manager::Manager> Manager;
  std::shared_ptr<manager::RoundSupervisor> RoundSupervisor;
};

}  // namespace corund::daemon
