// Minting an OpenCode session for the session store: a short-lived
// `opencode serve` in the project, one POST /session, and the child killed
// and reaped again, so a new conversation exists before its first run.
#pragma once

#include <chrono>
#include <string>

#include "base/result.h"
#include "runtimes/opencode/opencode_sessions.h"

namespace runtimes {

// The limits of one mint; tests shorten them.
struct MintLimits {
  std::chrono::milliseconds ready{30000};          // the child's TCP port must answer within it
  std::chrono::milliseconds request{30000};        // each POST /session
  std::chrono::milliseconds retry_delay{1000};     // before the one retry after a time-out
};

// The store's mint: the new session's id, or why there is none.
base::Result<std::string> DefaultMintOpencodeSession(const SessionMintContext& mctx, const std::string& workdir,
                                                     const std::string& title, const std::string& slug,
                                                     const MintLimits& limits = {});

// The POST /session exchange alone, against base_url with password.
base::Result<std::string> MintSessionRequest(const base::Context& ctx, const std::string& base_url,
                                             const std::string& password, const std::string& workdir,
                                             const std::string& title, const std::string& slug,
                                             const MintLimits& limits = {});

}  // namespace runtimes
