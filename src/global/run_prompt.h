// The pieces that woken and invoked runs share between setting a run up and
// ending it: why an agent was woken, the header of a message another agent
// wrote, which runtimes keep their own sessions, which chat-tool calls
// count as an answer, and whether an agent may post in a round.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace agentproto {
struct AgentWake;
}

namespace global {

// The sentence that tells a woken agent why it answers, by the routing
// reason: the coordinator's pick, nothing for a mention, else the router's
// choice.
std::string wakeWhyYou(const std::string& reason);

// The sentence with the coordinator's note for the agent, when the
// coordinator picked it and left one.
std::string wakeWhyYouNote(const std::string& reason, const std::map<std::string, std::string>& notes,
                           const std::string& agent_id);

// "[message from agent <name> — not the user]\n\n" for a message another
// agent wrote (origin "agent"); empty otherwise.
std::string peerMessageHeader(const std::string& origin, const std::string& peer_name, const std::string& peer_id);

// Whether the runtime keeps a conversation per session key (its row in the
// runtime registry says so: Claude Code and the ACP runtimes do).
bool keepsOwnSessions(const std::string& runtime_id);

// The chat tools whose call is the agent's answer (a reaction is not).
bool chatToolPostsMessage(const std::string& tool_name);

// Whether the agent is in the list; an empty agent id never is.
bool rosterContains(const std::vector<std::string>& roster, const std::string& agent_id);

// The round post check: outside a round, or when the round recorded no
// addressed agents, every agent may post; otherwise only an addressed one.
bool roundPostAllowed(int64_t round_id, const std::optional<std::vector<std::string>>& addressed,
                      const std::string& agent_id);

// "{round_id}" replaced by the round id in decimal, everywhere.
std::string fillRoundID(std::string text, int64_t round_id);

}  // namespace global
