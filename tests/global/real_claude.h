// Where the live tests find the real Claude Code: CORUND_CLAUDE_BIN, else
// the copy scripts/setup installs under the peers folder.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>

namespace globaltest {

inline std::string RealClaude() {
  if (const char* env = std::getenv("CORUND_CLAUDE_BIN"); env && *env) return env;
  const char* peers = std::getenv("CORUND_PEERS_DIR");
  return std::string(peers && *peers ? peers : "/var/cache/corund-peers") + "/claude-code/bin/claude";
}

// How long a real agent program may take for one step on a loaded machine.
inline constexpr std::chrono::milliseconds kLiveWait{120000};

}  // namespace globaltest
