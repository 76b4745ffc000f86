// The variables every agent program gets so that its chat tools reach this
// daemon: the host (the daemon's own when the runtime's configuration has
// none), the MCP endpoint, the run's channel and agent, and the session the
// daemon runs in. The host bearer is not among them.
#pragma once

#include "runtimes/runtime.h"
#include "subprocenv/subprocenv.h"

namespace runtimes {

subprocenv::EnvList AppendChatEnv(subprocenv::EnvList env, const Config& cfg, const RunInput& input);

// The headers of a run's chat-bridge entry: its run id and, when it has
// one, its credential as a bearer.
std::vector<std::pair<std::string, std::string>> ChatBridgeHeaders(const std::string& run_id,
                                                                   const std::string& credential);

}  // namespace runtimes
