// Errors as values: a message plus the causes it wraps.
//
// An Error is either empty (no error) or a node with its full message text and
// zero or more wrapped causes. Errors made by Error::New are sentinels with an
// identity of their own; Is() walks the whole cause tree looking for that
// identity, so "dial x: %w" and "%w: %w" wraps stay testable at any depth.
//
// An Error returned by value must be looked at: a failure nobody reads is a
// fault that shows up far away. A caller that has decided a failure needs no
// handling says so with IgnoreError() and a comment giving the reason.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class [[nodiscard]] Error {
 public:
  Error() = default;  // empty: no error

  // A new error with its own identity (use for sentinels and leaf errors).
  static Error New(std::string message);
  // An error with the given text that wraps `causes` (what Errorf builds).
  static Error Wrapping(std::string message, std::vector<Error> causes);
  // An error that carries a typed value, found again with As<T>().
  template <class T>
  static Error WithValue(std::string message, T value, std::vector<Error> causes = {}) {
    auto impl = std::make_shared<Impl>();
    impl->message = std::move(message);
    impl->causes = std::move(causes);
    impl->value = std::move(value);
    return Error(std::move(impl));
  }

  explicit operator bool() const { return impl_ != nullptr; }
  bool IsNil() const { return impl_ == nullptr; }

  // Drops this error on purpose; see the note at the top of this file.
  void IgnoreError() const {}

  // The full text; "<nil>" for a nil error, as %v prints it.
  const std::string& Message() const;
  const std::vector<Error>& Causes() const;

  // True when this error or anything it wraps is `target` (same identity).
  bool Is(const Error& target) const;

  // The first value of type T carried by this error or its causes.
  template <class T>
  const T* As() const {
    if (!impl_) return nullptr;
    if (auto* v = std::any_cast<T>(&impl_->value)) return v;
    for (const auto& c : impl_->causes)
      if (auto* v = c.template As<T>()) return v;
    return nullptr;
  }

  // Identity comparison (not text comparison).
  bool SameAs(const Error& other) const { return impl_ == other.impl_; }

 private:
  struct Impl {
    std::string message;
    std::vector<Error> causes;
    std::any value;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

// Joins several errors into one whose message is their messages on separate
// lines; empty errors are skipped, and only empty ones give an empty error.
Error Join(const std::vector<Error>& errs);

// The sentinels of a cancelled or expired context.
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"
// A file or folder that does not exist (wrapped by the file helpers).
const Error& ErrNotExist();          // "file does not exist"

}  // namespace base
