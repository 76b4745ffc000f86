// Where runtimes keep the files of a run (MCP servers, prompts, settings,
// model probes) when no state folder is configured.
#pragma once

#include <string>

#include "base/result.h"

namespace runtimes {

// "kelvane-corund" in this user's runtime folder ($XDG_RUNTIME_DIR), else
// in this user's cache folder; created 0700 when missing and
// refused when it is not a folder of this user's own (a link, or another
// user's folder), never a folder shared with other users.
base::Result<std::string> PrivateStateDir();

// The folder `dir`, created 0700 when missing, with the same refusals:
// what the configured state folder of a run must pass before a run's
// files go into it.
base::Result<std::string> OwnPrivateDir(const std::string& dir);

}  // namespace runtimes
