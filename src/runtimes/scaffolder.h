// The scaffolder: writes a global agent's files into the project (agent
// definition, skills, connector skills, OpenCode configuration) and removes
// its connectors when the agent is deleted. Agent runs reach it through
// this interface and the hub's Scaffolder field; a daemon without one
// scaffolds nothing and says so in its log.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "runtimes/agent_files.h"

namespace agentproto {
struct GlobalAgentScaffold;
}

namespace runtimes {

// Values printed at the top of opencode.jsonc. Agent runs fill only the
// time and the chat server id.
struct ScaffoldHeader {
  base::Time GeneratedAt;  // zero means now
  std::string ServerID;
  std::string OwnerID;
  std::string TemplateDigest;
  int OpencodeAgents = 0;
  int ClaudeCodeAgents = 0;
};

// One file that could not be rendered or written; Path is empty when the
// failure came before a path was known.
struct ScaffoldFileError {
  std::string Path;
  std::string Error;
};

struct ScaffoldResult {
  std::string Runtime;
  std::vector<std::string> Written;  // project-relative, in write order
  std::vector<ScaffoldFileError> Errors;
};

// The renderers by runtime id. The first renderer given for an id wins;
// ids are listed in ascending byte order ("claude_code", "opencode").
class RuntimeRendererRegistry {
 public:
  explicit RuntimeRendererRegistry(std::vector<std::shared_ptr<const AgentRuntimeRenderer>> renderers);
  // None for an empty or unknown id.
  std::shared_ptr<const AgentRuntimeRenderer> Get(std::string_view runtime) const;
  std::vector<std::string> SupportedRuntimes() const { return ids_; }

 private:
  std::map<std::string, std::shared_ptr<const AgentRuntimeRenderer>, std::less<>> by_runtime_;
  std::vector<std::string> ids_;
};

// The daemon's registry: the OpenCode renderer, then the Claude Code one.
std::shared_ptr<const RuntimeRendererRegistry> DefaultRendererRegistry();

class Scaffolder {
 public:
  virtual ~Scaffolder() = default;
  // Never fails as a whole: every file that failed is one entry of Errors.
  virtual ScaffoldResult Scaffold(const agentproto::GlobalAgentScaffold& frame, const ScaffoldHeader& header) = 0;
  // Forgets the agent's connectors, removes its connector skills and its
  // entries in opencode.jsonc.
  virtual base::Error RemoveAgentConnectors(const std::string& agent_id, const std::string& slug) = 0;
  // The renderer of a runtime, or none (none for an empty id and for the
  // runtimes that keep no agent files in the project).
  virtual std::shared_ptr<const AgentRuntimeRenderer> GetRenderer(std::string_view runtime) const = 0;
  // Runtime ids with a renderer, ascending.
  virtual std::vector<std::string> SupportedRuntimes() const = 0;
  // The saved providers rendering consults; none lists no provider.
  virtual void SetProviders(std::function<std::vector<providers::Provider>()>) {}
  // The local MCP bridge, once it listens. The files name it only through
  // an environment reference; the value is kept for the serve process.
  virtual void SetChatBridgeURL(const std::string&) {}
};

}  // namespace runtimes
