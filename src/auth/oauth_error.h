// Errors of the OAuth protocol: what a token endpoint answers with a
// failing status, and what an authorization redirect carries back.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace auth {

struct OAuthError {
  std::string Code;         // the protocol's error code ("invalid_grant", ...)
  std::string Description;  // its error_description, maybe empty
  int Status = 0;           // the HTTP status it came with

  // "auth: %s: %s (status %d)", or "auth: %s (status %d)" without a
  // description.
  std::string Text() const;
  // An error whose text is Text() and which carries this record
  // (err.As<OAuthError>()).
  base::Error AsError() const;
};

// "auth: authorization was denied": the user (or the provider) refused.
const base::Error& ErrAuthorizationDenied();

// The error of a failing answer: an OAuthError when the body is JSON with a
// non-empty "error", else "auth: %s (status %d): %s" with fallback, the
// status and the body.
base::Error decodeOAuthError(int status, std::string_view body, std::string_view fallback);

}  // namespace auth
