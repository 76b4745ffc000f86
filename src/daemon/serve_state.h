// The OpenCode serve process that every OpenCode run of the daemon shares,
// the gate its reloads and run starts pass one at a time, and the record of
// which provider key variable each provider and agent uses (names of
// variables, never keys).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/synchronized.h"
#include "runtimes/shared_bridge_callers.h"

namespace runtimes {
class Runtime;
}

namespace corund::daemon {

// A runtime that lives as long as the daemon (the cached OpenCode serve
// session); the hub only holds and releases it.
using ServeRuntime = runtimes::Runtime;

// Which provider and key variable an agent uses: the variable's name, never
// the key.
struct AgentProvider {
  std::string ProviderID;
  std::string APIKeyEnv;
};

struct ProviderKeyRecords {
  std::map<std::string, std::string> ProviderKeyEnvByProvider;  // provider id -> key variable
  std::string ProviderKeyEnvLastProvider;
  std::string ProviderKeyEnvLast;
  std::map<std::string, AgentProvider> ProviderByAgent;
};

struct ServeState {
  // Held only to read or store the cached process, never during a reload.
  base::Synchronized<std::shared_ptr<ServeRuntime>> Session;
  // Not a guard of data: held around each serve reload check and OpenCode
  // run start, so they happen one at a time.
  std::mutex Gate;
  base::Synchronized<ProviderKeyRecords> ProviderKeys;
  // Every live serve session of the daemon, the cached one and those a
  // runtime started for itself, for the bridge to find by credential.
  const std::shared_ptr<runtimes::SharedBridgeCallers> BridgeCallers =
      std::make_shared<runtimes::SharedBridgeCallers>();
};

}  // namespace corund::daemon
