/*
 * Builds the round part of a worker's prompt from an AgentWake. roundPromptInputFromWake gathers
 * the agent's identity, the addressing decision, the routed private payloads and the parsed round
 * descriptor. composeRoundPrompt then appends the descriptor block, the private-message block and
 * one addressing note, in that order, each after a blank line.
 */
#include "manager/round_prompt.h"

#include <utility>

#include "base/json.h"

namespace manager {

namespace {

constexpr std::string_view kNoteUnknown =
    "No addressing decision was recorded for this round on this machine: where your reply is delivered is "
    "decided by the host.";
constexpr std::string_view kNoteAddressed =
    "You are the agent this round's message is ADDRESSED TO: the reply you produce is the message the human "
    "reads.";
constexpr std::string_view kNoteParticipant =
    "You are a participant in this round, not the addressed agent: the reply you produce stays inside the "
    "round, and only the addressed agent's reply is delivered to the human.";

// Example: with AddressedKnown true and addressed ids {"a", "b"}, self "b" gives the addressed
// note, while self "c" or an empty self id gives the participant note. AddressedKnown false gives
// the unknown note whatever the ids are.
std::string_view AddressingNote(const roundPromptInput& in) {
  if (!in.AddressedKnown) return kNoteUnknown;
  for (const std::string& id : in.AddressedIDs) {
    // An empty self id matches no addressed agent, even an empty one.
    if (!in.SelfAgentID.empty() && id == in.SelfAgentID) return kNoteAddressed;
  }
  return kNoteParticipant;
}

}  // namespace

// Every failure (empty bytes, invalid JSON, a non-object, or a field that does not decode) returns
// ok false with a default context and no error, so callers must check ok.
ParsedRoundContext parseRoundContext(std::string_view bytes) {
  ParsedRoundContext out;
  if (bytes.empty()) return out;
  auto value = base::json::Parse(bytes);
  if (!value.ok() || !value->is_object()) return out;
  roundContext decoded;
  if (base::json::FromValue(*value, decoded)) return out;
  out.context = std::move(decoded);
  out.ok = true;
  return out;
}

roundPromptInput roundPromptInputFromWake(const agentproto::AgentWake* wake, std::string self_agent_id,
                                          std::vector<std::string> addressed_ids, bool addressed_known) {
  roundPromptInput in;
  in.SelfAgentID = std::move(self_agent_id);
  in.AddressedIDs = std::move(addressed_ids);
  in.AddressedKnown = addressed_known;
  if (wake == nullptr) return in;
  in.WakeRoundID = wake->RoundID;
  // Private payloads are copied even when the descriptor fails to parse; HasContext then stays
  // false and the descriptor block is skipped.
  in.PrivatePayloads = wake->MPrivPayloads;
  ParsedRoundContext parsed = parseRoundContext(wake->RoundDescriptorJSON.data);
  in.RoundDescriptor = std::move(parsed.context);
  in.HasContext = parsed.ok;
  return in;
}

std::string composeRoundPrompt(std::string prompt, const roundPromptInput& in) {
  // A round id of zero or below returns the prompt untouched, without even an addressing note.
  if (in.WakeRoundID <= 0) return prompt;
  if (in.HasContext) {
    const roundContext& rc = in.RoundDescriptor;
    prompt += "\n\n";
    prompt += buildRoundDescriptorBlock(rc.RoundID, rc.CTask, rc.OutNeighbors, rc.Sigma, rc.T);
  }
  if (!in.PrivatePayloads.empty()) {
    prompt += "\n\n";
    prompt += buildRoutedPrivBlock(in.PrivatePayloads);
  }
  prompt += "\n\n";
  prompt += AddressingNote(in);
  return prompt;
}

std::string buildRoundDescriptorBlock(int64_t round_id, std::string_view c_task,
                                      const std::vector<std::string>& out_neighbors,
                                      const std::vector<std::string>& sigma, int64_t t) {
  std::string b = "[round context] (the host's descriptor for this round)\n";
  b += "round_id: " + std::to_string(round_id) + "\n";
  b += "c_task: ";
  b += c_task;
  b += "\n";
  // Both lists are rendered as JSON arrays by renderAgentIDList.
  b += "out_neighbors: " + renderAgentIDList(out_neighbors) + " (agent ids you may address in m_priv this round)\n";
  b += "sigma: " + renderAgentIDList(sigma) + " (the round's aggregation order)\n";
  b += "t: " + std::to_string(t) + " (the round number)\n";
  return b;
}

std::string buildRoutedPrivBlock(const std::map<std::string, base::json::Bytes>& payloads) {
  // No payloads give an empty string. Each non-empty payload is made to end in a newline so that
  // the next "from" line starts on its own line.
  if (payloads.empty()) return {};
  std::string b = "[private messages routed to you] (one entry per sender; each was addressed to you alone)\n";
  // std::map orders its keys by byte value, the order the senders are listed in.
  for (const auto& [sender, payload] : payloads) {
    b += "from " + sender + ":\n";
    if (payload.data.empty()) {
      b += "(empty private message)\n";
      continue;
    }
    b += payload.data;
    if (payload.data.back() != '\n') b += '\n';
  }
  return b;
}

std::string renderAgentIDList(const std::vector<std::string>& ids) {
  // An empty list is written as [] directly; otherwise each id is written as a JSON string in the
  // array.
  if (ids.empty()) return "[]";
  base::json::Writer w(/*escape_html=*/true);
  w.BeginArray();
  for (const std::string& id : ids) w.String(id);
  w.EndArray();
  return w.Take();
}

}  // namespace manager
