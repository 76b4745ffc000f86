// The round blocks of a woken agent's prompt: what an agent woken inside a
// multi-agent round is told about the round, the private messages other
// agents routed to it, and whether its reply reaches the human.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "agentproto/global_agent.h"

namespace manager {

// The host's descriptor of one round, carried as the JSON bytes of a wake's
// roundDescriptorJson. Missing keys leave their field empty or 0.
struct roundContext {
  int64_t RoundID = 0;
  std::string CTask;
  std::vector<std::string> OutNeighbors;  // agent ids the agent may address privately
  std::vector<std::string> Sigma;         // the round's aggregation order
  int64_t T = 0;                          // the round number (generation)
  static constexpr std::string_view kJsonName = "roundContext";
  static constexpr auto JsonFields() {
    using base::json::F;
    using R = roundContext;
    return std::tuple{F("round_id", &R::RoundID), F("c_task", &R::CTask), F("out_neighbors", &R::OutNeighbors),
                      F("sigma", &R::Sigma), F("t", &R::T)};
  }
  bool operator==(const roundContext&) const = default;
};

struct roundPromptInput {
  int64_t WakeRoundID = 0;  // zero when there is no wake
  roundContext RoundDescriptor;
  bool HasContext = false;  // whether the descriptor decoded
  std::map<std::string, base::json::Bytes> PrivatePayloads;  // sender agent id -> payload
  std::string SelfAgentID;
  std::vector<std::string> AddressedIDs;
  bool AddressedKnown = false;  // whether the roster store knows the addressed agents
};

// A descriptor decodes as a whole or not at all: empty bytes, bytes that are
// not a JSON object, or an object with a field of the wrong type give an
// empty descriptor and false.
struct ParsedRoundContext {
  roundContext context;
  bool ok = false;
};
ParsedRoundContext parseRoundContext(std::string_view bytes);

// wake may be null (no wake): the input then carries only the last three
// arguments and a round id of 0, so the prompt stays unchanged.
roundPromptInput roundPromptInputFromWake(const agentproto::AgentWake* wake, std::string self_agent_id,
                                          std::vector<std::string> addressed_ids, bool addressed_known);

// The prompt with the round blocks appended; unchanged outside a round.
std::string composeRoundPrompt(std::string prompt, const roundPromptInput& in);

std::string buildRoundDescriptorBlock(int64_t round_id, std::string_view c_task,
                                      const std::vector<std::string>& out_neighbors,
                                      const std::vector<std::string>& sigma, int64_t t);

// Empty when there are no private messages.
std::string buildRoutedPrivBlock(const std::map<std::string, base::json::Bytes>& payloads);

// Compact JSON array with <, > and & escaped, so an id cannot open markup
// where the prompt is shown.
std::string renderAgentIDList(const std::vector<std::string>& ids);

}  // namespace manager
