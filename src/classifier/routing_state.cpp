#include "classifier/routing_state.h"

namespace classifier {

namespace {
constexpr size_t kDefaultResponderLimit = 512;
}

bool ResponderStore::Get(const std::string& message_id, std::string* decision) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(message_id);
  if (it == entries_.end()) return false;
  if (decision) *decision = it->second;
  return true;
}

void ResponderStore::Put(const std::string& message_id, std::string decision) {
  std::lock_guard<std::mutex> lock(mu_);
  size_t limit = limit_ ? limit_ : kDefaultResponderLimit;
  if (entries_.count(message_id) == 0) recency_.push_back(message_id);
  entries_[message_id] = std::move(decision);
  while (recency_.size() > limit) {
    entries_.erase(recency_.front());
    recency_.pop_front();
  }
}

size_t ResponderStore::Size() {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

}  // namespace classifier
