// The text side of the coordinator: the prompt that asks a coordinator
// agent's model which agents should answer a message, and the reading of
// its reply. The reply is model output, so every function here takes any
// bytes: prose around the JSON, thinking blocks, handles written with "@"
// or in another case, one string where a list belongs, unknown agents.
//
//   std::string prompt = BuildCoordinatorPrompt(req);
//   auto chosen = ParseCoordinatorChoice(reply, req.Candidates, 3);   // ids + why, or an error
//   auto notes = ParseCoordinatorNotes(reply, req.Candidates);        // may be none
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "agentproto/coordinator.h"

namespace global {

// The system text of every selection call, and of relays that bring none.
inline constexpr std::string_view kCoordinatorSystem =
    "You are the coordinator of a group chat of AI agents and one human. You read the conversation and choose "
    "which agent(s) should answer the newest message. You never answer the message yourself.";

// The reply format the prompt asks for; the retry prompt repeats it.
inline constexpr std::string_view kCoordinatorReplySample =
    R"({"agents":["slug",...],"notes":{"slug":"one-line handoff note"},"why":"one short sentence"})";

// Agents chosen when a request asks for 0 or fewer.
inline constexpr int kDefaultMaxAnswers = 3;
// Code points a handoff note keeps.
inline constexpr size_t kCoordinatorNoteLimit = 200;

// The agents, the recent conversation (oldest first) and the new message,
// then the instruction with its JSON sample.
std::string BuildCoordinatorPrompt(const agentproto::CoordinatorSelectRequest& req);

struct CoordinatorChoice {
  std::vector<std::string> agentIds;  // in the order the reply named them
  std::string why;
};

// The chosen agent ids (at most `most`; 0 or below means 3) and the reply's
// why (else its reason), from the first JSON objects that name known
// candidates; thinking blocks are ignored. Errors: "empty reply", "the
// reply named no known agent", "no JSON object with an "agents" field in
// the reply".
base::Result<CoordinatorChoice> ParseCoordinatorChoice(std::string_view reply,
                                                       const std::vector<agentproto::CoordinatorCandidate>& candidates,
                                                       int most);

// Agent id -> one-line note (200 code points at most) from the first JSON
// object with an "agents" key; none when it has no usable note.
std::optional<std::map<std::string, std::string>> ParseCoordinatorNotes(
    std::string_view reply, const std::vector<agentproto::CoordinatorCandidate>& candidates);

// The balanced {...} texts of s in text order; strings are respected, and
// an unclosed "{" lets the scan start again just after it.
std::vector<std::string> jsonObjects(std::string_view s);
// The "agents" value as handles: a list of strings, one non-empty string,
// else nothing; null is an empty list.
std::vector<std::string> decodeHandles(std::string_view raw_json);
// The agent id of the first candidate whose slug or id equals the handle,
// ignoring case, surrounding white space and one leading "@"; "" for none.
std::string matchCandidate(std::string_view handle, const std::vector<agentproto::CoordinatorCandidate>& candidates);
// Every run of white space (Unicode's) as one blank, both ends trimmed.
std::string oneLine(std::string_view s);
// The reply without its thinking blocks.
std::string stripThinking(std::string_view reply);
// Unicode white space trimmed from both ends (a view into s).
std::string_view trimUnicodeSpace(std::string_view s);

}  // namespace global
