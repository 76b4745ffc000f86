#include "base/task_group.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <thread>

namespace base {

TaskGroup::TaskGroup(FailureFunc on_failure) : on_failure_(std::move(on_failure)) {
  auto [ctx, cancel] = WithCancel(base::Context());
  ctx_ = ctx;
  cancel_ = cancel;
}

TaskGroup::~TaskGroup() {
  Cancel();
  Wait();
}

void TaskGroup::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return running_.empty(); });
}

void TaskGroup::SetFailureFunc(FailureFunc on_failure) {
  std::lock_guard<std::mutex> lock(mu_);
  on_failure_ = std::move(on_failure);
}

bool TaskGroup::Spawn(std::string name, std::function<void()> fn) {
  uint64_t id;
  FailureFunc on_failure;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (cancelled_) return false;
    id = ++next_id_;
    running_.emplace(id, name);
    on_failure = on_failure_;
  }
  std::thread([this, id, name = std::move(name), fn = std::move(fn), on_failure = std::move(on_failure)]() mutable {
    std::string what;
    bool failed = false;
    try {
      fn();
    } catch (const std::exception& e) {
      failed = true;
      what = e.what();
    } catch (...) {
      failed = true;
      what = "unknown exception";
    }
    // What the task holds goes before the task counts as ended.
    fn = nullptr;
    if (failed) {
      // The report itself must not end the task abnormally either.
      try {
        if (on_failure) on_failure(name, what);
        else std::fprintf(stderr, "corund: task %s failed: %s\n", name.c_str(), what.c_str());
      } catch (...) {
      }
    }
    on_failure = nullptr;
    // Last touch of the group: Join may return, and the owner go away, as
    // soon as the lock is released.
    std::lock_guard<std::mutex> lock(mu_);
    running_.erase(id);
    if (running_.empty()) cv_.notify_all();
  }).detach();
  return true;
}

void TaskGroup::Cancel() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
  }
  cancel_();
}

bool TaskGroup::Cancelled() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cancelled_;
}

bool TaskGroup::Join(std::chrono::nanoseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return running_.empty(); });
}

std::vector<std::string> TaskGroup::Running() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> names;
  for (const auto& [id, name] : running_) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace base
