// The round manager inside the hub: manager.yaml read at start-up, the
// manager built over the descriptor service's model client, its frame
// emitter and descriptor source, the round supervisor beside it, and the
// resolver that gives a round policy's provider its own model client.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "corund/start_flags.h"
#include "daemon/daemon.h"
#include "global/descriptor_lifecycle.h"
#include "manager/config.h"
#include "manager/manager.h"

namespace corund {

// CORUND_MANAGER_CONFIG, else ~/.kelvane/manager.yaml. No file (or no home
// folder): no configuration and no error.
base::Result<std::optional<manager::Config>> loadManagerConfig(const Getenv& getenv);

// Builds the manager; a failure is logged as "manager.wire_failed" and leaves
// the hub without a manager and a round supervisor.
void WireManager(daemon::Daemon& d, std::shared_ptr<manager::Client> client,
                 std::shared_ptr<classifier::Encoder> encoder, std::shared_ptr<manager::DescriptorService> descriptors,
                 global::FrameEmitter emitter, const manager::Config& cfg);

// A client for a provider of the daemon's list, for a round policy that names
// one.
base::Result<std::shared_ptr<manager::Client>> LLMResolver(daemon::Daemon& d, const std::string& provider_id,
                                                           const std::string& model_id, int timeout_ms);

// The whole start-up step: configuration, manager, resolver and the hub's
// worker-emit prompt.
void WireRoundManager(daemon::Daemon& d, const Getenv& getenv);

}  // namespace corund
