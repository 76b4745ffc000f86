/*
 * Hands out pushed replies in push order under one mutex and counts every call, even when the
 * fallback is used.
 */
#include "testhost/reply_queue.h"

#include <thread>

namespace testhost {

void ReplyQueue::Push(Response reply, Duration delay) {
  std::lock_guard<std::mutex> lock(mu_);
  replies_.emplace_back(std::move(reply), delay);
}

Response ReplyQueue::Next(const Response& fallback) {
  std::pair<Response, Duration> next{fallback, Duration(0)};
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++calls_;
    if (!replies_.empty()) {
      next = std::move(replies_.front());
      replies_.pop_front();
    }
  }
  // The delay is slept after the lock is released, so Push and Calls from other threads are not
  // held up while a reply waits.
  if (next.second.count() > 0) std::this_thread::sleep_for(next.second);
  return std::move(next.first);
}

int ReplyQueue::Calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

}  // namespace testhost
