// Taking a hosted agent down on this computer: the global_agent.delete
// frame. The slug and skill ids come from the host and the project tree may
// have been changed by an agent, so every removal is confined to the
// project root and removes one file or empty folder, never a tree.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "daemon/daemon.h"
#include "global/scaffold.h"

namespace agentproto {
struct GlobalAgentDelete;
}
namespace runtimes {
class AgentRuntimeRenderer;
}

namespace global {

// global_agent.delete: removes the agent's definition and skill files (only
// below the project root), its connectors, the provider rows of its
// template and its slug and runtime cache entries. Reports only to the log.
void HandleGlobalAgentDelete(corund::daemon::Daemon& d, const corund::daemon::HostConnPtr& conn,
                             const agentproto::GlobalAgentDelete& frame,
                             const AgentSetupSeams& seams = DefaultAgentSetupSeams());

// The renderers whose files a delete removes: the one of the agent's cached
// runtime; none for an ACP runtime; otherwise OpenCode's, and any other
// runtime's only when its agent file carries this agent's id.
std::vector<std::shared_ptr<const runtimes::AgentRuntimeRenderer>> deleteTargets(
    corund::daemon::Daemon& d, const agentproto::GlobalAgentDelete& frame);

// Whether the file at path names the agent after one of the two ownership
// markers ("kelvane-agent-id: " of a Claude Code agent file, "Your agent id: "
// of the composed system prompt). False for an empty id, and for anything
// but a readable regular file (a link in its place is not followed). Only
// the first MiB is searched.
bool agentFileOwnedBy(const std::string& path, const std::string& agent_id);

}  // namespace global
