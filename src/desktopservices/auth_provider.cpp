/*
 * Adapts the shared Hydra OAuth provider to the AuthProvider interface. Hydra passes header
 * lookups and browser sign-in straight through, and its Logout never returns an error.
 * HydraAuthProvider wraps a given provider in it.
 */
#include "desktopservices/auth_provider.h"

#include "auth/hydra_provider.h"

namespace desktopservices {

namespace {

class Hydra : public AuthProvider {
 public:
  explicit Hydra(std::shared_ptr<auth::HydraOAuthAuthProvider> p) : p_(std::move(p)) {}
  base::Result<std::string> GetAuthHeader(const base::Context& ctx) override { return p_->GetAuthHeader(ctx); }
  base::Error LoginInBrowser(const base::Context& ctx, const OpenFunc& open) override {
    return p_->LoginInBrowser(ctx, open);
  }
  // The provider's sign-out always succeeds (a failed revocation is logged).
  base::Error Logout(const base::Context& ctx) override {
    p_->Logout(ctx);
    return {};
  }

 private:
  // Held through a shared pointer, so the provider stays alive while this wrapper holds it.
  std::shared_ptr<auth::HydraOAuthAuthProvider> p_;
};

}  // namespace

std::shared_ptr<AuthProvider> HydraAuthProvider(std::shared_ptr<auth::HydraOAuthAuthProvider> provider) {
  return std::make_shared<Hydra>(std::move(provider));
}

}  // namespace desktopservices
