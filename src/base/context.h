// Cancellation and deadlines that travel together, like a Go context.
//
// A Context ends when it is cancelled, when its deadline passes or when its
// parent ends; Err() then says why (ErrCanceled / ErrDeadlineExceeded).
// OnDone callbacks let blocking I/O be interrupted (close a socket, kill a
// process) the moment the context ends.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace base {

using Clock = std::chrono::steady_clock;

class Context {
 public:
  // Never ends. The default-constructed Context is the same.
  Context();
  static Context Background() { return Context(); }

  bool IsDone() const;
  // Nil while running; ErrCanceled() or ErrDeadlineExceeded() (or the cause
  // given to the cancel function) once done.
  Error Err() const;
  void Wait() const;
  // Waits at most d; true when the context is done.
  bool WaitFor(std::chrono::nanoseconds d) const;
  bool WaitUntil(Clock::time_point t) const;
  std::optional<Clock::time_point> Deadline() const;

  // Runs fn once when the context ends, on the task that ends it, or at once
  // when it already has. Returns an id for RemoveOnDone (0 if it already ran).
  uint64_t OnDone(std::function<void()> fn) const;
  void RemoveOnDone(uint64_t id) const;

  // A child that carries one more value; it ends with this context.
  Context WithValue(std::string key, std::any value) const;
  const std::any* Value(std::string_view key) const;
  template <class T>
  const T* ValueAs(std::string_view key) const {
    auto* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
  friend struct ContextFactory;
};

// Cancels the context it came with; later calls do nothing. A cancel function
// may be called from any task.
using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// Like WithCancel, but the cancel function takes the error Err() reports.
std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);

}  // namespace base
