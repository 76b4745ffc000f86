// The optional orchestrator and round-manager configuration:
// orchestrator.yaml and manager.yaml in ~/.kelvane, or the files named by
// CORUND_ORCHESTRATOR_CONFIG and CORUND_MANAGER_CONFIG. A missing file turns
// the service off silently; an unreadable or malformed one is an error that
// the caller logs before going on without it.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "corund/start_flags.h"

namespace corund {

struct ServiceConfig {
  std::string path;      // the file it came from
  std::string section;   // "orchestrator" or "manager"
  std::string yaml;      // the section, re-emitted as YAML text for its service
  bool enabled = false;  // the section's "enabled" flag
  std::string host_base_url;  // the --host value (orchestrator only)
  std::string llm_provider_id;  // llm.provider_id, when given
  std::string worker_prompt;  // worker_prompt (manager only)
};

base::Result<std::optional<ServiceConfig>> LoadOrchestratorConfig(const std::string& host_url, const Getenv& getenv);
base::Result<std::optional<ServiceConfig>> LoadManagerConfig(const std::string& host_url, const Getenv& getenv);

}  // namespace corund
