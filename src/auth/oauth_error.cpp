/*
 * Turns OAuth failures into base::Error values. An OAuthError record formats its own text and is
 * carried inside the error it makes. decodeOAuthError turns a failing response body into such a
 * record when the body names an error code, and into plain text otherwise.
 */
#include "auth/oauth_error.h"

#include "base/format.h"
#include "base/json.h"

namespace auth {
namespace {

// The JSON shape of an OAuth error body: its "error" and "error_description" keys.
struct oauthErrorBody {
  std::string Error;
  std::string ErrorDescription;
  static constexpr std::string_view kJsonName = "oauthErrorBody";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("error", &oauthErrorBody::Error),
                      F("error_description", &oauthErrorBody::ErrorDescription)};
  }
};

}  // namespace

std::string OAuthError::Text() const {
  if (Description.empty()) return base::Sprintf("auth: %s (status %d)", Code, Status);
  return base::Sprintf("auth: %s: %s (status %d)", Code, Description, Status);
}

base::Error OAuthError::AsError() const { return base::Error::WithValue(Text(), *this); }

const base::Error& ErrAuthorizationDenied() {
  // Built once, so every caller gets the same identity and Is() can match it.
  static const base::Error err = base::Error::New("auth: authorization was denied");
  return err;
}

base::Error decodeOAuthError(int status, std::string_view body, std::string_view fallback) {
  oauthErrorBody parsed;
  // Unmarshal returns an empty Error on success, so the record is used only when the body parsed
  // and named a code; a body like {"error":""} falls through to the fallback text.
  if (!base::json::Unmarshal(body, parsed) && !parsed.Error.empty())
    return OAuthError{parsed.Error, parsed.ErrorDescription, status}.AsError();
  return base::Errorf("auth: %s (status %d): %s", fallback, status, body);
}

}  // namespace auth
