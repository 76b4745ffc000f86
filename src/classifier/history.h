// Per-channel memory of recent chat that wake routing reads: the inbox of
// recent woken messages (what wake decisions carry and what the descriptor
// service reads as history) and the buffer of recent turns from which turn
// windows are cut. Both keep a list for every channel ever seen, for the
// life of the process.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agentproto/codec.h"
#include "base/time.h"

namespace classifier {

inline constexpr size_t kInboxPerChannel = 20;
inline constexpr size_t kTurnsPerChannel = 50;

// How much of a message's text the inbox and the turn buffer keep. The
// encoder reads at most 128 word pieces of a text, and a word piece is never
// longer than about a hundred bytes, so routing scores a kept prefix exactly
// as the whole text; what a host sends beyond it is never held.
inline constexpr size_t kKeptTextBytes = 16 << 10;

// The prefix of a message's text that routing keeps (cut at a character
// boundary).
std::string_view KeptText(std::string_view text);

class Inbox {
 public:
  explicit Inbox(size_t max) : max_(max) {}
  // Appends and drops the oldest beyond the maximum.
  void Append(const std::string& channel, agentproto::Message message);
  // A copy of the channel's messages, oldest first (payload bytes shared).
  std::vector<agentproto::Message> Get(const std::string& channel) const;
  size_t Max() const { return max_; }

 private:
  const size_t max_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::deque<agentproto::Message>> channels_;
};

std::shared_ptr<Inbox> NewInbox(size_t max);

// One chat turn as the wake frame described it.
struct TurnMessage {
  std::string ID;  // the message id
  std::string Text;
  std::string AuthorKind;  // "human", "agent", ...
  std::string AuthorAgentID;
  base::Time TS;  // when the turn was recorded
  bool operator==(const TurnMessage&) const = default;
};

class TurnBuffer {
 public:
  explicit TurnBuffer(size_t max) : max_(max) {}
  // A turn with the id of the channel's last turn is the same message seen
  // again (one frame per candidate agent) and is ignored. Only the kept
  // prefix of the turn's text is stored.
  void Append(const std::string& channel, TurnMessage turn);
  // The agent's turn window: from its own last turn on (at most `limit`
  // turns), or the last `limit` turns when it never spoke; a limit of 0 or
  // less means no limit.
  std::vector<TurnMessage> Since(const std::string& channel, const std::string& agent_id, int limit) const;
  size_t Max() const { return max_; }

 private:
  const size_t max_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::deque<TurnMessage>> channels_;
};

std::shared_ptr<TurnBuffer> NewTurnBuffer(size_t max);

// The texts of a window, trimmed, blank ones left out, one a line.
std::string WindowText(const std::vector<TurnMessage>& turns);

}  // namespace classifier
