// The sign-in provider as the session service uses it: a current bearer
// header, the browser sign-in and the sign-out. The real one is the
// desktop's OpenID Connect provider (HydraAuthProvider); tests put in
// their own.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"

namespace auth {
class HydraOAuthAuthProvider;
}

namespace desktopservices {

class AuthProvider {
 public:
  // Shows the sign-in page; an error here tells the flow the page did not open.
  using OpenFunc = std::function<base::Error(const std::string& url)>;

  virtual ~AuthProvider() = default;
  // "Bearer " and the access token; an error when nobody is signed in.
  virtual base::Result<std::string> GetAuthHeader(const base::Context& ctx) = 0;
  virtual base::Error LoginInBrowser(const base::Context& ctx, const OpenFunc& open) = 0;
  virtual base::Error Logout(const base::Context& ctx) = 0;
};

// The desktop's OpenID Connect provider behind the interface.
std::shared_ptr<AuthProvider> HydraAuthProvider(std::shared_ptr<auth::HydraOAuthAuthProvider> provider);

}  // namespace desktopservices
