// The desktop's sign-in provider: signs the user in through the browser
// flow, keeps the token set in memory and in the token store (one account
// per profile), hands out a bearer header that it refreshes shortly before
// the access token expires, and signs the user out.
//
// The first GetAuthHeader (or Logout, or a Refresh without a set in memory)
// loads the stored set once; from then on the set in memory is the truth
// for the life of the process. Refreshes are single-flight: callers that
// find the set expiring together share one refresh, so a provider that
// rotates refresh tokens never sees the same one spent twice (which would
// revoke the whole family and sign the user out).
//
//   auto provider = auth::NewHydraOAuthAuthProvider(config_store);
//   provider->LoginInBrowser(ctx, open_browser);
//   auto header = provider->GetAuthHeader(ctx);   // "Bearer ..."
//   provider->Logout(ctx);
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "auth/auth_error.h"
#include "auth/bootstrap.h"
#include "auth/clock.h"
#include "auth/device_flow.h"
#include "auth/keychain.h"
#include "auth/token_set.h"
#include "base/context.h"
#include "base/result.h"
#include "clientconfig/config_source.h"
#include "clientconfig/config_store.h"
#include "clientconfig/logger.h"

namespace auth {

// A set is refreshed once its access token expires within this margin.
inline constexpr int64_t kExpiryMarginMs = 60000;

class HydraOAuthAuthProvider {
 public:
  // bootstrap may be null (no host to ask); logger null means the
  // process-wide logger.
  HydraOAuthAuthProvider(std::shared_ptr<clientconfig::ConfigSource> config, std::shared_ptr<Keychain> keychain,
                         std::shared_ptr<BootstrapSource> bootstrap, UnixMilliClock now = SystemUnixMilli,
                         std::shared_ptr<clientconfig::Logger> logger = nullptr);

  // "Bearer " and the access token, refreshed first when it expires within
  // the margin (an expiry of 0 never does). Not signed in: an Error that
  // counts as ErrNotSignedIn(); a refresh that fails: ErrSessionExpired();
  // ctx ending first: its error.
  base::Result<std::string> GetAuthHeader(const base::Context& ctx);

  // The browser sign-in (open shows the authorization URL). The new set
  // replaces the old one; failing to write it to the token store is not
  // reported (it lives in memory). A failed sign-in leaves the old set.
  base::Error LoginInBrowser(const base::Context& ctx, const OpenFunc& open);

  // Revokes the refresh token at the issuer (a failure is logged at warn),
  // forgets the set and deletes it from the token store. Always succeeds.
  void Logout(const base::Context& ctx);

  // Refreshes the set with its refresh token: true when a new set is kept.
  // A caller that arrives while a refresh runs waits for it and shares its
  // result. Failures of the refresh itself are false without an error; the
  // error is the token store's (first load) or ctx's.
  base::Result<bool> Refresh(const base::Context& ctx);

  // "hydra-tokens:" and the profile's name, or "default" for an empty name.
  static std::string AccountFor(const clientconfig::Profile& profile);

 private:
  base::Result<DeviceFlowConfig> loginFlow(const base::Context& ctx);
  bool isCachedIssuerNonDefault(const clientconfig::Profile& profile);
  bool expiring(const TokenSet& set) const;
  std::optional<TokenSet> current();

  // Keeps set in memory, then writes it to the store. With
  // unchanged_since, only when no sign-in, refresh or sign-out replaced
  // the set after that generation; false when it was not kept.
  bool store(const TokenSet& set, std::optional<uint64_t> unchanged_since = std::nullopt);
  base::Error load();
  void clear();

  // The single flight: refreshes unless a refresh already runs, whose
  // result it then shares; with only_if_expiring, a set that is no longer
  // expiring once this caller's turn comes counts as refreshed.
  base::Result<bool> refreshShared(const base::Context& ctx, bool only_if_expiring);
  // One refresh with the set's refresh token.
  base::Result<bool> refreshOnce(const base::Context& ctx);

  const std::shared_ptr<clientconfig::ConfigSource> config_;
  const std::shared_ptr<Keychain> keychain_;
  const std::shared_ptr<BootstrapSource> bootstrap_;
  const UnixMilliClock now_;
  const std::shared_ptr<clientconfig::Logger> logger_;

  std::mutex mu_;  // everything below; never held across a network call
  std::optional<TokenSet> tokens_;
  bool loaded_ = false;
  uint64_t generation_ = 0;  // counts replacements of tokens_ (sign-in, refresh, sign-out)

  std::condition_variable refresh_done_;
  bool refreshing_ = false;
  uint64_t refresh_attempts_ = 0;         // finished refreshes
  base::Result<bool> last_refresh_ = false;
  bool last_refresh_abandoned_ = false;  // its caller's context ended: others try again
};

// The provider as the desktop builds it: the configuration store, the
// credential store for "com.kelvane.cli" with the encrypted file behind it,
// and the host's bootstrap endpoint (4 s, no user agent).
std::shared_ptr<HydraOAuthAuthProvider> NewHydraOAuthAuthProvider(
    std::shared_ptr<clientconfig::ConfigStoreImpl> config);

}  // namespace auth
