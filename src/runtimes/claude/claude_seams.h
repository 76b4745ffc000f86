// What the Claude Code runtime takes from the agent's connector settings.
// Each is a replaceable function value: the
// connector catalogue fills the first two when it is linked in; until then
// an agent has no connector servers and no connector read tools.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "runtimes/runtime.h"

namespace runtimes {

// MCP server entries of an agent's connectors, by server name; getenv reads
// a variable of the daemon's environment.
extern std::function<std::map<std::string, nlohmann::json>(const std::string& agent_id,
                                                          const std::function<std::string(const std::string&)>& getenv)>
    ClaudeConnectorServers;
// The connector read tools an agent may use without asking.
extern std::function<std::vector<std::string>(const std::string& agent_id)> ClaudeGoogleAllowedTools;

}  // namespace runtimes
