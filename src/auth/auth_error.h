// The sign-in provider's errors: a record with a message for the user and a
// hint on what to do, and two fixed errors callers test for.
#pragma once

#include <string>

#include "base/error.h"

namespace auth {

struct Error {
  std::string Kind;  // "auth" or "config"
  std::string Message;
  std::string Hint;

  // "%s: %s — %s" (kind, message, hint), or "%s: %s" without a hint.
  std::string Text() const;
  // An error whose text is Text() and which carries this record
  // (err.As<auth::Error>()). One whose message, lower-cased, says "not
  // signed in" also counts as ErrNotSignedIn().
  base::Error AsError() const;
};

// "auth: not signed in".
const base::Error& ErrNotSignedIn();
// "auth: session expired and could not be refreshed".
const base::Error& ErrSessionExpired();

}  // namespace auth
