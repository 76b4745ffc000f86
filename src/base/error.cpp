/*
 * Builds Error nodes and walks their cause trees. Identity is the shared Impl pointer, so copies
 * of one error match each other while two errors with the same text do not. Wrapping and Join drop
 * empty causes before storing them.
 */
#include "base/error.h"

namespace base {

Error Error::New(std::string message) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  return Error(std::move(impl));
}

Error Error::Wrapping(std::string message, std::vector<Error> causes) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  for (auto& c : causes)
    if (c) impl->causes.push_back(std::move(c));
  return Error(std::move(impl));
}

const std::string& Error::Message() const {
  static const std::string no_error = "<nil>";
  return impl_ ? impl_->message : no_error;
}

const std::vector<Error>& Error::Causes() const {
  static const std::vector<Error> none;
  return impl_ ? impl_->causes : none;
}

bool Error::Is(const Error& target) const {
  // Two empty errors match; an empty error never matches a non-empty one.
  if (!impl_ || !target.impl_) return impl_ == target.impl_;
  if (impl_ == target.impl_) return true;
  // Depth first through the causes, so a sentinel wrapped at any level is found.
  for (const auto& c : impl_->causes)
    if (c.Is(target)) return true;
  return false;
}

Error Join(const std::vector<Error>& errs) {
  std::vector<Error> kept;
  std::string text;
  for (const auto& e : errs) {
    if (!e) continue;
    // Joining "a", an empty error and "b" gives "a\nb" wrapping two causes.
    if (!kept.empty()) text += "\n";
    text += e.Message();
    kept.push_back(e);
  }
  if (kept.empty()) return {};
  return Error::Wrapping(std::move(text), std::move(kept));
}

const Error& ErrCanceled() {
  // A function-local static is built once, on first use and without a race, giving one identity
  // for the life of the process.
  static const Error e = Error::New("context canceled");
  return e;
}
const Error& ErrDeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}
const Error& ErrNotExist() {
  static const Error e = Error::New("file does not exist");
  return e;
}

}  // namespace base
