// A value bound to the lock that guards it: the value is reached only
// through the lock, so no caller can read it bare or take the wrong mutex.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

namespace base {

template <class T, class Mutex = std::mutex>
class Synchronized {
 public:
  Synchronized() = default;
  explicit Synchronized(T value) : value_(std::move(value)) {}
  Synchronized(const Synchronized&) = delete;
  Synchronized& operator=(const Synchronized&) = delete;

  // Runs fn(T&) under the lock and returns what it returns. fn must not
  // call back into this object (the lock is not recursive).
  template <class F>
  decltype(auto) With(F&& fn) {
    std::unique_lock<Mutex> lock(mu_);
    return std::forward<F>(fn)(value_);
  }
  // Runs fn(const T&) under the lock; shared with other readers when the
  // mutex allows it.
  template <class F>
  decltype(auto) With(F&& fn) const {
    if constexpr (std::is_same_v<Mutex, std::shared_mutex>) {
      std::shared_lock<Mutex> lock(mu_);
      return std::forward<F>(fn)(value_);
    } else {
      std::unique_lock<Mutex> lock(mu_);
      return std::forward<F>(fn)(value_);
    }
  }

  // A copy of the value as it is now, whole.
  T Load() const {
    return With([](const T& v) { return v; });
  }
  void Store(T value) {
    With([&](T& v) { v = std::move(value); });
  }
  // Replaces the value and returns the one it held.
  T Exchange(T value) {
    return With([&](T& v) { return std::exchange(v, std::move(value)); });
  }

 private:
  mutable Mutex mu_;
  T value_{};
};

}  // namespace base
