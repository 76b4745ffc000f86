/*
 * Queues actions under a mutex and runs them one at a time in Run, outside the lock, so an action
 * may itself Post without deadlocking.
 */
#include "desktopapp/ui_loop.h"

namespace desktopapp {

void UiLoop::Post(std::function<void()> action) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (quit_) return;
    queue_.push_back(std::move(action));
  }
  // Only the thread in Run waits, so waking one is enough.
  cv_.notify_one();
}

void UiLoop::Quit() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    quit_ = true;
  }
  cv_.notify_one();
}

void UiLoop::Run() {
  for (;;) {
    std::function<void()> action;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return quit_ || !queue_.empty(); });
      // Quit ends Run even with actions still queued; those actions never run.
      if (quit_) return;
      action = std::move(queue_.front());
      queue_.pop_front();
    }
    action();
  }
}

}  // namespace desktopapp
