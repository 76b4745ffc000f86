#include "base/sync.h"

namespace base {

bool Signal::Raise() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (raised_) return false;
    raised_ = true;
  }
  cv_.notify_all();
  return true;
}

bool Signal::Raised() const {
  std::lock_guard<std::mutex> lock(mu_);
  return raised_;
}

void Signal::Wait() const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return raised_; });
}

bool Signal::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, d, [&] { return raised_; });
}

void WaitGroup::Add(int n) {
  std::lock_guard<std::mutex> lock(mu_);
  count_ += n;
}

void WaitGroup::Done() {
  // Notify under the lock: a waiter may destroy the group as soon as it
  // sees the count reach zero, so nothing may touch it after the unlock.
  std::lock_guard<std::mutex> lock(mu_);
  if (--count_ <= 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return count_ <= 0; });
}

bool WaitGroup::WaitFor(std::chrono::nanoseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, d, [&] { return count_ <= 0; });
}

const Error& ErrQueueClosed() {
  static const Error e = Error::New("queue closed");
  return e;
}

}  // namespace base
