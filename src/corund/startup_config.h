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
#include "daemon/startup_flags.h"
#include "descriptor/types.h"

namespace corund {

// The descriptor service's configuration from orchestrator.yaml, with the
// host base URL, bearer and project id of the start flags; none (and no
// error) when there is no home folder or no file. The provider record is
// looked up by the caller.
base::Result<std::optional<descriptor::Config>> LoadOrchestratorConfig(const daemon::StartFlags& flags,
                                                                       const Getenv& getenv);

struct ServiceConfig {
  std::string path;      // the file it came from
  std::string section;   // "manager"
  std::string yaml;      // the section, re-emitted as YAML text for its service
  bool enabled = false;  // the section's "enabled" flag
  std::string host_base_url;  // always empty: the manager keeps no host settings
  std::string llm_provider_id;  // llm.provider_id, when given
  std::string worker_prompt;  // worker_prompt
};

base::Result<std::optional<ServiceConfig>> LoadManagerConfig(const std::string& host_url, const Getenv& getenv);

}  // namespace corund
