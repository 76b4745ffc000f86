/*
 * Formats auth::Error records as text, wraps them into base::Error values, and holds the two fixed
 * errors that callers compare against.
 */
#include "auth/auth_error.h"

#include "base/format.h"
#include "base/strings.h"

namespace auth {

std::string Error::Text() const {
  if (Hint.empty()) return base::Sprintf("%s: %s", Kind, Message);
  return base::Sprintf("%s: %s \u2014 %s", Kind, Message, Hint);
}

base::Error Error::AsError() const {
  std::vector<base::Error> causes;
  // The test is a substring match on the lower-cased message, so "User Not Signed In" also adds
  // ErrNotSignedIn as a cause.
  if (base::Lower(Message).find("not signed in") != std::string::npos) causes.push_back(ErrNotSignedIn());
  return base::Error::WithValue(Text(), *this, std::move(causes));
}

const base::Error& ErrNotSignedIn() {
  // The function-local static is built on the first call, and the same object is returned on every
  // call after that.
  static const base::Error err = base::Error::New("auth: not signed in");
  return err;
}

const base::Error& ErrSessionExpired() {
  static const base::Error err = base::Error::New("auth: session expired and could not be refreshed");
  return err;
}

}  // namespace auth
