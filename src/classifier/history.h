// Per-channel buffers of recent chat history that routing scores against:
// the inbox (last messages) and the turn buffer (last turns). Each keeps at
// most its maximum per channel, oldest dropped first.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agentproto/codec.h"

namespace classifier {

class ChannelHistory {
 public:
  explicit ChannelHistory(size_t max_per_channel) : max_(max_per_channel ? max_per_channel : 1) {}
  void Add(const std::string& channel_id, agentproto::Message m);
  // The channel's entries, oldest first.
  std::vector<agentproto::Message> Recent(const std::string& channel_id) const;
  size_t Max() const { return max_; }

 private:
  const size_t max_;
  mutable std::mutex mu_;
  std::map<std::string, std::deque<agentproto::Message>> by_channel_;
};

class Inbox : public ChannelHistory {
 public:
  Inbox() : ChannelHistory(20) {}
};

class TurnBuffer : public ChannelHistory {
 public:
  TurnBuffer() : ChannelHistory(50) {}
};

}  // namespace classifier
