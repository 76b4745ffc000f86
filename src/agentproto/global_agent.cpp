/*
 * Emits Record's template code for every global-agent frame type in this one object file, matching
 * the header's extern declarations, and defines AgentWake::PeerAgentID.
 */
#include "agentproto/global_agent.h"

#include "agentproto/record_impl.h"

namespace agentproto {

template class Record<GlobalAgentInvoke>;
template class Record<GlobalAgentScaffold>;
template class Record<GlobalAgentDelete>;
template class Record<GlobalAgentNeed>;
template class Record<GlobalAgentOffer>;
template class Record<GlobalAgentProfile>;
template class Record<AgentWake>;
template class Record<GlobalAgentDescriptorEmit>;
template class Record<GlobalAgentRoundContext>;
template class Record<GlobalAgentRoundDone>;
template class Record<GlobalAgentRoundAdjacency>;
template class Record<GlobalAgentRoundRoster>;

// Returns empty unless AuthorKind is exactly "agent"; an agent author with no AuthorAgentID and
// AuthorID "a1" gives "a1".
std::string AgentWake::PeerAgentID() const {
  if (AuthorKind != "agent") return {};
  return AuthorAgentID.empty() ? AuthorID : AuthorAgentID;
}

}  // namespace agentproto
