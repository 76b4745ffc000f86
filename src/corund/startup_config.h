// The optional orchestrator and round-manager configuration:
// orchestrator.yaml in ~/.kelvane, or the file named by
// CORUND_ORCHESTRATOR_CONFIG (the round manager reads its own manager.yaml). A missing file turns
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

}  // namespace corund
