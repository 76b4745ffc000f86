// The two texts every chat agent run gets: the chat system prompt (what
// the chat is, its tools, how to behave, who the agent is) and the message
// context block that heads the run's user message. Pure functions of their
// inputs.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "agentproto/chat_context.h"

namespace agentproto {
struct GlobalAgentScaffold;
}

namespace runtimes {

// The "## Your connected apps" section of one agent (agent id, slug), as
// the connector registry knows it. It must end with a line break.
using ConnectedAppsFunc = std::function<std::string(const std::string& agent_id, const std::string& slug)>;
// The section for an agent without connected apps.
std::string NoConnectedAppsSection();

// The chat system prompt of one agent: the fixed chat instructions with the
// agent's id, slug and display name, its connected apps (without a source,
// as the connector registry records them), then its own instructions
// (extra) when they are not blank.
std::string ComposeSystemPrompt(const std::string& agent_id, const std::string& slug,
                                const std::string& display_name, const std::string& extra,
                                const ConnectedAppsFunc& connected_apps = {});

// "<chat_context>\n{json}\n</chat_context>" for one message; why_you is the
// routing reason of a wake (empty for an explicit invoke).
std::string BuildMessageContextFor(const std::string& why_you, const agentproto::ChatContext& ctx);
std::string BuildMessageContext(const agentproto::ChatContext& ctx);

// The body of a rendered agent file: the scaffold's system prompt, ending
// in a line break when it is not empty.
std::string AgentFileBody(const agentproto::GlobalAgentScaffold& scaffold);

}  // namespace runtimes
