#include "daemon/frame_slots.h"

#include <chrono>

namespace corund::daemon {

bool FrameSlots::Take(const base::Signal& stop) {
  std::unique_lock<std::mutex> lock(mu_);
  // The stop signal has no hook into this wait, so it is looked at often.
  while (used_ >= limit_) {
    if (stop.Raised()) return false;
    cv_.wait_for(lock, std::chrono::milliseconds(100));
  }
  ++used_;
  return true;
}

void FrameSlots::Give() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (used_ > 0) --used_;
  }
  cv_.notify_one();
}

size_t FrameSlots::InUse() const {
  std::lock_guard<std::mutex> lock(mu_);
  return used_;
}

}  // namespace corund::daemon
