#include "classifier/history.h"

namespace classifier {

void ChannelHistory::Add(const std::string& channel_id, agentproto::Message m) {
  std::lock_guard<std::mutex> lock(mu_);
  auto& q = by_channel_[channel_id];
  q.push_back(std::move(m));
  while (q.size() > max_) q.pop_front();
}

std::vector<agentproto::Message> ChannelHistory::Recent(const std::string& channel_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = by_channel_.find(channel_id);
  if (it == by_channel_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

}  // namespace classifier
