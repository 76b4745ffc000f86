#include "classifier/routing_state.h"

namespace classifier {

namespace {

ResponderDecision RunGuarded(const ResponderStore::Compute& compute) {
  if (!compute) return FailedResponderDecision();
  try {
    return compute();
  } catch (...) {
    // A failing computation must not leave the other frames of the message
    // waiting for ever, nor end the frame's task.
    return FailedResponderDecision();
  }
}

}  // namespace

ResponderDecision FailedResponderDecision() {
  ResponderDecision d;
  d.Reason = "classifier_error";
  return d;
}

ResponderDecision ResponderStore::Decide(const std::string& key, const Compute& compute) {
  if (key.empty()) return RunGuarded(compute);
  EntryPtr entry;
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second);
      entry = *it->second;
      lock.unlock();
      // The entry stays alive for this waiter even when it is evicted
      // meanwhile.
      entry->done.Wait();
      return entry->dec;
    }
    entry = std::make_shared<Entry>();
    entry->key = key;
    lru_.push_front(entry);
    entries_[key] = lru_.begin();
    const size_t limit = limit_ > 0 ? static_cast<size_t>(limit_) : kResponderLimit;
    while (lru_.size() > limit) {
      entries_.erase(lru_.back()->key);
      lru_.pop_back();
    }
  }
  entry->dec = RunGuarded(compute);
  entry->done.Raise();
  return entry->dec;
}

size_t ResponderStore::Len() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

}  // namespace classifier
