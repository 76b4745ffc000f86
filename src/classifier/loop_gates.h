// Loop gates: agents post into the channels that wake them, so an agent's
// answer comes back as new wake frames. Before any score is computed, every
// candidate passes these gates, which refuse an agent's own messages,
// messages past the count cap, and a second agent-to-agent wake along one
// edge of a thread, unless the message mentions the agent. They also decide
// what counts as a mention: "@handle", or a word close enough to the handle.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agentproto {
struct AgentWake;
}

namespace classifier {

// The gates' verdict on one candidate (distinct from the permission
// engine's decision).
struct Decision {
  bool Allow = false;
  std::string Reason;          // "self_message", "message_cap", "mention_bypass_ok", "edge_already_exists", "ok"
  bool MentionBypass = false;  // set only when the mention rule allowed the wake
  bool operator==(const Decision&) const = default;
};

inline constexpr int kDefaultMessageCap = 20;

class LoopGates {
 public:
  // A cap of 0 or less turns the message cap off.
  explicit LoopGates(int message_cap = kDefaultMessageCap) : message_cap_(message_cap) {}

  // The agent this daemon serves; empty until the daemon starts serving one.
  void SetSelf(const std::string& agent_id, const std::string& slug);
  std::string SelfAgentID() const;
  std::string SelfSlug() const;
  int MessageCap() const { return message_cap_; }

  // The verdict for the daemon's own agent.
  Decision Evaluate(const agentproto::AgentWake& wake) const;
  // The verdict for a named agent.
  Decision EvaluateFor(const std::string& agent_id, const std::string& slug, const agentproto::AgentWake& wake) const;

  // Records the edge from the frame's author to the daemon's own agent.
  void RecordWake(const agentproto::AgentWake& wake);
  // Records the edge author -> target in the thread; only agents' messages
  // make edges.
  void RecordWakeFor(const std::string& thread_id, const std::string& author_kind, const std::string& author_agent_id,
                     const std::string& target_agent_id);

 private:
  Decision evaluateLocked(const std::string& agent_id, const std::string& slug,
                          const agentproto::AgentWake& wake) const;
  void recordLocked(const std::string& thread_id, const std::string& author_kind, const std::string& author_agent_id,
                    const std::string& target_agent_id);

  const int message_cap_;
  mutable std::mutex mu_;  // guards everything below, and is held for a whole evaluation
  std::string self_agent_id_;
  std::string self_slug_;
  // Thread id (the empty id is one key like any other) -> (author, target)
  // pairs of agent-to-agent wakes already made. Never shrinks.
  std::map<std::string, std::set<std::pair<std::string, std::string>>> per_thread_edges_;
};

// Whether the text mentions the handle, by the "@handle" pattern or by a
// word close enough to it.
bool isMentioned(std::string_view text, std::string_view handle);
// The lower-cased words of the text, cut at everything that is neither a
// Unicode letter nor a digit.
std::vector<std::string> handleTokens(std::string_view text);
// Whether one word counts as the handle (lengths in bytes).
bool handleMatches(std::string_view token, std::string_view handle);
// Edits a word may differ from a handle of this many bytes.
int maxHandleEdits(size_t handle_len);
// Levenshtein distance over code points.
size_t editDistance(std::string_view a, std::string_view b);

}  // namespace classifier
