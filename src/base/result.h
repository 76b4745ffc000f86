// Result<T>: a value or an Error, never both.
#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "base/error.h"

namespace base {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {     // NOLINT: implicit by design
    assert(err_ && "Result built from a nil error");
  }

  bool ok() const { return !err_; }

  const Error& error() const { return err_; }
  // Drops the outcome on purpose; the caller says why in a comment.
  void IgnoreError() const {}

  T& value() & { assert(ok()); return *value_; }
  const T& value() const& { assert(ok()); return *value_; }
  T&& value() && { assert(ok()); return std::move(*value_); }
  T value_or(T fallback) const { return ok() ? *value_ : std::move(fallback); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace base
