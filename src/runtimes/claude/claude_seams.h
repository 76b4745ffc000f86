// What the Claude Code runtime takes from outside it: the shared help
// cache, the time a program may linger after its result, the home folder,
// and the agent's connector settings. The built-in registration fills the
// last two from the connector registry.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtimes/program_help.h"

namespace runtimes {

// MCP server entries of an agent's connectors, by server name; getenv reads
// a variable of the daemon's environment.
using ClaudeConnectorServersFunc = std::function<std::map<std::string, nlohmann::json>(
    const std::string& agent_id, const std::function<std::string(const std::string&)>& getenv)>;
// The connector read tools an agent may use without asking.
using ClaudeReadToolsFunc = std::function<std::vector<std::string>(const std::string& agent_id)>;

struct ClaudeOptions {
  // The programs' help texts; none: a cache of the runtime's own.
  std::shared_ptr<ProgramHelp> Help;
  // How long a program may outlive its result line before its tree is ended.
  std::chrono::milliseconds ResultKillDelay{10000};
  // The user's home folder (policy file, setting sources); empty: the
  // process's own.
  std::function<std::string()> HomeDir;
  ClaudeConnectorServersFunc ConnectorServers;  // empty: none
  ClaudeReadToolsFunc ConnectorReadTools;       // empty: none
};

}  // namespace runtimes
