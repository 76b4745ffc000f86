/*
 * Default connector hooks: with nothing registered, an agent gets no connector MCP servers and no
 * read tools allowed without asking.
 */
#include "runtimes/claude/claude_seams.h"

#include <cstdlib>

#include "base/json.h"

namespace runtimes {

std::function<std::map<std::string, nlohmann::json>(const std::string&,
                                                    const std::function<std::string(const std::string&)>&)>
    ClaudeConnectorServers = [](const std::string&, const std::function<std::string(const std::string&)>&) {
      return std::map<std::string, nlohmann::json>{};
    };

std::function<std::vector<std::string>(const std::string&)> ClaudeGoogleAllowedTools = [](const std::string&) {
  return std::vector<std::string>{};
};

}  // namespace runtimes
