// The small synchronisation pieces tasks share: one-shot signals, wait
// groups and a bounded queue whose sender waits for room or for
// cancellation. Tasks themselves belong to an owner that joins them (see
// task_group.h).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace base {

// A signal that is raised once and stays raised.
class Signal {
 public:
  // Raises the signal; true for the call that raised it.
  bool Raise();
  bool Raised() const;
  void Wait() const;
  bool WaitFor(std::chrono::nanoseconds d) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;
};

class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();
  bool WaitFor(std::chrono::nanoseconds d);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// "queue closed": a Send after Close.
const Error& ErrQueueClosed();

// A FIFO of at most `capacity` items. Send waits for room, for Close or for
// its context to end; Receive waits for an item, Close or its context.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity ? capacity : 1) {}

  Error Send(const Context& ctx, T item) {
    uint64_t reg = ctx.OnDone([this] {
      std::lock_guard<std::mutex> lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return closed_ || items_.size() < capacity_ || ctx.IsDone(); });
    Error err;
    if (closed_) err = ErrQueueClosed();
    else if (items_.size() >= capacity_) err = ctx.Err();
    else items_.push_back(std::move(item));
    lock.unlock();
    ctx.RemoveOnDone(reg);
    cv_.notify_all();
    return err;
  }

  // Adds without waiting; false when full or closed.
  bool TrySend(T item) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_all();
    return true;
  }

  // The next item; nullopt once closed and drained, or when ctx ends first.
  std::optional<T> Receive(const Context& ctx = Context()) {
    uint64_t reg = ctx.OnDone([this] {
      std::lock_guard<std::mutex> lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || closed_ || ctx.IsDone(); });
    std::optional<T> out;
    if (!items_.empty()) {
      out = std::move(items_.front());
      items_.pop_front();
    }
    lock.unlock();
    ctx.RemoveOnDone(reg);
    cv_.notify_all();
    return out;
  }

  // Waits at most d for an item.
  std::optional<T> ReceiveFor(std::chrono::nanoseconds d) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, d, [&] { return !items_.empty() || closed_; });
    std::optional<T> out;
    if (!items_.empty()) {
      out = std::move(items_.front());
      items_.pop_front();
    }
    lock.unlock();
    cv_.notify_all();
    return out;
  }

  std::optional<T> TryReceive() { return ReceiveFor(std::chrono::nanoseconds(0)); }

  // No more sends; receivers drain what is left, then get nullopt.
  void Close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  bool Closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace base
