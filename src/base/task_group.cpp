#include "base/task_group.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <system_error>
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
  JoinEndedLocked();
}

void TaskGroup::SetFailureFunc(FailureFunc on_failure) {
  std::lock_guard<std::mutex> lock(mu_);
  on_failure_ = std::move(on_failure);
}

bool TaskGroup::Spawn(std::string name, std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  if (cancelled_) return false;
  JoinEndedLocked();
  const uint64_t id = ++next_id_;
  // Started under the lock: the task's last step takes it too, so it
  // cannot count itself ended before its thread is kept here.
  try {
    threads_.emplace(id, std::thread([this, id, name, fn = std::move(fn), on_failure = on_failure_]() mutable {
      RunTask(id, name, fn, on_failure);
    }));
  } catch (const std::system_error&) {
    return false;
  }
  running_.emplace(id, std::move(name));
  return true;
}

void TaskGroup::RunTask(uint64_t id, const std::string& name, std::function<void()>& fn, FailureFunc& on_failure) {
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
  ended_.push_back(id);
  if (running_.empty()) cv_.notify_all();
}

void TaskGroup::JoinEndedLocked() {
  for (uint64_t id : ended_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    if (it->second.joinable()) it->second.join();
    threads_.erase(it);
  }
  ended_.clear();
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
  if (!cv_.wait_for(lock, limit, [&] { return running_.empty(); })) return false;
  JoinEndedLocked();
  return true;
}

std::vector<std::string> TaskGroup::Running() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> names;
  for (const auto& [id, name] : running_) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace base
