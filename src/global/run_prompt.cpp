/*
 * Small helpers, none of which touch daemon state, that build prompt text and answer yes/no
 * questions for woken and invoked runs. wakeWhyYouNote starts from wakeWhyYou's sentence and adds
 * the coordinator's note. The round helpers decide from the round id and the addressed list
 * whether an agent's post counts, and fillRoundID puts the id into prompt text.
 */
#include "global/run_prompt.h"

#include <algorithm>

#include "runtimes/registry.h"

namespace global {

std::string wakeWhyYou(const std::string& reason) {
  // Any reason other than the two named here, including an empty one, gets the router sentence.
  if (reason == "coordinator_pick")
    return "The channel's coordinator picked you to answer this message. It does not need to @-mention you.";
  // A mention adds no sentence at all.
  if (reason == "mention_bypass_ok") return "";
  return "Kelvane picked you to answer this message because it fits your role. It does not need to @-mention you.";
}

std::string wakeWhyYouNote(const std::string& reason, const std::map<std::string, std::string>& notes,
                           const std::string& agent_id) {
  std::string sentence = wakeWhyYou(reason);
  if (reason != "coordinator_pick") return sentence;
  auto it = notes.find(agent_id);
  if (it == notes.end() || it->second.empty()) return sentence;
  const std::string& note = it->second;
  // rfind at position 0 is a prefix test. A note that already opens with the manager's assignment
  // is appended as it is, and any other note gets the router's label.
  if (note.rfind("Your assignment from the manager:", 0) == 0) return sentence + " " + note;
  return sentence + " The router's note for you: " + note;
}

std::string peerMessageHeader(const std::string& origin, const std::string& peer_name, const std::string& peer_id) {
  if (origin != "agent") return "";
  // The header falls back from the name to the id to a generic phrase, so it always names someone.
  const std::string& who = !peer_name.empty() ? peer_name : !peer_id.empty() ? peer_id : std::string("another agent");
  return "[message from agent " + who + " \xE2\x80\x94 not the user]\n\n";
}

bool keepsOwnSessions(const std::string& runtime_id) {
  return runtimes::TraitsOf(runtime_id).OwnSessions != runtimes::SessionStore::kNone;
}

bool chatToolPostsMessage(const std::string& tool_name) {
  return tool_name == "kv_dm_user" || tool_name == "kv_mention" || tool_name == "kv_question" ||
         tool_name == "kv_post_message";
}

bool rosterContains(const std::vector<std::string>& roster, const std::string& agent_id) {
  if (agent_id.empty()) return false;
  return std::find(roster.begin(), roster.end(), agent_id) != roster.end();
}

bool roundPostAllowed(int64_t round_id, const std::optional<std::vector<std::string>>& addressed,
                      const std::string& agent_id) {
  // A round id of zero or below means there is no round. An addressed list that is present but
  // empty lets no agent post.
  if (round_id <= 0 || !addressed) return true;
  return rosterContains(*addressed, agent_id);
}

std::string fillRoundID(std::string text, int64_t round_id) {
  const std::string id = std::to_string(round_id);
  const std::string placeholder = "{round_id}";
  // The search resumes after the inserted id, so an id is never scanned again. For example,
  // "r{round_id}/{round_id}" with 7 gives "r7/7".
  for (size_t pos = text.find(placeholder); pos != std::string::npos; pos = text.find(placeholder, pos + id.size()))
    text.replace(pos, placeholder.size(), id);
  return text;
}

}  // namespace global
